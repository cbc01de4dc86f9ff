// The firewall service: lock, modules, kernel tunables, per-run facts, the value checks, the mangle
// table, the frame of the filter table, the load and the follow-up steps.
#include "core/daemon.h"
#include "core/service_table.h"
#include "firewall/firewall.h"
#include "firewall/mode.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "qos/qos.h"
#include "wireless/wireless.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One blank-separated string: the adjacent literals join into one, so a piece that is continued
// must end in a blank or two names would merge. start_loadfwmodules hands it to insmod_missing
// before the rule set is built and loaded.
constexpr const char *fw_modules =
    "iptable_raw iptable_mangle nf_conntrack_h323 xt_NFLOG xt_length xt_REDIRECT xt_CT xt_limit xt_TCPMSS "
    "xt_connbytes xt_connlimit xt_CLASSIFY xt_recent xt_conntrack xt_state xt_string xt_LOG xt_iprange xt_tcpmss "
    "xt_NETMAP compat_xtables ipt_MASQUERADE iptable_filter nf_reject_ipv4 ipt_REJECT nf_nat_h323 ipt_TRIGGER "
    "nf_nat_masquerade_ipv4 ipt_ah";

// key and def go to nvram_default_get, and the result is written to file, a path below the net
// directory of /proc/sys.
struct tunable {
    const char *key, *def, *file;
};
// Written in table order at each start_firewall. A value may hold several numbers: "8192 131072
// 262144" for tcp_rmem is the minimum, default and maximum buffer size in bytes.
constexpr tunable tunables[] = {
    {"net.core.somaxconn", "1024", "core/somaxconn"},
    {"net.ipv4.tcp_max_syn_backlog", "1024", "ipv4/tcp_max_syn_backlog"},
    {"net.core.rmem_default", "262144", "core/rmem_default"},
    {"net.core.rmem_max", "262144", "core/rmem_max"},
    {"net.core.wmem_default", "262144", "core/wmem_default"},
    {"net.core.wmem_max", "262144", "core/wmem_max"},
    {"net.ipv4.tcp_rmem", "8192 131072 262144", "ipv4/tcp_rmem"},
    {"net.ipv4.tcp_wmem", "8192 131072 262144", "ipv4/tcp_wmem"},
    {"net.ipv4.neigh.default.gc_thresh1", "1", "ipv4/neigh/default/gc_thresh1"},
    {"net.ipv4.neigh.default.gc_thresh2", "2048", "ipv4/neigh/default/gc_thresh2"},
    {"net.ipv4.neigh.default.gc_thresh3", "4096", "ipv4/neigh/default/gc_thresh3"},
    {"net.ipv6.neigh.default.gc_thresh1", "1", "ipv6/neigh/default/gc_thresh1"},
    {"net.ipv6.neigh.default.gc_thresh2", "2048", "ipv6/neigh/default/gc_thresh2"},
    {"net.ipv6.neigh.default.gc_thresh3", "4096", "ipv6/neigh/default/gc_thresh3"},
    {"net.ipv4.tcp_fin_timeout", "40", "ipv4/tcp_fin_timeout"},
    {"net.ipv4.tcp_keepalive_intvl", "30", "ipv4/tcp_keepalive_intvl"},
    {"net.ipv4.tcp_keepalive_probes", "5", "ipv4/tcp_keepalive_probes"},
    {"net.ipv4.tcp_keepalive_time", "120", "ipv4/tcp_keepalive_time"},
    {"net.ipv4.tcp_retries2", "5", "ipv4/tcp_retries2"},
    {"net.ipv4.tcp_syn_retries", "3", "ipv4/tcp_syn_retries"},
    {"net.ipv4.tcp_synack_retries", "3", "ipv4/tcp_synack_retries"},
    {"net.ipv4.tcp_tw_recycle", "0", "ipv4/tcp_tw_recycle"},
    {"net.ipv4.tcp_tw_reuse", "1", "ipv4/tcp_tw_reuse"},
    {"net.ipv4.icmp_ignore_bogus_error_responses", "1", "ipv4/icmp_ignore_bogus_error_responses"},
    {"net.ipv4.icmp_echo_ignore_broadcasts", "1", "ipv4/icmp_echo_ignore_broadcasts"},
    {"net.ipv4.tcp_rfc1337", "1", "ipv4/tcp_rfc1337"},
    {"net.ipv4.tcp_syncookies", "1", "ipv4/tcp_syncookies"},
    {"net.netfilter.nf_conntrack_checksum", "0", "netfilter/nf_conntrack_checksum"},
    {"net.ipv4.conf.default.arp_ignore", "1", "ipv4/conf/default/arp_ignore"},
    {"net.ipv4.conf.all.arp_ignore", "1", "ipv4/conf/all/arp_ignore"},
};

}   // namespace

