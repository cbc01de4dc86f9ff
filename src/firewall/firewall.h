// The firewall: the IPv4 rule set written as one iptables-restore file, and the shared helpers of
// its sections (value checks, per-run facts). The lines themselves go through a rule_writer.
#pragma once

#include "firewall/rule_writer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

int start_firewall();
int stop_firewall();
// What stop_firewall does before an address change (QoS and the fast path stopped, the extension
// modules and the one-to-one NAT aliases removed) with the loaded rule set left in force: the next
// start_firewall replaces it with the new one in one load, so the router is never open in between.
// The old rules match the WAN by interface, not by address, and keep it closed meanwhile.
int stop_firewall_keep_rules();
int start_loadfwmodules();
// Set for the rest of a run that ends with a start_firewall (the WAN-up): that start loads every table
// whole, so single-rule edits made meanwhile by services (whose rules the rule set carries itself)
// would be replaced anyway and are left out. start_firewall clears it.
void firewall_load_follows(bool follows);
bool firewall_load_follows();

inline constexpr const char *FW_RULES_FILE = "/tmp/.ipt";
inline constexpr const char *FW6_RULES_FILE = "/tmp/.ip6t";
inline constexpr const char *FW_LOCK_FILE = "/tmp/.fw_lock";

// The loader of one address family.
struct fw_family {
    const char *restore;   // the loader: "iptables-restore"
    const char *tool;      // the one-rule tool of the last resort: "iptables"
    const char *file;      // where the rule set is kept (under sys_path)
    const char *proc;      // "ip": /proc/net/ip_tables_targets and _matches list the extensions
};
inline constexpr fw_family fw_ipv4{"iptables-restore", "iptables", FW_RULES_FILE, "ip"};
inline constexpr fw_family fw_ipv6{"ip6tables-restore", "ip6tables", FW6_RULES_FILE, "ip6"};

// Keeps the rule set in f.file (0600, created anew) and loads it with one run of f.restore, whose
// exit status decides: lines of optional extensions (TRIGGER, IMQ, webstr, layer7, ipp2p) that
// this kernel lacks are left out before the load, or after a refusal when it has loadable modules.
// A set refused still is replaced by `fallback` (false returned); when that too is refused, INPUT
// and FORWARD drop by policy and only lo, replies and lan_if are let in.
bool fw_load_rules(const fw_family &f, const std::string &rules, const std::string &fallback, std::string_view lan_if);

// The effective log level: `log_level` when `log_enable` is 1, else 0.
int fw_log_level();

// --- value checks: each logs and returns false for a value that may not enter a rule ---------------
bool fw_ok_ifname(std::string_view v, std::string_view what);
bool fw_ok_ipv4(std::string_view v, std::string_view what);
// Numbers are written in decimal form without leading zeros: iptables reads "010" as 8 and refuses
// "08", while a stored "080" means port 80. The checks of ports and prefix lengths therefore rewrite
// the value they accept into that form.
//
// A port 1..65535 in decimal form ("080" gives "80"), "" when the value is no port (not logged).
std::string fw_decimal_port(std::string_view v);
// A port: v becomes its decimal form.
bool fw_ok_port(std::string &v, std::string_view what);
// A port range: both ports (rewritten as above), the first not above the last.
bool fw_ok_port_range(std::string &first, std::string &last, std::string_view what);
// An address or an address/prefix length 0..32: the prefix length becomes its decimal form.
bool fw_ok_net(std::string &v, std::string_view what);
// The prefix length 1..32 of a contiguous netmask, -1 for any other value (also "0.0.0.0", which
// would widen a rule to every address; not logged).
int fw_netmask_bits(std::string_view mask);
void fw_log_skip(std::string_view what, std::string_view value);
// A key holding an interface name: its value when valid, else "" (logged).
std::string fw_ifname_key(std::string_view key);

// --- per-run facts ---------------------------------------------------------------------------------
struct fw_ctx {
    std::string lan_if;   // `lan_ifname` ("" when invalid)
    std::string wan_if;   // the WAN face ("" when none or invalid)
    std::string wan_ip = "xxx.xxx.xxx.xxx";
    bool wan_active = false;
    std::string lan_ip;   // `lan_ipaddr` when a valid address, else ""
    // `lan_netmask` and its prefix length when it is a contiguous netmask other than 0.0.0.0.
    // Otherwise lan_mask is "" (the rules written with it are left out) and the LAN network is taken
    // as the router's own address alone (lan_bits 32): no LAN rule is widened beyond it.
    std::string lan_mask;
    int lan_bits = 32;
    std::string lan_prefix = "xxx.xxx.xxx.";
    std::vector<std::string> ifs;   // the router's interfaces
    bool gateway = false;           // has_gateway()
    bool dmz = false;
    bool remote_web = false, remote_ssh = false, remote_telnet = false;
    int webfilter = 0;   // web-content mask
    int log_level = 0;   // fw_log_level()
    // The port of the web interface on the LAN: `https_lanport` when `remote_mgt_https` is 1, else
    // `http_lanport`; 443 or 80 when that is no port.
    int web_admin_port = 80;
};

// Computes the facts from the store and the system.
fw_ctx fw_read_ctx();
// "a.b.c." of a dotted address, or "xxx.xxx.xxx."
std::string lan_prefix_of(std::string_view lan_ipaddr);
// lan_prefix followed by a host number, when that forms a valid address; "" otherwise.
std::string complete_host(std::string_view lan_prefix, std::string_view host);

bool is_routed_interface(std::string_view ifname);

// Writes the whole IPv4 rule set: opens the tables mangle, nat and filter of w in that order and
// fills them. w carries the verdicts of the run (fw_verdicts::for_log_level(c.log_level)).
void build_ipv4_rules(rule_writer &w, const fw_ctx &c);
void write_mangle(rule_writer &w, const fw_ctx &c);
void write_filter(rule_writer &w, const fw_ctx &c);

// --- sections ------------------------------------------------------------------------------------
void nat_prerouting(rule_writer &w, const fw_ctx &c);
void nat_postrouting(rule_writer &w, const fw_ctx &c);
// DNS and onion-router redirections; exclude is the WAN interface or "".
void nat_redirections(rule_writer &w, const fw_ctx &c, std::string_view exclude);
void port_trigger_rules(rule_writer &w, std::string_view list);
void filter_chain_rules(rule_writer &w, const fw_ctx &c);
// The IPv6 rule set into w (a writer of its own, with the verdicts of the IPv4 rule set): the
// tables mangle and filter, default-drop, for one ip6tables-restore.
void ipv6_filter_rules(rule_writer &w, const fw_ctx &c);
// What replaces a refused IPv6 rule set: closed but for the router itself, its replies, neighbour
// discovery and the LAN.
std::string ipv6_fallback_rules(const fw_ctx &c);
// The IPv4 rules the IPv6 transition tunnels need (protocol 41, the 6in4 broker's ICMP), inserted
// at the head of the filter INPUT chain of the IPv4 rule set.
void ipv6_tunnel_ipv4_rules(rule_writer &w);

// Blocks of the range from start to end, each "a.b.c.d/len " (empty for an invalid or reversed range).
std::string range_to_cidr_list(std::string_view start, std::string_view end);
// First and last address of the block of that prefix length (0..32) holding addr.
void block_bounds(uint32_t addr, int len, uint32_t &first, uint32_t &last);

// --- the lock ------------------------------------------------------------------------------------
void firewall_lock();
void firewall_unlock();


// The blank-separated words of a key's value, as owned strings.
std::vector<std::string> nv_words(std::string_view key);
