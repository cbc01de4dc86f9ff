// Default routes, the user's static routes and policy rules, routes learned by the DHCP clients,
// and source routing over two wireless uplinks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

int start_set_routes();
int start_duallink();

// Runs "ip rule del ..." (verb "del") or "ip rule del ..." then "ip rule add ..." (verb "add") for
// every entry of a `pbr_rule` list.
void apply_policy_rules(std::string_view verb, std::string_view rules);

// Brings each interface of the list up again (not the mac80211 wireless ones) and reinstalls the
// routes; called by the traffic-shaping start after it rewired the bridge ports.
int restart_routes_after_qos(std::string_view iflist);

// --- the parts that are pure functions of one entry (also used by the tests) -------------------

// One `static_route` entry turned into what is run for it.
struct static_route_plan {
    std::string default_gw;          // not empty: replace the default route by one via this gateway
    std::vector<std::string> ip;     // the words after "ip": "route", "add", "to", "<dst>/<len>" ...
};
// nothing when the entry is skipped (a required field missing, a field that fails its check, or
// destination and gateway both "0.0.0.0")
std::optional<static_route_plan> static_route_command(std::string_view entry);

// The option words of one `pbr_rule` entry ("from", "192.168.1.0/24", "table", "100" ...); empty
// when the entry selects nothing or a selected field fails its check.
std::vector<std::string> policy_rule_options(std::string_view entry);
