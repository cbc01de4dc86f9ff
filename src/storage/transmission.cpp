// The BitTorrent daemon: its settings file, kept where the user put the daemon's directory, with
// the router's settings laid over what the file held.
#include "storage/storage.h"

#include "core/daemon.h"
#include "core/service_deps.h"
#include "platform/json.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "storage/shares/shares.h"

#include <json-c/json.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace {

// Merges three layers into one settings text and starts the BitTorrent daemon on it: a table of
// defaults, the values found in the daemon's present file, and the router's store values, each
// overriding the one before. start_transmission stops a running daemon, reads the old text, has
// transmission_settings build the new one and writes it back before the launch. The default table
// also fixes which names exist, so a key found only in the old file is not carried over. Values
// travel as plain text and get their JSON form, bare or quoted, only when the text is written out.
constexpr const char *TAG = "transmission";

// name is a borrowed pointer and must outlive the vector; the table gives it string literals.
// quoted marks a value that has to stay a JSON string even when it looks like a number or a
// boolean.
struct setting {
    const char *name;
    std::string value;
    bool quoted = false;
};

// The order here is the order in the written file. A new setting has to be added to this table
// first, because set() and read_existing() only change entries they find in it.
std::vector<setting> default_settings() {
    return {
        {"alt-speed-down", "50"},
        {"alt-speed-enabled", "false"},
        {"alt-speed-time-begin", "540"},
        {"alt-speed-time-day", "127"},
        {"alt-speed-time-enabled", "false"},
        {"alt-speed-time-end", "1020"},
        {"alt-speed-up", "50"},
        {"bind-address-ipv4", "0.0.0.0"},
        {"bind-address-ipv6", "::"},
        {"blocklist-enabled", "false"},
        {"blocklist-url", "http://blocklist.invalid/list.gz"},
        {"cache-size-mb", "4"},
        {"dht-enabled", "true"},
        {"download-dir", ""},
        {"download-limit", "100"},
        {"download-limit-enabled", "0"},
        {"download-queue-enabled", "true"},
        {"download-queue-size", "5"},
        {"encryption", "1"},
        {"idle-seeding-limit", "30"},
        {"idle-seeding-limit-enabled", "false"},
        {"incomplete-dir", ""},
        {"incomplete-dir-enabled", "false"},
        {"lpd-enabled", "true"},
        {"max-peers-global", "200"},
        {"message-level", "4"},
        {"peer-congestion-algorithm", ""},
        {"peer-id-ttl-hours", "6"},
        {"peer-limit-global", "200"},
        {"peer-limit-per-torrent", "50"},
        {"peer-port", "62708"},
        {"peer-port-random-high", "65535"},
        {"peer-port-random-low", "49152"},
        {"peer-port-random-on-start", "true"},
        {"peer-socket-tos", "default"},
        {"pex-enabled", "true"},
        {"port-forwarding-enabled", "true"},
        {"preallocation", "1"},
        {"prefetch-enabled", "true"},
        {"queue-stalled-enabled", "true"},
        {"queue-stalled-minutes", "30"},
        {"ratio-limit", "2"},
        {"ratio-limit-enabled", "false"},
        {"rename-partial-files", "true"},
        {"rpc-authentication-required", "true"},
        {"rpc-bind-address", "0.0.0.0"},
        {"rpc-enabled", "true"},
        {"rpc-host-whitelist", ""},
        {"rpc-host-whitelist-enabled", "true"},
        {"rpc-password", "{6f1a8c3e0b2d4f5a9c7e1b3d5f7a9c1e3b5d7f9a", true},
        {"rpc-port", "9091"},
        {"rpc-socket-mode", "0750"},
        {"rpc-url", "/transmission/"},
        {"rpc-username", "transmission", true},
        {"rpc-whitelist", "127.0.0.1"},
        {"rpc-whitelist-enabled", "true"},
        {"scrape-paused-torrents-enabled", "true"},
        {"script-torrent-done-enabled", "false"},
        {"script-torrent-done-filename", ""},
        {"seed-queue-enabled", "false"},
        {"seed-queue-size", "10"},
        {"speed-limit-down", "100"},
        {"speed-limit-down-enabled", "false"},
        {"speed-limit-up", "100"},
        {"speed-limit-up-enabled", "false"},
        {"start-added-torrents", "true"},
        {"tcp-enabled", "true"},
        {"torrent-added-verify-mode", "fast"},
        {"trash-original-torrent-files", "false"},
        {"umask", "022"},
        {"upload-limit", "100"},
        {"upload-limit-enabled", "0"},
        {"upload-slots-per-torrent", "14"},
        {"utp-enabled", "true"},
        {"watch-dir", ""},
        {"watch-dir-enabled", "false"},
    };
}

