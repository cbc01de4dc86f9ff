// Wireless bring-up: every radio torn down, then the regulatory domain, the radio and virtual
// interfaces, their daemon configurations, hostapd and wpa_supplicant, bridges, own addresses and
// WDS links, radio by radio from the highest index down.
#include "core/daemon.h"
#include "network/bridge_config.h"
#include "network/lan.h"
#include "network/wan_face.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/ipv4.h"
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
#include "wireless/supervise.h"
#include "wireless/wireless.h"

#include <fmt/format.h>

#include <glob.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Turns the stored wireless settings into running interfaces and daemons, and takes them down
// again. configure_wifi clears everything first, then handles one radio at a time: for mac80211
// radios configure_single_ath9k creates interfaces and writes configuration files, after which
// configure_mac80211_radio starts the daemons on those files and attaches the interfaces to
// bridges or gives them addresses. The steps share state through settings named after the
// interface and through files in /tmp, where a missing hostapd file means hostapd is not started.
// Bridge br1 and the WDS links come last, once the radios have been handled.
constexpr int DBG = 0;   // debug category of the wireless trace lines

// The destructor writes the leave line, so early returns are traced as well. Only the pointer is
// kept, so the name must outlive the object, as string literals do.
struct trace {
    const char *name;
    explicit trace(const char *n) : name(n) { kx_debug(DBG, "mac80211: start {}", name); }
    ~trace() { kx_debug(DBG, "mac80211: leave {}", name); }
};

std::string key(std::string_view ifname, std::string_view suffix) { return fmt::format("{}_{}", ifname, suffix); }
std::string get(std::string_view ifname, std::string_view suffix, std::string_view def) {
    return nvram_default_get(key(ifname, suffix), def);
}
std::string get(std::string_view ifname, std::string_view suffix) { return nvram_safe_get(key(ifname, suffix)); }

// Modes outside this list, unknown words included, are treated as access points: their own BSS
// goes to hostapd and no supplicant is started for the radio itself.
bool station_like(std::string_view mode) {
    return one_of(mode, {"sta", "wet", "wdssta", "wdssta_mtik", "infra", "mesh", "tdma"});
}

// A number from the configuration for a command word: the value when it is a decimal number
// (optionally negative), else the default.
std::string number(std::string_view ifname, std::string_view suffix, std::string_view def) {
    std::string v = get(ifname, suffix, def);
    // The sign is skipped for the check only and the stored text is returned whole, so "-70" stays
    // "-70" while "12a" gives the default.
    std::string_view digits = v;
    if (!digits.empty() && digits[0] == '-')
        digits.remove_prefix(1);
    if (valid_number(digits))
        return v;
    kx_loginfo("wireless", "{}_{} is not a number, using {}", ifname, suffix, def);
    return std::string(def);
}

// Radios 2 and up have no LED here, and the call does nothing for them.
void led_of_radio(int radio, int led0, int led1, int action) {
    if (radio == 0)
        led_control(led0, action);
    else if (radio == 1)
        led_control(led1, action);
}

void bridge_member(std::string_view ifname) {
    ifconfig(ifname, IFUP, "0.0.0.0");
    std::string br = lan_bridge_of(ifname);
    // Without a valid bridge name the interface stays up but joins nothing.
    if (valid_ifname(br))
        br_add_interface(br, ifname);
}

// The phy index is looked up because it need not equal the radio number; paths and iw commands for
// the phy must use this name, not one built from n.
std::string phy_name(int radio) { return fmt::format("phy{}", get_ath9k_phy_idx(radio)); }

// The file must already exist, so callers can try the paths of several drivers and only those the
// running driver offers are written.
void write_debugfs(const std::string &path, std::string_view value) {
    if (f_exists(path))
        writestr(path, fmt::format("{}\n", value));
}

void frame_compression(std::string_view ifname) {
    std::string th = number(ifname, "fc_th", "512");
    static const char *algos[] = {"lzo", "lzma", "lz4", "zstd"};
    // Settings 1 to 4 pick algos[fc - 1], so 1 is lzo and 4 is zstd. Any other number switches
    // compression off explicitly, without the threshold.
    int fc = nvram_default_geti(key(ifname, "fc"), 0);
    if (fc >= 1 && fc <= 4)
        eval_va("iw", "dev", ifname, "set", "compr", algos[fc - 1], th);
    else
        eval_va("iw", "dev", ifname, "set", "compr", "off");
}

// The mesh or IBSS channel: the frequency, the mode word and the centre of the wide channel, placed
// on the side of the secondary channel as the access-point path places it.
std::vector<std::string> channel_words(std::string_view ifname) {
    std::string freq = number(ifname, "channel", "0");
    int side = 1, dist = 6;
    get_channeloffset(ifname, &side, &dist);
    // The offset is dist steps of 5 MHz towards side: 5180 with dist 6 and side 1 gives 5180 + 30
    // = 5210, with side -1 it gives 5150.
    int centre = std::atoi(freq.c_str()) + 5 * dist * side;
    std::string ht = gethtmode(ifname);
    std::vector<std::string> w{freq, ht};
    // Narrow modes need no centre, since HT40+ or HT40- already tells the side. The result
    // therefore has two words here, three for 80MHz and 160MHz, and four for 80+80MHz, which takes
    // a second centre.
    if (ht == "NOHT" || ht.rfind("HT", 0) == 0)
        return w;
    w.push_back(std::to_string(centre));
    if (ht == "80+80MHz")
        w.push_back("5775");
    return w;
}

