// Access restrictions and their time-of-day schedules.
#include "firewall/restrictions.h"

#include "core/service_table.h"
#include "firewall/firewall.h"
#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <vector>

namespace {

// The same eight characters split the service definitions, the chosen service names and the web
// word lists, and web_rules also writes them into the webstr match value.
constexpr std::string_view SEP = "<&nbsp;>";
constexpr const char *CRON_JOB_DIR = "/tmp/cron.d";

// Address tables of the telemetry services (build-time data; empty in this build).
struct net4 {
    unsigned char a, b, c, d, len;
};
constexpr std::array<net4, 0> os_telemetry{};
constexpr std::array<net4, 0> vendor_telemetry{};

// The fixed peer-to-peer service names and their ipp2p options.
constexpr std::pair<std::string_view, std::string_view> p2p_options[] = {
    {"bittorrent", "bit"}, {"edonkey", "edk"},      {"gnutella", "gnu"}, {"ares", "ares"}, {"applejuice", "apple"},
    {"bearshare", "gnu"},  {"directconnect", "dc"}, {"kazaa", "kazaa"},  {"mute", "mute"}, {"soulseek", "soul"},
    {"waste", "waste"},    {"winmx", "winmx"},      {"xdcc", "xdcc"},
};

// The built-in service definitions: name, protocol, port value.
constexpr std::array<std::array<std::string_view, 3>, 18> builtin_services = {{
    {"HTTP", "tcp", "80"},
    {"HTTPS", "tcp", "443"},
    {"FTP", "tcp", "21"},
    {"SSH", "tcp", "22"},
    {"Telnet", "tcp", "23"},
    {"SMTP", "tcp", "25"},
    {"DNS", "both", "53"},
    {"POP3", "tcp", "110"},
    {"IMAP", "tcp", "143"},
    {"NNTP", "tcp", "119"},
    {"SNMP", "udp", "161:162"},
    {"IRC", "tcp", "6660:6669"},
    {"ping", "icmp", ""},
    {"bittorrent", "p2p", ""},
    {"edonkey", "p2p", ""},
    {"windows-telemetry", "tcp", "0"},
    {"ubnt-telemetry", "tcp", "0"},
    {"ssdp", "udp", "1900"},
}};

// Deep-inspection protocols and risk classes the stand-in library knows.
constexpr std::pair<std::string_view, int> risks[] = {{"known_proto_on_non_std_port", 1},
                                                      {"binary_application_transfer", 3},
                                                      {"clear_text_credentials", 9},
                                                      {"self_signed_certificate", 11}};
// The entry with a null name ends the table. Its one loop, in start_test_ndpi, stops there and
// tries the entries whose low two flag bits equal 2, so "dns" with flags 1 is passed over.
struct raw_filter {
    const char *name;
    unsigned flags;
    const char *extra;
};
constexpr raw_filter raw_filters[] = {{"http", 2, ""},    {"tls", 2, ""},     {"bittorrent", 2, ""}, {"dns", 1, ""},
                                      {"youtube", 2, ""}, {"netflix", 2, ""}, {nullptr, 0, nullptr}};

// The comparison is case-sensitive. An unknown name gives -1, which get_dep_by_name turns into an
// empty string and which makes the "risk" branch of advgrp_rules_into write no rule.
int get_risk_by_name(std::string_view name) {
    for (const auto &[n, r] : risks)
        if (n == name)
            return r;
    return -1;
}
std::string get_dep_by_name(std::string_view name) { return get_risk_by_name(name) >= 0 ? "all" : ""; }

// Accepts 1 to 64 characters, each a letter, a digit or one of allowed_extra. A name that passes
// holds no space or quote, so it stays one argument in the rule text.
bool word_of(std::string_view v, std::string_view allowed_extra) {
    if (v.empty() || v.size() > 64)
        return false;
    for (unsigned char ch : v)
        if (!std::isalnum(ch) && allowed_extra.find(static_cast<char>(ch)) == std::string_view::npos)
            return false;
    return true;
}
// A protocol or pattern name as a match takes it.
bool proto_name(std::string_view v) { return word_of(v, "_-."); }

// A web host or URL word: one word of printable characters, nothing that ends the quoted value.
bool web_word(std::string_view v) {
    if (v.empty() || v.size() > 255)
        return false;
    // The unsigned type matters: bytes from 0x80 up compare as large values and are refused by the
    // 0x7f test instead of turning negative.
    for (unsigned char ch : v)
        if (ch <= ' ' || ch >= 0x7f || ch == '"' || ch == '\\' || ch == '\'')
            return false;
    return true;
}

// "--dport" value: a port or first:last.
bool dport_value(std::string &v) {
    // The value is edited in place, so the caller must pass a copy it can change. "161:162" is
    // split into "161" and "162", checked as a pair and joined again; a value without a colon is
    // checked as a single port.
    size_t colon = v.find(':');
    if (colon == std::string::npos)
        return fw_ok_port(v, "service port");
    std::string first = v.substr(0, colon), last = v.substr(colon + 1);
    if (!fw_ok_port_range(first, last, "service port"))
        return false;
    v = first + ":" + last;
    return true;
}

struct service_def {
    std::string name, prot, port;
};

// One field "$TAG:%03d:<value>" at pos; advances pos past the value.
std::optional<std::string> def_field(std::string_view def, std::string_view tag, size_t &pos) {
    // The length prefix, not the next tag, ends the value, so a value may itself contain "$". For
    // "$NAME:004:HTTP" the tag takes 6 characters, the digits sit at 6 to 8, the colon at 9, the
    // value starts at 10 and pos becomes 14.
    size_t at = def.find(tag, pos);
    if (at == std::string_view::npos || at + tag.size() + 4 > def.size())
        return std::nullopt;
    std::string_view len = def.substr(at + tag.size(), 3);
    if (def[at + tag.size() + 3] != ':' || len.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // The three characters were just checked to be digits, so std::stoul cannot throw and n is at
    // most 999.
    size_t n = std::stoul(std::string(len));
    size_t start = at + tag.size() + 4;
    if (start + n > def.size())
        return std::nullopt;
    pos = start + n;
    return std::string(def.substr(start, n));
}

// Splits the text at SEP first and then reads the fields of each piece. The shared pos forces the
// order NAME, PROT, PORT, and a piece that lacks one of them is dropped without stopping the rest.
std::vector<service_def> parse_services(std::string_view all) {
    std::vector<service_def> out;
    size_t at = 0;
    // The test is <= so that a text ending in a separator gets one last pass over an empty piece,
    // which yields no name and then leaves through the break.
    while (at <= all.size()) {
        size_t end = all.find(SEP, at);
        std::string_view def = all.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        size_t pos = 0;
        auto name = def_field(def, "$NAME:", pos);
        auto prot = name ? def_field(def, "$PROT:", pos) : std::nullopt;
        auto port = prot ? def_field(def, "$PORT:", pos) : std::nullopt;
        if (port)
            out.push_back({*name, *prot, *port});
        if (end == std::string_view::npos)
            break;
        at = end + SEP.size();
    }
    return out;
}

// The pieces of a "<&nbsp;>"-separated list, and whether the last one was followed by a separator.
std::vector<std::string> sep_list(std::string_view v, bool &last_terminated) {
    // "a<&nbsp;>b" gives a and b with last_terminated false; "a<&nbsp;>" gives only a with it
    // true. Empty pieces between two separators are kept, so callers skip them themselves.
    std::vector<std::string> out;
    last_terminated = false;
    size_t at = 0;
    while (at < v.size()) {
        size_t end = v.find(SEP, at);
        if (end == std::string_view::npos) {
            out.emplace_back(v.substr(at));
            return out;
        }
        out.emplace_back(v.substr(at, end - at));
        at = end + SEP.size();
        last_terminated = at >= v.size();
    }
    return out;
}

// Writes up to two kinds of rule from one nvram list: a single webstr rule holding all accepted
// words, and a plain string rule for each accepted word that a separator follows. Both use the
// reject verdict, unlike the service rules, which use drop.
void web_rules(rule_table &t, const fw_verdicts &v, int n, std::string_view key, std::string_view what) {
    std::string value = nvram_safe_get(key);
    if (value.empty())
        return;
    bool terminated;
    std::vector<std::string> entries = sep_list(value, terminated);
    std::string list;
    std::vector<std::string> strings;   // entries followed by a separator
    for (size_t i = 0; i < entries.size(); i++) {
        const std::string &e = entries[i];
        if (e.empty())
            continue;
        if (!web_word(e)) {
            fw_log_skip(key, e);
            continue;
        }
        // Position in the stored list decides this, not whether the next word is accepted. With
        // "a.com<&nbsp;>b.com" the webstr list holds both words, but a string rule is written for
        // a.com alone.
        bool followed = i + 1 < entries.size() || terminated;
        list += e;
        if (followed) {
            list += SEP;
            strings.push_back(e.compare(0, 8, "https://") == 0 ? e.substr(8) : e);
        }
    }
    if (list.empty())
        return;
    // The match module is requested before the rule that names it, because iptables refuses a rule
    // whose match the kernel does not have. The other insmod_missing calls keep the same order.
    insmod_missing("ipt_webstr");
    t.chain("advgrp_{} -p tcp -m webstr --{} \"{}\" -j {}", n, what, list, v.reject);
    for (const std::string &s : strings)
        if (!s.empty())
            t.chain("advgrp_{} -p tcp -m string --string \"{}\" --algo bm --from 1 --to 600 -j {}", n, s, v.reject);
}

// The rule's target: drop for deny mode, its advgrp chain for filter mode, none otherwise.
std::string group_target(const fw_verdicts &v, std::string_view stat, int n) {
    if (stat == "1")
        return v.drop;
    // In filter mode the client match does not decide by itself: it sends the traffic to the chain
    // that advgrp_rules_into fills for the same rule number.
    if (stat == "2")
        return fmt::format("advgrp_{}", n);
    return {};
}

// The value after a "$TAG:" up to the next "$" field (at most max characters), or "".
std::string rule_field(std::string_view rule, std::string_view tag, size_t max) {
    // The cut to max comes before the trailing blanks and newlines are trimmed. From
    // "$STAT:2$IF:br0" the tag "$STAT:" gives "2"; without a following "$" the value runs to the
    // end of the text or to max.
    size_t at = rule.find(tag);
    if (at == std::string_view::npos)
        return {};
    std::string_view v = rule.substr(at + tag.size());
    size_t end = v.find('$');
    v = v.substr(0, std::min(end, max));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\n'))
        v.remove_suffix(1);
    return std::string(v);
}

// The addresses or blocks of one filter_ip_grp entry.
std::vector<std::string> ip_entry(std::string_view lan_prefix, std::string_view e) {
    // Takes three forms: a range of host numbers, a range of full addresses, or one host number.
    // An empty result means that no rule is written for the entry.
    std::vector<std::string> out;
    size_t dash = e.find('-');
    if (dash != std::string_view::npos) {
        std::string a(e.substr(0, dash)), b(e.substr(dash + 1));
        if (a.find('.') == std::string::npos || b.find('.') == std::string::npos) {
            if (!valid_range(a, 0, 255) || !valid_range(b, 0, 255)) {
                fw_log_skip("filter_ip_grp range", e);
                return out;
            }
            if (std::atoi(a.c_str()) == 0 && std::atoi(b.c_str()) == 0)
                return out;
            a = fmt::format("{}{}", lan_prefix, std::atoi(a.c_str()));
            b = fmt::format("{}{}", lan_prefix, std::atoi(b.c_str()));
        }
        if (a == "0.0.0.0" && b == "0.0.0.0")
            return out;
        std::string blocks = range_to_cidr_list(a, b);
        for (std::string_view blk : split_words(blocks))
            out.emplace_back(blk);
        if (out.empty())
            fw_log_skip("filter_ip_grp range", e);
        return out;
    }
    // std::atoi gives 0 for text that does not start with a number, so such an entry and a plain
    // "0" both end here without a log line.
    int host = std::atoi(std::string(e).c_str());
    if (host <= 0)
        return out;
    std::string a = complete_host(lan_prefix, std::to_string(host));
    if (a.empty())
        fw_log_skip("filter_ip_grp entry", e);
    else
        out.push_back(a);
    return out;
}

// Fills grp_n with the client matches of one rule: MAC addresses, IP entries, then destination
// ports. Each match jumps to target, which the caller has already checked to be non-empty.
void group_rules(rule_table &t, int n, std::string_view lan_prefix, const std::string &target,
                 const std::vector<std::string> &ifs) {
    // Writes each client match twice, once as the sender and once as the receiver. An empty ifs
    // means no interface limit and gives one pair; otherwise there is one pair for each interface,
    // so two interfaces give four rules.
    auto both = [&](std::string_view match_a, std::string_view match_b, std::string_view value) {
        if (ifs.empty()) {
            t.chain("grp_{} {} {} -j {}", n, match_a, value, target);
            t.chain("grp_{} {} {} -j {}", n, match_b, value, target);
        }
        for (const std::string &i : ifs) {
            t.chain("grp_{} -i {} {} {} -j {}", n, i, match_a, value, target);
            t.chain("grp_{} -i {} {} {} -j {}", n, i, match_b, value, target);
        }
    };
    std::vector<std::string> macs = nv_words(fmt::format("filter_mac_grp{}", n));
    if (!macs.empty())
        insmod_missing("ipt_mac xt_mac");
    for (const std::string &m : macs) {
        if (valid_mac(m))
            both("-m mac --mac-source", "-m mac --mac-destination", m);
        else
            fw_log_skip("filter_mac_grp address", m);
    }
    for (const std::string &e : nv_words(fmt::format("filter_ip_grp{}", n)))
        for (const std::string &a : ip_entry(lan_prefix, e))
            both("-s", "-d", a);
    for (const std::string &e : nv_words(fmt::format("filter_dport_grp{}", n))) {
        std::string proto = getentrybyidx(e, 0), first = getentrybyidx(e, 1), last = getentrybyidx(e, 2);
        if (proto == "disable" || proto.empty())
            continue;
        if (!fw_ok_port_range(first, last, "filter_dport_grp port"))
            continue;
        std::string range = first + ":" + last;
        // "both" passes the test for tcp and for udp and so gives two sets of rules. Any protocol
        // word other than "tcp", "udp" and "both" matches neither and writes nothing.
        for (std::string_view p : {"tcp", "udp"}) {
            if (proto != p && proto != "both")
                continue;
            if (ifs.empty())
                t.chain("grp_{} -p {} --dport {} -j {}", n, p, range, target);
            for (const std::string &i : ifs)
                t.chain("grp_{} -i {} -p {} --dport {} -j {}", n, i, p, range, target);
        }
    }
}

// The telemetry switches of dnsmasq, from all rules together.
struct telemetry_flags {
    // One object is passed by reference through all rules of a firewall start and its flags are
    // only ever raised, so a service chosen in one rule still counts after later rules without it.
    bool ms = false, ubnt = false;
};

// Fills advgrp_n from the service names chosen for rule n, then the peer-to-peer switch, then the
// web words. Names are looked up in the combined built-in and stored definitions; a name without a
// definition writes no rule.
void advgrp_rules_into(rule_writer &w, int n, telemetry_flags &tf) {
    rule_table &t = w.filter();
    const std::string &drop = w.drop;
    std::vector<service_def> defs = parse_services(get_filter_services());
    std::string ports = nvram_nget("filter_port_grp{}", n).substr(0, 1023);
    bool unused;
    std::string dpi;
    for (const std::string &name : sep_list(ports, unused)) {
        if (name.empty())
            continue;
        // The search goes on after a hit, so a name that is defined more than once gets the rules
        // of each definition. Built-in definitions come first in the list.
        for (const service_def &d : defs) {
            if (d.name != name)
                continue;
            if (d.name == "windows-telemetry") {
                tf.ms = true;
                for (const net4 &a : os_telemetry)
                    t.chain("advgrp_{} -d {}.{}.{}.{}/{} -j {}", n, a.a, a.b, a.c, a.d, a.len, drop);
                // The port "0" in the built-in telemetry definitions is never used: both telemetry
                // branches leave before the port code is reached.
                continue;
            }
            if (d.name == "ubnt-telemetry") {
                tf.ubnt = true;
                // These addresses are written without a prefix length, so each one stands for a
                // single host, while the loop above writes whole networks with their len.
                for (const net4 &a : vendor_telemetry)
                    t.chain("advgrp_{} -d {}.{}.{}.{} -j {}", n, a.a, a.b, a.c, a.d, drop);
                continue;
            }
            nvram_set("dnsmasq_telemetry", "0");
            if (d.prot == "tcp" || d.prot == "both" || d.prot == "udp") {
                std::string port = d.port;
                if (!dport_value(port))
                    continue;
                // The two tests are phrased as exclusions so that "both" passes each of them: DNS
                // gives one tcp and one udp rule for port 53, while SNMP gives a udp rule only.
                if (d.prot != "udp")
                    t.chain("advgrp_{} -p tcp --dport {} -j {}", n, port, drop);
                if (d.prot != "tcp")
                    t.chain("advgrp_{} -p udp --dport {} -j {}", n, port, drop);
            } else if (d.prot == "icmp") {
                t.chain("advgrp_{} -p icmp -j {}", n, drop);
            } else if (d.prot == "l7") {
                std::string l7 = d.name;
                std::transform(l7.begin(), l7.end(), l7.begin(), [](unsigned char c) { return std::tolower(c); });
                if (!proto_name(l7)) {
                    fw_log_skip("layer-7 pattern", l7);
                    continue;
                }
                insmod_missing("ipt_layer7 xt_layer7");
                t.chain("advgrp_{} -m layer7 --l7proto {} -j {}", n, l7, drop);
            } else if (d.prot == "dpi") {
                if (!proto_name(d.name)) {
                    fw_log_skip("inspection protocol", d.name);
                    continue;
                }
                // Inspection protocols are gathered here and written after the loop as one ndpi
                // rule with a comma-separated list, instead of one rule per name.
                dpi += (dpi.empty() ? "" : ",") + d.name;
            } else if (d.prot == "risk") {
                insmod_missing("xt_ndpi");
                int risk = get_risk_by_name(d.name);
                std::string dep = get_dep_by_name(d.name);
                if (risk >= 0 && !dep.empty())
                    t.chain("advgrp_{} -m ndpi --proto {} --risk {} -j {}", n, dep, risk, drop);
            } else if (d.prot == "p2p") {
                std::string lower = d.name;
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                // The table holds lower-case names and the chosen name was lowered first, so
                // "BitTorrent" finds "bit". A peer-to-peer name that is not in the table is
                // skipped without a log line.
                auto it = std::find_if(std::begin(p2p_options), std::end(p2p_options),
                                       [&](const auto &p) { return p.first == lower; });
                if (it == std::end(p2p_options))
                    continue;
                insmod_missing("ipt_ipp2p xt_ipp2p");
                t.chain("advgrp_{} -m ipp2p --{} -j {}", n, it->second, drop);
                // BitTorrent gets a second rule through ndpi, in addition to the ipp2p one.
                if (it->second == "bit") {
                    insmod_missing("xt_ndpi");
                    t.chain("advgrp_{} -m ndpi --proto bittorrent -j {}", n, drop);
                }
            }
        }
    }
    if (!dpi.empty()) {
        insmod_missing("xt_ndpi");
        t.chain("advgrp_{} -m ndpi --proto {} -j {}", n, dpi, drop);
    }
    // This switch blocks the whole peer-to-peer set whatever names were chosen above, so a
    // protocol picked there as well can appear twice in the chain. The repeat changes nothing,
    // since both rules drop.
    if (nvram_nget("filter_p2p_grp{}", n) == "1") {
        insmod_missing("ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p");
        for (const char *o :
             {"edk", "dc", "gnu", "kazaa", "bit", "apple", "soul", "winmx", "ares", "mute", "waste", "xdcc"})
            t.chain("advgrp_{} -m ipp2p --{} -j {}", n, o, drop);
        insmod_missing("xt_ndpi");
        for (const char *p : {"bittorrent", "edonkey", "gnutella"})
            t.chain("advgrp_{} -m ndpi --proto {} -j {}", n, p, drop);
        static constexpr std::pair<const char *, bool> l7[] = {
            {"ares", true},     {"audiogalaxy", false}, {"bearshare", true}, {"edonkey", false},
            {"freenet", false}, {"gnucleuslan", false}, {"goboogy", false},  {"hotline", false},
            {"mute", true},     {"napster", true},      {"soribada", true},  {"tesla", false},
        };
        // The flag limits the pattern to tcp: "ares" is written as "-p tcp -m layer7 --l7proto
        // ares", while "edonkey" gets no protocol limit.
        for (const auto &[p, tcp] : l7)
            t.chain("advgrp_{} {}-m layer7 --l7proto {} -j {}", n, tcp ? "-p tcp " : "", p, drop);
    }
    web_rules(t, w, n, fmt::format("filter_web_host{}", n), "host");
    web_rules(t, w, n, fmt::format("filter_web_url{}", n), "url");
}

// The rule states of the state file (at most FILTER_RULES; a missing file gives none).
std::optional<std::array<int, FILTER_RULES>> read_states() {
    // An unreadable file gives nullopt, which switch_locked takes as a firewall that has not run.
    // A file with short or odd content still gives an array, with 0 for each state that was not
    // read.
    std::string path = sys_path(RULE_STATE_FILE), text;
    if (!read_file_max(path, text, 4096))
        return std::nullopt;
    std::array<int, FILTER_RULES> st{};
    std::string_view line(text);
    // Only the first line counts, cut to 99 characters. With two characters per state that is room
    // for 50 states, a limit to remember if FILTER_RULES grows.
    line = line.substr(0, std::min(line.find('\n'), size_t(99)));
    size_t i = 0;
    for (std::string_view tok : split_words(line, ",")) {
        if (i >= st.size() || (tok[0] != '0' && tok[0] != '1'))
            break;
        st[i++] = tok[0] - '0';
    }
    return st;
}

// Each state is followed by a comma, the last one too, so two rules in states 0 and 1 read "0,1,".
// read_states splits at the same comma.
std::string states_text(const std::array<int, FILTER_RULES> &st) {
    std::string s;
    for (int v : st)
        s += fmt::format("{},", v);
    return s;
}

// The rule numbers of the grp_ jumps in the running lan2wan chain, in chain order.
std::vector<int> live_jumps(bool &ok) {
    // ok tells a chain that could not be listed from one that is merely empty; the vector is empty
    // in both cases.
    int status = -1;
    std::string out = eval_output(argv_t{"iptables", "-S", "lan2wan"}, &status);
    ok = status == 0;
    std::vector<int> jumps;
    for (std::string_view line : split_words(out, "\n")) {
        if (line.compare(0, 11, "-A lan2wan ") != 0)
            continue;
        // A line without a grp_ jump is kept as 0, so the index in the vector plus one is still
        // the iptables rule position. "-A lan2wan -j grp_3" gives 3.
        size_t at = line.find("-j grp_");
        jumps.push_back(at == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(at + 7)).c_str()));
    }
    return jumps;
}

