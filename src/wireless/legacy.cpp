// Radios of the legacy driver: interfaces made with wlanconfig, settings through iwpriv, iwconfig and
// the driver's values under /proc/sys/dev/wifi<n>/; the site survey through its private request.
//
// Configuration values reach the tools as words of an argument vector (never a shell line); numbers
// are checked as numbers and addresses as addresses first, so a bad value gives the default rather
// than a word the driver would misread.
#include "wireless/legacy.h"
#include "network/lan.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/supervise.h"
#include "wireless/supplicant.h"
#include "wireless/survey.h"
#include "wireless/wireless.h"

#include <fmt/format.h>

#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The driver's private request for its scan results.
constexpr unsigned long SCAN_RESULTS_REQUEST = 35321;
// The request carries the buffer length in a 16-bit field, so this size has to stay below 65536 or
// the driver would be told a shorter length.
constexpr size_t SCAN_RESULTS_SIZE = 24576;

// A private request of the legacy driver with a data buffer; the length the driver filled, or -1.
int do80211priv(const std::string &ifname, unsigned long op, void *data, size_t len) {
    // The socket carries no traffic; it is only a handle through which the ioctl reaches the
    // interface.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // The structure starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name
    // stays terminated; a longer name is cut.
    iwreq iwr{};
    std::strncpy(iwr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    iwr.u.data.pointer = data;
    iwr.u.data.length = uint16_t(len);
    int r = ioctl(s, op, &iwr);
    // close() may overwrite errno, and legacy_site_survey prints the reason from it, so the
    // ioctl's value is kept across the close.
    int e = errno;
    close(s);
    errno = e;
    // The length in the structure is now the driver's; capping it at the buffer size lets the
    // caller shrink its buffer to the result without running past what was supplied.
    return r < 0 ? -1 : int(std::min<size_t>(iwr.u.data.length, len));
}

}   // namespace

int legacy_site_survey(const std::string &ifname) {
    // The scan has to run first, since the private request below only reads results. Its exit
    // status is not looked at.
    eval_va("iwlist", ifname, "scan");
    std::string buf(SCAN_RESULTS_SIZE, '\0');
    int n = do80211priv(ifname, SCAN_RESULTS_REQUEST, buf.data(), buf.size());
    if (n < 0) {
        fprintf(stderr, "unable to get scan results of %s: %s\n", ifname.c_str(), std::strerror(errno));
        return -1;
    }
    // Cuts off the zero bytes behind the filled part, so the decoder sees only what the driver
    // returned; a length of 0 hands it an empty string.
    buf.resize(size_t(n));
    if (write_survey_file(sys_path(SITE_SURVEY_FILE), decode_legacy_scan(buf)) != 0)
        return -1;
    // Prints from the file just written, so it has to follow a successful write.
    print_survey_file(sys_path(SITE_SURVEY_FILE), true);
    return 0;
}