// --- value checks --------------------------------------------------------------------------------

void fw_log_skip(std::string_view what, std::string_view value) {
    kx_loginfo("firewall", "invalid {} \"{}\": rule skipped\n", what, fw_printable(value));
}

bool fw_ok_ifname(std::string_view v, std::string_view what) {
    if (valid_ifname(v))
        return true;
    fw_log_skip(what, v);
    return false;
}

bool fw_ok_ipv4(std::string_view v, std::string_view what) {
    if (valid_ipv4(v))
        return true;
    fw_log_skip(what, v);
    return false;
}

namespace {
// Digits without their leading zeros ("0" stays "0"); "" for what is not all digits.
std::string decimal_digits(std::string_view v) {
    // The test for empty has to be explicit: find_first_not_of finds nothing in an empty string,
    // which would then pass as all digits and make v.size() - 1 below wrap around.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos)
        return {};
    size_t nz = v.find_first_not_of('0');
    // "0080" has its first other digit at index 2 and gives "80". "000" has none, so its last
    // character is kept and the result is "0", not an empty string.
    return std::string(nz == std::string_view::npos ? v.substr(v.size() - 1) : v.substr(nz));
}
}   // namespace

std::string fw_decimal_port(std::string_view v) {
    std::string d = decimal_digits(v);
    // The range test sees the stripped digits, so "00080" is judged, and returned, as "80".
    return valid_port(d) ? d : std::string();
}

bool fw_ok_port(std::string &v, std::string_view what) {
    std::string d = fw_decimal_port(v);
    if (d.empty()) {
        fw_log_skip(what, v);
        return false;
    }
    // v is rewritten on success only; a refused value stays as it was, so the log shows the text
    // that was stored.
    v = std::move(d);
    return true;
}

bool fw_ok_port_range(std::string &first, std::string &last, std::string_view what) {
    if (!fw_ok_port(first, what) || !fw_ok_port(last, what))
        return false;
    // std::stoi cannot throw here: both strings have just been rewritten by fw_ok_port to plain
    // decimal numbers of at most 65535. Equal ports pass, as a range of one.
    if (std::stoi(first) <= std::stoi(last))
        return true;
    fw_log_skip(fmt::format("{} range", what), first + ":" + last);   // iptables refuses a reversed range
    return false;
}

bool fw_ok_net(std::string &v, std::string_view what) {
    size_t slash = v.find('/');
    // Without a slash, substr(0, npos) takes the whole string, so a bare address goes through the
    // same check and is left unchanged.
    bool ok = valid_ipv4(std::string_view(v).substr(0, slash));
    if (ok && slash != std::string::npos) {
        std::string len = decimal_digits(std::string_view(v).substr(slash + 1));
        ok = valid_range(len, 0, 32);
        if (ok)
            v = v.substr(0, slash + 1) + len;
    }
    if (!ok)
        fw_log_skip(what, v);
    return ok;
}

int fw_netmask_bits(std::string_view mask) {
    int bits = netmask_prefix(mask);
    return bits >= 1 ? bits : -1;
}

std::string fw_ifname_key(std::string_view key) {
    std::string v = nvram_safe_get(key);
    // An empty key is returned without a log line, since nothing being set is not an invalid name.
    // Callers get "" in both cases and must test for it before writing a rule.
    if (v.empty() || valid_ifname(v))
        return v;
    fw_log_skip(key, v);
    return {};
}

// --- per-run facts -------------------------------------------------------------------------------

int fw_log_level() { return nvram_matchi("log_enable", 1) ? nvram_geti("log_level") : 0; }

std::string lan_prefix_of(std::string_view lan_ipaddr) {
    std::string a(lan_ipaddr);
    int o[4];
    if (std::sscanf(a.c_str(), "%d.%d.%d.%d", &o[0], &o[1], &o[2], &o[3]) != 4)
        return "xxx.xxx.xxx.";
    return fmt::format("{}.{}.{}.", o[0], o[1], o[2]);
}

std::string complete_host(std::string_view lan_prefix, std::string_view host) {
    std::string a = fmt::format("{}{}", lan_prefix, host);
    return valid_ipv4(a) ? a : std::string();
}

bool is_routed_interface(std::string_view ifname) {
    // For "eth1" the key read is "eth1_bridged". A bridge counts as routed whatever its key says.
    return nvram_nmatch("0", "{}_bridged", ifname) || isbridge(ifname);
}