// Nothing to do for a rule the firewall start keeps on at all times.
bool always_on(int n) {
    // An unset rule is not always on, even though its schedule is empty too.
    std::string tod = nvram_nget("filter_tod{}", n);
    return !nvram_nget("filter_rule{}", n).empty() && (tod.empty() || tod_always(tod));
}

// The jump change itself, under the lock already taken.
bool switch_locked(int n, bool add) {
    // Needs n from 1 to FILTER_RULES, which filter_switch has checked. The state file is updated
    // before the chain is read, so the wanted state stays recorded even when iptables fails and
    // false is returned.
    auto st = read_states();
    if (!st) {
        kx_loginfo("filter", "no {}: the firewall has not run, rule {} left alone\n", sys_path(RULE_STATE_FILE), n);
        return false;
    }
    (*st)[n - 1] = add ? 1 : 0;
    if (write_file(sys_path(RULE_STATE_FILE), states_text(*st)) != 0)
        kx_logerrno("filter", sys_path(RULE_STATE_FILE));
    std::string grp = fmt::format("grp_{}", n);
    bool ok;
    std::vector<int> jumps = live_jumps(ok);
    if (!ok)
        return false;
    // Existing jumps of the rule are removed when adding as well, one deletion for each one found.
    // A repeated add therefore moves the jump instead of doubling it.
    for (int j : jumps)
        if (j == n)
            eval_va_silence("iptables", "-D", "lan2wan", "-j", grp);
    if (!add)
        return true;
    // the position from the running chain: before the first jump of a higher-numbered rule
    int pos = 1;
    // jumps was read before the deletions, so entries equal to n are no longer in the chain and
    // must not be counted. With 1, 0, 3, 5 and n = 4 the count passes three entries and inserts at
    // position 4, just before the jump of rule 5.
    for (int j : jumps) {
        if (j == n)
            continue;
        if (j > n)
            break;
        pos++;
    }
    return eval_va("iptables", "-I", "lan2wan", std::to_string(pos), "-j", grp) == 0;
}

