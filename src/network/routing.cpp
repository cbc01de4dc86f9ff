// Routing: the default routes of both sides, static routes and policy rules from the
// configuration, the classless routes learned by the DHCP clients, dual-uplink source routing.
//
// Everything here is rebuilt from the configuration on each run. Default routes and rules are
// deleted before they are added, so a second run leaves the same kernel state as the first.
// Commands get argument vectors built from checked fields; default and DHCP routes go through
// netlink (no child process on the WAN-up path).
#include "network/dhcpc.h"
#include "network/routing.h"
#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/route.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/wireless.h"

#include <net/if.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace {

constexpr std::string_view route_separators = "><:,";

bool all_of(std::string_view s, bool (*ok)(unsigned char)) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!ok(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool is_hex(std::string_view s) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
    return s.size() <= 8 && all_of(s, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool is_u32(std::string_view s) {
    if (is_hex(s) && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        return true;
    return valid_number(s) && s.size() <= 10 && std::strtoull(std::string(s).c_str(), nullptr, 10) <= 0xFFFFFFFFull;
}

// A symbolic name as ip(8) takes it for tables, scopes, realms, protocols: letters, digits, '_'
// and '-', not beginning with '-' (so never an option).
bool is_name(std::string_view s) {
    return s.size() <= 31 && s.front() != '-' &&
           all_of(s, [](unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '-'; });
}

bool is_number_or_name(std::string_view s) { return !s.empty() && (is_u32(s) || is_name(s)); }

// "a.b.c.d" or "a.b.c.d/len"
bool is_prefix(std::string_view s) { return valid_ipv4_net(s); }

// "a" or "a<sep>b", each part passing `ok`.
bool one_or_pair(std::string_view s, char sep, bool (*ok)(std::string_view)) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos)
        return ok(s);
    return ok(s.substr(0, at)) && ok(s.substr(at + 1));
}

// "value" or "value/mask", each a number
bool is_mark(std::string_view s) { return one_or_pair(s, '/', is_u32); }
bool is_realm(std::string_view s) { return one_or_pair(s, '/', is_number_or_name); }
bool is_port_range(std::string_view s) { return one_or_pair(s, '-', valid_port); }

bool is_rule_type(std::string_view s) {
    return s == "unicast" || s == "blackhole" || s == "unreachable" || s == "prohibit" || s == "nat";
}

bool is_prefix_or_all(std::string_view s) { return s == "all" || is_prefix(s); }
bool is_ifname(std::string_view s) { return valid_ifname(s); }
bool is_addr(std::string_view s) { return valid_ipv4(s); }

unsigned long parse_hex(std::string_view s) { return std::strtoul(std::string(s).c_str(), nullptr, 16); }

argv_t to_argv(std::string_view first, const std::vector<std::string> &rest) {
    argv_t v;
    v.emplace_back(first);
    for (const std::string &w : rest)
        v.emplace_back(w);
    return v;
}

std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const std::string &w : words)
        strspcattach(s, w);
    return s;
}

// "route del default", then "route add default gw <gateway>"
void replace_default_route(std::string_view gateway) {
    route_del({}, 0, "0.0.0.0", {}, "0.0.0.0");
    route_add({}, 0, "0.0.0.0", gateway, "0.0.0.0");
}

// A gateway that names a router: an address other than "0.0.0.0". An empty or broken value (no
// lease yet, a cleared key) must leave the default route alone rather than delete it.
bool usable_gateway(std::string_view gw) { return gw != "0.0.0.0" && valid_ipv4(gw); }

// An optional word of a route or rule entry: present when its bit is set in the entry's flags, the
// value in field `idx`, checked by `ok`.
struct flagged_option {
    unsigned long flag;
    int idx;
    const char *word;
    bool (*ok)(std::string_view);
};

// Appends "word value" for each option flagged in `flags` whose field is non-empty. A value that
// fails its check skips the whole entry (logged as `what`): false, `out` then incomplete.
template <size_t N>
bool append_flagged_options(std::string_view entry, unsigned long flags, const flagged_option (&options)[N],
                            std::string_view what, std::vector<std::string> &out) {
    for (const flagged_option &o : options) {
        if (!(flags & o.flag))
            continue;
        std::string v = getentrybyidx_d(entry, o.idx, route_separators);
        if (v.empty())
            continue;
        if (!o.ok(v)) {
            kx_loginfo("routing", "{} {} skipped: bad {}\n", what, entry, o.word);
            return false;
        }
        out.emplace_back(o.word);
        out.push_back(std::move(v));
    }
    return true;
}

}   // namespace

