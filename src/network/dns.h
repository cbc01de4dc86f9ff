// The router's resolver files, and which DNS server of the router holds port 53. The WAN code
// rewrites the files whenever the learned servers change; the DNS services read the same facts.
#pragma once

// The upstream servers dnsmasq forwards to, and the router's own resolver file.
inline constexpr const char *RESOLV_DNSMASQ = "/tmp/resolv.dnsmasq";
inline constexpr const char *RESOLV_CONF = "/tmp/resolv.conf";

// Rewrites the upstream server list RESOLV_DNSMASQ and the router's own RESOLV_CONF from the DNS
// servers in use (`wan_dns`, then the learned `wan_get_dns`).
void dns_to_resolv();

// dnsmasq answers DNS on port 53 (it runs and `dns_dnsmasq` is not "0"): the local resolvers then
// listen on their own ports, otherwise they take port 53.
bool dnsmasq_answers_dns();