namespace {

// These modes are created as "sta" interfaces, get a supplicant instead of hostapd, and have no
// channel set on them.
bool sta_like(std::string_view mode) { return one_of(mode, {"sta", "wet", "wdssta", "wdssta_mtik"}); }

// A whole number (an optional '-', then digits).
bool integer(std::string_view v) {
    // A lone "-" is empty after this and is refused. At most nine digits are let through, so the
    // largest value, 999999999, fits an int and the atoi in numi cannot overflow.
    if (v.starts_with('-'))
        v.remove_prefix(1);
    return !v.empty() && v.size() < 10 && valid_number(v);
}

// `<x>_<suffix>` when it is a whole number, else the default.
std::string num(std::string_view x, std::string_view suffix, std::string_view def) {
    // The lookup takes the suffix first and the interface second. An unset, empty or malformed
    // value gives the default, which is itself not checked.
    std::string v = nvram_prefix_get(suffix, x);
    return integer(v) ? v : std::string(def);
}
int numi(std::string_view x, std::string_view suffix, int def) {
    return std::atoi(num(x, suffix, std::to_string(def)).c_str());
}
std::string mode_of(std::string_view x) { return nvram_default_get(fmt::format("{}_mode", x), "ap"); }

std::vector<std::string> vifs_of(std::string_view radio) {
    std::vector<std::string> out;
    // The words are views into this local string, so the names are copied into the result before
    // it goes away.
    std::string list = nvram_nget("{}_vifs", radio);
    for (std::string_view v : split_words(list))
        if (valid_ifname(v))
            out.emplace_back(v);
    return out;
}

void iwpriv(std::string_view x, std::string_view cmd, std::string_view value) { eval_va("iwpriv", x, cmd, value); }

// The channel shift word of `<radio>_chanshift`.
std::string chanshift(std::string_view radio) {
    // One step per 5 with the sign turned round: 10 gives "-2" and -15 gives "3". Any other value,
    // such as 7, gives no shift.
    switch (numi(radio, "chanshift", 0)) {
    case 5:
        return "-1";
    case 10:
        return "-2";
    case 15:
        return "-3";
    case -5:
        return "1";
    case -10:
        return "2";
    case -15:
        return "3";
    default:
        return "0";
    }
}

// Polling mode forces WMM on, whatever the interface's own wmm key says.
std::string wmm_of(std::string_view x) { return nvram_nmatch("1", "{}_pollingmode", x) ? "1" : num(x, "wmm", "0"); }

void set_channel(std::string_view x, std::string_view radio) {
    // The channel is read from the radio and applied to x, so a virtual interface follows its
    // radio. The value is a frequency in MHz: 2412 becomes "freq 2412M". Zero, unset or malformed
    // takes the other branch.
    std::string c = num(radio, "channel", "0");
    if (c != "0")
        eval_va("iwconfig", x, "freq", c + "M");
    else
        eval_va("iwconfig", x, "channel", "0");
}

void set_hwaddr_key(std::string_view x) {
    // The address is read from the interface itself, so this must run after the interface is
    // created. If none can be read, the stored key keeps its old value.
    std::string mac;
    format_iface_hwaddr(x, mac);
    if (!mac.empty())
        nvram_nset(mac, "{}_hwaddr", x);
}

void bridge_or_address(std::string_view x) {
    // An unset key counts as bridged. The interface is brought up without an address before it
    // joins the bridge.
    if (nvram_default_get(fmt::format("{}_bridged", x), "1") == "1") {
        ifconfig(x, IFUP, "0.0.0.0");
        br_add_interface(lan_bridge_of(x), x);
    } else {
        wifi_own_address(x);
    }
}

// The running maximum of the virtual-interface counts of one pass (radios go from the highest
// index down; radio 0 ends the pass).
int maxvaps_running = 0;

}   // namespace

// Builds names and values in the order they are to be written and writes nothing itself;
// configure_legacy_radio puts each one into the file of that name.
std::vector<std::pair<std::string, int>> legacy_radio_proc_values(int n, int maxvaps) {
    std::string w = fmt::format("wlan{}", n);
    std::vector<std::pair<std::string, int>> v;
    v.emplace_back("pollingmode", numi(w, "pollingmode", 0));
    v.emplace_back("maxvaps", maxvaps);
    // Polling mode ignores the configured distance and leaves dynack_count out altogether.
    if (nvram_nmatch("1", "{}_pollingmode", w)) {
        v.emplace_back("distance", 100000);
    } else {
        // A positive distance is fixed, with dynack_count turned to 0 before it is written. Zero
        // or less starts from 100000 and then sets dynack_count to 20. Unset means a fixed 500.
        int d = numi(w, "distance", 500);
        if (d > 0) {
            v.emplace_back("dynack_count", 0);
            v.emplace_back("distance", d);
        } else {
            v.emplace_back("distance", 100000);
            v.emplace_back("dynack_count", 20);
        }
    }
    v.emplace_back("csma", numi(w, "csma", 1));
    v.emplace_back("intmit", numi(w, "intmit", -1));
    int ni = numi(w, "noise_immunity", 4);
    v.emplace_back("noise_immunity", ni < 0 ? 4 : ni);
    v.emplace_back("ofdm_weak_det", numi(w, "ofdm_weak_det", 1));
    if (isEMP(w) && nvram_nmatch("1", "{}_cardtype", w))
        v.emplace_back("powerfix", 7);
    v.emplace_back("diversity", numi(w, "diversity", 0));
    v.emplace_back("rxantenna", numi(w, "rxantenna", 1));
    v.emplace_back("txantenna", numi(w, "txantenna", 1));
    return v;
}

