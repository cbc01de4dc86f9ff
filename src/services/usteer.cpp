// The band-steering daemon. It takes its whole configuration as one JSON object through the message
// bus once it runs; the SSIDs of the participating interfaces go into it as JSON strings, and the
// bus call is an argument vector, so no SSID passes through a shell.
#include "core/daemon.h"
#include "platform/json.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "services/aux_daemons.h"
#include "wireless/wireless.h"

namespace {

// Builds the daemon's settings object and hands it over in one bus call. start_usteer() collects
// the SSIDs of the participating interfaces, usteer_json() joins them with a table of numeric and
// boolean settings, and the result goes out as the argument of set_config. The order matters: the
// hostapd objects are waited for first, then the daemon is launched, and the call is made after
// waiting for its own object. Without a participating interface nothing is launched.
struct member {
    const char *name;
    int def;
    bool boolean;
};

// Each name serves twice, as the JSON key and, behind "usteer_", as the store key. A new setting
// therefore needs only a row here, with boolean set when the JSON value must be true or false
// instead of a number.
const member members[] = {
    {"debug_level", 1, false},
    {"ipv6", 0, true},
    {"local_mode", 0, true},
    {"sta_block_timeout", 30000, false},
    {"local_sta_timeout", 120000, false},
    {"local_sta_update", 1000, false},
    {"max_neighbor_reports", 6, false},
    {"max_retry_band", 6, false},
    {"seen_policy_timeout", 30000, false},
    {"measurement_report_timeout", 120000, false},
    {"load_balancing_threshold", 0, false},
    {"band_steering_threshold", 0, false},
    {"remote_update_interval", 1000, false},
    {"remote_node_timeout", 50, false},
    {"assoc_steering", 0, true},
    {"min_connect_snr", 0, false},
    {"min_snr", 15, false},
    {"min_snr_kick_delay", 5000, false},
    {"steer_reject_timeout", 60000, false},
    {"roam_process_timeout", 5000, false},
    {"roam_scan_snr", 20, false},
    {"roam_scan_tries", 6, false},
    {"roam_scan_timeout", 60000, false},
    {"roam_scan_interval", 15000, false},
    {"roam_trigger_snr", 15, false},
    {"roam_trigger_interval", 180000, false},
    {"roam_kick_delay", 100, false},
    {"signal_diff_threshold", 12, false},
    {"initial_connect_delay", 0, false},
    {"load_kick_enabled", 0, true},
    {"load_kick_threshold", 75, false},
    {"load_kick_delay", 10000, false},
    {"load_kick_min_clients", 10, false},
    {"load_kick_reason_code", 5, false},
    {"band_steering_interval", 120000, false},
    {"band_steering_min_snr", 20, false},
    {"link_measurement_interval", 30000, false},
    {"budget_5ghz", 5, false},
    {"prefer_5ghz", 0, true},
};

// A stored value wins over the table even when it is 0; the default applies only while the key
// does not exist. With usteer_min_snr absent the result is 15, with it stored as "0" the result is
// 0.
int setting(const member &m) {
    std::string key = fmt::format("usteer_{}", m.name);
    return nvram_exists(key) ? nvram_geti(key) : m.def;
}

// The participating interfaces, radios first with their virtual interfaces after each.
std::vector<std::string> participants() {
    std::vector<std::string> out;
    for (int n = 0; n < getdevicecount(); n++) {
        std::string radio = fmt::format("wlan{}", n);
        // Either key set to "disabled" drops the radio together with its virtual interfaces, since
        // the continue also skips the walk below.
        if (nvram_nmatch("disabled", "{}_net_mode", radio) || nvram_nmatch("disabled", "{}_mode", radio))
            continue;
        if (nvram_nmatch("1", "{}_usteer", radio))
            out.push_back(radio);
        // Reached also when the radio itself does not take part: a virtual interface is chosen by
        // its own _usteer flag.
        std::string vifs = nvram_nget("{}_vifs", radio);
        for (auto v : split_words(vifs))
            if (valid_ifname(v) && !nvram_nmatch("disabled", "{}_mode", v) && nvram_nmatch("1", "{}_usteer", v))
                out.emplace_back(v);
    }
    return out;
}

}   // namespace

std::string usteer_json(const std::string &ssid_list) {
    std::string out = "{\"syslog\": true,";
    bool first = true;
    for (const auto &m : members) {
        int v = setting(m);
        // The stored wish for IPv6 counts only while IPv6 is enabled on the router; otherwise
        // false is sent whatever usteer_ipv6 says.
        if (std::string_view(m.name) == "ipv6")
            v = v != 0 && nvram_match("ipv6_enable", "1");
        // The comma goes before each entry but the first, because the opening text already ends in
        // one.
        out += fmt::format("{}\"{}\": {}", first ? "" : ",", m.name,
                           m.boolean ? (v ? "true" : "false") : std::to_string(v));
        first = false;
    }
    // (a comma before "interfaces": the object is read as JSON)
    out += fmt::format(",\"interfaces\": [ \"br0\" ],\"ssid_list\": [ {}],\"event_log_types\": "
                       "[\"auth_req_deny\",\"assoc_req_deny\",\"load_kick_client\",\"signal_kick\" ] }} ",
                       ssid_list);
    return out;
}

int start_usteer() {
    std::string list;
    for (const auto &ifname : participants()) {
        eval_va("ubus", "-t", "10", "wait_for", "hostapd." + ifname);
        std::string quoted = json_quote(nvram_nget("{}_ssid", ifname));
        // An SSID shared by several interfaces is listed once. The search includes the surrounding
        // quotes, so "home" is not mistaken for a part of "home5".
        if (list.find(quoted) != std::string::npos)
            continue;
        list += (list.empty() ? "" : ",") + quoted;
    }
    if (list.empty())
        return 0;
    std::string json = usteer_json(list);
    kx_logstart("usteerd", eval_bg({"usteerd", "-i", "br0", "-s", "-v", "1"}) > 0 ? 0 : -1);
    // the daemon takes calls once its object is on the bus
    eval_va("ubus", "-t", "10", "wait_for", "usteer");
    eval_va("ubus", "call", "usteer", "set_config", json);
    // Leaves a copy of exactly what was sent, for inspection.
    if (nvram_match("usteer_debug", "1"))
        write_file(sys_path("/tmp/usteer.json"), json);
    return 0;
}

int stop_usteer() {
    stop_process("usteerd", "daemon");
    return 0;
}
