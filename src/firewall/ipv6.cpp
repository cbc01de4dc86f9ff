// The IPv6 packet filter, one ip6tables run per rule (argument vectors, no shell).
#include "firewall/firewall.h"
#include "network/wan_face.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"

namespace {
// One run of the tool; the last word group is a verdict, which may be several words.
void run(std::string_view tool, std::initializer_list<std::string_view> words, std::string_view verdict = {}) {
    argv_t v;
    v.reserve(words.size() + 4);
    v.emplace_back(tool);
    for (std::string_view w : words)
        v.emplace_back(w);
    for (std::string_view w : split_words(verdict))
        v.emplace_back(w);
    _evalpid(v);
}

void ip6(std::initializer_list<std::string_view> words, std::string_view verdict = {}) {
    run("ip6tables", words, verdict);
}

constexpr const char *log_opts[] = {"--log-tcp-sequence", "--log-tcp-options", "--log-ip-options"};

void log_rule(std::string_view chain, std::string_view state, std::string_view prefix) {
    argv_t v{"ip6tables", "-A", chain};
    if (!state.empty()) {
        for (std::string_view w : {std::string_view("-m"), std::string_view("state"), std::string_view("--state"), state})
            v.emplace_back(w);
    }
    for (std::string_view w : {"-j", "LOG", "--log-prefix"})
        v.emplace_back(w);
    v.emplace_back(prefix);
    for (const char *o : log_opts)
        v.emplace_back(o);
    _evalpid(v);
}

void log_chains(const fw_ctx &c) {
    if (nvram_matchi("log_accepted", 1))
        log_rule("logaccept", "NEW", "ACCEPT ");
    ip6({"-A", "logaccept", "-j", "ACCEPT"});
    if (nvram_matchi("log_dropped", 1)) {
        log_rule("logdrop", "NEW", "DROP ");
        if (c.gateway && nvram_matchi("filter_invalid", 1))
            log_rule("logdrop", "INVALID", "DROP ");
    }
    ip6({"-A", "logdrop", "-j", "DROP"});
    if (nvram_matchi("log_rejected", 1))
        log_rule("logreject", {}, "WEBDROP ");
    ip6({"-A", "logreject", "-p", "tcp", "-j", "REJECT", "--reject-with", "icmp6-adm-prohibited"});
}
}   // namespace

