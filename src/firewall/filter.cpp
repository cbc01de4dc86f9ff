// The rules of the built-in filter chains INPUT, OUTPUT and FORWARD.
#include "core/service_table.h"
#include "firewall/firewall.h"
#include "firewall/mode.h"
#include "firewall/restrictions.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/procfs.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <unistd.h>

namespace {
// True for an interface that is neither the WAN nor the LAN bridge. The loops over c.ifs use it
// because those two get rules of their own.
bool lan_side(const fw_ctx &c, const std::string &name) { return name != c.wan_if && name != c.lan_if; }

// Any stored value other than exactly "off" leaves the filter on.
bool filter_on() { return !nvram_match("filter", "off"); }

// Both keys must be 1; with just one of them set, the accepts for the TV interface are left out.
bool iptv() { return nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1); }

// The bridge an interface is a port of ("" when it is none), from the kernel.
std::string bridge_of_port(const std::string &name) {
    char target[256];
    // readlink() adds no terminating NUL, so one byte of the buffer is held back for the one
    // written below.
    ssize_t n = readlink(fmt::format("/sys/class/net/{}/master", name).c_str(), target, sizeof target - 1);
    // Other kinds of master, such as a bond, have the "master" link too. The brport directory
    // exists for bridge ports alone, so both are required.
    if (n <= 0 || !d_exists(fmt::format("/sys/class/net/{}/brport", name)))
        return {};
    target[n] = '\0';
    std::string_view t(target);
    // The link target is a path such as "../br0", of which the last part is kept. Without a slash
    // rfind() gives npos, npos + 1 wraps to 0, and the whole text is taken.
    std::string br(t.substr(t.rfind('/') + 1));
    return valid_ifname(br) ? br : std::string();
}

// The match of traffic that enters through an interface. A frame that comes in through a port
// of a bridge enters the IP layer on the bridge, so "-i <port>" never matches it: a port is
// matched as the bridge's physical input instead, and that bridge hands its frames to the
// filter (which the LAN start leaves off for all bridges).
std::string in_match(const std::string &name) {
    std::string br = bridge_of_port(name);
    if (br.empty())
        return "-i " + name;
    // Building the match also changes the system: the module is loaded and iptables is switched on
    // for this one bridge. A caller that just wants the text still gets both effects, and without
    // them the physdev rule would not load or would see no bridged frames.
    insmod_missing("xt_physdev");
    writeproc(fmt::format("/sys/class/net/{}/bridge/nf_call_iptables", br), "1");
    return "-m physdev --physdev-in " + name;
}

// The match of traffic from the LAN bridge out through an interface (a port of the bridge itself
// when the frame is bridged).
std::string lan_out_match(const std::string &name) {
    // --physdev-out can be matched only for bridged frames, hence --physdev-is-bridged. Unlike
    // in_match(), this function neither loads xt_physdev nor switches on nf_call_iptables, so it
    // relies on in_match() having run for the same port.
    if (bridge_of_port(name) == "br0")
        return "-i br0 -m physdev --physdev-out " + name + " --physdev-is-bridged";
    return "-i br0 -o " + name;
}

// Bridge rules for one chain ("INPUT", "OUTPUT" or "FORWARD").
void bridge_rules(rule_writer &w, const fw_ctx &c, std::string_view chain) {
    // Runs once per chain, so the interface setup below is repeated for each chain; the rule at
    // the end is what differs.
    for (const std::string &entry : nv_words("bridges")) {
        std::string br = getentrybyidx(entry, 0);
        // An entry with an empty first field ends the whole list, whereas an invalid name or an
        // absent interface skips that entry alone.
        if (br.empty())
            break;
        if (!valid_ifname(br)) {
            fw_log_skip("bridge name", br);
            continue;
        }
        if (!ifexists(br))
            continue;
        auto ip = nvram_get(br + "_ipaddr"), mask = nvram_get(br + "_netmask");
        // An address is set only when both address and mask are present, valid and not 0.0.0.0.
        // Otherwise the bridge is just brought up, and its rule is still written.
        if (!ip || !mask || *ip == "0.0.0.0" || *mask == "0.0.0.0" || !valid_ipv4(*ip) || !valid_ipv4(*mask))
            ifconfig(br, IFUP);
        else
            ifconfig(br, IFUP, *ip, *mask);
        // Forwarding from a bridge is accepted towards the WAN only. Without a WAN interface,
        // FORWARD takes the last branch, and br1 gives "FORWARD -i br1" with no -o part.
        if (chain == "FORWARD" && !c.wan_if.empty())
            w.filter().forward("-i {} -o {} -j {}", br, c.wan_if, w.accept);
        else if (chain == "OUTPUT")
            w.filter().chain("{} -o {} -j {}", chain, br, w.accept);
        else
            w.filter().chain("{} -i {} -j {}", chain, br, w.accept);
    }
}