setting *find_setting(std::vector<setting> &s, std::string_view name) {
    for (setting &e : s)
        if (name == e.name)
            return &e;
    return nullptr;
}

// A name missing from the table is ignored without a message. The quoted mark is only ever
// switched on, so a later call without it cannot turn a user name back into a number.
void set(std::vector<setting> &s, std::string_view name, std::string value, bool quoted = false) {
    if (setting *e = find_setting(s, name)) {
        e->value = std::move(value);
        e->quoted |= quoted;
    }
}

// Decides whether the text is already valid JSON by itself. "9091" and "true" go out bare; "022"
// must be quoted since a JSON number has no leading zero, and the first-character test quotes a
// lone "0" as well. An empty value is quoted, as nothing after the colon would break the file.
bool bare_value(const setting &s) {
    if (s.quoted || s.value.empty() || s.value[0] == '0')
        return false;
    if (s.value == "true" || s.value == "false")
        return true;
    return s.value.find_first_not_of("0123456789") == std::string::npos;
}

// The values of the existing file for the settings of the table (its numbers and words as their
// JSON text, its strings as the text they hold).
void read_existing(std::vector<setting> &s, std::string_view existing) {
    if (existing.empty())
        return;
    json_object *root = json_tokener_parse(std::string(existing).c_str());
    // Text that does not parse leaves the defaults as they are, as does a root that is not an
    // object.
    if (!root)
        return;
    if (json_object_is_type(root, json_type_object)) {
        json_object_object_foreach(root, key, val) {
            setting *e = find_setting(s, key);
            if (!e)
                continue;
            if (json_object_is_type(val, json_type_string))
                e->value = json_object_get_string(val);
            else if (!json_object_is_type(val, json_type_object) && !json_object_is_type(val, json_type_array))
                e->value = json_object_to_json_string_ext(val, JSON_C_TO_STRING_PLAIN);
        }
    }
    // The strings json-c hands out belong to this tree. They were copied into the settings above,
    // so the whole tree can be released here.
    json_object_put(root);
}

}   // namespace

