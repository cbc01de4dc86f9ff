// hostapd configurations: /tmp/<radio>_hostap.conf with one radio section (band, channel, width,
// capabilities) and one BSS section per access point; the single-BSS file of the legacy driver path.
#include "network/lan.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/wireless.h"

#include <fmt/format.h>

#include <cstdlib>

namespace {

// Settings live in nvram under a flat name made of the interface, an underscore and the suffix, so
// key("wlan0.1", "akm") gives "wlan0.1_akm". The same helpers therefore serve both the radio name
// r and the access point name b. Passing the wrong one reads a different setting without any
// error.
std::string key(std::string_view x, std::string_view suffix) { return fmt::format("{}_{}", x, suffix); }
std::string get(std::string_view x, std::string_view suffix) { return nvram_safe_get(key(x, suffix)); }
std::string get(std::string_view x, std::string_view suffix, std::string_view def) {
    return nvram_default_get(key(x, suffix), def);
}

void line(std::string &out, std::string_view text) {
    out += text;
    out += '\n';
}

// A number for a line: the value when it is one (optionally negative), else the default.
std::string number(std::string_view x, std::string_view suffix, std::string_view def) {
    // Settings that go into the file through here are either numeric or replaced by the default,
    // so stray text cannot end up in a numeric option. One leading minus is set aside for the
    // check only; the returned text keeps it, which signal thresholds such as -128 rely on.
    std::string v = get(x, suffix, def);
    std::string_view d = v;
    if (!d.empty() && d[0] == '-')
        d.remove_prefix(1);
    if (valid_number(d))
        return v;
    kx_loginfo("wireless", "{}_{} is not a number, using {}", x, suffix, def);
    return std::string(def);
}

// Channel state of the radio section.
struct channel_state {
    // Frequencies are in MHz, and 0 means none chosen yet. The defaults describe a plain 20 MHz
    // channel, which is what remains when radio_section skips its HT block and select_channel
    // finds nothing better.
    int freq = 0;
    std::string ht = "HT20";
    // side is the direction from the primary channel to the centre, +1 up and -1 down. dist counts
    // steps of 5 MHz, so side 1 with dist 6 puts the centre 30 MHz above freq. freq2 is the centre
    // of the second segment in 80+80 mode.
    int side = 0, dist = 6, freq2 = 0;
};

const char *iso_code() {
    const char *iso = getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES"));
    // A country name that getIsoName does not know yields "DE", so callers can format the result
    // without a null check.
    return iso ? iso : "DE";
}

// Writes the operating width and centre frequencies for one prefix, "vht" or "he". It needs the
// final state from select_channel, because the centres are computed from freq, side and dist. With
// freq 5180, side 1 and dist 6, an 80 MHz channel gets centre 5210; with dist 14, a 160 MHz
// channel gets 5250.
void oper_lines(std::string &out, std::string_view prefix, int width, const channel_state &c) {
    auto centre = [&](int seg, int f) {
        line(out, fmt::format("{}_oper_centr_freq_seg{}_idx_freq={}", prefix, seg, f));
    };
    switch (width) {
    case 160:
        line(out, fmt::format("{}_oper_chwidth=2", prefix));
        centre(0, c.freq + 5 * c.dist * c.side);
        break;
    case 8080:
        line(out, fmt::format("{}_oper_chwidth=3", prefix));
        centre(0, c.freq + 5 * c.dist * c.side);
        centre(1, c.freq2);
        break;
    case 40:
        line(out, fmt::format("{}_oper_chwidth=0", prefix));
        // At 40 MHz the centre is 10 MHz from the primary, so dist plays no part: 5180 with side 1
        // gives 5190.
        centre(0, c.freq + 10 * c.side);
        break;
    case 80:
        line(out, fmt::format("{}_oper_chwidth=1", prefix));
        centre(0, c.freq + 5 * c.dist * c.side);
        break;
    default:
        // A 20 MHz channel is its own centre, so no segment line is written.
        line(out, fmt::format("{}_oper_chwidth=0", prefix));
    }
}

// Sets the three position values together so that they stay consistent. A dist of 0 leaves the
// previous distance alone, which suits 40 MHz, where oper_lines ignores it.
void set_pos(channel_state &c, const char *ht, int side, int dist) {
    c.ht = ht;
    c.side = side;
    if (dist)
        c.dist = dist;
}

// Channel selection of the radio section (sets frequency, HT40 word, centre offset).
void select_channel(std::string_view r, bool vap_of_station, int width, channel_state &c) {
    bool five = has_5ghz(r), two = has_2ghz(r);
    if (vap_of_station) {
        // the radio follows the upstream network: a placeholder channel
        c.freq2 = 0;
        if (width <= 40) {
            // A radio that has both bands gets the 5 GHz placeholder. One with neither is left at
            // 0.
            c.freq = five ? 5500 : two ? 2437 : 0;
            c.ht = width == 40 ? "HT40+" : "HT20";
            if (width == 40)
                c.side = 1;
        } else {
            // Widths above 40 MHz are placed at 5500 whatever bands the radio reports. The centre
            // becomes 5530 for 80 MHz (dist 6) and 5570 for 160 MHz (dist 14).
            c.freq = 5500;
            set_pos(c, "HT40+", 1, width == 160 ? 14 : 6);
            c.freq2 = width == 160 ? 0 : 5775;
        }
        return;
    }
    // The setting is a frequency in MHz, and 0 asks for automatic selection. With a fixed
    // frequency the function returns early, so the HT word, side and dist that radio_section took
    // from get_channeloffset stay in force.
    c.freq = std::atoi(number(r, "channel", "0").c_str());
    get(r, "channel2", "0");
    if (c.freq != 0)
        return;
    fmt::print(stderr, "call mac80211autochannel for interface: {}\n", r);
    ifconfig(r, IFUP);
    int m = width == 80 ? 2 : width > 80 ? 4 : width == 40 ? 1 : 0;
    std::optional<channel_record> ac = mac80211autochannel(r, 0, 2, 0, m);
    if (ac) {
        c.freq = ac->freq;
        fmt::print(stderr, "mac80211autochannel interface: {} frequency: {}\n", r, c.freq);
        // flags keeps the positions allowed both by the channel list entry for the chosen
        // frequency and by the automatic choice itself. If the frequency is not in the list, flags
        // stays 0, no table row matches and the earlier offset remains.
        unsigned flags = 0;
        for (const channel_record &e : mac80211_get_channels_simple(r, iso_code(), width, 255))
            if (e.freq == c.freq)
                flags = e.flags & ac->flags;
        // One row says where the primary channel sits inside the wide channel: the flag bit that
        // allows it, the HT40 word for its neighbour, and the side and distance to the centre.
        struct pos {
            unsigned bit;
            const char *ht;
            int side, dist;
        };
        // The HT40 word and the side are independent here. Bit 0x40 has its 40 MHz partner below
        // but the 160 MHz centre above: 5200 pairs with 5180, while the centre is 5200 + 5 * 10 =
        // 5250.
        static const pos p160[] = {{0x80, "HT40+", 1, 14},  {0x40, "HT40-", 1, 10}, {0x20, "HT40+", 1, 6},
                                   {0x10, "HT40-", 1, 2},   {0x08, "HT40+", -1, 2}, {0x04, "HT40-", -1, 6},
                                   {0x02, "HT40+", -1, 10}, {0x01, "HT40-", -1, 14}};
        static const pos p80[] = {
            {0x08, "HT40+", -1, 2}, {0x20, "HT40+", 1, 6}, {0x04, "HT40-", -1, 6}, {0x10, "HT40-", 1, 2}};
        // The distance is 0 because a 40 MHz centre depends on the side alone; set_pos then leaves
        // dist untouched.
        static const pos p40[] = {{0x08, "HT40-", -1, 0}, {0x10, "HT40+", 1, 0}};
        const pos *b = nullptr, *e = nullptr;
        if (width == 160) {
            b = std::begin(p160);
            e = std::end(p160);
        } else if (width == 80 || width == 8080) {
            b = std::begin(p80);
            e = std::end(p80);
        } else if (width == 40) {
            b = std::begin(p40);
            e = std::end(p40);
        } else {
            c.ht = "HT20";
        }
        // The loop does not stop at a match, so the last matching row wins and the row order is a
        // priority. At 80 MHz, flags 0x18 match the first and last rows, and the result is
        // "HT40-", side 1, dist 2.
        for (; b != e; ++b)
            if (flags & b->bit)
                set_pos(c, b->ht, b->side, b->dist);
        return;
    }
    // From here on the automatic selection returned nothing, and fixed channels are used so that
    // the radio can still start. Without 5 GHz only the frequency is set; the HT word and side
    // stay as radio_section left them.
    if (!five) {
        c.freq = two ? 2437 : 0;
        return;
    }
    c.freq = 5500;
    switch (width) {
    case 160:
        set_pos(c, "HT40+", 1, 14);
        break;
    case 8080:
    case 80:
        set_pos(c, "HT40+", 1, 6);
        c.freq2 = 5775;
        break;
    case 40:
        set_pos(c, "HT40+", 1, 0);
        break;
    default:
        c.ht = "HT20";
    }
}

// The radio's own address: the cloned one on the first radio, the stored one, or the hardware's.
std::string radio_address(std::string_view r) {
    std::string clone = nvram_safe_get("def_whwaddr");
    // Cloning applies to wlan0 alone and needs both the switch and a usable address. The all-zero
    // address is rejected explicitly, so an unset clone field falls through to the stored address.
    if (nvram_match("mac_clone_enable", "1") && r == "wlan0" && !clone.empty() && clone != "00:00:00:00:00:00" &&
        valid_mac(clone))
        return clone;
    std::string stored = get(r, "hwaddr");
    if (valid_mac(stored))
        return stored;
    std::string hw;
    format_iface_hwaddr(r, hw);
    return hw;
}

std::string bssid_of(std::string_view r, std::string_view b, int k) {
    std::string base = radio_address(r);
    // The BSS with index 0 shares the radio's address. Higher indexes prefer their own stored
    // address, and only without a valid one is an address derived.
    if (k == 0)
        return base;
    std::string own = get(b, "hwaddr");
    if (valid_mac(own))
        return own;
    unsigned m[6];
    // If the radio address cannot be parsed, the result is empty. bss_lines then writes no bssid
    // line and leaves the stored address alone.
    if (sscanf(base.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
        return {};
    // a locally administered address per BSS, apart from the radio's and from each other
    m[0] ^= static_cast<unsigned>((k - 1) * 4 + 2);
    // The XOR value is 2 for k = 1, 6 for k = 2 and 10 for k = 3, so radio 00:11:22:33:44:55 gives
    // 02:11:22:33:44:55, then 06:... and 0A:.... The mask keeps the first octet to two digits when
    // k grows; the values are distinct up to k = 64.
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", m[0] & 0xff, m[1], m[2], m[3], m[4], m[5]);
}

// Writes the station list to its own file and points the configuration at it. Any mode other than
// "deny" or "allow" writes neither file nor option, so no filter applies.
void mac_filter(std::string &out, std::string_view b) {
    kx_debug(0, "mac80211: start {}", "setMacFilter");
    std::string mode = get(b, "macmode");
    if (mode == "deny" || mode == "allow") {
        std::string path = sys_path(fmt::format("/tmp/{}_{}", b, mode == "deny" ? "deny" : "accept"));
        std::string list = get(b, "maclist"), text;
        for (std::string_view mac : split_words(list)) {
            if (valid_mac(mac))
                text += fmt::format("{}\n", mac);
            else
                kx_loginfo("wireless", "{}_maclist: an entry that is no MAC address skipped", b);
        }
        write_file_excl(path, text, 0644);
        line(out, mode == "deny" ? fmt::format("deny_mac_file={}", path) : fmt::format("accept_mac_file={}", path));
        // With 0 hostapd accepts stations unless they are in the deny file; with 1 it refuses them
        // unless they are in the accept file. An "allow" list without a valid entry therefore
        // admits nobody through this filter.
        line(out, mode == "deny" ? "macaddr_acl=0" : "macaddr_acl=1");
    }
    kx_debug(0, "mac80211: leave {}", "setMacFilter");
}

// The first row doubles as the fallback of posix_zone, so inserting a row at the top changes the
// zone used for unknown names.
const std::pair<const char *, const char *> time_zones[] = {
    {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/London", "GMT0BST,M3.5.0/1,M10.5.0"},
    {"Europe/Paris", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Moscow", "MSK-3"},
    {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"},
    {"America/Chicago", "CST6CDT,M3.2.0,M11.1.0"},
    {"America/Denver", "MST7MDT,M3.2.0,M11.1.0"},
    {"America/Los_Angeles", "PST8PDT,M3.2.0,M11.1.0"},
    {"Asia/Tokyo", "JST-9"},
    {"Asia/Shanghai", "CST-8"},
    {"Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
    {"UTC", "UTC0"},
};

// The name must match exactly, including case. An empty or unlisted name gets the Europe/Berlin
// rule, so the result is never null.
const char *posix_zone(std::string_view name) {
    for (auto [zone, rule] : time_zones)
        if (name == zone)
            return rule;
    return time_zones[0].second;
}

// Shared by bss_lines and start_legacy_hostapd. Comparing only the first five characters makes
// wlan0.1 count as wlan0, so a virtual access point switches the same LED as its radio.
void wep_lines(std::string &out, std::string_view b) {
    if (b.substr(0, 5) == "wlan0")
        led_control(17, 0);
    else if (b.substr(0, 5) == "wlan1")
        led_control(18, 0);
    hostapd_logger_lines(out, b);
    std::string auth = get(b, "authmode");
    // The value is a bit mask: 1 is open system, 2 is shared key, and 3 allows both. An unknown
    // authmode falls back to open system.
    line(out, auth == "shared" ? "auth_algs=2" : auth == "auto" ? "auth_algs=3" : "auth_algs=1");
    for (int i = 1; i <= 4; i++) {
        std::string k = get(b, fmt::format("key{}", i));
        if (k.empty())
            continue;
        // hex keys of 40, 104 or 128 bits as they stand; text keys of 5, 13 or 16 characters quoted
        bool hex = (k.size() == 10 || k.size() == 26 || k.size() == 32) &&
                   std::all_of(k.begin(), k.end(), [](unsigned char ch) { return isxdigit(ch); });
        // The accepted lengths differ from the hex ones, so a key can never be both. Only
        // printable ASCII passes, which keeps line breaks out of the quoted value.
        bool text = (k.size() == 5 || k.size() == 13 || k.size() == 16) &&
                    std::all_of(k.begin(), k.end(), [](unsigned char ch) { return ch >= 0x20 && ch < 0x7f; });
        if (hex)
            line(out, fmt::format("wep_key{}={}", i - 1, k));
        else if (text)
            line(out, fmt::format("wep_key{}=\"{}\"", i - 1, k));
        else
            kx_loginfo("wireless", "{}_key{} not written: not a WEP key", b, i);
    }
    int def = nvram_geti(key(b, "key"));
    // Settings count keys from 1 and hostapd from 0, so key 1 becomes wep_default_key=0. A value
    // outside 1 to 4 writes no line.
    if (def >= 1 && def <= 4)
        line(out, fmt::format("wep_default_key={}", def - 1));
}

// True as soon as one word of the akm list is among the given words; an empty list gives false.
// Whole words are compared, so "psk2-sha256" does not count as "psk2".
bool has_any(std::string_view b, std::initializer_list<std::string_view> words) {
    std::string list = get(b, "akm");
    for (std::string_view w : split_words(list))
        if (one_of(w, words))
            return true;
    return false;
}

// The BSS part of a section (everything after "interface=" or "bss=").
void bss_lines(std::string &out, std::string_view r, std::string_view b, bool first, int k, int width,
               const channel_state &c, const std::string &vcaps) {
    // turbo means VHT rates on 2.4 GHz. It needs a width below 80 MHz, or the special regulatory
    // settings on a superchannel radio, and in both cases the radio's turbo_qam switch.
    bool turbo = has_qam256(b) && has_2ghz(b) &&
                 (width < 80 || (issuperchannel(r) && nvram_match(key(r, "regulatory"), "0") &&
                                 nvram_match(key(r, "fwtype"), "korvex"))) &&
                 nvram_match(key(r, "turbo_qam"), "1");
    // These are radio-wide options, so they appear once, in the first section. They depend on the
    // vcaps, width and channel state that radio_section has just filled in.
    if (first && turbo) {
        line(out, fmt::format("vht_capab={}", vcaps));
        line(out, "ieee80211ac=1");
        oper_lines(out, "vht", width, c);
    }
    line(out, "no_country_ie=1");
    if (turbo)
        line(out, "vendor_vht=1");
    if (k == 0)
        line(out, fmt::format("preamble={}", get(b, "preamble", "0") == "1" ? "1" : "0"));
    line(out, fmt::format("disassoc_low_ack={}", get(b, "d_lowack", "1") == "0" ? "0" : "1"));
    if (get(b, "mode") == "wdsap")
        line(out, "wds_sta=1");
    line(out, fmt::format("wmm_enabled={}", get(b, "wmm", "1") == "0" ? "0" : "1"));
    if (has_uapsd(b))
        line(out, fmt::format("uapsd_advertisement_enabled={}", get(b, "uapsd", "0") == "1" ? "1" : "0"));
    std::string bssid = bssid_of(r, b, k);
    if (!bssid.empty()) {
        if (!is_brcmfmac(b))
            line(out, fmt::format("bssid={}", bssid));
        // The address is stored even when the bssid line is left out for brcmfmac. For a BSS with
        // k above 0, the next run finds it in bssid_of and keeps the same address instead of
        // deriving one.
        nvram_set(key(b, "hwaddr"), bssid);
        fmt::print(stderr, "setup {} {}\n", b, bssid);
    }
    mac_filter(out, b);
    if (nvram_matchi(key(b, "ap_isolate"), 1))
        line(out, "ap_isolate=1");
    line(out, nvram_matchi(key(b, "closed"), 1) ? "ignore_broadcast_ssid=1" : "ignore_broadcast_ssid=0");
    line(out, fmt::format("max_num_sta={}", number(b, "maxassoc", "256")));
    line(out, fmt::format("dtim_period={}", number(b, "dtim", "2")));
    line(out, hostapd_ssid_line(get(b, "ssid", "korvex")));
    if (nvram_match(key(b, "bridged"), "1")) {
        std::string br = lan_bridge_of(b);
        if (valid_ifname(br))
            line(out, fmt::format("bridge={}", br));
    }
    std::string akm = get(b, "akm");
    // WEP is tested first because it needs key lines instead of the WPA options. Otherwise any
    // listed WPA-type word takes precedence over "radius", and "disabled" writes no security
    // lines.
    if (akm == "wep" || nvhas(key(b, "akm"), "wep")) {
        wep_lines(out, b);
    } else if (akm != "disabled") {
        if (has_any(b, {"psk", "psk2", "psk3", "wpa", "wpa2", "wpa3", "owe", "wpa3-128", "wpa3-192", "wpa2-sha256",
                        "psk2-sha256"})) {
            write_hostapd_security(out, b, first);
        } else if (has_any(b, {"radius"})) {
            line(out, "ieee8021x=1");
            write_radius_servers(out, b);
        }
    }
    line(out, fmt::format("signal_connect={}", number(b, "connect", "-128")));
    line(out, fmt::format("signal_stay={}", number(b, "stay", "-128")));
    line(out, fmt::format("signal_poll_time={}", number(b, "poll_time", "10")));
    line(out, fmt::format("signal_strikes={}", number(b, "strikes", "3")));
    // The policy belongs to the radio, while weight and limit belong to the BSS. Policy 1 writes
    // the weight only; policy 2 writes both.
    std::string at = get(r, "at_policy");
    if (at == "1" || at == "2") {
        line(out, fmt::format("airtime_bss_weight={}", nvram_default_geti(key(b, "at_weight"), 1)));
        if (at == "2")
            line(out, fmt::format("airtime_bss_limit={}", nvram_default_geti(key(b, "at_limit"), 0)));
    }
    get(b, "protmode", "None");
    if (get(b, "rts", "0") == "1")
        line(out, fmt::format("rts_threshold={}", number(b, "rtsvalue", "500")));
    if (!is_brcmfmac(b)) {
        // The OWE partner is named only if it is among this radio's virtual interfaces, is not
        // disabled and has OWE switched on. A leftover owe_ifname that fails one of these tests
        // writes nothing.
        std::string owe = get(b, "owe_ifname");
        std::string vifs = get(r, "vifs");
        for (std::string_view v : split_words(vifs))
            if (!owe.empty() && v == owe && valid_ifname(v) && get(v, "net_mode") != "disabled" &&
                get(v, "mode") != "disabled" && nvram_match(key(v, "owe"), "1"))
                line(out, fmt::format("owe_transition_ifname={}", v));
    }
    if (nvram_match(key(b, "80211v"), "1")) {
        line(out, fmt::format("wnm_sleep_mode={}", nvram_match(key(b, "wnm_sleep_mode"), "1") ? 1 : 0));
        line(out, fmt::format("wnm_sleep_mode_no_keys={}", nvram_match(key(b, "wnm_sleep_mode_no_keys"), "1") ? 1 : 0));
        line(out, fmt::format("bss_transition={}", nvram_match(key(b, "bss_transition"), "1") ? 1 : 0));
        // Proxy ARP is written only for a bridged BSS, and always together with client isolation.
        // Asked for without a bridge, it is written as 0. The isolation line may repeat the one
        // written earlier, with the same value.
        if (nvram_match(key(b, "proxy_arp"), "1") && nvram_match(key(b, "bridged"), "1")) {
            line(out, "ap_isolate=1");
            line(out, "proxy_arp=1");
        } else {
            line(out, "proxy_arp=0");
        }
        if (nvram_match(key(b, "time_advertisement"), "1")) {
            line(out, "time_advertisement=2");
            // The zone goes out as a POSIX rule, not as a name: "Asia/Tokyo" becomes "JST-9".
            line(out, fmt::format("time_zone={}", posix_zone(get(b, "time_zone"))));
        } else {
            line(out, "time_advertisement=0");
        }
    }
    if (nvram_match(key(b, "80211k"), "1")) {
        line(out, fmt::format("rrm_neighbor_report={}", nvram_match(key(b, "rrm_neighbor_report"), "1") ? 1 : 0));
        line(out, fmt::format("rrm_beacon_report={}", nvram_match(key(b, "rrm_beacon_report"), "1") ? 1 : 0));
    }
    if (nvram_match(key(b, "mbo"), "1")) {
        line(out, "mbo=1");
        line(out, fmt::format("mbo_cell_data_conn_pref={}", number(b, "mbo_cell_data_conn_pref", "0")));
    }
    line(out, "");
    // Appended last, after the generated options of this BSS. The missing final newline is added
    // so that a following line cannot run into the owner's text.
    std::string extra = get(b, "config");
    if (!extra.empty()) {
        // the owner's own hostapd options, as the owner wrote them
        out += extra;
        if (extra.back() != '\n')
            out += '\n';
    }
    line(out, "");
}

void radio_section(std::string &out, std::string_view r, std::string_view b, bool first, int k, int &width,
                   channel_state &c, std::string &vcaps) {
    // Radio options have to come before the interface line that closes this function; what
    // bss_lines adds afterwards belongs to that interface. width, c and vcaps are also results,
    // which bss_lines uses.
    line(out, "driver=nl80211");
    line(out, fmt::format("ctrl_interface={}", sys_path("/var/run/hostapd")));
    // Fixed queue settings for all modes. The best-effort TXOP limit and the data2 burst are
    // absent because they depend on the network mode and are written just below.
    static const char *queues[] = {
        "wmm_ac_bk_cwmin=4",       "wmm_ac_bk_cwmax=10",        "wmm_ac_bk_aifs=7",       "wmm_ac_bk_txop_limit=0",
        "wmm_ac_bk_acm=0",         "wmm_ac_be_aifs=3",          "wmm_ac_be_cwmin=4",      "wmm_ac_be_cwmax=10",
        "wmm_ac_be_acm=0",         "wmm_ac_vi_aifs=2",          "wmm_ac_vi_cwmin=3",      "wmm_ac_vi_cwmax=4",
        "wmm_ac_vi_txop_limit=94", "wmm_ac_vi_acm=0",           "wmm_ac_vo_aifs=2",       "wmm_ac_vo_cwmin=2",
        "wmm_ac_vo_cwmax=3",       "wmm_ac_vo_txop_limit=47",   "wmm_ac_vo_acm=0",        "tx_queue_data3_aifs=7",
        "tx_queue_data3_cwmin=15", "tx_queue_data3_cwmax=1023", "tx_queue_data3_burst=0", "tx_queue_data2_aifs=3",
        "tx_queue_data2_cwmin=15", "tx_queue_data2_cwmax=63",   "tx_queue_data1_aifs=1",  "tx_queue_data1_cwmin=7",
        "tx_queue_data1_cwmax=15", "tx_queue_data1_burst=3.0",  "tx_queue_data0_aifs=1",  "tx_queue_data0_cwmin=3",
        "tx_queue_data0_cwmax=7",  "tx_queue_data0_burst=1.5",
    };
    for (const char *q : queues)
        line(out, q);
    line(out, fmt::format("country_code={}", iso_code()));
    std::string nm = get(r, "net_mode", "mixed");
    if (one_of(nm, {"n2-only", "n5-only", "ac-only", "acn-mixed", "ax-only", "xacn-mixed"})) {
        line(out, "tx_queue_data2_burst=0");
        line(out, "wmm_ac_be_txop_limit=0");
    } else {
        line(out, "tx_queue_data2_burst=2.0");
        line(out, "wmm_ac_be_txop_limit=64");
    }
    if (has_ac(r) && !one_of(nm, {"acn-mixed", "ac-only", "ax-only", "xacn-mixed", "mixed"}))
        line(out, "ieee80211ac=0");
    width = wifi_width(r);
    // 802.11n is left out for WEP, since the standard does not allow HT rates with that cipher.
    // The channel state then keeps its HT20 default until select_channel runs.
    if (one_of(nm, {"ng-only", "na-only", "n2-only", "n5-only", "ac-only", "ax-only", "acn-mixed", "xacn-mixed",
                    "mixed"}) &&
        get(r, "akm") != "wep") {
        if (!one_of(nm, {"ng-only", "mixed", "na-only"}))
            line(out, "require_ht=1");
        line(out, "ieee80211n=1");
        line(out, get(r, "channelbw") == "2040" ? "dynamic_ht40=1" : "dynamic_ht40=0");
        // Wide channels need both the side and the distance to the centre; at 40 MHz the side is
        // enough, so null is passed for the distance.
        if (width >= 80)
            c.ht = get_channeloffset(r, &c.side, &c.dist);
        else if (width == 40)
            c.ht = get_channeloffset(r, &c.side, nullptr);
        else
            c.ht = "HT20";
    }
    // Must run after the offset was read, because it may replace it, and before ht_capab and the
    // centre frequencies are written from the state. The flag is true when the first access point
    // is a virtual one, which means the radio follows an upstream network.
    select_channel(r, first && k > 0, width, c);

    bool ldpc = one_of(nm, {"mixed", "ac-only", "acn-mixed", "xacn-mixed", "ax-only"}) ||
                nvram_default_matchi(key(r, "ldpc"), 1, 1);
    int smps = nvram_geti(key(r, "smps"));
    bool shortgi = nvram_default_matchi(key(r, "shortgi"), 1, 1);
    std::string caps = mac80211_get_caps(r, shortgi, nvram_default_matchi(key(r, "gf"), 1, 0), width > 20, ldpc, smps);
    // The power save word is added only if the radio supports the requested kind; otherwise the
    // setting is dropped without a message.
    std::string smps_word = smps == 1 && has_static_smps(r)    ? "[SMPS-STATIC]"
                            : smps == 2 && has_dynamic_smps(r) ? "[SMPS-DYNAMIC]"
                                                               : "";
    line(out, fmt::format("ht_capab=[{}]{}{}", c.ht, caps, smps_word));
    // Computed even when the 5 GHz block below is skipped, because bss_lines needs it for VHT
    // rates on 2.4 GHz.
    vcaps =
        mac80211_get_vhtcaps(r, shortgi, width == 80 || width == 160 || width == 8080, width == 160, width == 8080,
                             nvram_default_matchi(key(r, "subf"), 1, 0), nvram_default_matchi(key(r, "mubf"), 1, 0));
    // The frequency test matters for radios that cover both bands: 4000 MHz separates 5 GHz
    // channels from 2.4 GHz ones. It works only because select_channel has already settled the
    // frequency.
    if (has_ac(r) && has_5ghz(r) && c.freq >= 4000 &&
        one_of(nm, {"mixed", "ac-only", "acn-mixed", "ax-only", "xacn-mixed"}) && !vcaps.empty()) {
        line(out, fmt::format("vht_capab={}", vcaps));
        if (nm == "ac-only" || nm == "acn-mixed" || nm == "mixed") {
            line(out, "ieee80211ac=1");
            if (nm == "ac-only")
                line(out, "require_vht=1");
            if (nm == "acn-mixed")
                line(out, "require_ht=1");
            line(out, "ieee80211d=1");
            line(out, "ieee80211h=1");
        }
        line(out, "no_country_ie=1");
        oper_lines(out, "vht", width, c);
        if (nm == "ax-only" || nm == "xacn-mixed")
            oper_lines(out, "he", width, c);
    }
    if (c.freq >= 4000) {
        line(out, "hw_mode=a");
        // Rates are in units of 100 kbit/s, so 60 is 6 Mbit/s and 55 is 5.5 Mbit/s. The basic
        // rates are those a station must support to join.
        line(out, "basic_rates=60 120 240");
        if (nm == "a-only")
            line(out, "supported_rates=60 90 120 180 240 360 480 540");
    } else if (nm == "b-only") {
        line(out, "hw_mode=b");
        line(out, "supported_rates=10 20 55 110");
    } else if (nm == "bg-mixed" || nm == "mixed") {
        line(out, "hw_mode=g");
        line(out, "basic_rates=10 20 55 60 110 120 240");
        line(out, "supported_rates=10 20 55 60 90 110 120 180 240 360 480 540");
    } else {
        line(out, "basic_rates=60 110 120 240");
        line(out, "supported_rates=60 90 110 120 180 240 360 480 540");
        line(out, "hw_mode=g");
    }
    line(out, fmt::format("channel={}", ieee80211_mhz2ieee(c.freq)));
    line(out, fmt::format("frequency={}", c.freq));
    int bcn = std::atoi(number(r, "bcn", "100").c_str());
    // Radios with a beacon limit may not go below 100 once virtual interfaces exist: a setting of
    // 50 becomes 100, while 200 stays.
    if (!get(r, "vifs").empty() && has_beacon_limit(r) && bcn < 100)
        bcn = 100;
    line(out, fmt::format("beacon_int={}", bcn));
    std::string at = get(r, "at_policy");
    if (at == "0" || at == "1" || at == "2")
        line(out, fmt::format("airtime_mode={}", at));
    line(out, "");
    line(out, fmt::format("interface={}", b));
}

}   // namespace

// Call it once per radio with first set, which creates the file, and then once for each further
// access point, which appends to it. With first and k = 0 the BSS is the radio itself; otherwise
// it is r.k, such as wlan0.1. Returns true only if the section was written.
bool write_hostapd_config(std::string_view r, bool first, int k) {
    std::string b = k == 0 && first ? std::string(r) : fmt::format("{}.{}", r, k);
    load_crypto_modules(b);
    // This mode gets no hostapd section, so the function returns before touching the file.
    if (get(b, "akm") == "8021X")
        return false;
    std::string path = sys_path(fmt::format("/tmp/{}_hostap.conf", r));
    std::string out;
    int width = wifi_width(r);
    channel_state c;
    // An appended BSS does not pass through radio_section, so width and capabilities get their
    // values here. For the first BSS they are computed again there.
    std::string vcaps = mac80211_get_vhtcaps(
        r, nvram_default_matchi(key(r, "shortgi"), 1, 1), width == 80 || width == 160 || width == 8080, width == 160,
        width == 8080, nvram_default_matchi(key(r, "subf"), 1, 0), nvram_default_matchi(key(r, "mubf"), 1, 0));
    if (first) {
        radio_section(out, r, b, first, k, width, c, vcaps);
    } else {
        // A bss= section has meaning only after a radio section. Without the file the append would
        // create one that lacks driver and channel, so the call fails instead.
        if (!f_exists(path)) {
            kx_loginfo("wireless", "{}: no radio section to add BSS {} to", r, b);
            return false;
        }
        line(out, fmt::format("bss={}", b));
    }
    bss_lines(out, r, b, first, k, width, c, vcaps);
    // the file holds pass phrases and RADIUS secrets: private from creation
    int rc = first ? write_file_excl(path, out, 0600) : append_file(path, out, 0600);
    if (rc != 0)
        kx_logerror("wireless", "{}: cannot write {}", r, path);
    return rc == 0;
}

// Handles one interface by its key mode: WEP and WPA modes write a file and start hostapd,
// "radius" starts radauth without a file, and anything else only switches encryption off.
void start_legacy_hostapd(std::string_view x) {
    std::string akm = get(x, "akm");
    if (akm == "8021X")
        return;
    load_crypto_modules(x);
    std::string path = sys_path(fmt::format("/tmp/{}_hostap.conf", x));
    std::string out;
    if (nvhas(key(x, "akm"), "wep")) {
        if (x.substr(0, 5) == "wlan0")
            led_control(17, 0);
        else if (x.substr(0, 5) == "wlan1")
            led_control(18, 0);
        line(out, fmt::format("interface={}", x));
        if (nvram_match(key(x, "bridged"), "1")) {
            std::string br = lan_bridge_of(x);
            if (valid_ifname(br))
                line(out, fmt::format("bridge={}", br));
        }
        line(out, "driver=madwifi");
        line(out, "logger_syslog=-1");
        line(out, "logger_syslog_level=2");
        line(out, "logger_stdout=-1");
        line(out, "logger_stdout_level=2");
        line(out, "debug=0");
        // The WEP lines go to a separate buffer first so that they can be filtered before they are
        // added to the configuration.
        std::string wep;
        wep_lines(wep, x);
        // the WEP block without its own logger lines (written above)
        for (std::string_view l : split_words(std::string_view(wep), "\n"))
            if (l.substr(0, 7) != "logger_")
                line(out, l);
    } else if (has_any(x, {"psk2", "psk2-sha256", "psk", "psk3", "wpa", "wpa2", "wpa2-sha256", "wpa3", "wpa3-192",
                           "wpa3-128"})) {
        line(out, fmt::format("interface={}", x));
        line(out, "driver=madwifi");
        // Each legacy file holds a single BSS, so this is always the first one.
        write_hostapd_security(out, x, true);
        line(out, "");
        std::string extra = get(x, "config");
        if (!extra.empty()) {
            out += extra;
            if (extra.back() != '\n')
                out += '\n';
        }
    } else if (akm == "radius") {
        int t = nvram_geti(key(x, "radmactype"));
        argv_t a{"radauth"};
        std::string type = get(x, "radmactype");
        // radmactype 0 or unset gives -n1, 1 gives -n2 and 2 gives -n3. Any other value passes no
        // such option.
        if (type.empty() || t == 0)
            a.emplace_back("-n1");
        else if (t == 1)
            a.emplace_back("-n2");
        else if (t == 2)
            a.emplace_back("-n3");
        a.emplace_back(x);
        a.emplace_back(get(x, "radius_ipaddr"));
        a.emplace_back(get(x, "radius_port"));
        // the shared secret is never shown in a logged command line
        a.emplace_back(secret_arg{get(x, "radius_key")});
        a.emplace_back("1");
        a.emplace_back("1");
        a.emplace_back("0");
        // Runs in the background and returns, so the file writing and hostapd start below are not
        // reached in this mode.
        eval_bg(a);
        return;
    } else {
        eval_va("iwconfig", x, "key", "off");
        return;
    }
    // Only the WEP and WPA branches arrive here. If the write fails, hostapd is not started, so it
    // cannot run with a missing or outdated file.
    if (write_file_excl(path, out, 0600) != 0) {
        kx_logerror("wireless", "{}: cannot write {}", x, path);
        return;
    }
    launch_hostapd(path, x);
}