// Gives numbers such as "1,2,5" for a cron day field. No day at all would give an empty field;
// parse_tod prevents that by refusing a schedule without days.
std::string day_list_text(const std::array<bool, 7> &days) {
    std::string s;
    for (int d = 0; d < 7; d++)
        if (days[d])
            s += fmt::format("{}{}", s.empty() ? "" : ",", d);
    return s;
}

}   // namespace

// --- schedules -----------------------------------------------------------------------------------

tod_clock tod_clock::local() {
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    // The time is packed as hour * 100 + minute, so 14:05 is 1405. Such values can be compared but
    // not subtracted to get minutes. Weekdays run from 0 for Sunday to 6.
    return {tm.tm_hour * 100 + tm.tm_min, tm.tm_wday};
}

// "1-3,5" sets days 1, 2, 3 and 5. Ranges are clipped to 0 to 6, which keeps the index inside the
// array, and a backward range such as "5-1" sets nothing.
std::array<bool, 7> day_flags(std::string_view list) {
    std::array<bool, 7> days{};
    for (std::string_view tok : split_words(list, ",")) {
        std::string t(tok);
        int a, b;
        if (std::sscanf(t.c_str(), "%d-%d", &a, &b) == 2) {
            for (int d = std::max(a, 0); d <= std::min(b, 6); d++)
                days[d] = true;
        } else {
            int d = std::atoi(t.c_str());
            if (d >= 0 && d <= 6)
                days[d] = true;
        }
    }
    return days;
}

