// start_nvram: resets the run-time keys of the previous boot and migrates keys written by older
// firmware versions, step by step along the layout version `nvram_ver`.
#include "boot/defaults.h"
#include "platform/board.h"
#include "platform/nvram.h"
#include "platform/runner.h"
#include "platform/words.h"

#include <array>
#include <charconv>
#include <map>

namespace {

// Splits at single blanks, keeping empty words, so that a value is rebuilt byte for byte.
std::vector<std::string_view> split_blanks(std::string_view s) {
    // A string with n blanks gives n + 1 words: "a  b" gives "a", "" and "b", and an empty string
    // gives one empty word. Joining the words with one blank each therefore restores the input.
    // The words are views into s, so the caller's string must outlive them.
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t sp = s.find(' ', start);
        out.push_back(s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
        if (sp == std::string_view::npos)
            return out;
        start = sp + 1;
    }
}

// Entries of a QoS list "w1 w2 ... |": an entry ends at the first "|" after its first character.
// Old entries lack the last one or two words, which become "0" (an entry of the old form at the end
// of the list counts as well). keep() drops an entry by returning false. The list is cut at the
// first entry with fewer than words - 2 words.
template <typename Keep>
std::string migrate_qos_list(std::string_view list, size_t words, Keep keep) {
    std::string out;
    size_t pos = 0;
    while (pos < list.size()) {
        while (pos < list.size() && list[pos] == ' ')
            pos++;
        if (pos >= list.size())
            break;
        // The search starts one past the entry's first character, so a "|" standing there becomes
        // part of the entry's first word instead of closing an empty entry.
        size_t bar = list.find('|', pos + 1);
        std::string_view entry = list.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
        std::vector<std::string> w;
        for (std::string_view x : split_words(entry, " \t\n"))
            if (w.size() < words)
                w.emplace_back(x);
        // Written as an addition because the sizes are unsigned. With words = 6, an entry of 4
        // words is padded to 6, while one of 3 words ends the loop: what is already in out stays,
        // and the rest of the list is dropped.
        if (w.size() + 2 < words)
            break;
        while (w.size() < words)
            w.emplace_back("0");
        // keep() runs after the padding, so it sees exactly `words` words and may index any of
        // them without checking the size.
        if (keep(w)) {
            if (!out.empty())
                out += ' ';
            for (const std::string &x : w)
                out.append(x).append(" ");
            // Each word brings its own blank, so an entry always ends in " |", even a last one
            // that had no bar. A complete entry comes out as it went in, which lets start_nvram
            // run this on every boot.
            out += '|';
        }
        if (bar == std::string_view::npos)
            break;
        pos = bar + 1;
    }
    return out;
}

void ath_to_wlan_key_and_values() {
    // The loop walks a local copy of the store, so the unset and set calls below do not disturb
    // the iteration.
    auto all = nvram_getall();
    for (auto &[key, value] : all) {
        std::string newkey = key;
        if (key.size() > 3 && key.compare(0, 3, "ath") == 0 && std::isdigit(static_cast<unsigned char>(key[3])))
            newkey = "wlan" + key.substr(3);
        else if (key.size() > 7 && key.compare(0, 7, "bat_ath") == 0 &&
                 std::isdigit(static_cast<unsigned char>(key[7])))
            newkey = "bat_wlan" + key.substr(7);
        std::string newvalue = ath_to_wlan_words(value);
        if (newkey == key && newvalue == value)
            continue;
        // Unset comes before set because the key may be unchanged when only its value was
        // converted; the other order would then delete the new value.
        nvram_unset(key);
        nvram_set(newkey, newvalue);
    }
}

struct list_layout {
    const char *key;
    char sep;
    size_t fields;      // fields written back
    size_t ifield;      // the interface field
    bool trailing;      // a separator after the last field
    // Indexed by field position. The padding in migrate_list_ifname reads it for every position
    // below `fields`, so `fields` must not exceed the size of this array.
    std::array<const char *, 10> defaults;   // for missing fields (nullptr: "")
};

// Example for bridgesif: "br0>ath0" has two fields; the third is filled with "", the next three
// with "0", "1" and "100", and field 1 is renamed, which gives "br0>wlan0>>0>1>100".
constexpr list_layout list_layouts[] = {
    {"bridgesif", '>', 6, 1, false, {nullptr, nullptr, nullptr, "0", "1", "100"}},
    {"vlan_tags", '>', 3, 0, false, {}},
    {"static_route", ':', 5, 4, true, {}},
    {"mdhcpd", '>', 5, 0, false, {}},
    {"olsrd_interfaces", '>', 10, 0, false, {}},
};

}   // namespace

