// What the platform reports about the WAN and the router's addresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The interface that carries WAN traffic: "ppp0" for the PPP methods ("pppoe", "pptp", "pppoe_dual",
// "l2tp", "heartbeat", and "3g" unless `3gdata` is "qmi"), "wwan0" for "3g" over QMI, "iph0" for
// "iphone", else the wireless client interface when there is one, else `wan_ifname`.
std::string safe_get_wan_face();
// The WAN address in use ("0.0.0.0" when none): the PPP methods' `<proto>_get_ip`, else `wan_ipaddr`.
std::string get_wan_ipaddr();
// true when the WAN has an address (not empty, not "0.0.0.0").
bool wanactive(std::string_view addr);
// The wireless interface running as a client ("sta", "wet", "apsta", "apstawet" ...), or "".
std::string getSTA();
// The wireless interface running as a client bridge ("wet", "apstawet"), or "".
std::string getWET();
// The default wireless interface name of radio n ("wlan0").
std::string get_wdev(int radio = 0);
// The link state of the WAN port (true when up, or when it cannot be told).
bool check_wan_link(int num);
// The router's base MAC address (`et0macaddr`, else the LAN interface's), upper case.
std::string getSystemMac();
std::string getRouterBrand();
// A MAC address as text plus n (carry over all six bytes); "" when mac is not a MAC address.
std::string mac_add(std::string_view mac, int n);
// Parses "xx:xx:xx:xx:xx:xx" into six bytes; false when it is not a MAC address.
bool ether_atoe(std::string_view mac, unsigned char out[6]);
// The first address of an interface in that family (AF_INET or AF_INET6), "" when none.
std::string getifaddr(std::string_view ifname, int family = 2);
// Octet n (0..3) of a dotted address, or -1.
int get_single_ip(std::string_view addr, int octet);
// The DNS servers in use: `wan_dns` (the user's) first, then `wan_get_dns` (learned), no duplicates,
// only valid IPv4 addresses.
std::vector<std::string> get_dns_list();
// Writes the host and domain name to the kernel (sethostname/setdomainname).
void set_host_domain_name(std::string_view host, std::string_view domain);

// --- WAN helpers of the connection methods and the DHCP client hook ------------------------------

// true while a firmware upgrade or a restore of the settings is in progress (the file "/tmp/action"
// holds its name): lease and link events are then dropped, so that nothing reconfigures the router
// under the upgrade.
bool check_action();
// The IPv4 address of a host name (an address is returned as it is), "0.0.0.0" when it cannot be
// resolved or is not a valid host name.
std::string getIPFromName(std::string_view name);
// The broadcast address of an address and netmask, "" when either is not valid.
std::string get_broadcast(std::string_view addr, std::string_view netmask);
// A contiguous IPv4 netmask ("255.255.255.0"; "0.0.0.0" counts).
bool valid_netmask(std::string_view mask);
// The network address of an address under a netmask, "" when either is not valid.
std::string get_network(std::string_view addr, std::string_view netmask);
// true when the interface is an 802.1Q VLAN interface.
bool isvlan(std::string_view ifname);
// Deletes every IPv4 default route that leaves through the interface; returns how many went. The
// kernel's list is read first, so the walk ends even where a deletion of a missing route reports
// success.
int route_del_defaults(std::string_view ifname);
// System uptime in whole seconds.
long long system_uptime();