bool day_in_set(std::string_view list, int wday) { return wday >= 0 && wday <= 6 && day_flags(list)[wday]; }

// Both ends belong to the window. When start is not below end the window runs over midnight: 22:00
// to 6:00 holds 2330 and 500 but not 1200. Equal times take that same path and cover the whole
// day.
bool in_time_window(int start_h, int start_m, int end_h, int end_m, int now) {
    int start = start_h * 100 + start_m, end = end_h * 100 + end_m;
    if (start < end)
        return start <= now && now <= end;
    return now >= start || now <= end;
}

// Compares the exact stored text, so another spelling of the same times is handled as an ordinary
// schedule with cron lines.
bool tod_always(std::string_view value) { return value == "0:0 23:59 0-0" || value == "0:0 23:59 0-6"; }

// Reads "8:30 17:0 1-5" as 8:30 to 17:00 on days 1 to 5. A result has times in range and at least
// one day set, which tod_cron_lines relies on. With an empty key a bad value is refused without a
// log line.
std::optional<tod_schedule> parse_tod(std::string_view value, std::string_view key) {
    std::string v(value);
    tod_schedule s;
    char days[64];
    int used = 0;
    bool ok = v.size() < 60 && std::sscanf(v.c_str(), "%2d:%2d %2d:%2d %63s%n", &s.start_h, &s.start_m, &s.end_h,
                                           &s.end_m, days, &used) == 5;
    // sscanf stops quietly at text it does not need, so the count from %n must reach the end of
    // the value. The character test also keeps out tabs and newlines, which sscanf would accept as
    // blanks.
    ok = ok && size_t(used) == v.size() && v.find_first_not_of("0123456789:, -") == std::string::npos;
    ok = ok && s.start_h >= 0 && s.start_h <= 23 && s.end_h >= 0 && s.end_h <= 23 && s.start_m >= 0 &&
         s.start_m <= 59 && s.end_m >= 0 && s.end_m <= 59;
    if (ok) {
        // days is read only while ok holds, because a scan that ended early leaves the array
        // unset.
        std::string_view d(days);
        ok = d.find_first_not_of("0123456789,-") == std::string_view::npos;
        s.days = day_flags(d);
        ok = ok && std::find(s.days.begin(), s.days.end(), true) != s.days.end();
    }
    if (!ok) {
        if (!key.empty())
            kx_loginfo("filter", "invalid schedule {} \"{}\": schedule dropped\n", key, fw_printable(value));
        return std::nullopt;
    }
    return s;
}