// The value to compare comes first, then the key's pattern: for eth1 this tests whether
// eth1_isolation is "1".
bool isolated(const std::string &name) { return nvram_nmatch("1", "{}_isolation", name); }

// An isolated interface reaches the router's DHCP and DNS servers only.
void isolation_input(rule_writer &w, const std::string &name) {
    // The accepts must precede the drop, since the first matching rule decides. The drop covers
    // state NEW alone, so replies to connections the router opened itself are not caught by it.
    std::string in = in_match(name);
    w.filter().input("{} -p udp --dport 67 -j {}", in, w.accept);
    w.filter().input("{} -p udp --dport 53 -j {}", in, w.accept);
    w.filter().input("{} -p tcp --dport 53 -j {}", in, w.accept);
    w.filter().input("{} -m state --state NEW -j {}", in, w.drop);
}

// Isolated ports of the LAN bridge: their traffic enters on the bridge, so their rules come before
// the rule that accepts new connections from the bridge, or they would never be reached.
void isolated_lan_ports_input(rule_writer &w, const fw_ctx &c) {
    for (const std::string &name : c.ifs)
        if (lan_side(c, name) && isolated(name) && bridge_of_port(name) == c.lan_if)
            isolation_input(w, name);
}

// Item 28 of the full INPUT rules (without the LAN bridge's ports when they came first), also the
// whole of the reduced ones.
void per_interface_input(rule_writer &w, const fw_ctx &c, bool lan_ports_done = false) {
    // The default for lan_ports_done suits the reduced rules, where isolated_lan_ports_input() has
    // not run and the ports of the LAN bridge must be handled here.
    for (const std::string &name : c.ifs) {
        if (!lan_side(c, name))
            continue;
        // Only ports of the LAN bridge are left out; an isolated port of another bridge still gets
        // its rules here. They come before the routed-interface accept below, which would
        // otherwise let new connections through first.
        if (isolated(name) && !(lan_ports_done && bridge_of_port(name) == c.lan_if))
            isolation_input(w, name);
        if (is_routed_interface(name))
            w.filter().input("-i {} -j {}", name, w.accept);
    }
}

// Words of a key that lists interface names (each checked).
std::vector<std::string> ifname_words(std::string_view key) {
    // A word that fails the check is left out and the rest of the list still counts, so one bad
    // name does not cancel the others.
    std::vector<std::string> out;
    for (const std::string &w : nv_words(key))
        if (fw_ok_ifname(w, key))
            out.emplace_back(w);
    return out;
}

