// The nat table: remote management, forwards, UPnP mappings, one-to-one NAT, DMZ, DNS and proxy
// redirections, source NAT and NAT loopback; the port triggers; address ranges as CIDR blocks.
#include "firewall/firewall.h"
#include "platform/ipv4.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/wireless.h"

#include <bit>

// --- address ranges ------------------------------------------------------------------------------

void block_bounds(uint32_t addr, int len, uint32_t &first, uint32_t &last) {
    uint32_t mask = len <= 0 ? 0u : len >= 32 ? 0xffffffffu : ~((1u << (32 - len)) - 1u);
    first = addr & mask;
    last = first | ~mask;
}

namespace {
// The trailing space separates the blocks, so that split_words can take the finished list apart.
void append_block(std::string &out, uint32_t a, int len) {
    out += fmt::format("{}/{} ", u32_to_ipv4(a), len);
}

void cidr_split(uint32_t s, uint32_t e, std::string &out) {
    int p = s == e ? 32 : std::countl_zero(s ^ e);
    if (p == 32) {
        append_block(out, s, 32);
        return;
    }
    if (p == 31) {
        append_block(out, s, 31);
        return;
    }
    uint32_t f, l;
    block_bounds(s, p, f, l);
    if (s == f && e == l) {
        append_block(out, f, p);
        return;
    }
    // p is at most 30 here, so each half holds two or more addresses and its first and last
    // differ. In the lower half the range runs from s to the half's end: one address if s is the
    // last, the whole half if s is the first, otherwise a smaller range to split again. The upper
    // half mirrors this for e.
    uint32_t f1, l1, f2, l2;
    block_bounds(s, p + 1, f1, l1);
    if (s == l1)
        append_block(out, s, 32);
    else if (s == f1)
        append_block(out, f1, p + 1);
    else
        cidr_split(s, l1, out);
    block_bounds(e, p + 1, f2, l2);
    if (e == f2)
        append_block(out, e, 32);
    else if (e == l2)
        append_block(out, f2, p + 1);
    else
        cidr_split(f2, e, out);
}
}   // namespace

// Returns an empty string for an unreadable address or a reversed range; cidr_split relies on that
// order. The blocks come out in ascending order and cover the range exactly, both ends included.
std::string range_to_cidr_list(std::string_view start, std::string_view end) {
    std::string out;
    auto s = ipv4_to_u32(start), e = ipv4_to_u32(end);
    if (!s || !e || *s > *e)
        return out;
    cidr_split(*s, *e, out);
    return out;
}