// One exact word psk, psk2 or psk3 among several is enough for false. On true the callers pass the
// mesh_id to iw when they create the interface; on false they leave it out.
bool mesh_without_psk(std::string_view ifname, std::string_view def_akm) {
    std::string akm = get(ifname, "akm", def_akm);
    for (std::string_view w : split_words(akm))
        if (one_of(w, {"psk", "psk2", "psk3"}))
            return false;
    return true;
}

int clamp_chanbw(std::string_view ifname) {
    int bw = nvram_geti(key(ifname, "channelbw"));
    // The result stays within 2 to 20: 5 is kept, 0 becomes 2, and 40 or 80 becomes 20.
    return bw < 2 ? 2 : bw > 20 ? 20 : bw;
}

// A virtual interface of the list that may be configured: a short safe name, not switched off.
bool vif_enabled(std::string_view vif) {
    return valid_ifname(vif) && get(vif, "net_mode") != "disabled" && get(vif, "mode") != "disabled";
}

// The supplicant's option word: background, with the debug level of the radio.
std::string supplicant_opt(std::string_view w) {
    int dbg = nvram_geti(key(w, "wpa_debug"));
    // The level is the number of d letters, so 2 gives "-Bdds", where the s sends the output to
    // syslog. Levels outside 1 to 3 give plain "-B".
    return dbg >= 1 && dbg <= 3 ? fmt::format("-B{}s", std::string(static_cast<size_t>(dbg), 'd')) : "-B";
}

void start_supplicant(int radio, std::string_view opt, bool with_bridge, int hostapd_bss) {
    std::string w = fmt::format("wlan{}", radio);
    argv_t a{"wpa_supplicant", "-P", sys_path(fmt::format("/var/run/{}_wpa_supplicant.pid", w))};
    std::string br = lan_bridge_of(w);
    // Asking for a bridge is not enough: with no valid bridge name the -b option is dropped and
    // the supplicant starts unbridged.
    if (with_bridge && valid_ifname(br)) {
        a.emplace_back("-b");
        a.emplace_back(br);
    }
    a.emplace_back(opt);
    a.emplace_back("-Dnl80211");
    a.emplace_back("-i" + w);
    // The number is a place in the vifs list, counted from 1: 2 on wlan0 names the control path
    // /var/run/hostapd/wlan0.2. With 0 the supplicant is tied to no hostapd.
    if (hostapd_bss > 0) {
        a.emplace_back("-H");
        a.emplace_back(sys_path(fmt::format("/var/run/hostapd/{}.{}", w, hostapd_bss)));
    }
    a.emplace_back("-c");
    a.emplace_back(sys_path(fmt::format("/tmp/{}_wpa_supplicant.conf", w)));
    eval_opts o;
    o.log = true;
    _evalpid(a, o);
}

// The daemons of radio n by its mode.
void start_radio_daemons(int n) {
    std::string w = fmt::format("wlan{}", n);
    std::string mode = get(w, "mode", "ap");
    std::string conf = sys_path(fmt::format("/tmp/{}_hostap.conf", w));
    std::string opt = supplicant_opt(w);
    bool bridged = nvram_default_match(key(w, "bridged"), "1", "1");
    // hostapd starts only on a file this pass wrote (a radio whose BSSes all use 802.1X alone
    // has none)
    auto hostapd = [&] {
        if (f_exists(conf))
            launch_hostapd(conf, w);
    };
    if (!station_like(mode)) {
        hostapd();
        return;
    }
    int pos = 0, first_ap = 0, last = 0;
    std::string vifs = get(w, "vifs");
    for (std::string_view v : split_words(vifs)) {
        // Counted before the skip, so disabled entries keep their place. configure_single_ath9k
        // numbers the list the same way when it writes the hostapd file, and the two must stay in
        // step.
        pos++;
        if (!vif_enabled(v))
            continue;
        last = pos;
        if (!first_ap && one_of(get(v, "mode", "ap"), {"ap", "wdsap"}))
            first_ap = pos;
    }
    bool bridge_words = one_of(mode, {"wdssta", "mesh", "wdssta_mtik", "wet"}) && bridged;
    if (last) {
        // The first enabled access point is preferred, else the last enabled entry. With entry 1
        // disabled and 2 and 3 access points, first_ap is 2, last is 3 and k is 2.
        int k = first_ap ? first_ap : last;
        // A mesh radio gets its supplicant before hostapd. The other modes start hostapd first,
        // and all of them but infra then hand BSS k to the supplicant.
        if (mode != "mesh")
            hostapd();
        if (mode == "mesh" || mode == "infra")
            start_supplicant(n, opt, bridged, 0);
        else
            start_supplicant(n, opt, bridge_words, k);
        if (mode == "mesh" || mode == "infra")
            hostapd();
    } else if (mode != "tdma") {
        // No virtual interface is enabled, so there is no BSS to follow and 0 is passed. A tdma
        // radio starts no daemon at all in this case.
        start_supplicant(n, opt, bridge_words, 0);
    }
}