// Builds INPUT for a gateway with the filter on. The first match decides and the chain ends in an
// unconditional drop, so a new service needs its accept somewhere above that drop, and any limit
// on it above the accept.
void full_input(rule_writer &w, const fw_ctx &c) {
    const std::string &wan = c.wan_if, &lan = c.lan_if;
    w.filter().input("-m state --state RELATED,ESTABLISHED -j {}", w.accept);
    if (nvram_matchi("filter_invalid", 1))
        w.filter().input("-m state --state INVALID -j {}", w.drop);
    if (iptv()) {
        std::string tv = fw_ifname_key("tvnicfrom");
        w.filter().input("-i {} -j {}", tv, w.accept);
    }
    // The logbrute jump has to stand before the accept for the same port, which would end the walk
    // through the chain. The FTP, SSH and telnet limits below follow the same order.
    if (nvram_matchi("pptpd_enable", 1) && nvram_matchi("limit_pptp", 1))
        w.filter().input("-i {} -p tcp --dport {} -j logbrute", wan, 1723);
    if (nvram_match("wan_proto", "dhcp") || nvram_match("wan_proto", "dhcp_auth"))
        w.filter().input("-i {} -p udp --sport 67 --dport 68 -j {}", wan, w.accept);
    if (nvram_matchi("pptpd_enable", 1) || nvram_matchi("pptpd_client_enable", 1) || nvram_match("wan_proto", "pptp")) {
        w.filter().input("-i {} -p tcp --dport {} -j {}", wan, 1723, w.accept);
        w.filter().input("-i {} -p 47 -j {}", wan, w.accept);
        // These two rules come ahead of the LAN accepts further down and so override them: new LAN
        // connections to the router are dropped except for DHCP, while established ones were
        // accepted at the top.
        if (nvram_matchi("pptpd_lockdown", 1)) {
            w.filter().input("-i {} -p udp --sport 67 --dport 68 -j {}", lan, w.accept);
            w.filter().input("-i {} -j {}", lan, w.drop);
        }
    }
    if (nvram_matchi("proftpd_enable", 1) && nvram_matchi("proftpd_wan", 1)) {
        std::string port = nvram_safe_get("proftpd_port");
        if (fw_ok_port(port, "proftpd_port")) {
            if (nvram_matchi("limit_ftp", 1))
                w.filter().input("-i {} -p tcp --dport {} -j logbrute", wan, port);
            w.filter().input("-i {} -p tcp --dport {} -j {}", wan, port, w.accept);
        }
    }
    if (nvram_matchi("lighttpd_enable", 1) && nvram_matchi("lighttpd_wan", 1)) {
        for (const char *key : {"lighttpd_port", "lighttpd_sslport"}) {
            std::string port = nvram_safe_get(key);
            if (fw_ok_port(port, key))
                w.filter().input("-i {} -p tcp --dport {} -j {}", wan, port, w.accept);
        }
    }
    if (nvram_matchi("openvpn_enable", 1)) {
        std::string proto = nvram_safe_get("openvpn_proto"), port = nvram_safe_get("openvpn_port");
        bool udp = proto == "udp" || proto == "udp4" || proto == "udp6";
        // A protocol outside these two groups opens no WAN port. "tcp4-server", for example,
        // becomes "-p tcp", because iptables knows the transport and not OpenVPN's own names.
        bool tcp = proto == "tcp-server" || proto == "tcp4-server" || proto == "tcp6-server";
        if ((udp || tcp) && fw_ok_port(port, "openvpn_port"))
            w.filter().input("-i {} -p {} --dport {} -j {}", wan, udp ? "udp" : "tcp", port, w.accept);
        if (nvram_match("openvpn_tuntap", "tun")) {
            w.filter().input("-i {}2 -j {}", "tun", w.accept);
            // A FORWARD rule written while building INPUT. As full_input() runs before
            // forward_rules(), it is written ahead of the rules made there, including the
            // killswitch drop.
            w.filter().forward("-i {}2 -j {}", "tun", w.accept);
        }
    }
    // Port 520 is RIP. Only the value 0 in dr_wan_rx or dr_lan_rx withholds the accept.
    if (c.wan_active && !nvram_matchi("dr_wan_rx", 0))
        w.filter().input("-p udp -i {} --dport {} -j {}", wan, 520, w.accept);
    if (!nvram_matchi("dr_lan_rx", 0))
        w.filter().input("-p udp -i {} --dport {} -j {}", lan, 520, w.accept);
    // These drops must stay above the accepts for new connections below, or an interface also
    // listed in no_firewall_if would still get its RIP packets through.
    for (const std::string &name : ifname_words("no_route_if"))
        w.filter().input("-p udp -i {} --dport {} -j {}", name, 520, w.drop);
    if (nvram_matchi("ipv6_enable", 1))
        w.filter().input("-i {} -p 41 -j {}", wan, w.accept);
    std::string wk = nvram_safe_get("wk_mode");
    if (wk == "ospf")
        w.filter().input("-i {} -p ospf -j {}", wan, w.accept);
    else if (wk == "bgp")
        w.filter().input("-i {} -p tcp --dport 179 -j {}", wan, w.accept);
    else if (wk == "olsr")
        w.filter().input("-i {} -p udp --dport 698 -j {}", wan, w.accept);
    if (nvram_matchi("wl0_br1_enable", 1) && !nvram_matchi("wl0_br1_nat", 1) && !nvram_matchi("wl0_br1_nat", 2))
        w.filter().input("-i br1 -j {}", w.accept);
    if (nvram_matchi("wl1_br1_enable", 1) && !nvram_matchi("wl1_br1_nat", 1) && !nvram_matchi("wl1_br1_nat", 2))
        w.filter().input("-i br1 -j {}", w.accept);
    // INPUT sees the destination after nat PREROUTING has rewritten it. Matching the LAN address
    // therefore admits connections redirected to it, not ones still addressed to the WAN address.
    // The SSH and telnet rules do the same.
    if (c.remote_web && !c.lan_ip.empty())
        w.filter().input("-i {} -p tcp -d {} --dport {} -j {}", wan, c.lan_ip, c.web_admin_port, w.accept);
    if (c.remote_ssh && !c.lan_ip.empty()) {
        std::string port = nvram_safe_get("sshd_port");
        if (fw_ok_port(port, "sshd_port")) {
            if (nvram_matchi("limit_ssh", 1))
                w.filter().input("-i {} -p tcp -d {} --dport {} -j logbrute", wan, c.lan_ip, port);
            w.filter().input("-i {} -p tcp -d {} --dport {} -j {}", wan, c.lan_ip, port, w.accept);
        }
    }
    if (c.remote_telnet && !c.lan_ip.empty()) {
        if (nvram_matchi("limit_telnet", 1))
            w.filter().input("-i {} -p tcp -d {} --dport 23 -j logbrute", wan, c.lan_ip);
        w.filter().input("-i {} -p tcp -d {} --dport 23 -j {}", wan, c.lan_ip, w.accept);
    }
    // The caller enters this function only with the filter on, so block_wan alone decides between
    // drop and accept here.
    if (c.wan_active)
        w.filter().input("-i {} -p icmp -j {}", wan,
                    filter_on() && nvram_matchi("block_wan", 1) ? w.drop : w.accept);
    w.filter().input("-i {} -p igmp -j {}", wan, doMultiCast() ? w.accept : w.drop);
    if (nvram_matchi("snmpd_enable", 1) && (nvram_matchi("block_snmp", 0) || !filter_on()))
        w.filter().input("-i {} -p udp --dport 161 -j {}", wan, w.accept);
    if (nvram_matchi("vncr_enable", 1) && !wan.empty()) {
        w.filter().input("-p tcp -i {} --dport 5900 -j {}", wan, w.accept);
        w.filter().input("-p tcp -i {} --dport 5500 -j {}", wan, w.accept);
    }
    if (nvram_matchi("tor_enable", 1)) {
        if (nvram_matchi("tor_relay", 1))
            w.filter().input("-p tcp -i {} --dport 9001 -j {}", wan, w.accept);
        if (nvram_matchi("tor_dir", 1))
            w.filter().input("-p tcp -i {} --dport 9030 -j {}", wan, w.accept);
    }
    if (nvram_matchi("block_ident", 0) || !filter_on())
        w.filter().input("-i {} -p tcp --dport {} -j {}", wan, 113, w.accept);
    w.filter().input("-i lo -m state --state NEW -j ACCEPT");
    isolated_lan_ports_input(w, c);
    w.filter().input("-i {} -m state --state NEW -j {}", lan, w.accept);
    for (const std::string &name : ifname_words("no_firewall_if"))
        w.filter().input("-i {} -m state --state NEW -j {}", name, w.accept);
    // Passing true keeps the LAN bridge's isolated ports from getting a second set of rules, as
    // they were written before the LAN accept.
    per_interface_input(w, c, true);
    bridge_rules(w, c, "INPUT");
    // Has to remain the last INPUT rule appended, since nothing after it can match.
    w.filter().input("-j {}", w.drop);
}