// start_firewall calls this once and builds both the IPv4 and the IPv6 rule set from the result,
// so the two agree on interfaces and addresses. Where a value is missing or invalid, the default
// given in fw_ctx stays or the field is set empty.
fw_ctx fw_read_ctx() {
    fw_ctx c;
    std::string all = getIfLists();
    for (std::string_view w : split_words(all))
        if (valid_ifname(w))   // a name that could pass for an option ("-j") is not walked
            c.ifs.emplace_back(w);
    c.log_level = fw_log_level();
    c.lan_if = fw_ifname_key("lan_ifname");
    std::string wan = safe_get_wan_face();
    // This replacement has to come before the name check below, so that a name from getSTA or
    // wan_ifname is checked like the usual one.
    if (nvram_match("wan_proto", "pptp") && nvram_empty("pptp_get_ip")) {
        std::string sta = getSTA();
        wan = sta.empty() ? nvram_safe_get("wan_ifname") : sta;
    }
    if (!wan.empty() && !valid_ifname(wan)) {
        fw_log_skip("WAN interface", wan);
        wan.clear();
    }
    c.wan_if = wan;
    std::string wip = get_wan_ipaddr();
    if (valid_ipv4(wip))
        c.wan_ip = wip;
    // Needs a valid address as well as an active WAN. build_ipv4_rules writes the full NAT
    // sections only when this is true, so they never see the placeholder that wan_ip keeps when
    // there is no valid address.
    c.wan_active = valid_ipv4(wip) && wanactive(wip);
    std::string lip = nvram_safe_get("lan_ipaddr");
    c.lan_prefix = lan_prefix_of(lip);
    if (valid_ipv4(lip))
        c.lan_ip = lip;
    std::string lmask = nvram_safe_get("lan_netmask");
    if (int bits = fw_netmask_bits(lmask); bits > 0) {
        c.lan_mask = lmask;
        c.lan_bits = bits;
    } else if (!c.lan_ip.empty()) {
        kx_loginfo("firewall", "invalid lan_netmask \"{}\": the LAN rules cover only {}/32\n", fw_printable(lmask),
                   c.lan_ip);
    }
    c.gateway = has_gateway();
    // One bit for each kind of content: Java 1, ActiveX 2, cookies 4, proxies 8. Blocking Java and
    // cookies gives 5, and 0 means that no content filter is wanted.
    c.webfilter = (nvram_matchi("block_java", 1) ? 1 : 0) | (nvram_matchi("block_activex", 1) ? 2 : 0) |
                  (nvram_matchi("block_cookie", 1) ? 4 : 0) | (nvram_matchi("block_proxy", 1) ? 8 : 0);
    c.dmz = c.gateway && nvram_matchi("dmz_enable", 1) && !nvram_empty("dmz_ipaddr") && !nvram_match("dmz_ipaddr", "0");
    c.remote_web =
        nvram_matchi("remote_management", 1) && !nvram_empty("http_wanport") && !nvram_match("http_wanport", "0");
    // An empty port or "0" counts as switched off. SSH and telnet also need their daemon enabled,
    // so no WAN port is opened for a service that is not configured to run.
    c.remote_ssh = nvram_matchi("remote_mgt_ssh", 1) && !nvram_empty("sshd_wanport") &&
                   !nvram_match("sshd_wanport", "0") && nvram_matchi("sshd_enable", 1);
    c.remote_telnet = nvram_matchi("remote_mgt_telnet", 1) && !nvram_empty("telnet_wanport") &&
                      !nvram_match("telnet_wanport", "0") && nvram_matchi("telnetd_enable", 1);
    bool https = nvram_matchi("remote_mgt_https", 1);
    c.web_admin_port = nvram_geti(https ? "https_lanport" : "http_lanport");
    // With remote_mgt_https at 1 and https_lanport at 70000 the result is 443; with it off and
    // http_lanport at 0 it is 80. The field is therefore always a usable port number.
    if (c.web_admin_port <= 0 || c.web_admin_port > 65535)
        c.web_admin_port = https ? 443 : 80;
    return c;
}

// --- the lock ------------------------------------------------------------------------------------

void firewall_lock() {
    const std::string lock = sys_path(FW_LOCK_FILE);
    struct stat st;
    // Eleven looks with a one-second sleep after each of the first ten, so a lock that stays is
    // waited for about ten seconds and then taken over. The lock does not nest: a second call in
    // the same run would wait for its own file and replace it. lstat looks at a link itself, so a
    // dangling one counts as present too.
    for (int look = 1; look <= 11; look++) {
        if (lstat(lock.c_str(), &st) != 0)
            break;
        if (look < 11)
            sleep(1);
    }
    // anything there now (a stale lock, a planted link) is replaced by our own file
    unlink(lock.c_str());
    // O_CREAT with O_EXCL fails if the path has reappeared since the unlink, even as a link,
    // instead of opening what is there. The failure is logged and the caller goes on, since the
    // function returns nothing.
    int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        kx_loginfo("firewall", "cannot create {}: {}\n", lock, std::strerror(errno));
        return;
    }
    // The content carries no meaning: firewall_lock tests only whether the path exists.
    if (write(fd, "L", 1) != 1)
        kx_loginfo("firewall", "cannot write {}\n", lock);
    close(fd);
}

