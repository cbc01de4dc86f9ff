// The LAN: the bridge br0 with its wired and wireless members, the LAN address and MAC, the switch
// ports, and the local host-name file /tmp/hosts.
#pragma once

#include <string>
#include <string_view>

int start_lan();
int stop_lan();

// Decides the LAN MAC (`lan_hwaddr`, from the interface or `et0macaddr`) and gives it to ifname.
void set_lan_hwaddr(std::string_view ifname);
// Adds ifname to its bridge when `<ifname>_bridged` is 1 (or unset), else gives it its own address.
void setup_lan_port(std::string_view ifname);
// Programs the switch VLANs for the LAN; wan_separate 0 merges the WAN ports into the LAN VLAN.
// Returns the interface to add to the bridge ("vlan1"), or "" for none.
std::string set_switch_lan_ports(int wan_separate);
// A port list of the configuration in swconfig's form: "*" (tagged) becomes "t", "u" is dropped.
std::string swconfig_ports(std::string_view list);

// The bridge an interface is configured into: its `bridgesif` entry, else the LAN bridge.
std::string lan_bridge_of(std::string_view ifname);

// The hosts file: one "address<TAB>name" line per host.
inline constexpr const char *HOSTS_FILE = "/tmp/hosts";
// Adds a line for name at addr unless the entry already stands in the file as a word; flag bit 0
// appends `lan_domain` (never to "localhost"). A name with blanks or control characters, or an
// address that is not one, is refused. 0 when written, 1 when already present, -1 when refused or
// the file cannot be written.
int add_host(std::string_view name, std::string_view addr, int flags);
// Rewrites the hosts file: localhost, then the router's name with and without the domain.
void write_hosts();
