// The router's DHCP and DNS server (dnsmasq): its configuration, the daemon, and the commands
// restart_dns and dns_clear_resolv.
#pragma once

#include <string>
#include <string_view>
#include <vector>

int start_dnsmasq();
int stop_dnsmasq();
int restart_dnsmasq();
int restart_dns_main(int argc, char **argv);
int start_dns_clear_resolv();

// The LAN is served by dnsmasq: no DHCP forwarder, or the DNSCrypt proxy is on.
bool dnsmasq_serves_lan();
// The LAN gets its addresses from dnsmasq: not a client bridge, `lan_proto` "dhcp", no forwarder.
bool dnsmasq_serves_dhcp();

// The text of /tmp/dnsmasq.conf from the store. static_changed: `static_leases` changed since the
// last start (stale lease keys of static hosts are then removed). Also writes the keys the choice
// of upstream forces (`dns_crypt`, `recursive_dns`) and adds static hosts to the host file.
std::string dnsmasq_config(bool static_changed);

// The first and last address of a pool of count addresses from first, carried over all octets;
// false when first is not an address or count is not positive.
bool dhcp_pool_range(std::string_view first, long count, std::string &from, std::string &to);

// Fixed data: the host names of the block lists, the DNS-over-HTTPS canary, shipped include files.
extern const std::vector<std::string_view> os_telemetry_hosts;
extern const std::vector<std::string_view> device_telemetry_hosts;
extern const char *const doh_canary_domain;
extern const char *const rfc6761_conf;
extern const char *const trust_anchors_conf;
extern const char *const lease_update_script;