namespace {
// On such a WAN traffic arrives on two interfaces, the tunnel and the physical one beneath it. The
// PPTP and L2TP types count only with wan_dualaccess set, pppoe_dual on its own.
bool dual_access_wan() {
    return nvram_match("wan_proto", "pppoe_dual") ||
           ((nvram_match("wan_proto", "pptp") || nvram_match("wan_proto", "l2tp")) && nvram_matchi("wan_dualaccess", 1));
}

// `wan_ifname`, or `wan_ifname2` when that is empty
std::string physical_wan() {
    std::string w = fw_ifname_key("wan_ifname");
    if (w.empty())
        w = fw_ifname_key("wan_ifname2");
    return w;
}

// Leaves out the main LAN interface as well as the WAN: callers use it to pick the additional
// interfaces, while the main LAN gets rules of its own.
bool lan_side(const fw_ctx &c, const std::string &name) { return name != c.wan_if && name != c.lan_if; }

// Remote management: the allowed sources, or {""} when any source is allowed.
std::vector<std::string> remote_sources() {
    std::string any = nvram_default_get("remote_ip_any", "1");
    std::string rip = nvram_default_get("remote_ip", "0.0.0.0 0");
    if (any == "1" || rip.compare(0, 7, "0.0.0.0") == 0)
        return {""};
    auto w = split_words(rip);
    std::vector<std::string> out;
    if (w.size() < 2 || !valid_ipv4(w[0])) {
        fw_log_skip("remote_ip", rip);
        return out;
    }
    // iptables -s takes an address with a prefix length, not a range, so the range is cut into
    // blocks and the caller writes one rule for each.
    std::string end = get_complete_ip(w[0], w[1]);
    std::string blocks = range_to_cidr_list(w[0], end);
    for (std::string_view b : split_words(blocks))
        out.emplace_back(b);
    if (out.empty())
        fw_log_skip("remote_ip", rip);
    return out;
}

void remote_management(rule_writer &w, const fw_ctx &c) {
    if (c.lan_ip.empty())
        return;
    // The nat table runs before the filter, so by the time INPUT sees such a packet it already
    // carries the LAN address and the service's own port. Filter rules for remote access have to
    // match those, not the WAN port.
    if (std::string port = nvram_safe_get("http_wanport"); c.remote_web && fw_ok_port(port, "http_wanport")) {
        for (const std::string &src : remote_sources()) {
            if (src.empty())
                w.nat().prerouting("-p tcp -d {} --dport {} -j DNAT --to-destination {}:{}", c.wan_ip, port, c.lan_ip,
                                 c.web_admin_port);
            else
                w.nat().prerouting("-p tcp -s {} -d {} --dport {} -j DNAT --to-destination {}:{}", src, c.wan_ip, port,
                                 c.lan_ip, c.web_admin_port);
        }
    }
    // Both the outer and the inner port come from settings and end up in the rule, so both have to
    // pass the check.
    if (std::string port = nvram_safe_get("sshd_wanport"), to = nvram_safe_get("sshd_port");
        c.remote_ssh && fw_ok_port(port, "sshd_wanport") && fw_ok_port(to, "sshd_port")) {
        for (const std::string &src : remote_sources()) {
            if (src.empty())
                w.nat().prerouting("-p tcp -d {} --dport {} -j DNAT --to-destination {}:{}", c.wan_ip, port, c.lan_ip, to);
            else
                w.nat().prerouting("-p tcp -s {} -d {} --dport {} -j DNAT --to-destination {}:{}", src, c.wan_ip, port,
                                 c.lan_ip, to);
        }
    }
    if (std::string port = nvram_safe_get("telnet_wanport"); c.remote_telnet && fw_ok_port(port, "telnet_wanport")) {
        for (const std::string &src : remote_sources()) {
            if (src.empty())
                w.nat().prerouting("-p tcp -d {} --dport {} -j DNAT --to-destination {}:23", c.wan_ip, port, c.lan_ip);
            else
                w.nat().prerouting("-p tcp -s {} -d {} --dport {} -j DNAT --to-destination {}:23", src, c.wan_ip, port,
                                 c.lan_ip);
        }
    }
}

void transparent_proxy(rule_writer &w, const fw_ctx &c) {
    if (!(nvram_matchi("privoxy_transp_enable", 1) && nvram_matchi("privoxy_enable", 1)) || c.lan_ip.empty() ||
        c.lan_mask.empty())
        return;
    // Traffic from isolated interfaces to the LAN network or to the interface's own address leaves
    // the chain here, before the proxy redirection at the end of this function can take it.
    for (const std::string &name : c.ifs) {
        if (!lan_side(c, name) || !nvram_nmatch("1", "{}_isolation", name))
            continue;
        w.nat().prerouting("-i {} -d {}/{} -j RETURN", name, c.lan_ip, c.lan_mask);
        std::string ip = nvram_nget("{}_ipaddr", name);
        if (fw_ok_ipv4(ip, name + "_ipaddr"))
            w.nat().prerouting("-i {} -d {} -j RETURN", name, ip);
    }
    // ACCEPT ends the walk through the nat table, so web requests from the excluded source keep
    // their destination and bypass the proxy.
    std::string excl = nvram_safe_get("privoxy_transp_exclude");
    if (!excl.empty() && fw_ok_net(excl, "privoxy_transp_exclude"))
        w.nat().prerouting("-p tcp -s {} --dport 80 -j ACCEPT", excl);
    // Order matters for these three rules: the router's own address also lies in the LAN network,
    // so its DROP must come before the LAN-wide ACCEPT. That ACCEPT must in turn precede the
    // redirection, or with an admin port of 80 the router's own pages would be sent to the proxy.
    w.nat().prerouting("-p tcp -s {} -d {} --dport {} -j DROP", c.lan_ip, c.lan_ip, c.web_admin_port);
    w.nat().prerouting("-p tcp -s {}/{} -d {} --dport {} -j ACCEPT", c.lan_ip, c.lan_mask, c.lan_ip, c.web_admin_port);
    w.nat().prerouting("-p tcp ! -d {} --dport 80 -j DNAT --to {}:8118", c.wan_ip, c.lan_ip);
}

void one_to_one_in(rule_writer &w, const fw_ctx &c) {
    int n = 0;
    for (const std::string &e : nv_words("forward_ip")) {
        std::string name = getentrybyidx(e, 0), state = getentrybyidx(e, 1), pub = getentrybyidx(e, 2),
                    priv = getentrybyidx(e, 3);
        if (name.empty() || state.empty() || pub.empty() || priv.empty() || state == "off")
            continue;
        if (!fw_ok_ipv4(pub, "forward_ip address") || !fw_ok_ipv4(priv, "forward_ip address") || c.wan_if.empty())
            continue;
        // n advances only for entries that passed the checks, so the aliases are numbered without
        // gaps.
        std::string alias = fmt::format("{}:{}", c.wan_if, n++);
        // A Linux interface name holds at most 15 characters. With a longer alias the public
        // address is not set on the WAN, but the translation rules are still written.
        if (alias.size() < 16)
            ifalias_set(alias, pub, "255.255.255.255");
        w.nat().prerouting("-i {} -d {} -j DNAT --to-destination {}", c.wan_if, pub, priv);
        // This rule belongs to the filter table, so it goes through defer rather than into the nat
        // rules. It matches the private address because the destination has already been rewritten
        // when the packet reaches FORWARD.
        w.defer("-A FORWARD -i {} -d {} -j {}\n", c.wan_if, priv, w.accept);
    }
}

// The first port of "a" or "a-b".
std::string first_port(std::string_view ports) { return std::string(ports.substr(0, ports.find('-'))); }

void upnp_mappings(rule_writer &w, const fw_ctx &c) {
    // A clear request is used up by the call that sees it: the flag and the stored mappings are
    // deleted, the counter goes back to 0, and no mapping rules are written in this run.
    if (nvram_matchi("upnp_clear", 1)) {
        nvram_safe_unset("upnp_clear");
        for (int n = 0; n < 1000; n++)
            nvram_safe_unset(fmt::format("forward_port{}", n));
        nvram_set("forward_cur", "0");
        return;
    }
    std::string in = c.wan_if.empty() ? "br0" : c.wan_if;
    for (int n = 0; n < 50; n++) {
        std::string v = nvram_nget("forward_port{}", n);
        if (v.empty())
            continue;
        std::string_view s(v);
        size_t gt = s.find('>');
        if (gt == std::string_view::npos)
            continue;
        std::string_view ext = s.substr(0, gt), rest = s.substr(gt + 1);
        size_t colon = rest.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view addr = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
        std::string_view part[3];
        bool ok = true;
        for (auto &p : part) {
            size_t sep = rest.find_first_of(":,");
            if (sep == std::string_view::npos) {
                ok = false;
                break;
            }
            p = rest.substr(0, sep);
            rest = rest.substr(sep + 1);
        }
        if (!ok)
            continue;
        std::string_view internal = part[0], proto = part[1], state = part[2];
        // Of the stored address only this number is used. It is joined to the current lan_prefix
        // below, so a mapping points into the present LAN even if it was stored under another
        // network. 0 and 255 are refused as host numbers.
        int octet = get_single_ip(addr, 3);
        if (state == "off" || octet <= 0 || octet >= 255)
            continue;
        // Only the first port of a range is mapped: "8080-8090" becomes 8080.
        std::string eport = first_port(ext), iport = first_port(internal);
        std::string key = fmt::format("forward_port{}", n);
        if (!fw_ok_port(eport, key) || !fw_ok_port(iport, key))
            continue;
        std::string target = complete_host(c.lan_prefix, std::to_string(octet));
        if (target.empty()) {
            fw_log_skip(key, c.lan_prefix);
            continue;
        }
        // "both" passes this test and the UDP one and so writes two pairs of rules. The nat rule
        // matches the external port; the deferred rule in the upnp chain sees the packet after
        // translation and matches the target and internal port.
        if (proto == "tcp" || proto == "both") {
            w.nat().prerouting("-i {} -p tcp -d {} --dport {} -j DNAT --to-destination {}:{}", in, c.wan_ip, eport, target,
                             iport);
            w.defer("-A upnp -i {} -p tcp -m tcp -d {} --dport {} -j {}\n", in, target, iport, w.accept);
        }
        if (proto == "udp" || proto == "both") {
            w.nat().prerouting("-i {} -p udp -d {} --dport {} -j DNAT --to-destination {}:{}", in, c.wan_ip, eport, target,
                             iport);
            w.defer("-A upnp -i {} -p udp -m udp -d {} --dport {} -j {}\n", in, target, iport, w.accept);
        }
    }
}

void single_port_forwards(rule_writer &w, const fw_ctx &c) {
    bool dual = dual_access_wan();
    std::string phys = dual ? physical_wan() : std::string();
    for (const std::string &e : nv_words("forward_spec")) {
        std::string f[7];
        for (int i = 0; i < 7; i++)
            f[i] = getentrybyidx(e, i);
        bool missing = false;
        // The seventh field, the source, is optional: only the first six must be filled. An empty
        // source gives rules without -s, open to any sender.
        for (int i = 0; i < 6; i++)
            missing |= f[i].empty();
        if (missing || f[1] == "off")
            continue;
        std::string &ext = f[3], &iport = f[5], &src = f[6];
        const std::string &addr = f[4];
        if (!fw_ok_port(ext, "forward_spec port") || !fw_ok_ipv4(addr, "forward_spec address") ||
            !fw_ok_port(iport, "forward_spec port") || (!src.empty() && !fw_ok_net(src, "forward_spec source")))
            continue;
        for (const char *p : {"tcp", "udp"}) {
            if (f[2] != p && f[2] != "both")
                continue;
            if (!src.empty())
                w.nat().prerouting("-p {} -m {} -s {} -d {} --dport {} -j DNAT --to-destination {}:{}", p, p, src,
                                 c.wan_ip, ext, addr, iport);
            else
                w.nat().prerouting("-p {} -m {} -d {} --dport {} -j DNAT --to-destination {}:{}", p, p, c.wan_ip, ext, addr,
                                 iport);
            // This rule matches the interface instead of a destination, since packets that arrive
            // directly on the physical interface need not be addressed to wan_ip, which the rules
            // above require.
            if (dual && !phys.empty())
                w.nat().prerouting("-i {} -p {} -m {} --dport {} -j DNAT --to-destination {}:{}", phys, p, p, ext, addr,
                                 iport);
            // A forward to the router's own LAN address is delivered locally after translation, so
            // it passes INPUT and never FORWARD. It is inserted at the head so that no earlier
            // INPUT rule can refuse it.
            const char *where = addr == c.lan_ip ? "-I INPUT" : "-A FORWARD";
            if (!src.empty())
                w.defer("{} -p {} -m {} -s {} -d {} --dport {} -j {}\n", where, p, p, src, addr, iport,
                            w.accept);
            else
                w.defer("{} -p {} -m {} -d {} --dport {} -j {}\n", where, p, p, addr, iport, w.accept);
        }
    }
}

void range_forwards(rule_writer &w, const fw_ctx &c) {
    bool dual = dual_access_wan();
    std::string phys = physical_wan();
    // Forwarded packets arrive on the WAN face (ppp0 on a PPP link, not the Ethernet under it); on a
    // dual-access WAN they also come straight from the physical interface.
    std::vector<std::string> inbound;
    if (!c.wan_if.empty())
        inbound.push_back(c.wan_if);
    // Without a WAN face the physical interface stands in for it. Otherwise it is added only on a
    // dual-access WAN and only when it differs, so that no rule is written twice.
    if (!phys.empty() && (inbound.empty() || (dual && phys != c.wan_if)))
        inbound.push_back(phys);
    std::string dmz_raw = nvram_safe_get("dmz_ipaddr");
    std::string dmz_full = complete_host(c.lan_prefix, dmz_raw);
    for (const std::string &e : nv_words("forward_port")) {
        std::string f[6];
        bool missing = false;
        for (int i = 0; i < 6; i++) {
            f[i] = getentrybyidx(e, i);
            missing |= f[i].empty();
        }
        if (missing)
            continue;
        const std::string &state = f[1], &proto = f[2];
        std::string &from = f[3], &to = f[4];
        std::string addr = f[5];
        if (!valid_ipv4(addr)) {
            if (valid_range(addr, 1, 254))
                addr = complete_host(c.lan_prefix, addr);
            if (!valid_ipv4(addr)) {
                fw_log_skip("forward_port address", f[5]);
                continue;
            }
        }
        if (!fw_ok_port_range(from, to, "forward_port port"))
            continue;
        // An entry that is off is not ignored: further down it writes DROP rules for its address.
        // The DMZ host is exempt, since those rules would cut into the traffic the DMZ is meant to
        // receive. The setting may hold a short or a full address, hence the two comparisons.
        bool off = state == "off";
        if (off && c.dmz && (addr == dmz_raw || addr == dmz_full))
            continue;
        for (const char *p : {"tcp", "udp"}) {
            if (proto != p && proto != "both")
                continue;
            bool tcp = p[0] == 't';
            if (!off) {
                // No port follows the target address, so the port stays as it was: with 6000:6010,
                // a packet to 6005 arrives at port 6005 of the host.
                w.nat().prerouting("-p {} -d {} --dport {}:{} -j DNAT --to-destination {}", p, c.wan_ip, from, to, addr);
                if (dual && !phys.empty()) {
                    if (tcp)
                        w.nat().prerouting("-i {} -p tcp --dport {}:{} -j DNAT --to-destination {}", phys, from, to, addr);
                    else
                        w.nat().prerouting("-i {} -p udp -m udp --dport {}:{} -j DNAT --to-destination {}", phys, from, to,
                                         addr);
                }
                for (const std::string &in : inbound)
                    w.defer("-A FORWARD -i {} -p {} -m {} -d {} --dport {}:{} -j {}\n", in, p, p, addr, from, to,
                                w.accept);
            } else {
                for (const std::string &in : inbound) {
                    if (tcp)
                        w.defer("-A FORWARD -i {} -p tcp -m tcp -d {} --sport {}:{} -j {}\n", in, addr, from, to,
                                    w.drop);
                    else
                        w.defer("-A FORWARD -i {}  -p udp -m udp -d {} --dport {}:{} -j {}\n", in, addr, from, to,
                                    w.drop);
                }
            }
        }
    }
}

// The nat table is consulted for the first packet of a connection, and --syn picks just that
// packet for TCP; the rest of the connection follows the same translation.
void redirect_three(rule_writer &w, std::string_view in, std::string_view lan_ip) {
    w.nat().prerouting("-i {} -p udp --dport 53 -j DNAT --to {}:5353", in, lan_ip);
    w.nat().prerouting("-i {} -p udp --dport 5353 -j DNAT --to {}:5353", in, lan_ip);
    w.nat().prerouting("-i {} -p tcp --syn -j DNAT --to {}:9040", in, lan_ip);
}
}   // namespace