// Writes accepts only. No drop follows them here, so other outgoing traffic is left to the rest of
// the chain and its policy.
void output_rules(rule_writer &w, const fw_ctx &c) {
    bool br1_nat2 = nvram_matchi("wl_br1_nat", 2);
    if (nvram_matchi("wl0_br1_enable", 1) && !nvram_matchi("wl0_br1_nat", 1) && !br1_nat2)
        w.filter().chain("OUTPUT -o br1 -j {}", w.accept);
    if (nvram_matchi("wl1_br1_enable", 1) && !nvram_matchi("wl1_br1_nat", 1) && !br1_nat2)
        w.filter().chain("OUTPUT -o br1 -j {}", w.accept);
    bridge_rules(w, c, "OUTPUT");
}

// The reverse of full_input(): it drops the WAN ports of management services that are not enabled
// for remote use and leaves everything else alone, with no drop at the end. Without a WAN name
// there is nothing to match, so it writes nothing.
void router_mode_input(rule_writer &w, const fw_ctx &c) {
    const std::string &wan = c.wan_if;
    if (wan.empty())
        return;
    if (!c.remote_web) {
        // An unusable http_wanport loses just its own rule; the fixed ports below are closed
        // either way.
        std::string port = fw_decimal_port(nvram_safe_get("http_wanport"));
        if (!port.empty())
            w.filter().input("-p tcp -i {} --dport {} -j {}", wan, port, w.drop);
        w.filter().input("-p tcp -i {} --dport 80 -j {}", wan, w.drop);
        w.filter().input("-p tcp -i {} --dport 443 -j {}", wan, w.drop);
        w.filter().input("-p tcp -i {} --dport 69 -j {}", wan, w.drop);
    }
    if (!c.remote_ssh) {
        std::string port = nvram_safe_get("sshd_port");
        if (fw_ok_port(port, "sshd_port"))
            w.filter().input("-i {} -p tcp --dport {} -j {}", wan, port, w.drop);
    }
    if (!c.remote_telnet)
        w.filter().input("-p tcp -i {} --dport 23 -j {}", wan, w.drop);
}

