// What the DNS and DHCP services (dnsmasq, unbound, SmartDNS, the DHCP forwarder) share: the
// static leases and extra DHCP interfaces of the settings, the lease file on flash, and the choice of
// configuration file. Which server holds port 53 and the resolver files are in network/dns.h.
#pragma once

#include "network/dns.h"

#include <string>
#include <string_view>
#include <vector>

// The lease file on flash is usable (flash mounted, `dhcpd_usejffs` 1, the file opens for appending;
// it is created when missing).
bool dnsmasq_jffs_leases();

// One static lease of `static_leases` ("MAC=name=address=minutes"); entries with a bad field are
// dropped with a log line.
struct static_lease {
    std::string mac, name, ip, minutes;
};
std::vector<static_lease> get_static_leases();

// One entry of `mdhcpd` (an extra DHCP interface): interface, "On"/"Off"/"fwd", first host number,
// number of addresses, lease minutes.
struct mdhcpd_entry {
    std::string ifname, state, start, count, lease;
    bool has_net = false;   // `<if>_ipaddr` and `<if>_netmask` are set
};
std::vector<mdhcpd_entry> get_mdhcpd_entries();

// The configuration file a daemon is started with: the user's copy on flash when there is one,
// else the generated file.
std::string daemon_config_path(std::string_view service, std::string_view name, const std::string &generated);