// The first DNAT that matches decides. The Tor rules are written before the DNS ones, so on an
// interface that has both, UDP queries to port 53 go to port 5353 and not to the plain DNS target.
// exclude names an interface to leave out; nat_prerouting passes the WAN.
void nat_redirections(rule_writer &w, const fw_ctx &c, std::string_view exclude) {
    auto other = [&](const std::string &name) { return name != exclude && name != c.lan_if; };
    if (nvram_matchi("tor_enable", 1) && !c.lan_ip.empty()) {
        if (nvram_matchi("tor_transparent", 1))
            redirect_three(w, "br0", c.lan_ip);
        for (const std::string &name : c.ifs)
            if (other(name) && nvram_nmatch("1", "{}_tor", name) && is_routed_interface(name))
                redirect_three(w, name, c.lan_ip);
    }
    if (nvram_matchi("dnsmasq_enable", 1) && !c.lan_ip.empty() && !c.lan_if.empty()) {
        if (nvram_matchi("dns_redirectdot", 1)) {
            w.nat().prerouting("-i {} -p udp --dport 853 -j DNAT --to {}:53", c.lan_if, c.lan_ip);
            w.nat().prerouting("-i {} -p tcp --dport 853 -j DNAT --to {}:53", c.lan_if, c.lan_ip);
        }
        if (nvram_matchi("dns_redirect", 1)) {
            w.nat().prerouting("-i {} -p udp --dport 53 -j DNAT --to {}", c.lan_if, c.lan_ip);
            w.nat().prerouting("-i {} -p tcp --dport 53 -j DNAT --to {}", c.lan_if, c.lan_ip);
        }
    }
    for (const std::string &name : c.ifs) {
        if (!other(name) || !nvram_nmatch("1", "{}_dns_redirect", name))
            continue;
        std::string target = nvram_nget("{}_dns_ipaddr", name);
        // An interface without a usable DNS address of its own falls back to the router's LAN
        // address, so its queries are still redirected. Only when that is missing too is it left
        // alone.
        if (target.empty() || !valid_ipv4(target) || target == "0.0.0.0")
            target = c.lan_ip;
        if (target.empty())
            continue;
        w.nat().prerouting("-i {} -p udp --dport 53 -j DNAT --to {}", name, target);
        w.nat().prerouting("-i {} -p tcp --dport 53 -j DNAT --to {}", name, target);
    }
}