// Only the prefix is looked at: "ath0.1" becomes "wlan0.1", while "ath" and "athx" stay because no
// digit follows. Text after the digit is carried over, whatever it is.
std::string ath_to_wlan(std::string_view word) {
    if (word.size() > 3 && word.substr(0, 3) == "ath" && std::isdigit(static_cast<unsigned char>(word[3])))
        return "wlan" + std::string(word.substr(3));
    return std::string(word);
}

// Uses split_blanks rather than split_words so that runs of blanks survive;
// ath_to_wlan_key_and_values compares the result with the old value to see whether a write is
// needed.
std::string ath_to_wlan_words(std::string_view value) {
    std::string out;
    bool first = true;
    for (std::string_view w : split_blanks(value)) {
        if (!first)
            out += ' ';
        first = false;
        out += ath_to_wlan(w);
    }
    return out;
}

std::string migrate_list_ifname(std::string_view list, std::string_view key) {
    const list_layout *layout = nullptr;
    for (const list_layout &l : list_layouts)
        if (key == l.key)
            layout = &l;
    // A key without a layout gets its list back unchanged.
    if (!layout)
        return std::string(list);
    std::string out;
    for (std::string_view entry : split_words(list)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (;;) {
            size_t s = entry.find(layout->sep, start);
            f.emplace_back(entry.substr(start, s == std::string_view::npos ? std::string_view::npos : s - start));
            if (s == std::string_view::npos)
                break;
            start = s + 1;
        }
        // A closing separator produces an extra empty field when splitting: "a:b:c:d:ath0:" gives
        // six. It is dropped here and written again after the last field, giving "a:b:c:d:wlan0:".
        if (layout->trailing && f.size() > layout->fields && f.back().empty())
            f.pop_back();
        while (f.size() < layout->fields)
            f.emplace_back(layout->defaults[f.size()] ? layout->defaults[f.size()] : "");
        // Fields beyond the layout are cut off. After this the size is exactly `fields`, so the
        // access at ifield is in range.
        f.resize(layout->fields);
        f[layout->ifield] = ath_to_wlan(f[layout->ifield]);
        if (!out.empty())
            out += ' ';
        for (size_t i = 0; i < f.size(); i++) {
            if (i)
                out += layout->sep;
            out += f[i];
        }
        if (layout->trailing)
            out += layout->sep;
    }
    return out;
}

// Drops the entries whose fourth word is hostapd or pppd. The index 3 is valid because
// migrate_qos_list hands over six words, padded if need be.
std::string migrate_svqos_macs(std::string_view list) {
    return migrate_qos_list(list, 6, [](const std::vector<std::string> &w) { return w[3] != "hostapd" && w[3] != "pppd"; });
}

std::string migrate_svqos_ips(std::string_view list) {
    return migrate_qos_list(list, 5, [](const std::vector<std::string> &) { return true; });
}

std::string migrate_portvlans(std::string_view list) {
    std::string out;
    bool first = true;
    for (std::string_view w : split_blanks(list)) {
        if (!first)
            out += ' ';
        first = false;
        int n = 0;
        auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
        // Only a word that is wholly a number from 16 to 31 is converted; port numbers, words with
        // a suffix, empty words and overflowing numbers pass through as they are. Converted values
        // start at 16000, so a second run would leave them alone.
        if (ec != std::errc() || end != w.data() + w.size() || n < 16 || n > 31) {
            out += w;
            continue;
        }
        // Rotates four numbers before scaling: 18 becomes 19, 19 becomes 20, 20 becomes 21, and 21
        // becomes 18. So "16 18 21" ends as "16000 19000 18000".
        if (n >= 18 && n <= 21)
            n = n == 21 ? 18 : n + 1;
        out += std::to_string(n * 1000);
    }
    return out;
}

