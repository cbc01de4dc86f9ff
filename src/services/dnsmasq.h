// The router's DHCP and DNS server (dnsmasq), the resolver files, and what the local resolvers
// (unbound, SmartDNS) and the DHCP forwarder share with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Rewrites the upstream server list "/tmp/resolv.dnsmasq" and the router's own "/tmp/resolv.conf"
// from the DNS servers in use (`wan_dns`, then the learned `wan_get_dns`).
void dns_to_resolv();

// The LAN is served by dnsmasq: no DHCP forwarder, or the DNSCrypt proxy is on.
bool dnsmasq_serves_lan();
// The LAN gets its addresses from dnsmasq: not a client bridge, `lan_proto` "dhcp", no forwarder.
bool dnsmasq_serves_dhcp();
// dnsmasq answers DNS on port 53 (it runs and `dns_dnsmasq` is not "0"): the local resolvers then
// listen on their own ports, otherwise they take port 53.
bool dnsmasq_answers_dns();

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

// The text of /tmp/dnsmasq.conf from the store. static_changed: `static_leases` changed since the
// last start (stale lease keys of static hosts are then removed). Also writes the keys the choice
// of upstream forces (`dns_crypt`, `recursive_dns`) and adds static hosts to the host file.
std::string dnsmasq_config(bool static_changed);

// The first and last address of a pool of count addresses from first, carried over all octets;
// false when first is not an address or count is not positive.
bool dhcp_pool_range(std::string_view first, long count, std::string &from, std::string &to);

// The configuration file a daemon is started with: the user's copy on flash when there is one,
// else the generated file.
std::string daemon_config_path(std::string_view service, std::string_view name, const std::string &generated);

// Fixed data: the host names of the block lists, the DNS-over-HTTPS canary, shipped include files.
extern const std::vector<std::string_view> os_telemetry_hosts;
extern const std::vector<std::string_view> device_telemetry_hosts;
extern const char *const doh_canary_domain;
extern const char *const rfc6761_conf;
extern const char *const trust_anchors_conf;
extern const char *const lease_update_script;

// --- the local resolvers and the DHCP forwarder ----------------------------------------------

// unbound's port: 7053 beside a DNS-answering dnsmasq or SmartDNS, else 53.
int unbound_port();
// A running unbound is not where the settings now want it: not wanted at all, or without a socket
// on unbound_port(). A reload keeps a daemon's sockets: only a stop and a start move it.
bool unbound_misplaced();
// The text of /tmp/unbound.conf for ncpu processors, with the names of hosts_file as local data.
std::string unbound_config(int ncpu, const std::string &hosts_file);
// SmartDNS's port: 6053 beside a DNS-answering dnsmasq, else 53.
int smartdns_port();
// The text of /tmp/smartdns.conf.
std::string smartdns_config();
// The forwarder is wanted: `dhcpfwd_enable` 1 or an `mdhcpd` entry marked "fwd".
bool dhcpfwd_wanted();
// The text of /tmp/dhcp-fwd/dhcp-fwd.conf.
std::string dhcpfwd_config();