// The calls run from specific to general, because the first matching rule ends the walk.
// Redirections and remote management therefore win over forwards, forwards over port triggers, and
// the DMZ, which takes whatever else is addressed to wan_ip, has to stay last.
void nat_prerouting(rule_writer &w, const fw_ctx &c) {
    nat_redirections(w, c, c.wan_if);
    transparent_proxy(w, c);
    remote_management(w, c);
    // Answers pings to the WAN address on the router itself; without this rule the DMZ rule would
    // pass them to the DMZ host.
    if (!c.lan_ip.empty())
        w.nat().prerouting("-p icmp -d {} -j DNAT --to-destination {}", c.wan_ip, c.lan_ip);
    if (c.gateway) {
        writeprocsysnet("netfilter/nf_conntrack_helper", nvram_default_get("net.netfilter.nf_conntrack_helper", "1"));
        one_to_one_in(w, c);
        if (nvram_matchi("upnp_enable", 1))
            upnp_mappings(w, c);
        single_port_forwards(w, c);
        range_forwards(w, c);
        w.nat().prerouting("-d {} -j TRIGGER --trigger-type dnat", c.wan_ip);
    }
    if (c.dmz) {
        std::string target = complete_host(c.lan_prefix, nvram_safe_get("dmz_ipaddr"));
        if (target.empty())
            fw_log_skip("dmz_ipaddr", c.lan_prefix + nvram_safe_get("dmz_ipaddr"));
        else
            w.nat().prerouting("-d {} -j DNAT --to-destination {}", c.wan_ip, target);
    }
}