// Settings are read from r and applied to x. The two differ when a radio's mode is put on its
// first virtual interface.
void set_legacy_netmode(std::string_view r, std::string_view x) {
    // Turned off before the mode changes. The end of the function sets it from the configuration
    // only when the width is not 40, so at 40 it stays off.
    iwpriv(x, "xr", "0");
    std::string nm = nvram_default_get(fmt::format("{}_net_mode", r), "mixed");
    const std::pair<const char *, const char *> modes[] = {{"mixed", "0"},   {"b-only", "2"},  {"g-only", "3"},
                                                           {"ng-only", "7"}, {"na-only", "6"}, {"bg-mixed", "3"},
                                                           {"a-only", "1"}};
    // A name that is not in the table sends no mode command, and the interface keeps the mode it
    // has.
    for (const auto &[name, m] : modes)
        if (nm == name) {
            iwpriv(x, "mode", m);
            if (nm == "g-only")
                iwpriv(x, "pureg", "1");
        }
    // Width 40 replaces the mode sent above for two names: "g-only" goes from 3 to 6 and "a-only"
    // from 1 to 5.
    if (nvram_default_get(fmt::format("{}_channelbw", r), "20") == "40") {
        if (nm == "g-only")
            iwpriv(x, "mode", "6");
        else if (nm == "a-only")
            iwpriv(x, "mode", "5");
    } else {
        iwpriv(x, "xr", nvram_nmatch("1", "{}_xr", r) ? "1" : "0");
    }
    iwpriv(x, "ff", nvram_nmatch("1", "{}_ff", r) ? "1" : "0");
}

void set_scanlist(std::string_view x) {
    // The list is emptied before anything is added: "2412 2437" sends -ALL, +2412, +2437. Words
    // that are not numbers of at most five digits are skipped.
    iwpriv(x, "setscanlist", "-ALL");
    std::string list = nvram_default_get(fmt::format("{}_scanlist", x), "default");
    if (!list.empty() && list != "default") {
        for (std::string_view w : split_words(list))
            if (valid_number(w) && w.size() < 6)
                iwpriv(x, "setscanlist", fmt::format("+{}", w));
    } else {
        iwpriv(x, "setscanlist", "+ALL");
    }
}

void set_legacy_rts_protmode(std::string_view x) {
    setRTS(x);
    // Any other value, an unset key included, sends no command and leaves the driver's current
    // setting.
    std::string p = nvram_nget("{}_protmode", x);
    if (p == "None")
        iwpriv(x, "protmode", "0");
    else if (p == "CTS")
        iwpriv(x, "protmode", "1");
    else if (p == "RTS/CTS")
        iwpriv(x, "protmode", "2");
}

void set_legacy_macfilter(std::string_view x) {
    // Sent before the mode is looked at, so an interface with no filter configured gets it too;
    // the policy and the addresses follow only for "deny" or "allow".
    iwpriv(x, "maccmd", "3");
    std::string mode = nvram_nget("{}_macmode", x);
    if (mode != "deny" && mode != "allow")
        return;
    iwpriv(x, "maccmd", mode == "deny" ? "2" : "1");
    std::string list = nvram_nget("{}_maclist", x);
    for (std::string_view mac : split_words(list)) {
        if (valid_mac(mac))
            iwpriv(x, "addmac", mac);
        else
            kx_loginfo("wireless", "{}_maclist: {} is not a MAC address: left out\n", x, mac);
    }
}

