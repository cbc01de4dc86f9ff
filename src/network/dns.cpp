// The resolver files from the DNS servers in use.
#include "network/dns.h"

#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/paths.h"

#include <string>
#include <vector>

bool dnsmasq_answers_dns() {
    bool runs = nvram_matchi("dnsmasq_enable", 1) || nvram_match("lan_proto", "dhcp");
    return runs && !nvram_match("dns_dnsmasq", "0");
}

void dns_to_resolv() {
    std::vector<std::string> dns = get_dns_list();
    std::string upstream;
    for (const std::string &d : dns)
        upstream += fmt::format("nameserver {}\n", d);
    write_file(sys_path(RESOLV_DNSMASQ), upstream);
    // the router itself asks its own DNS server (dnsmasq, or a local resolver on port 53 in its
    // place) when one runs, else the upstream servers directly
    bool local = dnsmasq_answers_dns() || nvram_matchi("smartdns", 1) || nvram_matchi("recursive_dns", 1);
    write_file(sys_path(RESOLV_CONF), local || upstream.empty() ? "nameserver 127.0.0.1\n" : upstream);
}