// Checks 20 numbered slots and stops at the first one in use. A rule counts when its first seven
// characters are "$STAT:1" or "$STAT:2", so "$STAT:0" does not. A shorter or empty value simply
// compares unequal.
bool restrictions_active() {
    for (int n = 1; n <= 20; n++) {
        if (!nvram_empty(fmt::format("filter_web_host{}", n)) || !nvram_empty(fmt::format("filter_web_url{}", n)))
            return true;
        std::string rule = nvram_nget("filter_rule{}", n);
        if (rule.compare(0, 7, "$STAT:1") == 0 || rule.compare(0, 7, "$STAT:2") == 0)
            return true;
    }
    return false;
}

void forward_rules(rule_writer &w, const fw_ctx &c) {
    const std::string &wan = c.wan_if, &lan = c.lan_if;
    // Decides where the accept for established connections goes. With restrictions it is written
    // after the lan2wan jumps, so packets of running connections pass through that chain too;
    // without them it comes early and spares those packets the walk.
    bool restricted = restrictions_active();
    if (nvram_matchi("openvpncl_enable", 1) && nvram_matchi("openvpncl_killswitch", 1) &&
        !nvram_match("openvpncl_spbr", "1")) {
        // Written before the accept for established connections, so it also cuts off connections
        // already running out through the WAN.
        w.filter().forward("-o {} -j {}", wan, w.drop);
        kx_loginfo("openvpn", "General Killswitch for OpenVPN enabled via Firewall\n");
    }
    if (!c.lan_ip.empty() && !c.lan_mask.empty())
        for (const std::string &name : c.ifs)
            if (lan_side(c, name) && nvram_nmatch("1", "{}_isolation", name))
                w.filter().forward("{} -d {}/{} -m state --state NEW -j {}", in_match(name), c.lan_ip, c.lan_mask,
                              w.drop);
    if (!restricted)
        w.filter().forward("-m state --state RELATED,ESTABLISHED -j {}", w.accept);
    if (nvram_matchi("filter_invalid", 1)) {
        std::string wip = nvram_safe_get("wan_ipaddr");
        // Matches invalid TCP packets about to leave by the WAN with a source other than the WAN
        // address. Without a valid address there is nothing to compare with, and the rule is left
        // out.
        if (fw_ok_ipv4(wip, "wan_ipaddr"))
            w.filter().forward("! -s {} -o {} -p tcp -m state --state INVALID -j {}", wip, wan, w.drop);
    }
    w.filter().forward("-j upnp");
    std::string tv = iptv() ? fw_ifname_key("tvnicfrom") : std::string();
    if (iptv()) {
        w.filter().forward("-i {} -j {}", tv, w.accept);
        w.filter().forward("-o {} -j {}", tv, w.accept);
    }
    for (const std::string &name : c.ifs)
        if (lan_side(c, name) && is_routed_interface(name) && nvram_nmatch("1", "{}_nat", name))
            w.filter().forward("-i {} -j lan2wan", name);
    w.filter().forward("-j lan2wan");
    if (filter_on() && c.webfilter != 0 && !wan.empty()) {
        // The webstr match must be available before a rule that uses it is loaded.
        insmod_missing("ipt_webstr");
        w.filter().forward("-i {} -o {} -p tcp -m webstr --content {} -j {}", lan, wan, c.webfilter, w.reject);
    }
    if (restricted)
        w.filter().forward("-m state --state RELATED,ESTABLISHED -j {}", w.accept);
    // Stands before the lockdown drop, so hosts on the LAN still reach each other. After that
    // drop, nothing later in the chain sees packets coming from the LAN bridge.
    w.filter().forward("-i {} -o {} -j {}", lan, lan, w.accept);
    if (nvram_matchi("pptpd_lockdown", 1))
        w.filter().forward("-i {} -j {}", lan, w.drop);
    if (filter_on()) {
        // Each entry holds a protocol, a first and a last port. The fields both, 6000 and 6010
        // give two drops, one for tcp and one for udp, each with "--dport 6000:6010". They must
        // precede the accept for new LAN connections near the end.
        for (const std::string &e : nv_words("filter_port")) {
            std::string proto = getentrybyidx(e, 0), first = getentrybyidx(e, 1), last = getentrybyidx(e, 2);
            if (proto.empty() || first.empty() || last.empty() || proto == "disable")
                continue;
            if (!fw_ok_port_range(first, last, "filter_port port"))
                continue;
            if (proto == "tcp" || proto == "both")
                w.filter().forward("-i {} -p tcp --dport {}:{} -j {}", lan, first, last, w.drop);
            if (proto == "udp" || proto == "both")
                w.filter().forward("-i {} -p udp --dport {}:{} -j {}", lan, first, last, w.drop);
        }
    }
    std::string wk = nvram_safe_get("wk_mode");
    if (wk == "ospf") {
        w.filter().forward("-p ospf -j {}", w.accept);
    } else if (wk == "bgp") {
        // Both directions are matched because port 179 is the source port in the replies of the
        // side that was called. The olsr rules pair their ports the same way.
        w.filter().forward("-p tcp --sport 179 -j {}", w.accept);
        w.filter().forward("-p tcp --dport 179 -j {}", w.accept);
    } else if (wk == "olsr") {
        w.filter().forward("-p udp --dport 698 -j {}", w.accept);
        w.filter().forward("-p udp --sport 698 -j {}", w.accept);
    }
    if (nvram_matchi("wl0_br1_enable", 1)) {
        // The value decides who may open connections. With 1, br0 may reach br1 and only replies
        // return; with 2 it is the other way round. Any other value accepts all traffic from br1
        // to br0. Access from br1 to the WAN is added in each case.
        if (nvram_matchi("wl0_br1_nat", 1)) {
            w.filter().forward("-i br0 -o br1 -j {}", w.accept);
            w.filter().forward("-o br0 -i br1 -m state --state ESTABLISHED,RELATED -j {}", w.accept);
        } else if (nvram_matchi("wl0_br1_nat", 2)) {
            w.filter().forward("-o br0 -i br1 -j {}", w.accept);
            w.filter().forward("-i br0 -o br1 -m state --state ESTABLISHED,RELATED -j {}", w.accept);
        } else {
            w.filter().forward("-i br1 -o br0 -j {}", w.accept);
        }
        if (!wan.empty())
            w.filter().forward("-i br1 -o {} -j {}", wan, w.accept);
    }
    // Building the rules can start another service here. It is reached through the service table,
    // and its result is ignored, so the rules are written whether or not it succeeds.
    if (nvram_state_change("pptp_pass"))
        call_routine("start_vpn_modules");
    if (filter_on() && !wan.empty()) {
        // Three outcomes: 1 accepts the control port 1723 and GRE from the LAN subnet, 0 drops the
        // control port, and any other value writes neither. The L2TP and IPsec keys act on 0
        // alone.
        if (nvram_matchi("pptp_pass", 1)) {
            if (!c.lan_ip.empty()) {
                w.filter().forward("-o {} -s {}/{} -p tcp --dport {} -j {}", wan, c.lan_ip, c.lan_bits, 1723, w.accept);
                w.filter().forward("-o {} -s {}/{} -p gre -j {}", wan, c.lan_ip, c.lan_bits, w.accept);
            }
        } else if (nvram_matchi("pptp_pass", 0)) {
            w.filter().forward("-o {} -p tcp --dport {} -j {}", wan, 1723, w.drop);
        }
        if (nvram_matchi("l2tp_pass", 0))
            w.filter().forward("-o {} -p udp --dport {} -j {}", wan, 1701, w.drop);
        if (nvram_matchi("ipsec_pass", 0))
            w.filter().forward("-o {} -p udp --dport {} -j {}", wan, 500, w.drop);
    }
    std::string proto = nvram_safe_get("wan_proto");
    bool tv_mc = iptv() || ((proto == "pptp" || proto == "l2tp" || proto == "pppoe_dual") &&
                            nvram_matchi("pptp_iptv", 1) && nvram_exists("tvnicfrom"));
    if (tv_mc) {
        if (doMultiCast() > 0)
            w.filter().forward("-i {} -p udp --destination {} -j {}", fw_ifname_key("tvnicfrom"), "224.0.0.0/4",
                          w.accept);
    } else if (doMultiCast() > 0 && !wan.empty()) {
        w.filter().forward("-i {} -p udp --destination {} -j {}", wan, "224.0.0.0/4", w.accept);
    }
    // The place of this call matters: rules written here stand before the trigger jumps, the DMZ
    // accept and the final drop.
    w.write_deferred();
    if (!wan.empty()) {
        w.filter().forward("-i {} -o {} -j TRIGGER --trigger-type in", wan, lan);
        w.filter().forward("-i {} -j trigger_out", lan);
    }
    if (c.dmz) {
        std::string target = complete_host(c.lan_prefix, nvram_safe_get("dmz_ipaddr"));
        if (!target.empty())
            w.filter().forward("-o {} -d {} -j {}", lan, target, w.accept);
    }
    for (const std::string &name : c.ifs) {
        if (!lan_side(c, name))
            continue;
        if (nvram_nmatch("1", "{}_isolation", name)) {
            // Blocks new connections from the LAN into the isolated interface, and so must come
            // before the accept for all new LAN connections after this loop.
            w.filter().forward("{} -m state --state NEW -j {}", lan_out_match(name), w.drop);
            if (nvram_matchi("privoxy_transp_enable", 1) && !c.lan_ip.empty() && !c.lan_mask.empty())
                w.filter().raw("-I INPUT -i {} -d {}/{} -p tcp --dport 8118 -j {}", name, c.lan_ip, c.lan_mask,
                          w.accept);
        }
        if (!wan.empty()) {
            w.filter().forward("-i {} -o {} -j TRIGGER --trigger-type in", wan, name);
            w.filter().forward("-i {} -j trigger_out", name);
            w.filter().forward("-i {} -m state --state NEW -j {}", name, w.accept);
        }
    }
    w.filter().forward("-i {} -m state --state NEW -j {}", lan, w.accept);
    bridge_rules(w, c, "FORWARD");
    // With the filter off no final drop is written, and unmatched traffic is left to the chain's
    // policy. With it on, every FORWARD accept has to be written before this point.
    if (filter_on())
        w.filter().forward("-j {}", w.drop);
    filter_group_rules(w, c.lan_prefix);
    port_trigger_rules(w, nvram_safe_get("port_trigger"));
}
}   // namespace

// Picks one of three rule sets. Without an active WAN, only the per-interface INPUT rules are
// written and FORWARD is not touched. A gateway with the filter on gets the full INPUT and OUTPUT
// rules; other setups get the router-mode drops. Both of these then continue with forward_rules(),
// which must come last because full_input() may already have written a FORWARD rule.
void filter_chain_rules(rule_writer &w, const fw_ctx &c) {
    if (!c.wan_active) {
        per_interface_input(w, c);
        return;
    }
    if (filter_on() && c.gateway) {
        full_input(w, c);
        output_rules(w, c);
    } else {
        router_mode_input(w, c);
    }
    forward_rules(w, c);
}