std::optional<static_route_plan> static_route_command(std::string_view entry) {
    auto field = [&](int i) { return getentrybyidx_d(entry, i, route_separators); };
    std::string dst = field(0), mask = field(1), gw = field(2), metric = field(3), dev = field(4);
    if (dst.empty() || mask.empty() || gw.empty() || metric.empty() || dev.empty())
        return std::nullopt;
    int plen = netmask_prefix(mask);
    if (!valid_ipv4(dst) || plen < 0 || !valid_ipv4(gw) || !valid_number(metric) || metric.size() > 10 ||
        (dev != "any" && !valid_ifname(dev))) {
        kx_loginfo("routing", "static route {} skipped: bad field\n", entry);
        return std::nullopt;
    }
    std::string flag_text = field(6);
    unsigned long flags = 0;
    if (!flag_text.empty()) {
        if (!is_hex(flag_text)) {
            kx_loginfo("routing", "static route {} skipped: bad flags\n", entry);
            return std::nullopt;
        }
        flags = parse_hex(flag_text);
    }
    static_route_plan plan;
    if (dst == "0.0.0.0") {
        if (gw == "0.0.0.0")
            return std::nullopt;
        if (!(flags & 0x4))
            plan.default_gw = gw;
    }
    plan.ip = {"route", "add", "to", fmt::format("{}/{}", dst, plen)};
    if (gw != "0.0.0.0")
        plan.ip.insert(plan.ip.end(), {"via", gw});
    if (dev != "any")
        plan.ip.insert(plan.ip.end(), {"dev", dev});
    if (metric != "0")
        plan.ip.insert(plan.ip.end(), {"metric", metric});
    static constexpr flagged_option options[] = {
        {0x1, 7, "src", is_addr},
        {0x2, 8, "scope", is_number_or_name},
        {0x4, 9, "table", is_number_or_name},
        {0x8, 10, "mtu", [](std::string_view s) { return valid_number(s) && s.size() <= 5; }},
        {0x10, 11, "advmss", [](std::string_view s) { return valid_number(s) && s.size() <= 5; }},
    };
    if (!append_flagged_options(entry, flags, options, "static route", plan.ip))
        return std::nullopt;
    return plan;
}

std::vector<std::string> policy_rule_options(std::string_view entry) {
    std::string flag_text = getentrybyidx(entry, 0);
    if (!is_hex(flag_text))
        return {};
    unsigned long flags = parse_hex(flag_text);
    std::vector<std::string> words;
    if (flags & 0x1)
        words.emplace_back("not");
    // in the order in which ip(8) is given them
    static constexpr flagged_option options[] = {
        {0x2, 1, "from", is_prefix_or_all},
        {0x4, 2, "to", is_prefix_or_all},
        {0x8, 3, "priority", is_u32},
        {0x10, 4, "tos", is_number_or_name},
        {0x20, 5, "fwmark", is_mark},
        {0x40, 6, "realms", is_realm},
        {0x80, 7, "table", is_number_or_name},
        {0x100, 8, "suppress_prefixlength", [](std::string_view s) { return valid_number(s) && s.size() <= 2; }},
        {0x200, 9, "iif", is_ifname},
        {0x8000, 15, "oif", is_ifname},
        {0x400, 10, "nat", is_addr},
        {0x800, 11, "type", is_rule_type},
        {0x1000, 12, "ipproto", is_number_or_name},
        {0x2000, 13, "sport", is_port_range},
        {0x4000, 14, "dport", is_port_range},
    };
    if (!append_flagged_options(entry, flags, options, "policy rule", words))
        return {};
    return words;
}