// The order matters: configure_single_ath9k must have created the interface and written the files
// before the daemons start, and bridging needs the interface to exist.
void configure_mac80211_radio(int n) {
    std::string w = fmt::format("wlan{}", n);
    std::string phy = phy_name(n);
    configure_single_ath9k(n);
    // configure_single_ath9k has already returned early for a disabled radio, so there is no
    // interface to work on.
    if (get(w, "net_mode", "mixed") == "disabled")
        return;
    // iw takes the power in hundredths of a dBm: the default 16 becomes 1600. A value that is no
    // number has already been replaced by 16.
    std::string mbm = std::to_string(std::atoi(number(w, "txpwrdbm", "16").c_str()) * 100);
    eval_va("iw", "phy", phy, "set", "txpower", "fixed", mbm);
    start_radio_daemons(n);

    std::string mode = get(w, "mode", "ap");
    std::string opt = supplicant_opt(w);
    bool bridged = nvram_default_match(key(w, "bridged"), "1", "1");
    // Any mode but sta joins the bridge unless bridged says otherwise, and then gets its own
    // address. A sta radio is never put in the bridge here: it gets its own address only when
    // bridged is exactly 0, and with the setting missing or 1 neither happens.
    if (mode != "sta" && bridged) {
        bridge_member(w);
        ifconfig(w, IFUP, "0.0.0.0");
    } else if (mode != "sta" || nvram_match(key(w, "bridged"), "0")) {
        wifi_own_address(w);
    }

    std::string vifs = get(w, "vifs");
    for (std::string_view v : split_words(vifs)) {
        if (!valid_ifname(v))
            continue;
        std::string vmode = get(v, "mode", "ap");
        // start_radio_daemons starts a supplicant for the radio's own interface only, so a virtual
        // mesh interface gets its own here, on the file configure_single_ath9k wrote for it. The
        // debug level in opt is that of the radio.
        if (vmode == "mesh") {
            argv_t a{"wpa_supplicant"};
            std::string br = lan_bridge_of(v);
            if (nvram_match(key(v, "bridged"), "1") && valid_ifname(br)) {
                a.emplace_back("-b");
                a.emplace_back(br);
            }
            a.emplace_back(opt);
            a.emplace_back("-Dnl80211");
            a.emplace_back(fmt::format("-i{}", v));
            a.emplace_back("-c");
            a.emplace_back(sys_path(fmt::format("/tmp/{}_wpa_supplicant.conf", v)));
            eval_opts o;
            o.log = true;
            _evalpid(a, o);
        }
        // A virtual interface in sta mode is neither bridged nor addressed; the others default to
        // the bridge when bridged is not set.
        if (vmode != "sta") {
            if (nvram_default_match(key(v, "bridged"), "1", "1"))
                bridge_member(v);
            else
                wifi_own_address(v);
        }
    }

    if (mode == "ap" || mode == "wdsap") {
        for (int k = 1; k <= 10; k++) {
            std::string wif = get(w, fmt::format("wds{}_if", k));
            std::string peer = get(w, fmt::format("wds{}_hwaddr", k));
            // A slot needs both an interface name and a peer address. Only an explicit 0 switches
            // it off at this point, so a missing enable setting does not.
            if (wif.empty() || nvram_match(key(w, fmt::format("wds{}_enable", k)), "0") || peer.empty())
                continue;
            if (!valid_ifname(wif) || !valid_mac(peer)) {
                kx_loginfo("wireless", "{}: WDS link {} skipped: bad interface name or peer address", w, k);
                continue;
            }
            // The interface is created, given its peer and only then brought up, as the kernel
            // refuses to change the peer of a running WDS interface.
            eval_va("iw", phy, "interface", "add", wif, "type", "wds");
            eval_va("iw", "dev", wif, "set", "peer", peer);
            ifconfig(wif, IFUP, "0.0.0.0");
        }
    }
    // The same power as before, this time set through the interface, after the daemons have
    // started and the extra interfaces exist.
    eval_va("iw", "dev", w, "set", "txpower", "fixed", mbm);
    std::string dbgfs = fmt::format("/sys/kernel/debug/ieee80211/{}", phy);
    if (is_ath9k(w))
        write_debugfs(dbgfs + "/ath9k/ani", number(w, "intmit", "1"));
    if (has_airtime_fairness(w))
        write_debugfs(dbgfs + "/airtime_flags", nvram_default_matchi(key(w, "atf"), 1, 1) ? "3" : "0");
    write_debugfs(dbgfs + "/ath9k/chanbw", std::to_string(clamp_chanbw(w)));
}

