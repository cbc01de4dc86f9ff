// The IPv6 packet filter: the whole IPv6 rule set (mangle and filter) written as one
// ip6tables-restore file, loaded at once by the firewall start (fw_load_rules), and the IPv4 rules
// of the transition tunnels, which go into the IPv4 rule set.
#include "firewall/firewall.h"
#include "network/wan_face.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/valid.h"

namespace {
constexpr const char *log_opts = "--log-tcp-sequence --log-tcp-options --log-ip-options";

// Must run only after ipv6_filter_rules has declared the three chains, which it does for a log
// level above 0: a rule for an undeclared chain fails the load. LOG does not end a packet's walk,
// so each LOG rule has to stand before the verdict of its chain.
void log_chains(rule_table &t, const fw_ctx &c) {
    if (nvram_matchi("log_accepted", 1))
        t.chain("logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" {}", log_opts);
    t.chain("logaccept -j ACCEPT");
    if (nvram_matchi("log_dropped", 1)) {
        t.chain("logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" {}", log_opts);
        if (c.gateway && nvram_matchi("filter_invalid", 1))
            t.chain("logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" {}", log_opts);
    }
    t.chain("logdrop -j DROP");
    if (nvram_matchi("log_rejected", 1))
        t.chain("logreject -j LOG --log-prefix \"WEBDROP \" {}", log_opts);
    // REJECT covers TCP alone here. Any other packet runs off the end of the chain and returns to
    // its caller, where the DROP policy decides if no later rule matches.
    t.chain("logreject -p tcp -j REJECT --reject-with icmp6-adm-prohibited");
}

// The IPv6 side of the WAN marks, the TOS reset and the proxy's IMQ hand-off of the IPv4 mangle
// table, then the MSS clamp.
void ipv6_mangle(rule_table &t, const fw_ctx &c) {
    for (const char *builtin : {"PREROUTING", "INPUT", "FORWARD", "OUTPUT", "POSTROUTING"})
        t.declare(builtin, "ACCEPT");
    const std::string &wan = c.wan_if;
    if (nvram_match("ipv6_enable", "1")) {
        bool prio = nvram_matchi("wan_priority", 1) && isvlan(wan);
        if (prio) {
            t.prerouting("-i {} -j MARK --set-mark 0x100000", wan);
            t.postrouting("-o {} -j MARK --set-mark 0x100000", wan);
            t.postrouting("-m mark --mark 0x100000 -j CLASSIFY --set-class 0:1");
            // CLASSIFY lets the packet go on to the next rule, so the last match wins: DHCPv6
            // requests (UDP 547) get 0:1 above and are then set to 0:0 here.
            t.postrouting("-o {} -p udp --dport 547 -j CLASSIFY --set-class 0:0", wan);
        }
        if (nvram_matchi("filter_tos", 1))
            t.postrouting("-m mark --mark 0x100000 -j TOS --set-tos 0x00");
        if (nvram_matchi("privoxy_enable", 1) && nvram_matchi("wshaper_enable", 1))
            t.raw("-I OUTPUT -p tcp --sport 8118 -j IMQ --todev 0");
    }
    // The MSS option travels in SYN packets only, so clamping those is enough. The rule is written
    // whatever ipv6_enable says.
    t.forward("-p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
}
}   // namespace

// Protocol 41 is IPv6 carried inside IPv4: the outer packets reach INPUT of the IPv4 table, which
// is why these rules go there and not into the ip6tables file.
void ipv6_tunnel_ipv4_rules(rule_writer &w) {
    rule_table &t = w.filter();
    std::string typ = nvram_safe_get("ipv6_typ");
    // inserted at the head of INPUT: the later insert ends up first
    if (typ == "ipv6rd" || typ == "ipv6in4" || typ == "ipv6to4")
        t.raw("-I INPUT -p 41 -j {}", w.accept);
    if (typ == "ipv6in4") {
        std::string end = nvram_safe_get("ipv6_tun_end_ipv4");
        if (!end.empty() && end != "0.0.0.0" && fw_ok_ipv4(end, "ipv6_tun_end_ipv4"))
            t.raw("-I INPUT -p icmp -s {} -j {}", end, w.accept);
    }
}

std::string ipv6_fallback_rules(const fw_ctx &c) {
    // Neighbour discovery stays open, so that the router still reaches its neighbours and the LAN
    // still reaches the router.
    std::string r = "*mangle\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n"
                    ":OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\nCOMMIT\n"
                    "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
                    "-A INPUT -i lo -j ACCEPT\n-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
                    "-A INPUT -p ipv6-icmp --icmpv6-type 135 -j ACCEPT\n"
                    "-A INPUT -p ipv6-icmp --icmpv6-type 136 -j ACCEPT\n";
    // Without a LAN name only loopback, replies and neighbour discovery get in. FORWARD has no
    // rule at all, so its DROP policy stops everything that would pass through the router.
    if (!c.lan_if.empty())
        r += fmt::format("-A INPUT -i {} -j ACCEPT\n", c.lan_if);
    r += "COMMIT\n";
    return r;
}

void ipv6_filter_rules(rule_writer &w, const fw_ctx &c) {
    int level = c.log_level;
    // One bad line makes ip6tables-restore refuse its input, so an unusable WAN name is emptied
    // and the WAN rules below are left out.
    std::string wan = safe_get_wan_face();
    if (!wan.empty() && !valid_ifname(wan))
        wan.clear();
    const std::string &lan = c.lan_if;
    const std::string &acc = w.accept, &drop = w.drop;

    insmod_missing("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle");
    ipv6_mangle(w.mangle(), c);

    // the load replaces the whole table: no flush, no chain left over from an earlier run
    rule_table &t = w.filter();
    t.declare("INPUT", "DROP");
    t.declare("FORWARD", "DROP");
    t.declare("OUTPUT", "ACCEPT");
    if (level > 0) {
        t.separator();
        for (const char *log : {"logdrop", "logaccept", "logreject"})
            t.declare(log);
    }
    // The type 0 routing header lets a sender dictate the route. It is dropped ahead of the
    // ESTABLISHED rules, which could otherwise pass it on a known connection.
    for (const char *chain : {"INPUT", "FORWARD", "OUTPUT"})
        t.chain("{} -m rt --rt-type 0 -j {}", chain, drop);
    t.input("-m conntrack --ctstate RELATED,ESTABLISHED -j {}", acc);
    if (nvram_matchi("filter_invalid", 1))
        t.input("-m conntrack --ctstate INVALID -j {}", drop);
    // These rules translate nothing, so they open the ports the services listen on; for IPv4,
    // remote_management maps separate WAN ports such as http_wanport to them.
    if (!wan.empty()) {
        if (c.remote_web)
            t.input("-i {} -p tcp --dport {} -j {}", wan, c.web_admin_port, acc);
        std::string sshd_port = nvram_safe_get("sshd_port");
        if (c.remote_ssh && fw_ok_port(sshd_port, "sshd_port"))
            t.input("-i {} -p tcp --dport {} -j {}", wan, sshd_port, acc);
        if (c.remote_telnet)
            t.input("-i {} -p tcp --dport 23 -j {}", wan, acc);
    }
    t.input("-i lo -j {}", acc);
    // Has to precede the LAN rule, which would accept a packet with a forged ::1 source.
    t.input("! -i lo -s ::1/128 -j {}", drop);
    t.forward("-s ::1/128 -j {}", drop);
    if (!wan.empty()) {
        t.input("-i {} -s fc00::/7 -j {}", wan, drop);
        t.forward("-i {} -s fc00::/7 -j {}", wan, drop);
    }
    t.forward("-m conntrack --ctstate RELATED,ESTABLISHED -j {}", acc);
    // The DHCPv6 client asks a multicast address and the server answers from its own address, so
    // conntrack sees the answer as NEW and the ESTABLISHED rule does not cover it.
    t.input("-p udp --sport 547 --dport 546 -m conntrack --ctstate NEW -j {}", acc);
    if (!lan.empty())
        t.input("-i {} -j {}", lan, acc);
    t.input("-s fe80::/10 -j {}", acc);
    t.input("-d ff00::/8 -j {}", acc);
    if (!lan.empty())
        t.forward("-m conntrack --ctstate NEW -i {} -j {}", lan, acc);
    // The other routed interfaces may open connections just as the LAN may. The WAN has to be
    // skipped, or its new connections would be accepted here.
    for (const std::string &name : c.ifs) {
        if (name == wan || name == lan || !is_routed_interface(name))
            continue;
        t.forward("-m conntrack --ctstate NEW -i {} -j {}", name, acc);
        t.input("-i {} -j {}", name, acc);
    }

    // ICMPv6: neighbour discovery, path MTU, multicast listener discovery. The rate-limited echo
    // rule comes first as it always did, though the plain type-128 rule after it accepts the rest.
    t.input("-p ipv6-icmp --icmpv6-type 128 -j {} -m limit --limit 30/minute", acc);
    auto plain = [&](std::string_view chain, std::initializer_list<const char *> types) {
        for (const char *type : types)
            t.chain("{} -p ipv6-icmp -m icmp6 --icmpv6-type {} -j {}", chain, type, acc);
    };
    // A router lowers the hop limit when it forwards, so 255 proves that the sender is on the same
    // link. src is placed directly before -p and must bring its own trailing space, or be empty.
    auto hop = [&](std::string_view src, std::string_view hl, std::initializer_list<const char *> types) {
        for (const char *type : types)
            t.input("{}-p ipv6-icmp -m icmp6 --icmpv6-type {} -m hl --hl-eq {} -j {}", src, type, hl, acc);
    };
    plain("INPUT", {"1", "2", "3", "4", "128", "129"});
    hop({}, "255", {"133", "134", "135", "136", "141", "142"});
    for (const char *type : {"130", "131", "132", "143"})
        t.input("-s fe80::/10 -p ipv6-icmp -m icmp6 --icmpv6-type {} -j {}", type, acc);
    hop({}, "255", {"148", "149"});
    hop("-s fe80::/10 ", "1", {"151", "152", "153"});
    plain("INPUT", {"144", "145", "146", "147"});
    // IPv6 routers do not fragment, so a sender depends on type 2 (packet too big) getting through
    // to learn the path MTU.
    plain("FORWARD", {"1", "2", "3", "4", "128", "129"});

    if (nvram_match("ipv6_typ", "ipv6in4"))
        t.forward("-o ip6tun -j {}", acc);

    // The log chains are filled in this branch too: a declared chain without rules would hand its
    // packets back without a verdict.
    if (nvram_match("filter", "off") || nvram_match("wan_proto", "disabled")) {
        // inserted at the head: everything passes, though the policies stay DROP
        t.raw("-I INPUT -j {}", acc);
        t.raw("-I FORWARD -j {}", acc);
        if (level > 0)
            log_chains(t, c);
    } else if (level > 0) {
        t.input("-j {}", w.reject);
        t.forward("-j {}", w.reject);
        log_chains(t, c);
    } else {
        t.input("-j REJECT --reject-with icmp6-adm-prohibited");
        t.forward("-j REJECT --reject-with icmp6-adm-prohibited");
    }

    // Where the closing reject rules are already written, an appended rule would never be reached,
    // so these are inserted at the head. The tun2 rules do not depend on a usable port or WAN
    // name.
    if (nvram_matchi("openvpn_enable", 1) && !nvram_empty("openvpn_v6netmask") && nvram_matchi("ipv6_enable", 1)) {
        std::string proto = nvram_safe_get("openvpn_proto"), port = nvram_safe_get("openvpn_port");
        bool udp = proto == "udp" || proto == "udp6", tcp = proto == "tcp-server" || proto == "tcp6-server";
        if ((udp || tcp) && !wan.empty() && fw_ok_port(port, "openvpn_port"))
            t.raw("-I INPUT -p {} --dport {} -i {} -j {}", udp ? "udp" : "tcp", port, wan, acc);
        if (nvram_match("openvpn_tuntap", "tun")) {
            t.raw("-I INPUT -i tun2 -j {}", acc);
            t.raw("-I FORWARD -i tun2 -j {}", acc);
        }
    }
}