namespace {
// "-j NOTRACK" in the raw table, once: the table is flushed only when the firewall stops.
void notrack_once() {
    // -C only checks for the rule and exits with non-zero when it is absent. Without it every
    // firewall start would append another copy.
    if (eval_va_silence("iptables", "-t", "raw", "-C", "PREROUTING", "-j", "NOTRACK") != 0)
        eval_va("iptables", "-t", "raw", "-A", "PREROUTING", "-j", "NOTRACK");
}

// When a host reaches a server in its own network through the public address, the server would
// otherwise answer it directly, from an address the host never contacted. Masquerading makes the
// answer return through the router, which undoes the translation. Broadcasts leave the chain first
// and keep their source.
void loopback(rule_writer &w, std::string_view name, std::string_view ip, int bits) {
    w.nat().postrouting("-o {} -m pkttype --pkt-type broadcast -j RETURN", name);
    w.nat().postrouting("-o {} -s {}/{} -d {}/{} -j MASQUERADE", name, ip, bits, ip, bits);
}
}   // namespace

void nat_postrouting(rule_writer &w, const fw_ctx &c) {
    const std::string &wan = c.wan_if;
    // A router that is no gateway needs no address translation for its LAN, so everything after
    // this block is gateway mode only.
    if (!c.gateway) {
        if (nvram_match("sfe", "0"))
            notrack_once();
        if (!wan.empty() && c.wan_active && nvram_matchi("wl_br1_enable", 1))
            w.nat().postrouting("-o {} -j SNAT --to-source {}", wan, c.wan_ip);
        return;
    }
    if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
        std::string tv = fw_ifname_key("tvnicfrom"), tvaddr = nvram_safe_get("tvnicaddr");
        if (!tv.empty() && fw_ok_ipv4(tvaddr, "tvnicaddr"))
            w.nat().postrouting("-o {} -j SNAT --to-source {}", tv, tvaddr);
    }
    if (!wan.empty() && c.wan_active && !nvram_matchi("br0_nat", 0)) {
        // The one-to-one hosts must come before the LAN-wide rule below. That rule matches them as
        // well and would send them out under wan_ip instead of their own public address.
        for (const std::string &e : nv_words("forward_ip")) {
            std::string name = getentrybyidx(e, 0), state = getentrybyidx(e, 1), pub = getentrybyidx(e, 2),
                        priv = getentrybyidx(e, 3);
            if (name.empty() || state.empty() || pub.empty() || priv.empty() || state == "off")
                continue;
            if (valid_ipv4(pub) && valid_ipv4(priv))
                w.nat().postrouting("-o {} -s {} -j SNAT --to-source {}", wan, priv, pub);
        }
        if (!c.lan_ip.empty())
            w.nat().postrouting("-s {}/{} -o {} -j SNAT --to-source {}", c.lan_ip, c.lan_bits, wan, c.wan_ip);
        // Hosts of a routed network have sources outside the LAN subnet, so the LAN rule above
        // misses them. A route gets its own rule when its sixth field is 1.
        for (const std::string &e : nv_words("static_route")) {
            std::string net = getentrybyidx_d(e, 0, "><:,"), mask = getentrybyidx_d(e, 1, "><:,"),
                        nat = getentrybyidx_d(e, 5, "><:,");
            if (net.empty() || mask.empty() || nat != "1")
                continue;
            if (!fw_ok_ipv4(net, "static_route network"))
                continue;
            // a mask without a prefix length would name another network
            if (int bits = netmask_prefix(mask); bits >= 0)
                w.nat().postrouting("-s {}/{} -o {} -j SNAT --to-source {}", net, bits, wan, c.wan_ip);
            else
                fw_log_skip("static_route netmask", mask);
        }
    }
    // Traffic that leaves by the physical interface needs that interface's own address as its
    // source, as answers to the tunnel's address would not come back that way.
    if (dual_access_wan()) {
        std::string phys = getSTA();
        if (phys.empty())
            phys = fw_ifname_key("wan_ifname");
        std::string addr = phys.empty() ? std::string() : get_ipaddr(phys);
        if (!phys.empty() && valid_ipv4(addr))
            w.nat().postrouting("-o {} -j SNAT --to-source {}", phys, addr);
    }
    std::vector<std::string> natted;
    for (const std::string &name : c.ifs) {
        if (!lan_side(c, name) || !is_routed_interface(name))
            continue;
        if (nvram_default_get(name + "_nat", "1") != "1")
            continue;
        // Recorded before the WAN and address checks: the loopback part below must also handle
        // interfaces that get no source NAT rule here.
        natted.push_back(name);
        std::string ip = nvram_nget("{}_ipaddr", name), mask = nvram_nget("{}_netmask", name);
        if (wan.empty() || !fw_ok_ipv4(ip, name + "_ipaddr"))
            continue;
        // A length of 0 is refused too, since "/0" would match every source that leaves by the
        // WAN.
        if (int bits = fw_netmask_bits(mask); bits > 0)
            w.nat().postrouting("-s {}/{} -o {} -j SNAT --to-source {}", ip, bits, wan, c.wan_ip);
        else
            fw_log_skip(name + "_netmask", mask);
    }
    bool filter_off = nvram_match("filter", "off");
    bool loop_ok = nvram_matchi("block_loopback", 0) || filter_off;
    if (loop_ok)
        insmod_missing("xt_pkttype");
    for (const std::string &name : natted) {
        // The interface's own setting wins over block_loopback, which serves as its default. A
        // disabled filter switches loopback on in either case, provided the address and netmask
        // are usable.
        std::string bloop = nvram_default_get(name + "_bloop", nvram_safe_get("block_loopback"));
        std::string path = fmt::format("ipv4/conf/{}/loop", name);
        std::string ip = nvram_nget("{}_ipaddr", name), mask = nvram_nget("{}_netmask", name);
        int bits = fw_netmask_bits(mask);
        if ((bloop == "0" || filter_off) && valid_ipv4(ip) && bits > 0) {
            loopback(w, name, ip, bits);
            writeprocsysnet(path, "1");
        } else {
            // The kernel keeps the value between firewall runs, so 0 is written explicitly;
            // otherwise an earlier 1 would outlive the setting.
            writeprocsysnet(path, "0");
        }
    }
    if (loop_ok && !c.lan_if.empty() && !c.lan_ip.empty()) {
        loopback(w, c.lan_if, c.lan_ip, c.lan_bits);
        writeprocsysnet("ipv4/conf/br0/loop", "1");
    } else {
        writeprocsysnet("ipv4/conf/br0/loop", "0");
    }
}