bool schedule_active(const tod_schedule &s, const tod_clock &c) {
    if (!in_time_window(s.start_h, s.start_m, s.end_h, s.end_m, c.now))
        return false;
    // With 22:00 to 6:00 on day 5, the clock at 2:00 on day 6 looks up (6 + 6) % 7 = 5 and is
    // active. Adding 6 instead of subtracting 1 keeps the index valid on day 0.
    if (s.overnight() && c.now < s.start())   // the part after midnight belongs to the day before
        return s.days[(c.wday + 6) % 7];
    return s.days[c.wday];
}

// Returns 0 for no schedule, an invalid one or one outside its window, 1 for always on, and 2 for
// a schedule that is active now. filtersync_main acts on 0 and 2 and leaves 1 alone.
int tod_state(int n, const tod_clock &c) {
    std::string v = nvram_nget("filter_tod{}", n);
    if (v.empty())
        return 0;
    if (tod_always(v))
        return 1;
    auto s = parse_tod(v, fmt::format("filter_tod{}", n));
    return s && schedule_active(*s, c) ? 2 : 0;
}

// Gives one line that adds the jump at the start and one that removes it at the end, both through
// filter_main. Rule 3 from 22:00 to 6:00 on day 5 is added on day 5 and removed on day 6.
std::string tod_cron_lines(int n, const tod_schedule &s) {
    std::array<bool, 7> end_days = s.days;
    // An overnight window ends on the following day, so the end days move on by one, with 6
    // wrapping to 0. The loop writes all seven entries, so nothing of the initial copy remains.
    if (s.overnight())
        for (int d = 0; d < 7; d++)
            end_days[(d + 1) % 7] = s.days[d];
    return fmt::format("{:02d} {:2d} * * {} root /sbin/filter add {}\n{:02d} {:2d} * * {} root /sbin/filter del {}\n",
                       s.start_m, s.start_h, day_list_text(s.days), n, s.end_m, s.end_h, day_list_text(end_days), n);
}

