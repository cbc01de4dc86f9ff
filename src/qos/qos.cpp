// The qos service: queueing devices, the shaping tree in one tc run, the fast path, and the reading
// and checking of the client and interface lists.
#include "qos/qos.h"

#include "core/service_table.h"
#include "network/routing.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/wireless.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace {

constexpr const char *TAG = "qos";

// Set once the rules of this process's firewall run include the classification; the settings that
// run read, so that the tc part of the same start works from the same entries.
bool rules_in_rule_set = false;
// The IPv6 classification rules written with the IPv4 rule set, for the IPv6 rule set.
std::string ipv6_twins;
std::optional<qos_conf> rule_set_conf;

// The entries of a "|"-separated list, each with whether a separator followed it.
std::vector<std::pair<std::string_view, bool>> entries_of(std::string_view list) {
    std::vector<std::pair<std::string_view, bool>> out;
    while (!list.empty()) {
        size_t bar = list.find('|');
        std::string_view e = list.substr(0, bar);
        if (e.find_first_not_of(" \t") != std::string_view::npos)
            out.emplace_back(e, bar != std::string_view::npos);
        if (bar == std::string_view::npos)
            break;
        list.remove_prefix(bar + 1);
    }
    return out;
}

bool numbers_into(const std::vector<std::string_view> &f, size_t from, long (&n)[4]) {
    for (size_t i = 0; i < 4; i++) {
        if (!valid_number(f[from + i]) || f[from + i].size() > 9)
            return false;
        n[i] = std::stol(std::string(f[from + i]));
    }
    return true;
}

void skip(std::string_view key, std::string_view entry) {
    kx_loginfo(TAG, "{}: skipping the entry \"{}\"\n", key, fw_printable(entry));
}

