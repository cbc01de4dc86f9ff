// Access restrictions: up to 20 numbered rules that limit what LAN clients may reach on the WAN.
// A firewall start writes the lan2wan jumps of the rules active now, the grp_<n> (client selection)
// and advgrp_<n> (blocked services) chains, the state file and the cron lines that switch scheduled
// rules on and off; between starts the `filter` command (cron) and `filtersync` change one jump in the
// running rule set.
#pragma once

#include "firewall/rule_writer.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int FILTER_RULES = 20;
inline constexpr const char *RULE_STATE_FILE = "/tmp/.rule";
inline constexpr const char *FILTER_CRONTAB = "/tmp/crontab";

// The clock of one run: hour * 100 + minute and the weekday (0 = Sunday), taken once.
struct tod_clock {
    int now = 0;
    int wday = 0;
    static tod_clock local();
};

// A schedule "H:M H:M days" whose fields are numbers in range and whose day list holds only digits,
// "," and "-"; days[d] for the weekdays named (numbers outside 0-6 ignored).
struct tod_schedule {
    int start_h = 0, start_m = 0, end_h = 0, end_m = 0;
    std::array<bool, 7> days{};
    int start() const { return start_h * 100 + start_m; }
    int end() const { return end_h * 100 + end_m; }
    // The window reaches past midnight: it ends on the day after it starts.
    bool overnight() const { return start() >= end(); }
};
// The schedule of a value, or none (logged under the key) when it is not of that form.
std::optional<tod_schedule> parse_tod(std::string_view value, std::string_view key = {});
// true for the values meaning "always": "0:0 23:59 0-0" and "0:0 23:59 0-6".
bool tod_always(std::string_view value);

// The day flags of a day list: "a-b" sets a..b, any other token atoi(token); out of 0-6 ignored.
std::array<bool, 7> day_flags(std::string_view list);
bool day_in_set(std::string_view list, int wday);
// start <= now <= end, or for a window across midnight (start >= end) now >= start or now <= end.
bool in_time_window(int start_h, int start_m, int end_h, int end_m, int now);
// Whether the schedule is on at that clock: a window across midnight that began yesterday counts
// for yesterday's day flag.
bool schedule_active(const tod_schedule &s, const tod_clock &c);
// 0 off, 1 always (or no window), 2 on now by its schedule: of `filter_tod<n>` at that clock.
// An empty schedule gives 0.
int tod_state(int n, const tod_clock &c);

// The two cron lines of a scheduled rule: add at the start on its days, del at the end on its days
// (the following days for a window across midnight).
std::string tod_cron_lines(int n, const tod_schedule &s);

// The rules of the firewall start into w.filter(): the lan2wan jumps, grp_/advgrp_ contents, the
// state file and the cron lines.
void filter_group_rules(rule_writer &w, std::string_view lan_prefix);
// The advgrp_<n> rules of rule n (blocked services, P2P, web hosts and URL words).
void advgrp_rules(rule_writer &w, int n);

// "/sbin/filter add|del <n>"
int filter_main(int argc, char **argv);
int filtersync_main(int argc, char **argv);
int start_test_ndpi();

// Adds or removes the jump of rule n in the running lan2wan chain (under the firewall lock),
// keeping the jumps in rule order, and records the state. false when nothing was done.
bool filter_switch(int n, bool add);

// The service definitions: "$NAME:%03d:<name>$PROT:%03d:<prot>$PORT:%03d:<port>" entries separated
// by "<&nbsp;>" (built in, then the key `filter_services`).
std::string get_filter_services();