void firewall_unlock() { unlink(sys_path(FW_LOCK_FILE).c_str()); }

// --- mangle and filter frames --------------------------------------------------------------------

void write_mangle(rule_writer &w, const fw_ctx &c) {
    rule_table &t = w.mangle();
    const std::string &wan = c.wan_if;
    t.declare("PREROUTING", "ACCEPT");
    t.declare("OUTPUT", "ACCEPT");
    bool prio = nvram_matchi("wan_priority", 1) && isvlan(wan);
    // vconfig maps the packet's kernel priority to the VLAN priority: 0 is sent as 6 and 1 as 0.
    // The CLASSIFY rules below choose between the two. Class 0:1 is priority 1, so marked traffic
    // leaves with VLAN priority 0; class 0:0 is priority 0, so DHCP requests to port 67 leave with
    // 6. CLASSIFY does not end the chain and the last match wins, so the port 67 rule must stay
    // behind the general one.
    if (prio) {
        eval_va("vconfig", "set_egress_map", wan, "0", "6");
        eval_va("vconfig", "set_egress_map", wan, "1", "0");
        insmod_missing(
            "nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle xt_DSCP "
            "xt_CLASSIFY");
        t.prerouting("-i {} -j MARK --set-mark 0x100000", wan);
        t.postrouting("-o {} -j MARK --set-mark 0x100000", wan);
        t.postrouting("-m mark --mark 0x100000 -j CLASSIFY --set-class 0:1");
        t.postrouting("-o {} -p udp --dport 67 -j CLASSIFY --set-class 0:0", wan);
    }
    if (nvram_matchi("filter_tos", 1)) {
        // The TOS target used below is provided by xt_DSCP, so the module must be there before the
        // rule set is loaded.
        insmod_missing("xt_DSCP");
        // With prio set the same two mark rules have already been written above. An empty WAN name
        // would leave -i and -o without an argument, and the loader would refuse the rule set.
        if (!prio && !wan.empty()) {
            t.prerouting("-i {} -j MARK --set-mark 0x100000", wan);
            t.postrouting("-o {} -j MARK --set-mark 0x100000", wan);
        }
        t.postrouting("-m mark --mark 0x100000 -j TOS --set-tos 0x00");
    }
    // The segment size is announced in the SYN packets alone, so matching those is enough. On a
    // path with an MTU of 1492, for example, an IPv4 connection is limited to 1492 - 40 = 1452
    // bytes a segment.
    t.forward("-p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
    if (nvram_matchi("privoxy_enable", 1) && nvram_matchi("wshaper_enable", 1)) {
        // Source port 8118 picks the local proxy's answers to its clients. The text "-j IMQ" is
        // also what without_optional_extensions searches for, so a kernel without IMQ loses this
        // line and not the whole rule set.
        t.raw("-I OUTPUT -p tcp --sport 8118 -j IMQ --todev 0");
    }
}

void write_filter(rule_writer &w, const fw_ctx &c) {
    rule_table &t = w.filter();
    int level = c.log_level;
    for (const char *builtin : {"INPUT", "FORWARD", "OUTPUT"})
        t.declare(builtin, "ACCEPT");
    t.separator();
    // The log chains exist only at a level above 0, the same level from which start_firewall makes
    // the verdicts of w. Both must follow one value, since a jump to an undeclared chain makes
    // iptables-restore refuse the set. The chains are declared here and filled further down, which
    // is allowed: only the order within one chain matters.
    if (level > 0) {
        for (const char *log : {"logaccept", "logdrop", "logreject"})
            t.declare(log);
        t.separator();
    }
    for (const char *own : {"trigger_out", "upnp", "lan2wan"})
        t.declare(own);
    // Forty chains, grp_1 to grp_20 and advgrp_1 to advgrp_20, are declared whether or not a rule
    // fills them, so a jump to any of these numbers loads.
    for (int i = 1; i <= 20; i++) {
        t.declare(fmt::format("grp_{}", i));
        t.declare(fmt::format("advgrp_{}", i));
    }
    if (nvram_matchi("limit_telnet", 1) || nvram_matchi("limit_pptp", 1) || nvram_matchi("limit_ssh", 1) ||
        nvram_matchi("limit_ftp", 1)) {
        t.declare("logbrute");
        // Enters the source address in the BRUTEFORCE list before the next rule counts its hits.
        // The rule has no target, so the packet simply goes on to the next one.
        t.chain("logbrute -m recent --set --name BRUTEFORCE --rsource");
        // The negated match holds while the source has fewer than 4 hits in the last 60 seconds,
        // and sends such a packet back to the calling chain. A source at or above that count goes
        // on towards the DROP at the end.
        t.chain("logbrute -m recent ! --update --seconds 60 --hitcount 4 --name BRUTEFORCE --rsource -j RETURN");
        t.chain("logbrute -m limit --limit 1/min --limit-burst 1 -j RETURN");
        if (nvram_matchi("log_enable", 1) && nvram_matchi("log_dropped", 1))
            t.chain("logbrute -j LOG --log-prefix \"[DROP BRUTEFORCE] : \" --log-tcp-options --log-ip-options");
        t.chain("logbrute -j DROP");
    }
    filter_chain_rules(w, c);
    if (level > 0) {
        if (nvram_matchi("log_accepted", 1))
            t.chain("logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" --log-tcp-sequence "
                    "--log-tcp-options --log-ip-options");
        // LOG does not end the walk through a chain, so the log rule has to stand before the
        // verdict: behind it, no packet would reach it. The same holds for logdrop and logreject.
        t.chain("logaccept -j ACCEPT");
        if (nvram_matchi("log_dropped", 1)) {
            t.chain("logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" --log-tcp-sequence "
                    "--log-tcp-options --log-ip-options");
            // A packet in state INVALID is never in state NEW, so the rule above does not log it
            // and it needs one of its own.
            if (c.gateway && nvram_matchi("filter_invalid", 1))
                t.chain("logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" --log-tcp-sequence "
                        "--log-tcp-options --log-ip-options");
        }
        t.chain("logdrop -j DROP");
        if (nvram_matchi("log_rejected", 1))
            t.chain("logreject -j LOG --log-prefix \"WEBDROP \" --log-tcp-sequence --log-tcp-options "
                    "--log-ip-options");
        // iptables accepts tcp-reset only in a rule restricted to TCP, hence the -p tcp.
        t.chain("logreject -p tcp -j REJECT --reject-with tcp-reset");
    }
}

void build_ipv4_rules(rule_writer &w, const fw_ctx &c) {
    // the order of the tables in the file
    w.mangle();
    rule_table &nat = w.nat();
    w.filter();
    write_mangle(w, c);
    qos_firewall_rules(w, c);
    for (const char *builtin : {"PREROUTING", "POSTROUTING", "OUTPUT"})
        nat.declare(builtin, "ACCEPT");
    // Without an active WAN there may be no address to write into the NAT rules, so only the
    // redirections are written, with no interface excluded.
    if (c.wan_active) {
        nat_prerouting(w, c);
        nat_postrouting(w, c);
    } else {
        nat_redirections(w, c, {});
    }
    write_filter(w, c);
    if (!nvram_matchi("ipv6_enable", 0))
        ipv6_tunnel_ipv4_rules(w);
}

namespace {
// The rule set that replaces one that could not be loaded: nothing is forwarded and nothing reaches
// the router except from itself and the LAN (so that the LAN can still reach the web interface to
// mend the configuration), plus the replies to its own connections.
std::string fallback_rules(const fw_ctx &c) {
    // iptables-restore empties only the tables a set names, so mangle and nat are listed without
    // rules to clear what an earlier set left in them. The one match extension used is state,
    // which keeps this set loadable on a kernel that refused a richer one.
    std::string r = "*mangle\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n"
                    "*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n"
                    "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
                    "-A INPUT -i lo -j ACCEPT\n-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n";
    // With an empty name the line would be malformed and the fallback itself refused, so it is
    // left out and the LAN is then shut out too.
    if (!c.lan_if.empty())
        r += fmt::format("-A INPUT -i {} -j ACCEPT\n", c.lan_if);
    r += "COMMIT\n";
    return r;
}

// The rule set without the lines that use an optional kernel extension; the names of those used.
std::string without_optional_extensions(const std::string &rules, std::vector<std::string> &used,
                                        const std::vector<std::string> &only = {}) {
    // Each pair holds the text searched for in a rule line and the name used for the log and for
    // comparison with the kernel's lists. The search is case-sensitive, so a jump to the chain
    // trigger_out is not taken for the TRIGGER target.
    static constexpr std::pair<std::string_view, std::string_view> optional[] = {
        {"-j TRIGGER", "TRIGGER"}, {"-j IMQ", "IMQ"},     {"-m webstr", "webstr"},
        {"-m layer7", "layer7"},   {"-m ipp2p", "ipp2p"}, {"-m ndpi", "ndpi"},
    };
    std::string out;
    out.reserve(rules.size());
    size_t at = 0;
    while (at < rules.size()) {
        size_t end = rules.find('\n', at);
        // end is one past the newline, so a kept line is copied with its line break; a last line
        // without one ends at the end of the text.
        end = end == std::string::npos ? rules.size() : end + 1;
        std::string_view line(rules.data() + at, end - at);
        bool drop = false;
        for (const auto &[words, name] : optional) {
            if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end())
                continue;
            // The loop goes on after a hit, so a line that uses two extensions, say layer7 and
            // TRIGGER, is dropped once but has both names recorded in used, each without
            // repetition.
            if (line.find(words) != std::string_view::npos) {
                drop = true;
                if (std::find(used.begin(), used.end(), name) == used.end())
                    used.emplace_back(name);
            }
        }
        if (!drop)
            out.append(line);
        at = end;
    }
    return out;
}

// With a null text the loader is given the path of the stored file; otherwise the text is fed to
// its standard input. The return value is the loader's status, 0 for success.
int restore(const fw_family &f, const std::string *text) {
    if (!text)
        return _evalpid(argv_t{f.restore, sys_path(f.file)});
    eval_opts o;
    o.input = text->c_str();
    return _evalpid(argv_t{f.restore}, o);
}

// The optional extensions a kernel without loadable modules lacks: on such a kernel nothing can add
// them later, so their rules are left out before the load instead of failing it first.
std::vector<std::string> absent_extensions(const fw_family &f) {
    std::vector<std::string> absent;
    if (f_exists("/proc/modules"))
        return absent;
    std::string targets = read_file(fmt::format("/proc/net/{}_tables_targets", f.proc)),
                matches = read_file(fmt::format("/proc/net/{}_tables_matches", f.proc));
    auto listed = [](const std::string &list, std::string_view name) {
        // Whole lines are compared, so a name that is merely part of a longer one does not count
        // as present.
        for (std::string_view line : split_words(list, "\n"))
            if (line == name)
                return true;
        return false;
    };
    for (const char *t : {"TRIGGER", "IMQ"})
        if (!listed(targets, t))
            absent.emplace_back(t);
    for (const char *m : {"webstr", "layer7", "ipp2p", "ndpi"})
        if (!listed(matches, m))
            absent.emplace_back(m);
    return absent;
}
}   // namespace