int start_nvram() {
    // run-time keys of the previous boot
    for (const char *k : {"wl0_hwaddr", "action_service", "sshd_keyready", "3gcontrol", "3gdata", "wan_3g_mode",
                          "wan_3g_signal", "wan_3g_status", "wan_3g_imsi", "vdsl_state", "fromvdsl", "do_reboot",
                          "lasthour"})
        nvram_safe_unset(k);
    for (int i = 0; i < 8; i++)
        nvram_safe_unset(fmt::format("filter_services{}", i));
    for (int i = 1; i <= 20; i++)
        nvram_safe_unset(fmt::format("tod{}_enabled", i));
    for (const char *k : {"wan_get_dns", "openvpn_get_dns", "ddns_change", "wan_get_domain", "ping_ip", "ping_times",
                          "filter_port", "upnp_wan_proto"})
        nvram_set(k, "");
    nvram_set("filter_id", "1");
    nvram_set("wl_active_add_mac", "0");
    nvram_set("auth_time", "0");
    nvram_set("dist_type", "std");
    int tunnels = nvram_geti("oet_tunnels");
    // The bound of 1024 limits the loop however large the stored count is.
    for (int n = 1; n <= tunnels && n <= 1024; n++)
        nvram_nset("0", "oet{}_failstate", n);

    // values of older versions
    if (nvram_match("wl_gmode", "5"))
        nvram_set("wl_gmode", "1");
    else if (nvram_match("wl_gmode", "4"))
        nvram_set("wl_gmode", "2");
    std::string wep = nvram_safe_get("wl_wep");
    if (wep == "tkip" || wep == "aes" || wep == "tkip+aes")
        nvram_set("wl_crypto", wep);
    if (wep == "restricted")
        nvram_set("wl_wep", "enabled");
    for (int i = 1; i <= 4; i++) {
        std::string k = fmt::format("svqos_port{}bw", i);
        if (nvram_match(k, "full"))
            nvram_set(k, "FULL");
    }
    for (const char *k : {"openvpn_lzo", "openvpncl_lzo"}) {
        if (nvram_match(k, "0"))
            nvram_set(k, "no");
        else if (nvram_match(k, "1"))
            nvram_set(k, "adaptive");
    }
    // The two keys are treated as a pair: if either is empty, both get their defaults.
    if (nvram_empty("hopseq") || nvram_empty("hopdwell")) {
        nvram_set("hopdwell", "1000");
        nvram_set("hopseq", "0");
    }
    // Any other value, an empty one included, becomes sfq. start_devinit accepts the same five
    // names when it picks the scheduler module, so the two lists have to change together.
    std::string aqd = nvram_safe_get("svqos_aqd");
    if (aqd != "codel" && aqd != "fq_codel" && aqd != "fq_codel_fast" && aqd != "pie" && aqd != "cake")
        nvram_set("svqos_aqd", "sfq");
    if (check_hw_type() == 6) {
        nvram_set("opo", "0");
        nvram_set("ag0", "0");
    }

    // UPnP
    if (nvram_matchi("restore_defaults", 1) || nvram_matchi("upnpcas", 1)) {
        nvram_set("upnp_clear", "1");
    } else {
        for (int i = 0; i < 256; i++) {
            std::string k = fmt::format("forward_port{}", i);
            if (nvram_safe_get(k).find("msmsgs") != std::string::npos)
                nvram_unset(k);
        }
    }

    // These two lists carry no version, so they are converted on each boot. That works because
    // entries with all their words are rebuilt unchanged.
    if (std::string macs = nvram_safe_get("svqos_macs"); !macs.empty())
        nvram_set("svqos_macs", migrate_svqos_macs(macs));
    if (std::string ips = nvram_safe_get("svqos_ips"); !ips.empty())
        nvram_set("svqos_ips", migrate_svqos_ips(ips));

    // Layout versions. A store without a version and without a router name is an empty one that the
    // defaults pass is about to fill: there is nothing to migrate.
    if (!nvram_exists("nvram_ver") && !nvram_exists("router_name"))
        return 0;
    int ver = nvram_geti("nvram_ver");
    // Each step raises ver itself, so an old store passes through all later steps in one call: a
    // store at 4 goes to 5, 6, 7, 9 and 10.
    if (ver <= 4) {
        nvram_set("nvram_ver", "5");
        nvram_set("block_multicast", "1");
        ath_to_wlan_key_and_values();
        // The word-wise pass above renames an interface only at the start of a word. In these
        // lists it can stand behind a separator, as in "br0>ath0", so they are converted field by
        // field.
        for (const list_layout &l : list_layouts) {
            std::string v = nvram_safe_get(l.key);
            if (!v.empty())
                nvram_set(l.key, migrate_list_ifname(v, l.key));
        }
        nvram_async_commit();
        ver = 5;
    }
    if (ver <= 5) {
        nvram_set("nvram_ver", "6");
        nvram_set("portvlan_count", "16");
        for (int n = 0; n <= 6; n++) {
            std::string k = fmt::format("port{}vlans", n);
            if (auto v = nvram_get(k))
                nvram_set(k, migrate_portvlans(*v));
        }
        nvram_set("portvlanlist", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
        ver = 6;
    }
    if (ver <= 6) {
        nvram_set("nvram_ver", "7");
        nvram_set("wifi_display", "wlan0");
        ver = 7;
    }
    // Covers 7 and 8 together; start_sysinit raises a store from 7 to 8 on boards with has_ctf.
    if (ver <= 8) {
        nvram_set("nvram_ver", "9");
        ver = 9;
    }
    if (ver <= 9) {
        nvram_set("nvram_ver", "10");
        for (int n = 0; n <= 6; n++)
            nvram_safe_unset(fmt::format("port{}vlans", n));
        nvram_set("vlans", "0");
        // The commit has to come before the reboot. Without it the next boot would find the old
        // version again, repeat this step and reboot once more.
        nvram_commit();
        eval_va("reboot");
    }
    return 0;
}
