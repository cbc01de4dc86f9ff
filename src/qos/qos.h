// Traffic shaping: the qos service (tree, queueing devices, fast path) and its classification.
//
// The classification's mangle rules are part of the firewall's one rule set: build_ipv4_rules calls
// qos_firewall_rules with its writer, and start_firewall calls start_qos at its end for the tc part.
// A start of the qos service alone therefore runs the firewall's start, which writes the rules,
// loads them and runs start_qos once, with the firewall's hook scripts run once by the firewall.
#pragma once

#include "firewall/firewall.h"
#include "qos/lib/qos.h"

#include <string>
#include <string_view>
#include <vector>

int start_qos();
int stop_qos();

// Interfaces whose `<ifname>_mode` is "wet".
int count_client_bridges();
// Whether the blank-separated list holds the word.
bool list_contains(std::string_view list, std::string_view word);
// Appends " word" unless the list holds it; an empty list becomes the word.
void list_add_unique(std::string &list, std::string_view word);

// An entry of `svqos_macs`, `svqos_ips` or `svqos_devs`: the MAC, address or interface, the four
// numbers, and (interfaces) the service field: "" when missing, "none" for "none" or a separator.
struct qos_client {
    std::string who;
    long n[4] = {0, 0, 0, 0};
    std::string svc;
};
// Parsed with the checks by type; a bad entry is skipped with a log line.
std::vector<qos_client> parse_qos_macs(std::string_view list);
std::vector<qos_client> parse_qos_ips(std::string_view list);
std::vector<qos_client> parse_qos_devs(std::string_view list);

// What one start works from, read once from the store.
struct qos_conf {
    bool lan_mode = false;
    std::string wan;          // the WAN device, "" when none or "br0"
    std::string wan_name;     // the current WAN interface (also "br0")
    std::string wan_ip;       // for the NAT-loopback mark ("" when inactive)
    bool ipv6 = false;
    bool client_bridge = false;
    bool wan_disabled = false;
    std::vector<qos_service> svcs;
    std::vector<qos_client> macs, ips, devs;
    std::vector<std::string> pkts;   // `svqos_pkts` when `bcmdebug` is 1
};
qos_conf read_qos_conf();
// Whether a start would build the tree (enabled, mode allows it, both rates set).
bool qos_shaping_on();

// Where the classification goes: rule tables in the firewall's run, the tc batch in start_qos.
struct qos_sinks {
    rule_table *m4 = nullptr;
    rule_table *m6 = nullptr;
    tc_batch *tc = nullptr;
    std::string bringup;     // interfaces to take down now and up after the tree is complete
    std::vector<std::string> builtin6;   // IPv6 rules written into built-in chains ("-A INPUT ...")
    bool files = false;      // write /tmp/aqos_macs and /tmp/aqos_ips
};
// The class filters, the mangle chains and the per-client classes into the sinks that are set.
void qos_classify(const qos_conf &q, qos_sinks &s);

// Writes the classification into the rule set of this firewall run (when shaping is on) and keeps
// its IPv6 twins for qos_ipv6_rules.
void qos_firewall_rules(rule_writer &w, const fw_ctx &c);
// Adds the IPv6 twins kept by qos_firewall_rules to the mangle table of the IPv6 rule set (loaded
// whole, so nothing piles up).
void qos_ipv6_rules(rule_writer &w6);
// The IPv6 rule text loaded by qos_firewall_rules: rules already present in a built-in chain (in
// the "-S" form of `present`) are deleted before being added again, so a second run does not pile up.
std::string qos_ipv6_restore_text(const std::string &mangle, const std::vector<std::string> &builtin,
                                  std::string_view present);