bool fw_load_rules(const fw_family &f, const std::string &rules, const std::string &fallback, std::string_view lan_if) {
    // The file holds the whole rule set; what a kernel without the optional extensions cannot take
    // is left out of what is loaded.
    std::vector<std::string> absent = absent_extensions(f), used;
    std::string reduced;
    // used receives only those absent extensions that the rules really mention. If the kernel
    // lacks layer7 but no rule needs it, used stays empty and the full set is loaded from the
    // file.
    if (!absent.empty())
        reduced = without_optional_extensions(rules, used, absent);
    if (!used.empty())
        kx_loginfo("firewall", "the kernel lacks {}: the rules that use them are left out of the {} rule set\n",
                   fmt::join(used, ", "), f.tool);
    int st;
    const std::string rules_file = sys_path(f.file);
    // write_file_excl creates the file anew, so the one from the last run has to go first.
    unlink(rules_file.c_str());
    bool written = write_file_excl(rules_file, rules, 0600) == 0;
    if (!written)
        kx_loginfo("firewall", "cannot write {}: {}; loading the rules directly\n", rules_file, std::strerror(errno));
    // The file keeps the full set even when the reduced one is loaded, so the reduced text goes in
    // by standard input. The full text takes that way as well when the file could not be written.
    if (!used.empty())
        st = restore(f, &reduced);
    else
        st = written ? restore(f, nullptr) : restore(f, &rules);
    if (st == 0)
        return true;
    // Port triggers, the IMQ hand-off and the content and protocol matches need kernel extensions
    // that not every kernel has: without them the rest of the rule set still loads.
    std::vector<std::string> lacking;
    std::string without = without_optional_extensions(rules, lacking);
    // Tried only if the first load was the full set and that set has optional lines to lose. The
    // status does not tell which extension was refused, so the lines of all six are removed
    // together and the log names each one the rules used.
    if (used.empty() && !lacking.empty() && restore(f, &without) == 0) {
        kx_loginfo("firewall", "the kernel lacks {}: the rules that use them are left out of the {} rule set\n",
                   fmt::join(lacking, ", "), f.tool);
        return true;
    }
    kx_logerror("firewall",
                "loading the rule set failed ({} status {}): the router stays closed, only the LAN "
                "reaches it and nothing is forwarded\n",
                f.restore, st);
    // Still false when the fallback loads: the result tells whether the requested rule set is in
    // force, not whether some set is.
    if (restore(f, &fallback) == 0)
        return false;
    kx_logerror("firewall", "loading the {} fallback rules failed: dropping by policy\n", f.tool);
    // The policies are set to DROP before the chains are flushed. The other way round, the router
    // would stand open between the flush and the policy change. The exceptions for lo, replies and
    // the LAN are added last, to empty chains.
    eval_va(f.tool, "-P", "INPUT", "DROP");
    eval_va(f.tool, "-P", "FORWARD", "DROP");
    eval_va(f.tool, "-F", "INPUT");
    eval_va(f.tool, "-F", "FORWARD");
    // Only IPv4 has a nat table to clear here, as the IPv6 rule set consists of mangle and filter.
    // The string_view makes this a comparison of text and not of pointers.
    if (std::string_view(f.tool) == "iptables")
        eval_va(f.tool, "-t", "nat", "-F");
    eval_va(f.tool, "-A", "INPUT", "-i", "lo", "-j", "ACCEPT");
    eval_va(f.tool, "-A", "INPUT", "-m", "state", "--state", "RELATED,ESTABLISHED", "-j", "ACCEPT");
    if (!lan_if.empty())
        eval_va(f.tool, "-A", "INPUT", "-i", lan_if, "-j", "ACCEPT");
    return false;
}

