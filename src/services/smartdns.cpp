// The SmartDNS forwarder: /tmp/smartdns.conf and the daemon. Beside a DNS-answering dnsmasq it
// listens on port 6053 and dnsmasq forwards to it; otherwise it takes port 53 itself.
#include "services/smartdns.h"
#include "core/daemon.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "services/dns.h"
#include "services/dnsmasq.h"

#include <cstdio>

namespace {
// Turns the settings into the forwarder's configuration text and launches the daemon on it.
// smartdns_config builds the text top to bottom: listening sockets, feature switches, log,
// certificates, upstream servers, then the user's own options. start_smartdns hands that text to
// start_daemon, which gets both the file to write and the command line naming it. Port and lease
// file both depend on dnsmasq_answers_dns, so a change in dnsmasq's role needs a new configuration
// here.
constexpr const char *CONF = "/tmp/smartdns.conf";
}

int smartdns_port() { return dnsmasq_answers_dns() ? 6053 : 53; }

std::string smartdns_config() {
    int port = smartdns_port();
    bool ipv6 = nvram_matchi("ipv6_enable", 1);
    std::string out;
    std::string name = nvram_safe_get("wan_hostname");
    if (!name.empty()) {
        if (valid_hostname(name))
            out += fmt::format("server-name {}\n", name);
        else
            kx_loginfo("smartdns", "ignoring wan_hostname: not a host name\n");
    }
    // An empty host part still leaves the colon: "bind :6053" without IPv6, "bind [::]:6053" with
    // it.
    out += fmt::format("bind {}:{}\n", ipv6 ? "[::]" : "", port);
    if (nvram_matchi("smartdns_tcp", 1))
        out += fmt::format("bind-tcp {}:{}\n", ipv6 ? "[::]" : "", port);
    if (nvram_matchi("smartdns_dualstack_ip_selection", 1))
        out += "dualstack-ip-selection yes\n";
    if (nvram_matchi("smartdns_prefetch_domain", 1))
        out += "prefetch-domain yes\n";
    if (nvram_matchi("smartdns_serve_expired", 1))
        out += "serve-expired yes\n";
    out += fmt::format("log-size 32K\nlog-num 1\nlog-level warn\nlog-file {}\n", sys_path("/tmp/smartdns.log"));
    // without dnsmasq's DNS the DHCP clients' names come from its lease file
    if (!dnsmasq_answers_dns() && !nvram_matchi("dhcpd_usenvram", 1))
        out += fmt::format("dnsmasq-lease-file {}\n",
                           sys_path(dnsmasq_jffs_leases() ? "/jffs/dnsmasq.leases" : "/tmp/dnsmasq.leases"));
    out += "ca-file /etc/ssl/ca-bundle.crt\nca-path /etc/ssl\n";
    // Port 5353 on the LAN address is the DNSPort that torrc opens. This server is added beside
    // the upstreams chosen below, not in their place.
    if (nvram_match("tor_enable", "1")) {
        std::string lan_ip = nvram_safe_get("lan_ipaddr");
        if (valid_ipv4(lan_ip))
            out += fmt::format("server {}:5353\n", lan_ip);
        else
            kx_loginfo("smartdns", "ignoring lan_ipaddr: not an address: no Tor DNS server\n");
    }
    // 7053 is what unbound_port returns while smartdns is on, so the two must change together.
    // With the recursive resolver on, the DNS list is not used; with smartdns_use_dns at 1, it is
    // left out as well.
    if (nvram_matchi("recursive_dns", 1)) {
        out += "server 127.0.0.1:7053\n";
    } else if (!nvram_matchi("smartdns_use_dns", 1)) {
        for (const std::string &d : get_dns_list())
            out += fmt::format("server {}\n", d);
    }
    // The options go in verbatim and last; the added line break ends an unfinished final line.
    std::string options = nvram_safe_get("smartdns_options");
    if (!options.empty()) {
        out += options;
        if (options.back() != '\n')
            out += "\n";
    }
    return out;
}

int start_smartdns() {
    // Switched off, this returns without touching a running daemon; ending one is left to
    // stop_smartdns.
    if (!nvram_matchi("smartdns", 1))
        return 0;
    const std::string conf_file = sys_path(CONF);
    // one instance only: a second start replaces the running daemon instead of adding one
    start_daemon({.name = "smartdns",
                  .files = {{conf_file, smartdns_config()}},
                  .argv = {"smartdns", "-c", daemon_config_path("smartdns", "smartdns.conf", conf_file)}});
    return 0;
}

int stop_smartdns() {
    stop_process("smartdns", "daemon");
    return 0;
}