// An outgoing packet to the match ports (fields 3 and 4) opens the relate ports (fields 5 and 6)
// for incoming traffic. With 6660 to 7000 and 113 to 113, a connection to port 6667 lets port 113
// in. The dnat trigger in nat_prerouting then steers that traffic to the host. All seven fields
// are required.
void port_trigger_rules(rule_writer &w, std::string_view list) {
    for (std::string_view e : split_words(list)) {
        std::string f[7];
        bool missing = false;
        for (int i = 0; i < 7; i++) {
            f[i] = getentrybyidx(e, i);
            missing |= f[i].empty();
        }
        if (missing || f[1] == "off")
            continue;
        if (!fw_ok_port_range(f[3], f[4], "port_trigger port") || !fw_ok_port_range(f[5], f[6], "port_trigger port"))
            continue;
        const std::string &p = f[2];
        if (p == "tcp" || p == "udp") {
            w.filter().chain("trigger_out -p {} -m {} --dport {}:{} -j TRIGGER --trigger-type out --trigger-proto {} "
                        "--trigger-match {}-{} --trigger-relate {}-{}",
                        p, p, f[3], f[4], p, f[3], f[4], f[5], f[6]);
        } else if (p == "both") {
            // --dport needs a protocol that has ports, so "both" takes one rule for each.
            // --trigger-proto all lets either of them open the relate ports for both protocols.
            for (const char *q : {"tcp", "udp"})
                w.filter().chain("trigger_out -p {} --dport {}:{} -j TRIGGER --trigger-type out --trigger-proto all "
                            "--trigger-match {}-{} --trigger-relate {}-{}",
                            q, f[3], f[4], f[3], f[4], f[5], f[6]);
        }
    }
}