bool valid_name(std::string_view w) {
    return !w.empty() && w.size() <= 31 && std::all_of(w.begin(), w.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// The WAN device of the tree: "" for none and for "br0" (a router without a WAN of its own).
std::string wan_device() {
    std::string w = safe_get_wan_face();
    if (w == "br0" || !valid_ifname(w))
        return {};
    return w;
}

bool lan_mode() { return nvram_match("wshaper_dev", "LAN"); }

// Whether the kernel has the IMQ target; without it the diversion is an ingress redirect.
bool kernel_has_imq() {
    if (f_exists("/proc/modules"))
        return true;   // loadable modules: the start loads it
    std::string targets = read_file("/proc/net/ip_tables_targets");
    for (std::string_view l : split_words(targets, "\n"))
        if (l == "IMQ")
            return true;
    return false;
}

void prepare_imq(const char *name, bool up) {
    if (!ifexists(name))
        eval_va("ip", "link", "add", name, "type", "ifb");   // this kernel's queueing device
    ifconfig(name, 0);
    if (!up)
        return;
    setMTU(name, 1500);
    setTXQ(name, 30);
    ifconfig(name, IFUP);
}

}   // namespace

int count_client_bridges() {
    int n = 0;
    for (const std::string &ifname : getIfNames())
        if (nvram_match(fmt::format("{}_mode", ifname), "wet"))
            n++;
    return n;
}

bool list_contains(std::string_view list, std::string_view word) {
    for (std::string_view w : split_words(list))
        if (w == word)
            return true;
    return false;
}

void list_add_unique(std::string &list, std::string_view word) {
    if (!list_contains(list, word))
        strspcattach(list, word);
}

std::vector<qos_client> parse_qos_macs(std::string_view list) {
    std::vector<qos_client> out;
    for (auto [e, sep] : entries_of(list)) {
        std::vector<std::string_view> f = split_words(e, " \t");
        qos_client c;
        long n[4];
        std::vector<std::string_view> nums;
        if (f.size() == 6)
            nums = {f[1], f[2], f[4], f[5]};
        if (f.size() != 6 || !valid_mac(f[0]) || !valid_name(f[3]) || !numbers_into(nums, 0, n)) {
            skip("svqos_macs", e);
            continue;
        }
        c.who = std::string(f[0]);
        std::copy(std::begin(n), std::end(n), c.n);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<qos_client> parse_qos_ips(std::string_view list) {
    std::vector<qos_client> out;
    for (auto [e, sep] : entries_of(list)) {
        std::vector<std::string_view> f = split_words(e, " \t");
        qos_client c;
        if (f.size() != 5 || !valid_ipv4_net(f[0]) || !numbers_into(f, 1, c.n)) {
            skip("svqos_ips", e);
            continue;
        }
        c.who = std::string(f[0]);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<qos_client> parse_qos_devs(std::string_view list) {
    std::vector<qos_client> out;
    for (auto [e, sep] : entries_of(list)) {
        std::vector<std::string_view> f = split_words(e, " \t");
        qos_client c;
        if (f.size() < 5 || f.size() > 6 || !valid_ifname(f[0]) || !numbers_into(f, 1, c.n) ||
            (f.size() == 6 && !valid_name(f[5]))) {
            skip("svqos_devs", e);
            continue;
        }
        c.who = std::string(f[0]);
        // the service field: a separator right after the numbers reads as "no single service"
        if (f.size() == 6)
            c.svc = std::string(f[5]);
        else if (sep)
            c.svc = "none";
        out.push_back(std::move(c));
    }
    return out;
}

qos_conf read_qos_conf() {
    qos_conf q;
    q.lan_mode = lan_mode();
    q.wan_name = safe_get_wan_face();
    q.wan = wan_device();
    q.ipv6 = nvram_match("ipv6_enable", "1");
    q.client_bridge = count_client_bridges() != 0;
    q.wan_disabled = nvram_match("wan_proto", "disabled");
    std::string ip = get_wan_ipaddr();
    if (!q.wan.empty() && valid_ipv4(ip) && wanactive(ip))
        q.wan_ip = ip;
    q.svcs = parse_services(nvram_safe_get("svqos_svcs"));
    q.macs = parse_qos_macs(nvram_safe_get("svqos_macs"));
    q.ips = parse_qos_ips(nvram_safe_get("svqos_ips"));
    q.devs = parse_qos_devs(nvram_safe_get("svqos_devs"));
    if (nvram_match("bcmdebug", "1")) {
        std::string pkts = nvram_safe_get("svqos_pkts");
        for (auto [e, sep] : entries_of(pkts)) {
            std::vector<std::string_view> f = split_words(e, " \t");
            static constexpr std::string_view known[] = {"ICMP", "SYN", "ACK", "FIN", "RST", "URG", "PSH", "ALL", "NONE"};
            if (f.size() == 1 && std::find(std::begin(known), std::end(known), f[0]) != std::end(known))
                q.pkts.emplace_back(f[0]);
            else
                skip("svqos_pkts", e);
        }
    }
    return q;
}

bool qos_shaping_on() {
    if (!nvram_matchi("wshaper_enable", 1))
        return false;
    if (!lan_mode() && (nvram_match("wan_proto", "disabled") || count_client_bridges() != 0))
        return false;
    return !nvram_empty("wshaper_downlink") && !nvram_empty("wshaper_uplink");
}

std::string qos_ipv6_restore_text(const std::string &mangle, const std::vector<std::string> &builtin,
                                  std::string_view present) {
    // the rules of built-in chains that an earlier run left, as iptables -S shows them
    std::string dels;
    for (const std::string &l : builtin) {
        std::string as_shown = l.rfind("-I ", 0) == 0 ? "-A " + l.substr(3) : l;
        for (std::string_view p : split_words(present, "\n"))
            if (p == as_shown) {
                dels += "-D " + as_shown.substr(3) + "\n";
                break;
            }
    }
    // the deletions go first, right after the head of the table
    size_t at = mangle.find("\n-");
    if (at == std::string::npos)
        at = mangle.rfind("COMMIT");
    else
        at++;
    std::string text = mangle;
    text.insert(at, dels);
    return text;
}

void qos_firewall_rules(rule_writer &w, const fw_ctx &c) {
    (void)c;
    rules_in_rule_set = true;
    rule_set_conf.reset();
    if (!qos_shaping_on())
        return;
    rule_set_conf = read_qos_conf();
    const qos_conf &q = *rule_set_conf;
    rule_writer w6;
    qos_sinks s;
    s.m4 = &w.mangle();
    if (q.ipv6)
        s.m6 = &w6.mangle();
    qos_classify(q, s);
    if (!s.m6)
        return;
    // The IPv6 twins join the IPv6 rule set, which the firewall loads whole after this one (a
    // load of their own here would be replaced by it): qos_ipv6_rules hands them over.
    ipv6_twins = w6.text();
}

void qos_ipv6_rules(rule_writer &w6) {
    std::string text;
    text.swap(ipv6_twins);
    bool mangle = false;
    for (std::string_view l : split_words(text, "\n")) {
        if (l.starts_with('*')) {
            mangle = l == "*mangle";
        } else if (!mangle || l == "COMMIT") {
            continue;
        } else if (l.starts_with(':')) {
            // ":NAME POLICY [0:0]"
            auto words = split_words(l.substr(1));
            if (!words.empty())
                w6.mangle().declare(words[0], words.size() > 1 ? words[1] : "-");
        } else if (l.starts_with('-')) {
            w6.mangle().raw("{}", l);
        }
    }
}

int start_qos() {
    if (!rules_in_rule_set) {
        // the classification belongs to the firewall's rule set: its start writes it and ends here
        return call_routine("start_firewall");
    }
    std::string wan = wan_device();
    if (!nvram_match("tcp_congestion_control", "bbr"))
        writeprocsysnet("core/default_qdisc", "sfq");
    bool lan = lan_mode();
    if (!nvram_matchi("wshaper_enable", 1)) {
        call_routine("start_sfe");
        return 0;
    }
    call_routine("stop_sfe");   // the fast path would bypass the shaper
    if (!lan && (nvram_match("wan_proto", "disabled") || count_client_bridges() != 0))
        return 0;
    writeint("/sys/fast_classifier/skip_to_bridge_ingress", 1);
    if (nvram_empty("wshaper_downlink") || nvram_empty("wshaper_uplink"))
        return 0;
    std::string up = nvram_safe_get("wshaper_uplink"), down = nvram_safe_get("wshaper_downlink");
    if (!valid_range(up, 1, 100000000) || !valid_range(down, 1, 100000000)) {
        kx_loginfo(TAG, "rates \"{}\" and \"{}\" are not both numbers of kbit/s: no shaping\n", fw_printable(up),
                   fw_printable(down));
        return 0;
    }
    qos_tree t;
    std::string type = nvram_safe_get("qos_type");
    t.type = type.empty() || type == "0" ? "htb" : "hfsc";
    t.uplink = std::stol(up);
    t.downlink = std::stol(down);
    t.wandev = wan.empty() ? "xx" : wan;
    t.mtu = get_mtu_val();
    t.aqd = nvram_safe_get("svqos_aqd");
    if (lan)
        t.imq1 = "imq1";

    insmod("imq ipt_IMQ xt_IMQ sch_red sch_hfsc sch_htb sch_sfq sch_tbf sch_cbq");
    static constexpr std::pair<std::string_view, const char *> aqd_modules[] = {
        {"codel", "sch_codel"}, {"fq_codel", "sch_fq_codel"}, {"fq_codel_fast", "sch_fq_codel_fast"},
        {"pie", "sch_pie"},     {"cake", "sch_cake"},
    };
    for (const auto &[aqd, mod] : aqd_modules)
        if (t.aqd == aqd)
            insmod(mod);
    prepare_imq("imq0", true);
    prepare_imq("imq1", lan);

    qos_conf q = rule_set_conf ? *rule_set_conf : read_qos_conf();
    if (!kernel_has_imq()) {
        kx_loginfo(TAG, "no IMQ target: arriving traffic is redirected to the queueing devices\n");
        if (!wan.empty() && !(lan && (q.client_bridge || q.wan_disabled)))
            t.to_imq0.push_back(wan);
        if (lan) {
            std::string lan_if = nvram_safe_get("lan_ifname");
            if (valid_ifname(lan_if) && lan_if != wan)
                t.to_imq1.push_back(lan_if);
            for (const qos_client &d : q.devs)
                t.to_imq0.push_back(d.who);
        }
    }
    tc_batch b;
    init_qos(b, t);
    qos_sinks s;
    s.tc = &b;
    s.files = true;
    qos_classify(q, s);
    // bridged ports rejoin their bridge once the tree and its hooks are in place
    for (std::string_view ifname : split_words(s.bringup))
        if (!is_mac80211(ifname))
            ifconfig(ifname, 0);
    b.run();
    if (!s.bringup.empty())
        restart_routes_after_qos(s.bringup);
    nvram_seti("qos_done", 1);
    // the firewall's start that called this one runs its hook scripts itself: not a second time
    return 0;
}

int stop_qos() {
    std::string wan = wan_device();
    nvram_seti("qos_done", 0);
    // (a tc process of its own, for nothing when no interface holds an added discipline)
    if (added_qdiscs_present()) {
        tc_batch b;
        deinit_qos(b, wan.empty() ? "xx" : wan, "imq0", "imq1");
        // the ingress redirects of the LAN side and of the shaped interfaces
        std::vector<std::string> ingress = {nvram_safe_get("lan_ifname")};
        for (const qos_client &d : parse_qos_devs(nvram_safe_get("svqos_devs")))
            ingress.push_back(d.who);
        for (const std::string &i : ingress)
            if (valid_ifname(i) && i != wan && ifexists(i))
                b.add("qdisc del dev {} ingress", i);
        std::string done = fmt::format(" {} imq0 imq1 ", wan);
        for (const char *prefix : {"ixp", "eth", "imq", "ppp", "tun", "tap", "vlan", "wlan", "wl", "ra", "rb"})
            for (const std::string &ifname : getIfNames(prefix))
                if (valid_ifname(ifname) && done.find(fmt::format(" {} ", ifname)) == std::string::npos) {
                    b.add("qdisc del dev {} root", ifname);
                    done += ifname + " ";
                }
        b.run();
    }
    for (const char *f :
         {"bridge/bridge-nf-call-arptables", "bridge/bridge-nf-call-ip6tables", "bridge/bridge-nf-call-iptables"})
        writeprocsysnet(f, "0");
    rmmod("xt_IMQ ipt_IMQ imq sch_codel sch_fq_codel sch_fq_codel_fast sch_cake sch_red sch_hfsc sch_htb sch_sfq "
          "sch_tbf sch_cbq");
    return 0;
}