void ipv6_filter_rules(const fw_ctx &c, const fw_verdicts &verdicts) {
    int level = c.log_level;
    std::string wan = safe_get_wan_face();
    if (!wan.empty() && !valid_ifname(wan))
        wan.clear();
    std::string lan = c.lan_if;
    const std::string &acc = verdicts.accept, &drop = verdicts.drop;

    insmod_missing("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle");
    ip6({"-F", "INPUT"});
    ip6({"-F", "FORWARD"});
    ip6({"-F", "OUTPUT"});
    ip6({"-F"});
    ip6({"-X"});
    if (level > 0) {
        ip6({"-N", "logdrop"});
        ip6({"-N", "logaccept"});
        ip6({"-N", "logreject"});
    }
    ip6({"-P", "INPUT", "DROP"});
    ip6({"-P", "FORWARD", "DROP"});
    ip6({"-P", "OUTPUT", "ACCEPT"});
    for (const char *chain : {"INPUT", "FORWARD", "OUTPUT"})
        ip6({"-A", chain, "-m", "rt", "--rt-type", "0", "-j"}, drop);
    ip6({"-A", "INPUT", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j"}, acc);
    if (nvram_matchi("filter_invalid", 1))
        ip6({"-A", "INPUT", "-m", "conntrack", "--ctstate", "INVALID", "-j"}, drop);
    if (!wan.empty()) {
        if (c.remote_web)
            ip6({"-A", "INPUT", "-i", wan, "-p", "tcp", "--dport", std::to_string(c.web_admin_port), "-j"}, acc);
        std::string sshd_port = nvram_safe_get("sshd_port");
        if (c.remote_ssh && fw_ok_port(sshd_port, "sshd_port"))
            ip6({"-A", "INPUT", "-i", wan, "-p", "tcp", "--dport", sshd_port, "-j"}, acc);
        if (c.remote_telnet)
            ip6({"-A", "INPUT", "-i", wan, "-p", "tcp", "--dport", "23", "-j"}, acc);
    }
    ip6({"-A", "INPUT", "-i", "lo", "-j"}, acc);
    ip6({"-A", "INPUT", "!", "-i", "lo", "-s", "::1/128", "-j"}, drop);
    ip6({"-A", "FORWARD", "-s", "::1/128", "-j"}, drop);
    if (!wan.empty()) {
        ip6({"-A", "INPUT", "-i", wan, "-s", "fc00::/7", "-j"}, drop);
        ip6({"-A", "FORWARD", "-i", wan, "-s", "fc00::/7", "-j"}, drop);
    }
    ip6({"-A", "FORWARD", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j"}, acc);
    ip6({"-A", "INPUT", "-p", "udp", "--sport", "547", "--dport", "546", "-m", "conntrack", "--ctstate", "NEW", "-j"},
        acc);
    if (!lan.empty())
        ip6({"-A", "INPUT", "-i", lan, "-j"}, acc);
    ip6({"-A", "INPUT", "-s", "fe80::/10", "-j"}, acc);
    ip6({"-A", "INPUT", "-d", "ff00::/8", "-j"}, acc);
    if (!lan.empty())
        ip6({"-A", "FORWARD", "-m", "conntrack", "--ctstate", "NEW", "-i", lan, "-j"}, acc);
    for (const std::string &name : c.ifs) {
        if (name == wan || name == c.lan_if || !is_routed_interface(name))
            continue;
        ip6({"-A", "FORWARD", "-m", "conntrack", "--ctstate", "NEW", "-i", name, "-j"}, acc);
        ip6({"-A", "INPUT", "-i", name, "-j"}, acc);
    }
    // deleted first so that restarts do not pile it up; the first delete finds nothing (silenced)
    eval_va_silence("ip6tables", "-t", "mangle", "-D", "FORWARD", "-p", "tcp", "-m", "tcp", "--tcp-flags", "SYN,RST",
                    "SYN", "-j", "TCPMSS", "--clamp-mss-to-pmtu");
    ip6({"-t", "mangle", "-A", "FORWARD", "-p", "tcp", "-m", "tcp", "--tcp-flags", "SYN,RST", "SYN", "-j", "TCPMSS",
         "--clamp-mss-to-pmtu"});

    // ICMPv6: neighbour discovery, path MTU, multicast listener discovery
    {
        argv_t v{"ip6tables", "-A", "INPUT", "-p", "ipv6-icmp", "--icmpv6-type", "128", "-j"};
        for (std::string_view w : split_words(acc))
            v.emplace_back(w);
        for (const char *w : {"-m", "limit", "--limit", "30/minute"})
            v.emplace_back(w);
        _evalpid(v);
    }
    auto plain = [&](std::string_view chain, std::string_view type) {
        ip6({"-A", chain, "-p", "ipv6-icmp", "-m", "icmp6", "--icmpv6-type", type, "-j"}, acc);
    };
    auto hop = [&](std::string_view type, std::string_view hl) {
        ip6({"-A", "INPUT", "-p", "ipv6-icmp", "-m", "icmp6", "--icmpv6-type", type, "-m", "hl", "--hl-eq", hl, "-j"},
            acc);
    };
    auto local = [&](std::string_view type, std::string_view hl) {
        if (hl.empty())
            ip6({"-A", "INPUT", "-s", "fe80::/10", "-p", "ipv6-icmp", "-m", "icmp6", "--icmpv6-type", type, "-j"}, acc);
        else
            ip6({"-A", "INPUT", "-s", "fe80::/10", "-p", "ipv6-icmp", "-m", "icmp6", "--icmpv6-type", type, "-m", "hl",
                 "--hl-eq", hl, "-j"},
                acc);
    };
    for (const char *t : {"1", "2", "3", "4", "128", "129"})
        plain("INPUT", t);
    for (const char *t : {"133", "134", "135", "136", "141", "142"})
        hop(t, "255");
    for (const char *t : {"130", "131", "132", "143"})
        local(t, {});
    for (const char *t : {"148", "149"})
        hop(t, "255");
    for (const char *t : {"151", "152", "153"})
        local(t, "1");
    for (const char *t : {"144", "145", "146", "147"})
        plain("INPUT", t);
    for (const char *t : {"1", "2", "3", "4", "128", "129"})
        plain("FORWARD", t);

    std::string typ = nvram_safe_get("ipv6_typ");
    if (typ == "ipv6rd" || typ == "ipv6in4" || typ == "ipv6to4")
        run("iptables", {"-I", "INPUT", "-p", "41", "-j"}, acc);
    if (typ == "ipv6in4") {
        std::string end = nvram_safe_get("ipv6_tun_end_ipv4");
        if (!end.empty() && end != "0.0.0.0" && fw_ok_ipv4(end, "ipv6_tun_end_ipv4"))
            run("iptables", {"-I", "INPUT", "-p", "icmp", "-s", end, "-j"}, acc);
        ip6({"-A", "FORWARD", "-o", "ip6tun", "-j"}, acc);
    }

    if (nvram_match("filter", "off") || nvram_match("wan_proto", "disabled")) {
        ip6({"-I", "INPUT", "-j"}, acc);
        ip6({"-I", "FORWARD", "-j"}, acc);
        if (level > 0)
            log_chains(c);
    } else if (level > 0) {
        ip6({"-A", "INPUT", "-j"}, verdicts.reject);
        ip6({"-A", "FORWARD", "-j"}, verdicts.reject);
        log_chains(c);
    } else {
        ip6({"-A", "INPUT", "-j", "REJECT", "--reject-with", "icmp6-adm-prohibited"});
        ip6({"-A", "FORWARD", "-j", "REJECT", "--reject-with", "icmp6-adm-prohibited"});
    }

    if (nvram_matchi("openvpn_enable", 1) && !nvram_empty("openvpn_v6netmask") && nvram_matchi("ipv6_enable", 1)) {
        std::string proto = nvram_safe_get("openvpn_proto"), port = nvram_safe_get("openvpn_port");
        bool udp = proto == "udp" || proto == "udp6", tcp = proto == "tcp-server" || proto == "tcp6-server";
        if ((udp || tcp) && !wan.empty() && fw_ok_port(port, "openvpn_port"))
            ip6({"-I", "INPUT", "-p", udp ? "udp" : "tcp", "--dport", port, "-i", wan, "-j"}, acc);
        if (nvram_match("openvpn_tuntap", "tun")) {
            ip6({"-I", "INPUT", "-i", "tun2", "-j"}, acc);
            ip6({"-I", "FORWARD", "-i", "tun2", "-j"}, acc);
        }
    }
}