// --- the firewall start --------------------------------------------------------------------------

std::string get_filter_services() {
    // Writes the built-in services in the length-prefixed form that def_field reads, such as
    // "$NAME:004:HTTP$PROT:003:tcp$PORT:002:80", and appends the stored ones. The separator after
    // each built-in keeps the last of them apart from the first stored definition.
    std::string all;
    for (const auto &[name, prot, port] : builtin_services) {
        all += fmt::format("$NAME:{:03d}:{}$PROT:{:03d}:{}$PORT:{:03d}:{}", name.size(), name, prot.size(), prot,
                           port.size(), port);
        all += SEP;
    }
    return all + nvram_safe_get("filter_services");
}

// The telemetry flags are dropped here; only filter_group_rules collects them over all rules and
// stores them.
void advgrp_rules(rule_writer &w, int n) {
    telemetry_flags tf;
    advgrp_rules_into(w, n, tf);
}

// Works in two passes: the first decides which rules are active now and records that, the second
// fills the chains. Inactive rules get their chain contents too, so a later switch needs to change
// only the jump in lan2wan.
void filter_group_rules(rule_writer &w, std::string_view lan_prefix) {
    rule_table &t = w.filter();
    tod_clock clock = tod_clock::local();
    std::array<int, FILTER_RULES> states{};
    std::vector<int> jumps;
    std::string cron;
    for (int n = 1; n <= FILTER_RULES; n++) {
        if (nvram_nget("filter_rule{}", n).empty())
            continue;
        std::string tod = nvram_nget("filter_tod{}", n);
        if (tod.empty() || tod_always(tod)) {   // no schedule: jumped to, but recorded as 0
            jumps.push_back(n);
            // The recorded state tells the two cases apart: 0 for an empty schedule, 1 for one
            // that is always on. Both are jumped to.
            states[n - 1] = tod.empty() ? 0 : 1;
            continue;
        }
        // A rule with an invalid schedule gets neither a jump nor cron lines, so it stays out of
        // effect, though the second pass still fills its chain.
        auto s = parse_tod(tod, fmt::format("filter_tod{}", n));
        if (!s)
            continue;
        cron += tod_cron_lines(n, *s);
        if (schedule_active(*s, clock)) {
            jumps.push_back(n);
            states[n - 1] = 1;
        }
    }
    // The state file and the cron lines go together: without both, no restriction is applied.
    const std::string rule_file = sys_path(RULE_STATE_FILE), crontab = sys_path(FILTER_CRONTAB);
    if (write_file(rule_file, states_text(states)) != 0 || write_file(crontab, cron) != 0) {
        kx_logerrno("filter", "writing the rule state or cron table");
        return;
    }
    // Rules were collected in rising order, so the jumps are too. switch_locked depends on that
    // order when it looks for the place of a new jump.
    for (int n : jumps)
        t.chain("lan2wan -j grp_{}", n);
    // a running scheduler sees the lines in its job directory at once
    if (d_exists(sys_path(CRON_JOB_DIR)))
        write_file(sys_path(CRON_JOB_DIR) + "/filter", cron, 0600);

    telemetry_flags tf;
    for (int n = 1; n <= FILTER_RULES; n++) {
        std::string rule = nvram_nget("filter_rule{}", n);
        if (rule.empty())
            continue;
        std::string stat = rule_field(rule, "$STAT:", 15);
        std::string target = group_target(w, stat, n);
        // A status other than "1" or "2" leaves the chain of the rule empty, so a jump to it
        // simply returns.
        if (target.empty())
            continue;
        std::string iface = rule_field(rule, "$IF:", 40);
        std::vector<std::string> ifs;
        // "Any" leaves ifs empty, which group_rules reads as no interface limit.
        if (iface != "Any")
            for (std::string_view i : split_words(iface))
                if (fw_ok_ifname(i, "filter_rule interface"))
                    ifs.emplace_back(i);
        group_rules(t, n, lan_prefix, target, ifs);
        if (stat == "2")
            advgrp_rules_into(w, n, tf);
    }
    // Both values are written on each completed run, so a telemetry choice that was removed from
    // the rules is set back to "0".
    nvram_set("dnsmasq_ms_telemetry", tf.ms ? "1" : "0");
    nvram_set("dnsmasq_ubnt_telemetry", tf.ubnt ? "1" : "0");
}