void set_regdomain(const char *iso) {
    // Going through the world domain 00 makes the second request a real change even when iso was
    // already in force.
    eval_va("iw", "reg", "set", "00");
    eval_va("iw", "reg", "set", iso);
}

// Two passes are needed: br1 must be complete before links of mode 2 join it. Building it in the
// same loop as the links would let a later radio delete the bridge together with members already
// added.
void wireless_bridge_and_wds(int count) {
    for (int j = 0; j < count; j++) {
        std::string w = fmt::format("wlan{}", j);
        // Defaults are stored only where a setting is missing, so chosen values survive.
        for (auto [suffix, def] : {std::pair{"br1_enable", "0"}, std::pair{"br1_ipaddr", "0.0.0.0"},
                                   std::pair{"br1_netmask", "255.255.255.0"}})
            if (!nvram_exists(key(w, suffix)))
                nvram_set(key(w, suffix), def);
        if (!nvram_match(key(w, "br1_enable"), "1"))
            continue;
        // br1 is shared by the radios: each one with br1_enable 1 rebuilds it from scratch, so the
        // address of the highest such radio is the one that stays.
        ifconfig("br1", 0);
        br_del_bridge("br1");
        br_add_bridge("br1");
        br_set_stp_state("br1", getBridgeSTP("br1"));
        br_set_bridge_max_age("br1", getBridgeMaxAge("br1"));
        br_set_bridge_forward_delay("br1", getBridgeForwardDelay("br1"));
        std::string ip = get(w, "br1_ipaddr"), mask = get(w, "br1_netmask");
        if (ip != "0.0.0.0" && valid_ipv4(ip) && valid_ipv4(mask)) {
            ifconfig("br1", IFUP, ip, mask);
            br_set_stp_state("br1", getBridgeSTP("br1"));
        }
    }
    for (int j = 0; j < count; j++) {
        std::string w = fmt::format("wlan{}", j);
        for (int k = 1; k <= 10; k++) {
            std::string en = key(w, fmt::format("wds{}_enable", k));
            if (!nvram_exists(en))
                nvram_set(en, "0");
            std::string wif = get(w, fmt::format("wds{}_if", k));
            if (wif.empty() || !valid_ifname(wif))
                continue;
            // Each link is taken down first. The enable value then decides: 1 gives it its own
            // address, 2 puts it in br1, 3 in its LAN bridge, and any other value leaves it down.
            ifconfig(wif, 0);
            int mode = nvram_geti(en);
            if (mode == 1) {
                std::string ip = get(w, fmt::format("wds{}_ipaddr", k));
                std::string mask = get(w, fmt::format("wds{}_netmask", k));
                std::string bcast = get_broadcast(ip, mask);
                // An empty broadcast address means there is nothing usable to set, and the link
                // stays down.
                if (!bcast.empty())
                    eval_va("ifconfig", wif, ip, "broadcast", bcast, "netmask", mask, "up");
            } else if (mode == 2 && nvram_match(key(w, "br1_enable"), "1")) {
                ifconfig(wif, IFUP);
                br_add_interface("br1", wif);
            } else if (mode == 3) {
                ifconfig(wif, IFUP);
                std::string br = lan_bridge_of(wif);
                if (valid_ifname(br))
                    br_add_interface(br, wif);
            }
        }
    }
}

}   // namespace

// The result is in MHz except for 8080, which is a marker for 80+80 and must not be used in
// arithmetic. "2040" counts as 40; a missing or unknown setting counts as 20.
int wifi_width(std::string_view ifname) {
    std::string bw = nvram_safe_get(key(ifname, "channelbw"));
    if (bw == "40" || bw == "2040")
        return 40;
    if (bw == "5" || bw == "10" || bw == "80" || bw == "160")
        return std::atoi(bw.c_str());
    if (bw == "80+80")
        return 8080;
    return 20;
}

std::string gethtmode(std::string_view ifname) {
    trace t("gethtmode");
    int w = wifi_width(ifname);
    // Modes outside this list, such as the older pure b or g ones, get NOHT whatever width is set.
    if (!one_of(get(ifname, "net_mode", "mixed"),
                {"ng-only", "na-only", "n2-only", "n5-only", "ac-only", "acn-mixed", "ax-only", "xacn-mixed", "mixed"}))
        return "NOHT";
    // 802.11n does not allow WEP with high throughput rates, so a WEP interface falls back to NOHT
    // even at a setting of 80.
    if (get(ifname, "akm") == "wep")
        return "NOHT";
    switch (w) {
    case 160:
        return "160MHz";
    case 8080:
        return "80+80MHz";
    case 80:
        return "80MHz";
    case 40: {
        // The plus sign puts the secondary channel above the primary one. Only "ull" and "upper"
        // choose it; the default "luu" and any other word give HT40-.
        std::string sb = get(ifname, "nctrlsb", "luu");
        return sb == "ull" || sb == "upper" ? "HT40+" : "HT40-";
    }
    default:
        // Widths 5 and 10 end here too and are reported as HT20.
        return "HT20";
    }
}