std::string legacy_minrate(std::string_view r) {
    std::string text = nvram_default_get(fmt::format("{}_minrate", r), "0");
    char *end = nullptr;
    double m = std::strtod(text.c_str(), &end);
    // Text that is empty or has trailing characters counts as 0. The range test is negated so that
    // "nan", which fails both comparisons, is caught as well.
    if (end == text.c_str() || *end || !(m >= 0 && m < 100000))
        m = 0;
    int bw = numi(r, "channelbw", 20);
    // Exact comparison works here because every listed rate, such as 4.5 or 13.5, has an exact
    // binary form.
    auto is = [&](std::initializer_list<double> set) {
        for (double v : set)
            if (m == v)
                return true;
        return false;
    };
    bool reset = false;
    // Each channel width has its own rates that are turned back to 0. With width 20 and xr off,
    // 4.5 is reset but 6 is kept; with xr on, 4.5 is kept too. At width 10, 27 passes and 36 does
    // not.
    if (bw == 20 && !nvram_nmatch("1", "{}_xr", r) && is({27, 1.5, 2, 3, 4.5, 9, 13.5}))
        reset = true;
    else if (bw == 40 && is({27, 1.5, 2, 3, 4.5, 9, 13.5}))
        reset = true;
    else if (bw == 10 && (m > 27 || is({1.5, 2, 13.5})))
        reset = true;
    else if (bw == 5 && m > 13.5)
        reset = true;
    else if (bw == 2 && m > 6.75)
        reset = true;
    if (reset) {
        // The reset is stored as well, so the configuration shows the rate in use. Text that
        // failed to parse gives "0" without being rewritten.
        nvram_nset("0", "{}_minrate", r);
        return "0";
    }
    // Returns the text as configured rather than the parsed number, so "5.5" reaches the driver
    // unchanged.
    return m > 0 ? text : "0";
}

void set_legacy_rates(std::string_view r, std::string_view x) {
    std::string minrate = legacy_minrate(r);
    // With "auto" after it, the rate is an upper limit: the driver still picks rates, up to 11M.
    if (nvram_default_get(fmt::format("{}_net_mode", r), "mixed") == "b-only")
        eval_va("iwconfig", x, "rate", "11M", "auto");
    std::string maxrate = num(r, "maxrate", "0");
    if (std::atoi(maxrate.c_str()) > 0)
        iwpriv(x, "maxrate", maxrate);
    if (minrate != "0")
        iwpriv(x, "minrate", minrate);
}