// --- the commands --------------------------------------------------------------------------------

bool filter_switch(int n, bool add) {
    // The range check also guards the array access at n - 1 in switch_locked.
    if (n < 1 || n > FILTER_RULES) {
        kx_loginfo("filter", "no rule {}: rules are numbered 1 to {}\n", n, FILTER_RULES);
        return false;
    }
    // Only removal is refused for a rule that is always on. Adding is let through, since it ends
    // with the same single jump.
    if (!add && always_on(n)) {
        kx_loginfo("filter", "rule {} is always on: not removed\n", n);
        return false;
    }
    // The lock covers the state file and the chain together. Two switches at once could otherwise
    // overwrite each other's state or insert at a position that is no longer right.
    firewall_lock();
    bool done = switch_locked(n, add);
    firewall_unlock();
    return done;
}

int filter_main(int argc, char **argv) {
    if (argc < 3) {
        std::fputs("usage: filter [add|del] number\n", stderr);
        return -1;
    }
    std::string_view op = argv[1];
    int n = std::atoi(argv[2]);
    // A number that is missing, zero or negative, or an unknown word, ends with 0 and no message.
    // The result of the switch itself is not passed on either.
    if (n <= 0 || (op != "add" && op != "del"))
        return 0;
    filter_switch(n, op == "add");
    return 0;
}