void setRTS(std::string_view ifname) {
    trace t("setRTS");
    get(ifname, "protmode", "None");
    std::string rts = get(ifname, "rts", "0");
    std::string value = number(ifname, "rtsvalue", "500");
    // The threshold applies only when rts is exactly 1. Otherwise it is switched off by command,
    // so that an earlier threshold does not linger.
    if (rts == "1")
        eval_va("iwconfig", ifname, "rts", value);
    else
        eval_va("iwconfig", ifname, "rts", "off");
}

void set_mesh_params(std::string_view ifname) {
    trace t("set_mesh_params");
    // Each name serves both as the suffix of the setting and as the parameter word for iw, so its
    // spelling must match what iw accepts. The second column applies when the setting is missing
    // or invalid.
    static const std::pair<const char *, const char *> params[] = {
        {"mesh_fwding", "1"},
        {"mesh_retry_timeout", "100"},
        {"mesh_confirm_timeout", "100"},
        {"mesh_holding_timeout", "100"},
        {"mesh_max_peer_links", "255"},
        {"mesh_max_retries", "3"},
        {"mesh_ttl", "31"},
        {"mesh_element_ttl", "31"},
        {"mesh_auto_open_plinks", "1"},
        {"mesh_hwmp_max_preq_retries", "4"},
        {"mesh_path_refresh_time", "1000"},
        {"mesh_min_discovery_timeout", "100"},
        {"mesh_hwmp_active_path_timeout", "5000"},
        {"mesh_hwmp_preq_min_interval", "10"},
        {"mesh_hwmp_net_diameter_traversal_time", "50"},
        {"mesh_hwmp_rootmode", "0"},
        {"mesh_hwmp_rann_interval", "5000"},
        {"mesh_gate_announcements", "0"},
        {"mesh_sync_offset_max_neighor", "10"},
        {"mesh_rssi_threshold", "0"},
        {"mesh_hwmp_active_path_to_root_timeout", "6000"},
        {"mesh_hwmp_confirmation_interval", "5000"},
        {"mesh_power_mode", "active"},
        {"mesh_awake_window", "10"},
        {"mesh_plink_timeout", "0"},
        {"mesh_nolearn", "0"},
        {"mesh_connected_to_gate", "0"},
        {"mesh_connected_to_as", "0"},
    };
    for (auto [param, def] : params) {
        std::string v;
        // This is the only parameter whose value is a word, so it is checked against the allowed
        // words instead of going through number(), which would always replace it.
        if (param == std::string_view("mesh_power_mode")) {
            v = get(ifname, param, def);
            if (!one_of(v, {"active", "light", "deep"}))
                v = def;
        } else {
            v = number(ifname, param, def);
        }
        eval_va("iw", "dev", ifname, "set", "mesh_param", param, v);
    }
}