void configure_legacy_radio(int n) {
    std::string w = fmt::format("wlan{}", n), dev = fmt::format("wifi{}", n);
    if (nvram_nmatch("disabled", "{}_net_mode", w))
        return;
    std::vector<std::string> vifs = vifs_of(w);
    // Counts the radio's own interface plus its virtual ones, at least 4 and no less than radios
    // handled earlier in the pass. If wlan1 has five virtual interfaces it gets 6, and wlan0 with
    // one then gets 6 too.
    maxvaps_running = std::max(maxvaps_running, std::max(int(vifs.size()) + 1, 4));
    // Written before any interface is created, so maxvaps is in place when the creation starts.
    for (const auto &[name, value] : legacy_radio_proc_values(n, maxvaps_running))
        writevaproc(std::to_string(value), "/proc/sys/dev/{}/{}", dev, name);
    if (n == 0)
        maxvaps_running = 0;

    // the interfaces: an access-point radio first, then the virtual ones, else the radio last
    std::string mode = mode_of(w), first;
    // Remembers the name of the first interface created; the WDS peers are added through that one
    // further down.
    auto create = [&](std::string_view x, const char *m, bool nosbeacon) {
        argv_t a = {"wlanconfig", x, "create", "wlandev", dev, "wlanmode", m};
        if (nosbeacon)
            a.push_back("nosbeacon");
        _evalpid(a);
        if (first.empty())
            first = x;
    };
    bool ap = one_of(mode, {"ap", "wdsap"});
    if (ap)
        create(w, "ap", false);
    for (const std::string &v : vifs) {
        std::string vm = mode_of(v);
        if (sta_like(vm))
            create(v, "sta", true);
        else if (one_of(vm, {"ap", "wdsap"}))
            create(v, "ap", false);
        else
            create(v, "adhoc", true);
        // Has to follow the creation, since the address is read from the new interface.
        set_hwaddr_key(v);
    }
    if (!ap) {
        // A station radio gets "nosbeacon" only when virtual interfaces share the radio with it.
        if (sta_like(mode))
            create(w, "sta", !vifs.empty());
        else
            create(w, "adhoc", true);
    }

    // The radio's mode goes to the first virtual interface and then to the radio's own. It is run
    // before the basic values and again once the scan list is rebuilt.
    auto netmode = [&] {
        if (!vifs.empty())
            set_legacy_netmode(w, vifs.front());
        set_legacy_netmode(w, w);
    };
    netmode();
    iwpriv(w, "bintval", num(w, "bcn", "100"));
    iwpriv(w, "dtim_period", num(w, "dtim", "2"));
    iwpriv(w, "wmm", wmm_of(w));
    iwpriv(w, "doth", num(w, "doth", "0"));
    set_scanlist(w);
    netmode();
    set_legacy_rts_protmode(w);
    set_hwaddr_key(w);

    iwpriv(w, "maxassoc", num(w, "maxassoc", "256"));
    iwpriv(w, "channelshift", chanshift(w));
    if (one_of(mode, {"wdssta", "wdsap", "wdssta_mtik"}))
        iwpriv(w, "wds", "1");
    iwpriv(w, "wdssep", mode == "wdsap" ? "1" : "0");

    // A disabled interface is skipped only for the settings of this loop; it has already been
    // created above.
    for (const std::string &v : vifs) {
        if (nvram_nmatch("disabled", "{}_net_mode", v))
            continue;
        std::string vm = mode_of(v);
        iwpriv(v, "maxassoc", num(v, "maxassoc", "256"));
        // The shift comes from the radio, because its virtual interfaces share one channel.
        iwpriv(v, "channelshift", chanshift(w));
        set_scanlist(w);
        set_legacy_rts_protmode(v);
        iwpriv(v, "bgscan", "0");
        // A station takes the channel of the access point it joins, so none is set for it.
        if (!sta_like(vm))
            set_channel(v, w);
        std::string ssid = nvram_nget("{}_ssid", v);
        // iwconfig takes the word after "--" literally, so a network named "off" or "any" is not
        // read as a keyword.
        eval_va("iwconfig", v, "essid", "--", ssid.empty() ? "korvex_vap" : ssid);
        iwpriv(v, "hide_ssid", num(v, "closed", "0"));
        iwpriv(v, "wmm", wmm_of(v));
        if (nvram_nmatch("1", "{}_ap_isolate", v))
            iwpriv(v, "ap_bridge", "0");
        if (one_of(vm, {"wdssta", "wdsap", "wdssta_mtik"}))
            iwpriv(v, "wds", "1");
        iwpriv(v, "addmtikie", "1");
        // a WDS access point that is a bond's member keeps its stations' frames together
        std::string sep = "0";
        if (vm == "wdsap") {
            sep = "1";
            std::string bonds = nvram_safe_get("bondings");
            // Only the part after '>' is compared: "bond0>wlan0.1" turns the value back to "0" for
            // wlan0.1. A word without '>' ends the search.
            for (std::string_view b : split_words(bonds)) {
                size_t gt = b.find('>');
                if (gt == std::string_view::npos)
                    break;
                if (b.substr(gt + 1) == v) {
                    sep = "0";
                    break;
                }
            }
        }
        iwpriv(v, "wdssep", sep);
    }

    iwpriv(w, "addmtikie", "1");
    if (nvram_nmatch("1", "{}_ap_isolate", w))
        iwpriv(w, "ap_bridge", "0");
    std::string cell = nvram_nget("{}_cellid", w);
    if (mode == "infra" && !cell.empty()) {
        if (valid_mac(cell))
            eval_va("iwconfig", w, "ap", cell);
        else
            kx_loginfo("wireless", "{}_cellid is not a MAC address: left out\n", w);
    }
    std::string ssid = nvram_nget("{}_ssid", w);
    auto essid = [&] { eval_va("iwconfig", w, "essid", "--", ssid.empty() ? "korvex" : ssid); };
    essid();
    iwpriv(w, "hide_ssid", num(w, "closed", "0"));
    iwpriv(w, "bgscan", "0");
    iwpriv(w, "shpreamble", nvram_nmatch("1", "{}_preamble", w) ? "1" : "0");
    // The modes that join another network get the name a second time, after the settings in
    // between.
    if (one_of(mode, {"sta", "infra", "wet", "wdssta", "wdssta_mtik"}))
        essid();

    eval_va("iwconfig", w, "txpower", fmt::format("{}dBm", num(w, "txpwrdbm", "16")));
    set_legacy_rates(w, w);
    // Applied again after the rates, so the mode, xr and ff commands are the later ones.
    set_legacy_netmode(w, w);
    set_legacy_macfilter(w);
    for (const std::string &v : vifs)
        set_legacy_macfilter(v);
    if (!sta_like(mode))
        set_channel(w, w);
    iwpriv(w, "inact_tick", num(w, "inact_tick", "15"));
    iwpriv(w, "inact", num(w, "inact", "300"));

    if (mode != "sta" && mode != "wet") {
        // Applies to access points and also to the WDS station modes; an unset key means bridged.
        if (nvram_default_get(fmt::format("{}_bridged", w), "1") == "1") {
            bridge_or_address(w);
            ifconfig(w, IFUP, "0.0.0.0");
        } else {
            wifi_own_address(w);
        }
    } else {
        if (mode == "wet")
            ifconfig(w, IFUP, "0.0.0.0");
        // In "sta" and "wet" mode the radio gets its own address only when the key is exactly "0";
        // an unset key does not count.
        if (nvram_nmatch("0", "{}_bridged", w))
            wifi_own_address(w);
    }
    for (const std::string &v : vifs) {
        iwpriv(v, "inact_tick", num(v, "inact_tick", "15"));
        iwpriv(v, "inact", num(v, "inact", "300"));
        // Only plain stations are left out here, so a virtual "wet" interface is bridged or
        // addressed, unlike a radio in that mode.
        if (mode_of(v) != "sta")
            bridge_or_address(v);
    }

    // Picks the daemon by mode. It is called once the interfaces are configured and, where wanted,
    // in their bridge.
    auto security = [](const std::string &x) {
        if (sta_like(mode_of(x)))
            start_legacy_supplicant(x, nullptr);
        else
            start_legacy_hostapd(x);
    };
    security(w);
    for (const std::string &v : vifs)
        security(v);

    std::vector<std::string> wds;
    // All ten slots are looked at, so a gap does not hide later peers. A slot is switched off only
    // by an enable value of "0"; an unset one counts as on.
    for (int k = 1; k <= 10; k++) {
        std::string ifn = nvram_nget("{}_wds{}_if", w, k), hw = nvram_nget("{}_wds{}_hwaddr", w, k);
        if (ifn.empty() || nvram_nmatch("0", "{}_wds{}_enable", w, k) || hw.empty())
            continue;
        if (!valid_mac(hw) || !valid_ifname(ifn)) {
            kx_loginfo("wireless", "{}_wds{}: not an interface and MAC address: left out\n", w, k);
            continue;
        }
        // Goes to the first interface created: the radio's own in access-point modes, otherwise
        // the first virtual one if there is any. The rates are still read from the radio's keys.
        iwpriv(first, "wds_add", hw);
        set_legacy_rates(w, first);
        wds.push_back(ifn);
    }
    // The peers' interfaces come up in reverse slot order, after all peers have been added.
    for (auto it = wds.rbegin(); it != wds.rend(); ++it)
        ifconfig(*it, IFUP, "0.0.0.0");

    // In this mode the finished interface is taken down for one second and brought up again, after
    // everything else has been applied.
    if (mode == "infra") {
        ifconfig(w, 0, "0.0.0.0");
        msleep(1000);
        ifconfig(w, IFUP, "0.0.0.0");
    }
}