std::string transmission_settings(std::string_view existing) {
    std::vector<setting> s = default_settings();
    read_existing(s, existing);
    // The store overrides the old file here even when the key is empty; an empty download
    // directory also empties the incomplete one instead of giving "/incomplete".
    std::string download = nvram_safe_get("transmission_download");
    set(s, "download-dir", download);
    set(s, "incomplete-dir", download.empty() ? "" : download + "/incomplete");
    std::string whitelist = "127.0.0.1";
    std::string lan = nvram_safe_get("lan_ipaddr");
    if (valid_ipv4(lan))
        whitelist += "," + lan.substr(0, lan.rfind('.')) + ".*";
    std::string extra = nvram_safe_get("transmission_whitelist");
    if (!extra.empty()) {
        if (extra.find_first_not_of("0123456789abcdefABCDEF.:*,") == std::string::npos)
            whitelist += "," + extra;
        else
            kx_loginfo(TAG, "transmission_whitelist holds more than addresses, not used\n");
    }
    set(s, "rpc-whitelist", whitelist);
    set(s, "rpc-whitelist-enabled", "true");
    // A port that fails the check leaves the old file's value, or 9091 when there was none.
    std::string rpc = nvram_safe_get("transmission_rpc");
    if (valid_port(rpc))
        set(s, "rpc-port", rpc);
    set(s, "rpc-username", nvram_safe_get("transmission_username"), true);
    set(s, "rpc-password", nvram_safe_get("transmission_password"), true);
    // With no script in the store, both script settings keep what the old file or the table gave
    // them.
    std::string script = nvram_safe_get("transmission_script");
    if (!script.empty()) {
        set(s, "script-torrent-done-enabled", "true");
        set(s, "script-torrent-done-filename", script, true);
    }
    // Each direction stands alone: transmission_down at "500" gives speed-limit-down-enabled true
    // and speed-limit-down 500, while an empty key leaves that direction's two settings untouched.
    for (const char *dir : {"down", "up"}) {
        std::string v = nvram_nget("transmission_{}", dir);
        if (v.empty())
            continue;
        if (!valid_number(v)) {
            kx_loginfo(TAG, "transmission_{} is no number, not used\n", dir);
            continue;
        }
        set(s, fmt::format("speed-limit-{}-enabled", dir), "true");
        set(s, fmt::format("speed-limit-{}", dir), v);
    }
    set(s, "rpc-authentication-required", "true");

    std::string out = "{\n";
    for (size_t i = 0; i < s.size(); i++) {
        const setting &e = s[i];
        out += fmt::format("\t\"{}\": {}", e.name, bare_value(e) ? e.value : json_quote(e.value));
        // JSON allows no comma after the last member, hence the look at the index.
        out += i + 1 < s.size() ? ",\n" : "\n";
    }
    return out + "}\n";
}

int start_transmission() {
    // The stop comes before the enable check, so a start with the service switched off ends a
    // running daemon. It also comes before the file is read, because Transmission saves its
    // settings when it exits.
    stop_transmission();
    if (!nvram_matchi("transmission_enable", 1))
        return 0;
    std::string dir = nvram_safe_get("transmission_dir");
    if (!valid_share_path(dir, true)) {
        kx_loginfo(TAG, "transmission_dir is no absolute path, not started\n");
        return 0;
    }
    const std::string file = dir + "/settings.json";
    std::string existing;
    // The result is not looked at: when nothing could be read, existing stays empty and the file
    // is built from defaults and store. The limit is 1 MiB.
    read_file_max(file, existing, 1 << 20);
    mkdir_p(dir, 0700);
    // the file holds the RPC password: the owner's only
    if (!replace_file(file, transmission_settings(existing), false)) {
        kx_loginfo(TAG, "cannot write {}\n", file);
        return 0;
    }
    chmod(file.c_str(), 0600);
    // 16777216 is 16 MiB for the receive buffer limit, 4194304 is 4 MiB for the send buffer limit.
    writeprocsysnet("core/rmem_max", "16777216");
    writeprocsysnet("core/wmem_max", "4194304");
    writeprocsysnet("ipv4/tcp_adv_win_scale", "4");
    std::string style = nvram_default_get("transmission_style", "default");
    // The style becomes one directory name in the path below. The share name check refuses "/" and
    // a leading ".", so it cannot lead elsewhere.
    if (!valid_share_name(style))
        style = "default";
    // The daemon inherits this variable, so it has to be set before the launch.
    setenv("TRANSMISSION_WEB_HOME", fmt::format("/usr/share/transmission/{}", style).c_str(), 1);
    int st = eval_va("transmissiond", "--config-dir", dir);
    if (st == 0)
        kx_loginfo(TAG, "daemon successfully started\n");
    else
        kx_loginfo(TAG, "daemon failed to start (status {})\n", st);
    return 0;
}

int stop_transmission() {
    stop_process_timeout("transmissiond", "daemon", 10);
    nvram_delstates(transmission_deps());
    return 0;
}