// When the address cannot be read, out is left as it was. The caller passes an empty string and
// takes one that is still empty as failure.
void format_iface_hwaddr(std::string_view ifname, std::string &out) {
    unsigned char m[6];
    if (wl_hwaddr(ifname, m))
        out = fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

void launch_hostapd(std::string_view conffile, std::string_view ifname) {
    std::string pidfile = sys_path(fmt::format("/var/run/{}_hostapd.pid", ifname));
    pid_t old = std::atoi(read_line(pidfile).c_str());
    // Zero or a negative number would make kill address whole process groups, so only a positive
    // pid goes further.
    if (old > 0) {
        // only a hostapd is signalled: the pid file may be stale and the number reused
        std::vector<pid_t> running = pidsof("hostapd");
        if (std::find(running.begin(), running.end(), old) != running.end()) {
            kill(old, SIGTERM);
            // the interface is free for the new daemon only once the old one is gone
            for (int i = 0; i < 40 && kill(old, 0) == 0; i++) {
                // The wait is at most 40 rounds of 25 ms, about one second. It also ends when the
                // pid is still there but no longer belongs to a hostapd; after that the new daemon
                // is started in any case.
                std::vector<pid_t> still = pidsof("hostapd");
                if (std::find(still.begin(), still.end(), old) == still.end())
                    break;
                msleep(25);
            }
        } else {
            kx_loginfo("wireless", "{}: pid {} of {} is no hostapd, not signalled", ifname, old, pidfile);
        }
    }
    argv_t a{"hostapd", "-B", "-P", pidfile};
    int dbg = nvram_geti(key(ifname, "wpa_debug"));
    if (dbg >= 1 && dbg <= 3) {
        std::string log = sys_path(fmt::format("/tmp/{}_debug", ifname));
        // made here, ours and private, so a planted link cannot redirect what hostapd writes
        write_file_excl(log, "", 0600);
        // Level 2 gives "-dd", with the output going to the file made above.
        a.emplace_back(fmt::format("-{}", std::string(static_cast<size_t>(dbg), 'd')));
        a.emplace_back("-f");
        a.emplace_back(log);
    }
    // hostapd takes its configuration file as a plain argument after the options, so this stays
    // last.
    a.emplace_back(conffile);
    eval_opts o;
    o.log = true;
    _evalpid(a, o);
}

// Creates the interfaces of radio n and writes their daemon files, but starts no daemon;
// start_radio_daemons does that later from these files. A disabled radio gets its LED call and
// nothing else.
void configure_single_ath9k(int n) {
    trace t("configure_single_ath9k");
    std::string w = fmt::format("wlan{}", n);
    std::string phy = phy_name(n);
    fmt::print(stderr, "ath9k configure_single: {} {}\n", phy, w);
    std::string net_mode = get(w, "net_mode", "mixed");
    led_of_radio(n, 11, 12, 1);
    if (net_mode == "disabled")
        return;
    led_of_radio(n, 11, 12, 0);

    std::string dbgfs = fmt::format("/sys/kernel/debug/ieee80211/{}", phy);
    std::string qam = nvram_match(key(w, "turbo_qam"), "1") ? "1" : "0";
    // The drivers keep this switch under different paths, and write_debugfs passes over those that
    // do not exist.
    for (const char *f : {"/ath10k/turboqam", "/mt76/turboqam", "/brcmfmac/turboqam", "/turboqam"})
        write_debugfs(dbgfs + f, qam);

    int tx = mac80211_get_avail_tx_antenna(w), rx = mac80211_get_avail_rx_antenna(w);
    if (!nvram_empty(key(w, "txantenna")) && !nvram_empty(key(w, "rxantenna"))) {
        int ctx = nvram_geti(key(w, "txantenna")), crx = nvram_geti(key(w, "rxantenna"));
        // If either setting exceeds what the hardware reports, both are stored again after the
        // reduction. With 3 available each way and 7 and 1 configured, tx becomes 3, rx stays 1,
        // and those two values are saved.
        bool clamp = ctx > tx || crx > rx;
        tx = std::min(tx, ctx);
        rx = std::min(rx, crx);
        if (clamp) {
            nvram_seti(key(w, "txantenna"), tx);
            nvram_seti(key(w, "rxantenna"), rx);
        }
    } else {
        tx = nvram_default_geti(key(w, "txantenna"), tx);
        rx = nvram_default_geti(key(w, "rxantenna"), rx);
    }
    mac80211_set_antennas(w, tx, rx);

    // a configuration left by an earlier pass must never be started again
    std::string conf = sys_path(fmt::format("/tmp/{}_hostap.conf", w));
    unlink(conf.c_str());

    std::string mode = get(w, "mode", "ap");
    bool ibss = false;
    // Access points are created as managed too; hostapd switches the interface to AP mode when it
    // takes over.
    if (one_of(mode, {"ap", "wdsap", "sta", "wet"})) {
        eval_va("iw", phy, "interface", "add", w, "type", "managed");
    } else if (mode == "wdssta" || mode == "wdssta_mtik") {
        // Four-address frames let a station carry the traffic of a bridge behind it. The last word
        // is on only for wdssta_mtik.
        eval_va("iw", phy, "interface", "add", w, "type", "managed", "4addr", "on", "mtikwds",
                mode == "wdssta" ? "off" : "on");
    } else if (mode == "mesh") {
        std::vector<std::string> ch = channel_words(w);
        if (mesh_without_psk(w, "disabled"))
            eval_va("iw", phy, "interface", "add", w, "type", "mp", "mesh_id", get(w, "ssid"));
        else
            eval_va("iw", phy, "interface", "add", w, "type", "mp");
        // Built word by word because channel_words returns between two and four words, and each
        // must be an argument of its own.
        argv_t a{"iw", "dev", w, "set", "freq"};
        for (const std::string &word : ch)
            a.emplace_back(word);
        _evalpid(a);
    } else {
        eval_va("iw", phy, "interface", "add", w, "type", "ibss");
        // An IBSS can be joined only while the interface is up, so this comes before the join. The
        // branch takes every mode not named above, infra and tdma among them.
        ifconfig(w, IFUP);
        std::vector<std::string> ch = channel_words(w);
        argv_t a{"iw", "dev", w, "ibss", "join", get(w, "ssid")};
        for (const std::string &word : ch)
            a.emplace_back(word);
        _evalpid(a);
        ibss = true;
    }

    // Stored only when nothing is saved yet, and before a cloned address may be set below, so a
    // first run records the interface's own address.
    if (nvram_empty(key(w, "hwaddr"))) {
        std::string mac;
        format_iface_hwaddr(w, mac);
        if (!mac.empty())
            nvram_set(key(w, "hwaddr"), mac);
    }
    int distance = std::atoi(number(w, "distance", "500").c_str());
    // Zero and negative distances become "auto"; a missing or malformed setting has already become
    // 500.
    eval_va("iw", "phy", phy, "set", "distance", distance > 0 ? std::to_string(distance) : "auto");
    eval_va("iw", "dev", w, "set", "power_save", "off");
    setRTS(w);

    bool first = false;   // the next access point writes the radio section
    if (!station_like(mode)) {
        // a radio whose own BSS uses 802.1X alone writes nothing: its first virtual access point
        // then carries the radio section
        first = !write_hostapd_config(w, true, 0);
    } else {
        // a cloned address goes to the first radio only: two radios must never share one
        if (n == 0 && nvram_match("mac_clone_enable", "1")) {
            // The clone source depends on the mode: sta takes def_hwaddr, the other station-like
            // modes take def_whwaddr.
            std::string clone = nvram_safe_get(mode == "sta" ? "def_hwaddr" : "def_whwaddr");
            if (!clone.empty() && clone != "00:00:00:00:00:00" && valid_mac(clone))
                set_hwaddr(w, clone);
        }
        write_supplicant_config(w, ibss);
        // A station-like radio has no BSS of its own in the hostapd file, so the radio section is
        // left to its first virtual access point.
        first = true;
    }

    int pos = 0;
    std::string vifs = get(w, "vifs");
    for (std::string_view v : split_words(vifs)) {
        // Counted before the checks, so a skipped entry still uses up its number. The position
        // goes to write_hostapd_config and must agree with the count in start_radio_daemons.
        pos++;
        if (!valid_ifname(v)) {
            kx_loginfo("wireless", "{}: virtual interface {} skipped: not an interface name", w, pos);
            continue;
        }
        std::string vmode = get(v, "mode", "ap");
        if (vmode == "disabled")
            continue;
        if (vmode == "mesh") {
            if (mesh_without_psk(v, ""))
                eval_va("iw", phy, "interface", "add", v, "type", "mp", "mesh_id", get(v, "ssid"));
            else
                eval_va("iw", phy, "interface", "add", v, "type", "mp");
            write_supplicant_config(v, false);
            frame_compression(v);
            setRTS(v);
            first = false;
            continue;
        }
        // Only the access point that opens the file needs its interface made here; hostapd creates
        // those of the further BSSes itself.
        if (first)
            eval_va("iw", phy, "interface", "add", v, "type", "managed");
        bool written = write_hostapd_config(w, first, pos);
        frame_compression(v);
        setRTS(v);
        // The flag drops only after something was written. If entry 1 of a station radio writes
        // nothing, entry 2 also gets an interface made here and carries the radio section.
        if (written)
            first = false;
    }
    frame_compression(w);
}

void deconfigure_single_ath9k(int n) {
    led_of_radio(n, 17, 18, 1);
    led_of_radio(n, 11, 12, 1);
    std::string w = fmt::format("wlan{}", n);
    if (is_mac80211(w)) {
        trace t("deconfigure_single_ath9k");
        int phy = get_ath9k_phy_idx(n);
        fmt::print(stderr, "ath9k deconfigure_single: phy{} {}\n", phy, w);
        unlink(sys_path(fmt::format("/tmp/{}_wpa_supplicant.conf", w)).c_str());
        trace d("delete_ath9k_devices");
        glob_t g{};
        // The list comes from the kernel, not from the settings, so interfaces of an earlier
        // configuration are removed even when they are no longer in vifs.
        if (glob(fmt::format("/sys/class/ieee80211/phy{}/device/net/*", phy).c_str(), 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; i++) {
                std::string_view p = g.gl_pathv[i];
                std::string ifname(p.substr(p.rfind('/') + 1));
                // Each interface leaves its bridge and goes down before it is deleted.
                std::string br = getBridge(ifname);
                if (!br.empty())
                    br_del_interface(br, ifname);
                ifconfig(ifname, 0);
                eval_va("iw", ifname, "del");
            }
        }
        // The structure starts zeroed, so freeing it is correct even when glob found nothing.
        globfree(&g);
    } else {
        // Interfaces of the legacy driver have fixed name patterns and are probed by name: wds0 to
        // wds9 here, then the radio, then .1 to .9. All are down before the first one is
        // destroyed.
        for (int k = 0; k < 10; k++) {
            std::string wds = fmt::format("{}.wds{}", w, k);
            if (ifexists(wds)) {
                br_del_interface("br0", wds);
                ifconfig(wds, 0);
            }
        }
        if (ifexists(w)) {
            br_del_interface("br0", w);
            ifconfig(w, 0);
        }
        for (int k = 1; k <= 9; k++)
            if (std::string v = fmt::format("{}.{}", w, k); ifexists(v))
                ifconfig(v, 0);
        if (ifexists(w))
            eval_va("wlanconfig", w, "destroy");
        for (int k = 1; k <= 9; k++)
            if (std::string v = fmt::format("{}.{}", w, k); ifexists(v))
                eval_va("wlanconfig", v, "destroy");
    }
    unlink(sys_path(fmt::format("/tmp/{}_configured", w)).c_str());
}

// The daemons are stopped before the interfaces go, so none of them still works on a device that
// is being deleted.
void deconfigure_wifi() {
    stop_process("radauth", "Radius daemon");
    stop_process("hostapd", "hostapd daemon");
    stop_process("wpa_supplicant", "wpa_supplicant daemon");
    glob_t g{};
    if (glob(sys_path("/var/run/ath*").c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; i++)
            unlink(g.gl_pathv[i]);
    globfree(&g);
    int count = getdevicecount();
    for (int n = 0; n < count; n++)
        deconfigure_single_ath9k(n);
    invalidate_channelcache();
}

// May be called on a running system, since it begins with a full teardown. The radios must be
// finished before wireless_bridge_and_wds, which expects their WDS interfaces to exist.
void configure_wifi() {
    invalidate_channelcache();
    deconfigure_wifi();
    int count = getdevicecount();
    if (count == 0)
        return;   // no radio: nothing to set up (the LAN start gives the bridge its MAC itself)

    const char *iso = nullptr;
    // One mac80211 radio is enough to set a domain, and the loop ends at the first. The country
    // comes from the wlan0 setting for all radios; an unknown name falls back to DE. With only
    // legacy radios iso stays null and both set_regdomain calls are skipped.
    for (int i = 0; i < count && !iso; i++)
        if (is_mac80211(fmt::format("wlan{}", i))) {
            iso = getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES"));
            if (!iso)
                iso = "DE";
        }
    if (iso)
        set_regdomain(iso);
    for (int i = 0; i < count; i++)
        adjust_regulatory(i);

    for (int n = count - 1; n >= 0; n--) {
        std::string marker = sys_path(fmt::format("/tmp/wlan{}_configured", n));
        // The marker is removed before the radio is touched and written after it is done, so while
        // it exists the radio has been through this pass, disabled ones included.
        unlink(marker.c_str());
        led_of_radio(n, 17, 18, 1);
        if (is_mac80211(fmt::format("wlan{}", n)))
            configure_mac80211_radio(n);
        else
            configure_legacy_radio(n);
        write_file(marker, "");
    }

    // Applied again now that the interfaces and daemons have been set up; the adjustments of each
    // radio follow it as they did the first time.
    if (iso)
        set_regdomain(iso);
    for (int j = 0; j < count; j++)
        adjust_regulatory(j);
    for (int j = 0; j < count; j++) {
        std::string w = fmt::format("wlan{}", j);
        if (!is_mac80211(w))
            continue;   // the legacy driver sets its power with iwconfig
        // Power limits depend on the regulatory domain, which has just been set anew, so the fixed
        // power is set after it, in hundredths of a dBm.
        std::string mbm = std::to_string(std::atoi(number(w, "txpwrdbm", "16").c_str()) * 100);
        eval_va("iw", "phy", phy_name(j), "set", "txpower", "fixed", mbm);
    }
    invalidate_channelcache();
    killall("roaming_daemon", SIGKILL);
    wireless_bridge_and_wds(count);
    set_lan_hwaddr(nvram_safe_get("lan_ifname"));
    eval_va("startservice", "resetleds", "-f");
}

int start_configurewifi() {
    configure_wifi();
    return 0;
}

int start_deconfigurewifi() {
    deconfigure_wifi();
    return 0;
}

int mesh_params_main(int argc, char **argv) {
    trace t("mesh_params_main");
    int count = getdevicecount();
    for (int n = 0; n < count; n++) {
        std::string w = fmt::format("wlan{}", n);
        if (get(w, "net_mode") == "disabled" || get(w, "mode") == "disabled")
            continue;
        // Every radio that is not disabled costs three seconds, mesh or not, so two such radios
        // take six seconds before the command returns.
        sleep(3);
        if (get(w, "mode") == "mesh")
            set_mesh_params(w);
        std::string vifs = get(w, "vifs");
        // Virtual mesh interfaces are handled even when the radio itself runs in another mode.
        for (std::string_view v : split_words(vifs))
            if (valid_ifname(v) && get(v, "mode") == "mesh")
                set_mesh_params(v);
    }
    return 0;
}

int vhtcaps_main(int argc, char **argv) {
    if (argc < 2 || !valid_ifname(argv[1])) {
        fmt::print(stderr, "usage: {} <interface>\n", argc > 0 ? argv[0] : "vhtcaps");
        return 1;
    }
    std::string_view ifname = argv[1];
    int w = wifi_width(ifname);
    // The width flags add up: 160 sets both the 80 and the 160 flag, 8080 sets the 80 and the
    // 80+80 flag, and 40 or less sets none. Short guard interval is on unless switched off, while
    // both beamforming settings are off unless set to 1.
    std::string caps = mac80211_get_vhtcaps(
        ifname, nvram_default_matchi(key(ifname, "shortgi"), 1, 1), w == 80 || w == 160 || w == 8080, w == 160,
        w == 8080, nvram_default_matchi(key(ifname, "subf"), 1, 0), nvram_default_matchi(key(ifname, "mubf"), 1, 0));
    fmt::print("{}: caps = {}\n", argv[0], caps);
    return 0;
}