// Brings the jumps in line with the clock. The nvram value tod<n>_enabled remembers what was last
// switched here, so a rule is touched only when its state and that value disagree.
int filtersync_main(int, char **) {
    if (!f_exists(sys_path(RULE_STATE_FILE)))
        return 0;
    tod_clock clock = tod_clock::local();
    // One entry more than there are rules, so that the rule number is the index; entry 0 is
    // unused.
    std::array<int, FILTER_RULES + 1> state{};
    bool due = false;
    for (int n = 1; n <= FILTER_RULES; n++) {
        // a rule without a schedule (or always on) is the firewall start's: never switched here
        std::string tod = nvram_nget("filter_tod{}", n);
        // An empty schedule is set to 1 here because tod_state would return 0 for it, and 0 can
        // lead to a removal below.
        state[n] = tod.empty() ? 1 : tod_state(n, clock);
        bool enabled = nvram_nget("tod{}_enabled", n) == "1";
        // The same two conditions as in the second loop, worked out beforehand so that stop_sfe
        // runs once before the first change and start_sfe once after the last, and neither runs
        // when nothing changes.
        due |= (state[n] == 0 && enabled) || (state[n] == 2 && !enabled);
    }
    bool sfe = nvram_match("sfe", "1");
    if (due && sfe)
        call_routine("stop_sfe");
    for (int n = 1; n <= FILTER_RULES; n++) {
        bool enabled = nvram_nget("tod{}_enabled", n) == "1";
        if (state[n] == 0 && enabled) {
            nvram_unset(fmt::format("tod{}_enabled", n));
            filter_switch(n, false);
        } else if (state[n] == 2 && !enabled) {
            // The value is set before the switch and whatever its result. The firewall start may
            // already have added this jump; switch_locked then deletes and reinserts it, so no
            // second one appears.
            nvram_set(fmt::format("tod{}_enabled", n), "1");
            filter_switch(n, true);
        }
    }
    if (due && sfe)
        call_routine("start_sfe");
    return 0;
}

// Tries each selected protocol name as a real ndpi rule in a scratch chain that nothing here jumps
// to, so no traffic is affected. A name that iptables refuses is reported on stderr and the loop
// goes on.
int start_test_ndpi() {
    eval_va("iptables", "-N", "testchain");
    for (const raw_filter *f = raw_filters; f->name; f++) {
        if ((f->flags & 3) != 2)
            continue;
        if (eval_va_silence("iptables", "-A", "testchain", "-m", "ndpi", "--proto", f->name, "-j", "DROP") != 0)
            std::fprintf(stderr, "error in %s\n", f->name);
        // The rule is taken out again at once because iptables deletes only an empty chain, which
        // the final -X needs. After a failed add this deletion just fails silently.
        eval_va_silence("iptables", "-D", "testchain", "-m", "ndpi", "--proto", f->name, "-j", "DROP");
    }
    eval_va("iptables", "-X", "testchain");
    return 0;
}