namespace {
void run_rc_firewall() {
    // only a script written from the key in this run: a file left in the shared /tmp (by an earlier
    // value or by anyone else) is not run as root
    std::string path = nvram_script_path("rc_firewall");
    if (nvram_empty("rc_firewall")) {
        unlink(path.c_str());
        return;
    }
    write_nvram_script("rc_firewall");
    struct stat st;
    // lstat does not follow a link, so a link fails the test for a regular file. The file must
    // also belong to the user this process runs as.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return;
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    std::string old = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    eval_va(path);
    setenv("PATH", old.c_str(), 1);
}
}   // namespace

// --- the service ---------------------------------------------------------------------------------

namespace {
// Plain process memory: another process does not see the flag.
bool load_follows = false;
}

void firewall_load_follows(bool follows) { load_follows = follows; }
bool firewall_load_follows() { return load_follows; }

int start_loadfwmodules() {
    insmod_missing(fw_modules);
    return 0;
}

int start_firewall() {
    firewall_lock();
    if (nvram_match("sfe", "1"))
        call_routine("stop_sfe");
    run_custom_scripts(".prewall");
    // Modules come before the tunables, since nf_conntrack_checksum appears under /proc/sys only
    // once connection tracking is loaded, and before the rule set, whose matches and targets they
    // provide.
    start_loadfwmodules();
    // reading the flush files empties the connection-tracking table
    read_file("/proc/net/ip_conntrack_flush");
    read_file("/proc/sys/net/netfilter/nf_conntrack_flush");
    writeproc("/proc/net/arp_spoofing_enable", nvram_matchi("arp_spoofing", 1) ? "1" : "0");
    writeint("/sys/fast_classifier/skip_to_bridge_ingress", 1);
    for (const tunable &t : tunables)
        writeprocsysnet(t.file, nvram_default_get(t.key, t.def));

    fw_ctx c = fw_read_ctx();
    fw_verdicts verdicts = fw_verdicts::for_log_level(c.log_level);
    unlink(sys_path(FW_RULES_FILE).c_str());
    // Cleared before the services further down are started, so that single-rule edits made after
    // this load are no longer left out.
    firewall_load_follows(false);
    bool loaded;
    {
        // the rule set lives only until it is loaded
        rule_writer w(verdicts);
        build_ipv4_rules(w, c);
        loaded = fw_load_rules(fw_ipv4, w.text(), fallback_rules(c), c.lan_if);
    }
    if (!nvram_matchi("ipv6_enable", 0)) {
        rule_writer w6(verdicts);
        ipv6_filter_rules(w6, c);
        qos_ipv6_rules(w6);
        // The call stands to the left of &&, so the IPv6 set is loaded even after the IPv4 set was
        // refused; loaded stays true only if both succeeded.
        loaded = fw_load_rules(fw_ipv6, w6.text(), ipv6_fallback_rules(c), c.lan_if) && loaded;
    }
    // User scripts run after the load because it replaces the tables whole: rules they had added
    // earlier would be gone.
    run_custom_scripts(".firewall");
    run_rc_firewall();
    call_routine("start_wanup");
    // Forwarding is switched on only after a rule set or its fallback has been put in place, so a
    // router that was not yet forwarding does not start without one.
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_forward", "r+")) {
        std::fputc('1', f);
        std::fclose(f);
    } else {
        kx_logerrno("firewall", "/proc/sys/net/ipv4/ip_forward");
    }
    if (nvram_matchi("ipv6_enable", 1))
        writeprocsysnet("ipv6/conf/all/forwarding", nvram_default_get("net.ipv6.conf.all.forwarding", "1"));
    if (nvram_matchi("wd_enable", 1)) {
        call_routine("stop_wifidog");
        call_routine("start_wifidog");
    }
    if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
        call_routine("stop_chilli");
        call_routine("start_chilli");
    }
    // the VPN services' own firewall scripts, run only when they are ours (not planted in /tmp)
    if (nvram_matchi("openvpncl_enable", 1) && own_file(sys_path("/tmp/openvpncl_fw.sh")))
        eval_va(sys_path("/tmp/openvpncl_fw.sh"));
    if (nvram_matchi("openvpn_enable", 1) && own_file(sys_path("/tmp/openvpnsrv_fw.sh")))
        eval_va(sys_path("/tmp/openvpnsrv_fw.sh"));
    if (nvram_matchi("pppoeserver_enabled", 1)) {
        call_routine("stop_pppoeserver");
        call_routine("start_pppoeserver");
    }
    // start_qos below sets the fast path either way (on without shaping, off under it): starting it
    // here as well only loaded its modules a second time
    call_routine("stop_splashd");
    call_routine("start_splashd");
    call_routine("start_sysctl_config");
    eval_va_silence("bwmon", "setup", sys_path("/tmp/bw.db"));
    call_routine("start_qos");
    firewall_unlock();
    return loaded ? 0 : 1;
}