void apply_policy_rules(std::string_view verb, std::string_view rules) {
    for (std::string_view entry : split_words(rules, " \t\n")) {
        std::vector<std::string> opts = policy_rule_options(entry);
        if (opts.empty())
            continue;
        argv_t del = to_argv("ip", {"rule", "del"});
        for (const std::string &w : opts)
            del.emplace_back(w);
        // "add" deletes first, so that a rule is never present twice; a rule that is not there
        // makes the deletion fail, which is expected and kept off the console
        kx_debug(0, "ip rule del {}\n", joined(opts));
        eval_opts quiet;
        quiet.silence = true;
        _evalpid(del, quiet);
        if (verb == "add") {
            argv_t add = to_argv("ip", {"rule", "add"});
            for (const std::string &w : opts)
                add.emplace_back(w);
            kx_debug(0, "ip rule add {}\n", joined(opts));
            _evalpid(add);
        }
    }
}

int start_set_routes() {
    std::string lan_gw = nvram_safe_get("lan_gateway");
    if (usable_gateway(lan_gw))
        replace_default_route(lan_gw);

    std::string proto = nvram_safe_get("wan_proto");
    std::string wan_gw = proto == "pptp"   ? nvram_safe_get("pptp_get_ip")
                         : proto == "l2tp" ? nvram_safe_get("l2tp_get_ip")
                                           : nvram_safe_get("wan_gateway");
    if (usable_gateway(wan_gw) && proto != "disabled")
        replace_default_route(wan_gw);

    std::string routes = nvram_safe_get("static_route");
    for (std::string_view entry : split_words(routes, " \t\n")) {
        std::optional<static_route_plan> plan = static_route_command(entry);
        if (!plan)
            continue;
        if (!plan->default_gw.empty())
            replace_default_route(plan->default_gw);
        kx_debug(0, "ip {}\n", joined(plan->ip));
        eval_opts quiet;
        quiet.silence = true;   // an identical route already there fails harmlessly
        _evalpid(to_argv("ip", plan->ip), quiet);
    }

    const std::string pbr_old = sys_path("/tmp/pbr_old");
    std::string old = own_file(pbr_old) ? read_file(pbr_old) : std::string();   // ours only
    if (!old.empty())
        apply_policy_rules("del", old);
    unlink(pbr_old.c_str());
    apply_policy_rules("add", nvram_safe_get("pbr_rule"));

    // the routes the DHCP servers sent, as their lease hooks stored them (data, never run)
    apply_stored_routes(sys_path(DHCPC_TV_ROUTES).c_str());
    apply_stored_routes(sys_path(DHCPC_ROUTES).c_str());
    return 0;
}

int restart_routes_after_qos(std::string_view iflist) {
    for (std::string_view ifname : split_words(iflist)) {
        if (is_mac80211(ifname))
            continue;
        add_ifflags(ifname, IFF_UP | IFF_RUNNING);
    }
    return start_set_routes();
}

int start_duallink() {
    std::string role = nvram_safe_get("duallink");
    if (role != "master" && role != "slave")
        return 0;
    std::string table = role == "master" ? "200" : "100";
    eval_va("ip", "route", "flush", "table", "100");
    eval_va("ip", "route", "flush", "table", "200");
    eval_va_silence("ip", "rule", "del", "fwmark", "1", "table", table);
    eval_va("iptables", "-t", "mangle", "-F", "PREROUTING");
    struct uplink {
        const char *dev;
        const char *table;
    };
    for (uplink u : {uplink{"wlan0", "100"}, uplink{"wlan1", "200"}}) {
        std::string ip = nvram_nget("{}_ipaddr", u.dev);
        std::string mask = nvram_nget("{}_netmask", u.dev);
        std::string parent = nvram_nget("{}_duallink_parent", u.dev);
        // the connected route is the uplink's network, not its host address
        int plen = netmask_prefix(mask);
        std::string net = get_network(ip, mask);
        if (!net.empty() && plen >= 0)
            eval_va("ip", "route", "add", fmt::format("{}/{}", net, plen), "dev", u.dev, "src", ip, "table", u.table);
        else
            kx_loginfo("duallink", "{}: bad address {}/{}\n", u.dev, ip, mask);
        if (valid_ipv4(parent))
            eval_va("ip", "route", "add", "default", "via", parent, "table", u.table);
        else
            kx_loginfo("duallink", "{}: bad parent {}\n", u.dev, parent);
    }
    eval_va("iptables", "-t", "mangle", "-A", "PREROUTING", "-i", "br0", "-j", "MARK", "--set-mark", "1");
    eval_va("ip", "rule", "add", "fwmark", "1", "table", table);
    return 0;
}