namespace {
// The teardown of stop_firewall; open says whether the rule set is replaced by an open one.
int firewall_teardown(bool open) {
    firewall_lock();
    call_routine("stop_qos");
    if (nvram_match("sfe", "1"))
        call_routine("stop_sfe");
    // Every table flushed, the chains of the last rule set gone and nothing left closed by a
    // fallback: one load of an open rule set does what seven commands would.
    static const std::string open_rules =
        "*raw\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n"
        "*mangle\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
        ":POSTROUTING ACCEPT [0:0]\nCOMMIT\n"
        "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\nCOMMIT\n"
        "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n";
    // The single commands run only when the open set cannot be loaded. The flushes precede -X
    // because a chain that holds rules or is still jumped to cannot be deleted. The policies are
    // set as well, since a flush leaves them alone and a fallback may have left them at DROP.
    if (open && restore(fw_ipv4, &open_rules) != 0) {
        eval_va("iptables", "-t", "raw", "-F");
        eval_va("iptables", "-F");
        eval_va("iptables", "-t", "nat", "-F");
        eval_va("iptables", "-t", "mangle", "-F");
        eval_va("iptables", "-X");
        eval_va("iptables", "-P", "INPUT", "ACCEPT");
        eval_va("iptables", "-P", "FORWARD", "ACCEPT");
    }
    // The kernel refuses to unload a module that a rule still uses. After an open teardown the
    // rules are gone; with the rule set kept, modules in use by it stay loaded.
    rmmod("ipt_webstr");
    rmmod("ipt_layer7");
    rmmod("xt_layer7");
    rmmod("ipt_ipp2p");
    rmmod("xt_ipp2p");
    if (!nvram_matchi("apd_enable", 0)) {
        rmmod("ipt_mark");
        rmmod("xt_mark");
        if (!nvram_matchi("apd_enable", 0)) {
            rmmod("ipt_mac");
            rmmod("xt_mac");
        }
    }
    std::string wan = safe_get_wan_face();
    if (valid_ifname(wan)) {
        int n = 0;
        // Only the number of entries matters, not their content: three words in forward_ip on
        // vlan2 remove vlan2:0, vlan2:1 and vlan2:2.
        for (const std::string &e : nv_words("forward_ip")) {
            (void)e;
            std::string alias = fmt::format("{}:{}", wan, n++);
            // Linux interface names have room for 15 characters and the closing zero, so a longer
            // alias cannot exist. The counter has advanced all the same, which keeps the numbers
            // in step with the entries.
            if (alias.size() < 16)
                ifalias_del(alias);
        }
    }
    // the rule set kept in force is replaced by the start_firewall that follows, which also sets the
    // fast path and the traffic monitor up again: only an open teardown does that here
    if (open)
        call_routine("start_sfe");
    firewall_unlock();
    if (open)
        eval_va_silence("bwmon", "setup", sys_path("/tmp/bw.db"));
    return 0;
}
}   // namespace

int stop_firewall() { return firewall_teardown(true); }

int stop_firewall_keep_rules() { return firewall_teardown(false); }

std::vector<std::string> nv_words(std::string_view key) {
    std::string v = nvram_safe_get(key);
    std::vector<std::string> out;
    // The words are views, so each is copied into a string of its own; the result stays valid
    // after v is gone.
    for (std::string_view w : split_words(v))
        out.emplace_back(w);
    return out;
}
