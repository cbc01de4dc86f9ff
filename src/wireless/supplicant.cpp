// wpa_supplicant configurations: clients ("sta", "wet", "wdssta", "wdssta_mtik"), 802.11s mesh points
// ("mesh") and ad-hoc members ("infra", "tdma").
//
// Every value from the configuration enters the file in a form wpa_supplicant reads back as the
// same bytes: strings quoted or in hex (wpa_string), pass phrases checked, numbers as numbers, MAC
// addresses checked. A value that cannot be written that way leaves the file unwritten rather than
// broken, with a log line saying which key.
#include "wireless/supplicant.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/wireless.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr const char *TAG = "wpa_supplicant";

std::string get(std::string_view x, std::string_view suffix) { return nvram_prefix_get(suffix, x); }

// The key-management words of an interface, as they count for it.
struct akm_words {
    // The first row holds the pre-shared key and SAE words, the second the WPA words used with
    // EAP, the third the EAP methods and 802.1x. A network counts as enterprise only through a
    // method word: "wpa2" without tls, peap, ttls or leap is neither personal nor enterprise, and
    // no configuration is built for it.
    bool psk = false, psk2 = false, psk2s = false, psk3 = false;
    bool wpa = false, wpa2 = false, wpa2s = false, wpa3 = false, w128 = false, w192 = false;
    bool tls = false, peap = false, ttls = false, leap = false, dot1x = false;
    bool personal() const { return psk || psk2 || psk2s || psk3; }
    bool enterprise() const { return tls || peap || ttls || leap; }
    bool eap_words() const { return wpa || wpa2 || wpa3 || wpa2s || w128 || w192; }
};

akm_words read_akm(std::string_view x) {
    std::string key = fmt::format("{}_akm", x);
    nvram_default_get(key, "disabled");
    akm_words a;
    a.psk = nvhas(key, "psk");
    a.psk2 = nvhas(key, "psk2");
    a.wpa = nvhas(key, "wpa");
    a.wpa2 = nvhas(key, "wpa2");
    a.tls = nvhas(key, "tls");
    a.peap = nvhas(key, "peap");
    a.ttls = nvhas(key, "ttls");
    a.leap = nvhas(key, "leap");
    a.dot1x = nvhas(key, "802.1x");
    // a Broadcom FullMAC radio has neither SAE nor the SHA-256 and Suite-B methods
    if (!is_brcmfmac(x)) {
        a.psk2s = nvhas(key, "psk2-sha256");
        a.psk3 = nvhas(key, "psk3");
        a.wpa2s = nvhas(key, "wpa2-sha256");
        a.wpa3 = nvhas(key, "wpa3");
        a.w128 = nvhas(key, "wpa3-128");
        a.w192 = nvhas(key, "wpa3-192");
    }
    return a;
}

// Publishes the active personal words as NVRAM flags, for example wlan0_psk2 set to 1. Flags of
// words that are off are not cleared here.
void set_markers(std::string_view x, const akm_words &a) {
    const std::pair<bool, const char *> markers[] = {
        {a.psk, "psk"}, {a.psk2, "psk2"}, {a.psk2s, "psk2-sha256"}, {a.psk3, "psk3"}};
    for (const auto &[on, name] : markers)
        if (on)
            nvram_nset("1", "{}_{}", x, name);
}

std::string ctrl_line() { return fmt::format("ctrl_interface={}\n", sys_path("/var/run/wpa_supplicant")); }

void wlan_led(std::string_view x) {
    // Virtual interfaces share the LED of the radio whose name their own begins with; other radios
    // have none here.
    if (x.starts_with("wlan0"))
        led_control(17, 0);
    else if (x.starts_with("wlan1"))
        led_control(18, 0);
}

// The configured eapol_version, 1 to 3 (anything else reads as 1).
std::string eapol_version(std::string_view x) {
    std::string v = nvram_default_get(fmt::format("{}_eapol_version", x), "1");
    return v == "2" || v == "3" ? v : "1";
}

// A number of the configuration as an integer; empty or not a number gives def.
long number_or(const std::string &v, long def) {
    if (v.empty())
        return def;
    // strtol leaves end at the first character it could not use, so "36x" gives def, while a
    // signed value such as "-45" is accepted, as the bgscan threshold needs.
    char *end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    return *end ? def : n;
}

// Produces the pieces of a configuration for one interface. The methods append to a string owned
// by the caller, which decides their order and writes the lines that open and close the personal
// and open network blocks. Some of them also write NVRAM flags or certificate files, so building a
// text is not free of side effects. After the last piece the caller must ask ok() before using the
// text.
class writer {
public:
    writer(std::string_view x, bool ibss) : x_(x), ibss_(ibss), mesh_(get(x, "mode") == "mesh") {}

    // A key whose value could not be written safely: the file is not written.
    void refuse(std::string_view key, std::string_view why) {
        kx_logerror(TAG, "{}_{}: {}: no configuration written for {}\n", x_, key, why, x_);
        // The flag is never set back, and building goes on after a refusal. Every bad value on the
        // path is thus logged in one run instead of one per attempt.
        ok_ = false;
    }
    bool ok() const { return ok_; }

    // A given SSID replaces the configured one; a null pointer selects the configured one. Either
    // way it goes through wpa_string, so unusual bytes end up in hex.
    std::string ssid_line(const char *given = nullptr) const {
        return fmt::format("\tssid={}\n", wpa_string(given ? given : get(x_, "ssid")));
    }

    // Works by exclusion: a line is written for each feature the network mode does not include.
    // For "n-only" with a width of 20 it writes disable_vht=1 and disable_ht40=1 but leaves HT on.
    void ht_lines(std::string &out) const {
        std::string nm = get(x_, "net_mode");
        if (!one_of(nm, {"ac-only", "acn-mixed", "ax-only", "xacn-mixed", "mixed"}))
            out += "\tdisable_vht=1\n";
        bool ht = one_of(nm, {"n-only", "n2-only", "ac-only", "acn-mixed", "xacn-mixed", "ax-only", "n5-only",
                              "na-only", "ng-only", "mixed"});
        if (!ht)
            out += "\tdisable_ht=1\n";
        // Widths up to 39 rule out 40 MHz operation. When HT is already off, the line is left out
        // for open and WEP networks and kept for the personal ones, which is what plain_ tells
        // apart.
        if (nvram_geti(fmt::format("{}_channelbw", x_)) <= 39 && (ht || !plain_))
            out += "\tdisable_ht40=1\n";
    }

    // Capability overrides: on a Broadcom FullMAC radio the VHT capabilities the user switched off
    // are masked; on every mac80211 radio short guard interval can be disabled.
    void overrides(std::string &out) const {
        std::string nm = get(x_, "net_mode");
        bool ext_channel =
            issuperchannel(x_) && nvram_nmatch("0", "{}_regulatory", x_) && nvram_nmatch("korvex", "{}_fwtype", x_);
        // The mask is built only if the radio has 802.11ac and the mode includes it, or if the
        // extended-channel case with turbo_qam set to 1 applies.
        if (is_brcmfmac(x_) && has_ac(x_) &&
            (one_of(nm, {"ac-only", "ax-only", "acn-mixed", "xacn-mixed", "mixed"}) ||
             (ext_channel && get(x_, "turbo_qam") == "1"))) {
            // Each bit in the mask is forced to the value in vht_capa, here 0, so m collects what
            // is to be switched off. Unset beamforming keys count as off. With all keys unset and
            // a width of 20, m is 0x7F800 | 0x180000 | 0x6C = 0x1FF86C, written in decimal as
            // 2095212.
            long m = 0;
            if (nvram_default_geti(fmt::format("{}_subf", x_), 0) == 0)
                m |= 0x7F800;
            if (nvram_default_geti(fmt::format("{}_mubf", x_), 0) == 0)
                m |= 0x180000;
            if (nvram_default_geti(fmt::format("{}_shortgi", x_), 1) == 0)
                m |= 0x60;
            int w = nvram_geti(fmt::format("{}_channelbw", x_));
            if (w >= 1 && w < 80)
                m |= 0x6C;
            else if (w >= 80 && w <= 159)
                m |= 0x4C;
            // Widths 1 to 159 have set some bits by now, so the lines are left out only for
            // another width with nothing switched off.
            if (!((w < 1 || w > 159) && m == 0))
                out += fmt::format("\tvht_capa=0\n\tvht_capa_mask={}\n", m);
        }
        if (is_mac80211(x_) && nvram_default_geti(fmt::format("{}_shortgi", x_), 1) == 0)
            out += "\tdisable_sgi=1\n";
    }

    // The fixed channel of a mesh point or ad-hoc member and its width: the firmware's HT mode word
    // ("htmode") and the wide-channel lines (ht40, vht, max_oper_chwidth, centre frequencies).
    // Narrow channels (5 and 10 MHz) have no HT mode: "NOHT" rather than a word without its width.
    void mesh_lines(std::string &out) {
        // In wpa_supplicant mode 5 is a mesh point and mode 1 an ad-hoc member. Any non-zero
        // mesh_fwding value is written as 1.
        if (mesh_)
            out += fmt::format("\tmode=5\n\tmesh_fwding={}\n",
                               nvram_default_geti(fmt::format("{}_mesh_fwding", x_), 1) ? 1 : 0);
        else
            out += "\tmode=1\n";
        // The channel setting goes into the frequency line unconverted, so it has to hold a
        // frequency in MHz and not a channel number.
        long f = number_or(nvram_default_get(fmt::format("{}_channel", x_), "0"), 0);
        out += fmt::format("\tfixed_freq=1\n\tfrequency={}\n", f);
        std::string bw = nvram_default_get(fmt::format("{}_channelbw", x_), "20");
        if (one_of(bw, {"40", "2040", "80", "80+80", "160"})) {
            int side = 0, dist = 0;
            std::string offset = get_channeloffset(x_, &side, &dist);   // "HT40+" or "HT40-"
            // The distance counts steps of 5 MHz and side gives the direction. With a control
            // frequency of 5180, side 1 and dist 6, the centre is 5180 + 5 * 6 = 5210.
            long centre = f + 5L * side * dist;
            // If the channel lookup yields no HT word, HT40+ is used, so the htmode line always
            // has a value. Widths 40 and 2040 need nothing beyond these two lines.
            out += fmt::format("\tht40=1\n\thtmode={}\n", offset.starts_with("HT") ? offset : "HT40+");
            if (bw == "80")
                out += fmt::format("\tvht=1\n\tmax_oper_chwidth=1\n\tvht_center_freq1={}\n", centre);
            else if (bw == "80+80")
                out += fmt::format("\tvht=1\n\tmax_oper_chwidth=3\n\tvht_center_freq1={}\n\tvht_center_freq2={}\n",
                                   centre, number_or(get(x_, "channel2"), 0));
            else if (bw == "160")
                out += fmt::format("\tvht=1\n\tmax_oper_chwidth=2\n\tvht_center_freq1={}\n", centre);
        } else {
            out += bw == "5" || bw == "10" ? "\thtmode=NOHT\n" : "\thtmode=HT20\n";
        }
        // The cell address is optional and only for ad-hoc members. An invalid one is logged and
        // left out, and unlike a bad key it does not stop the configuration from being written.
        if (!mesh_) {
            std::string cell = get(x_, "cellid");
            if (!cell.empty()) {
                if (valid_mac(cell))
                    out += fmt::format("\tbssid={}\n", cell);
                else
                    kx_loginfo(TAG, "{}_cellid is not a MAC address: left out\n", x_);
            }
        }
    }

    // "scan_freq": single frequencies and ranges "a-b" of the radio's channels.
    void scan_freq(std::string &out) const {
        std::string list = nvram_default_get(fmt::format("{}_scanlist", x_), "default");
        if (list == "default")
            return;
        std::vector<channel_record> chans;
        bool have_chans = false;
        std::string freqs;
        for (std::string_view w : split_words(list, " ;,")) {
            size_t dash = w.find('-');
            if (dash == std::string_view::npos) {
                // A single frequency is taken over as it stands, without comparing it with the
                // radio's channels. Only ranges need the channel list.
                if (valid_number(w))
                    strspcattach(freqs, w);
                continue;
            }
            std::string_view a = w.substr(0, dash), b = w.substr(dash + 1);
            // At most six digits per bound keep the conversion far from overflow. A malformed
            // range is skipped and the rest of the list still counts.
            if (!valid_number(a) || !valid_number(b) || a.size() > 6 || b.size() > 6)
                continue;
            long lo = std::atol(std::string(a).c_str()), hi = std::atol(std::string(b).c_str());
            if (lo == hi)
                continue;
            if (lo > hi)
                std::swap(lo, hi);
            // The channel list is fetched at the first range and reused for later ones, so a list
            // of single frequencies never asks for it. The country comes from the wlan0 setting
            // whichever interface is being configured.
            if (!have_chans) {
                const char *iso = getIsoName(nvram_safe_get("wlan0_regdomain"));
                chans = mac80211_get_channels_simple(x_, iso ? iso : "", 20, 255);
                have_chans = true;
            }
            // i becomes the first channel at or above lo and j the last at or below hi, which
            // relies on the list being in ascending order. With channels 5180, 5200, 5220 and
            // 5240, the range 5190-5230 gives i = 1 and j = 2 and adds 5200 and 5220. A range is
            // expanded only when it spans two channels or more.
            long i = -1, j = -1;
            for (size_t k = 0; k < chans.size(); k++) {
                if (i < 0 && chans[k].freq >= lo)
                    i = long(k);
                if (chans[k].freq <= hi)
                    j = long(k);
            }
            if (i >= 0 && j > i)
                for (long k = i; k <= j; k++)
                    strspcattach(freqs, std::to_string(chans[size_t(k)].freq));
        }
        if (!freqs.empty())
            out += fmt::format("\tscan_freq={}\n", freqs);
    }

    void bgscan(std::string &out) const {
        std::string mode = get(x_, "bgscan_mode");
        if (mode != "simple" && mode != "learn")
            return;
        // Zero stands for unset here: an empty, malformed or zero setting gives the default. Mode
        // "simple" with nothing else set thus writes simple:30:-45:300.
        auto num = [&](const char *k, int def) {
            long v = number_or(get(x_, k), 0);
            return v ? v : def;
        };
        long s = num("bgscan_short_int", 30), t = num("bgscan_threshold", -45), l = num("bgscan_long_int", 300);
        // The learn variant takes the same three numbers plus a file of its own per interface,
        // where wpa_supplicant keeps what it has learned.
        if (mode == "simple")
            out += fmt::format("\tbgscan=\"simple:{}:{}:{}\"\n", s, t, l);
        else
            out += fmt::format("\tbgscan=\"learn:{}:{}:{}:{}\"\n", s, t, l,
                               sys_path(fmt::format("/tmp/{}_bgscan.db", x_)));
    }

    // The personal key: "psk=" 64 hex digits as they are, or a pass phrase of 8 to 63 printable
    // characters in quotes. Anything else cannot be a key wpa_supplicant accepts.
    void psk_line(std::string &out) {
        std::string k = get(x_, "wpa_psk");
        // The parameter is unsigned char because isxdigit is undefined for negative values, which
        // a plain char can hold for bytes above 0x7f.
        bool hex = k.size() == 64 && std::all_of(k.begin(), k.end(), [](unsigned char c) { return std::isxdigit(c); });
        bool printable = std::all_of(k.begin(), k.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
        // The quotes decide the meaning: an unquoted value is read as the raw 256-bit key, a
        // quoted one as a pass phrase. The lengths cannot collide, since a pass phrase ends at 63
        // characters. An empty setting meets neither case and is refused.
        if (hex)
            out += fmt::format("\tpsk={}\n", k);
        else if (k.size() >= 8 && k.size() <= 63 && printable)
            out += fmt::format("\tpsk=\"{}\"\n", k);
        else
            refuse("wpa_psk", "not 8 to 63 printable characters nor 64 hex digits");
    }

    // Cipher lines when no marker chose a cipher: the older single cipher key.
    void crypto_lines(std::string &out, bool mesh_group) {
        // Besides the lines, the choice is recorded as an NVRAM flag such as wlan0_ccmp, the kind
        // of marker that was missing when this is called. A value not listed adds neither, which
        // leaves the ciphers to wpa_supplicant's defaults.
        std::string c = get(x_, "crypto");
        auto mark = [&](const char *m) { nvram_nset("1", "{}_{}", x_, m); };
        if (c == "aes") {
            mark("ccmp");
            // A client also accepts TKIP as group cipher, so it can join a network that still
            // serves TKIP stations; a mesh keeps to CCMP for both.
            out += mesh_group ? "\tpairwise=CCMP\n\tgroup=CCMP\n" : "\tpairwise=CCMP\n\tgroup=CCMP TKIP\n";
        } else if (c == "tkip") {
            mark("tkip");
            out += "\tpairwise=TKIP\n\tgroup=TKIP\n";
        } else if (c == "ccmp-256") {
            mark("ccmp-256");
            out += "\tpairwise=CCMP-256\n\tgroup=CCMP-256\n";
        } else if (c == "gcmp") {
            mark("gcmp");
            out += "\tpairwise=GCMP\n\tgroup=GCMP\n";
        } else if (c == "gcmp-256") {
            mark("gcmp-256");
            out += "\tpairwise=GCMP-256\n\tgroup=GCMP-256\n";
        } else if (c == "tkip+aes") {
            mark("tkip");
            mark("ccmp");
            out += "\tpairwise=CCMP TKIP\n\tgroup=CCMP TKIP\n";
        }
    }

    // Lists every method the network may use, with the fast-transition variants added only when
    // the ft key is 1. For psk2 and psk3 with ft the words are WPA-PSK, SAE, FT-SAE and FT-PSK.
    // The SHA-256 method brings no FT word of its own.
    std::string key_mgmt_personal(const akm_words &a) const {
        bool ft = nvram_nmatch("1", "{}_ft", x_);
        std::string s = "\tkey_mgmt=";
        if (a.psk || a.psk2)
            s += "WPA-PSK ";
        if (a.psk2s)
            s += "WPA-PSK-SHA256 ";
        if (a.psk3)
            s += "SAE ";
        if (a.psk3 && ft)
            s += "FT-SAE ";
        if ((a.psk || a.psk2) && ft)
            s += "FT-PSK ";
        return s + "\n";
    }

    // Protocol and key of a personal network; the SAE-only network carries its own password.
    void proto_and_key(std::string &out, const akm_words &a) {
        if (a.psk2 || a.psk2s || a.psk3) {
            if (a.psk) {
                out += "\tproto=WPA RSN\n";
            } else {
                out += "\tproto=RSN\n";
                // With SAE alone the secret comes from sae_key, and the early return means wpa_psk
                // is neither needed nor checked. As soon as another personal word is present,
                // wpa_psk is the one secret for all methods.
                if (a.psk3 && !a.psk2 && !a.psk2s) {
                    out += fmt::format("\tsae_password={}\n", wpa_string(get(x_, "sae_key")));
                    return;
                }
            }
        } else if (a.psk) {
            out += "\tproto=WPA\n";
        }
        psk_line(out);
    }

    // These lines go inside the open network block after key_mgmt=NONE. The settings number the
    // keys 1 to 4 while wpa_supplicant counts from 0, so key1 becomes wep_key0; empty keys are
    // skipped.
    void wep_lines(std::string &out) {
        out += get(x_, "authmode") == "shared" ? "auth_alg=SHARED\n" : "auth_alg=OPEN\n";
        for (int i = 1; i <= 4; i++) {
            std::string k = nvram_nget("{}_key{}", x_, i);
            if (k.empty())
                continue;
            // The length alone separates the two forms, since the hex and text lengths do not
            // overlap. Ten characters with a non-hex one among them are therefore refused and not
            // taken as text.
            bool hex = (k.size() == 10 || k.size() == 26 || k.size() == 32) &&
                       std::all_of(k.begin(), k.end(), [](unsigned char c) { return std::isxdigit(c); });
            bool text = (k.size() == 5 || k.size() == 13 || k.size() == 16);
            if (hex)
                out += fmt::format("wep_key{}={}\n", i - 1, k);
            else if (text)
                out += fmt::format("wep_key{}={}\n", i - 1, wpa_string(k));
            else
                refuse(fmt::format("key{}", i), "not a WEP key (10, 26 or 32 hex digits, or 5, 13 or 16 characters)");
        }
        long idx = number_or(get(x_, "key"), 1);
        // Shifts the transmit key in the same way: a setting of 3 gives index 2, and one outside 1
        // to 4, such as 7, falls back to index 0.
        out += fmt::format("wep_tx_keyidx={}\n", idx >= 1 && idx <= 4 ? idx - 1 : 0);
    }

    // The EAP network blocks, one per method, in the order tls, peap, ttls, leap.
    void eap_blocks(std::string &out, const akm_words &a, const char *ssid, bool with_overrides) {
        const std::pair<bool, const char *> methods[] = {
            {a.tls, "tls"}, {a.peap, "peap"}, {a.ttls, "ttls"}, {a.leap, "leap"}};
        for (const auto &[on, m] : methods) {
            if (!on)
                continue;
            out += "network={\n";
            // The capability overrides are requested by supplicant_config and left out for the
            // legacy configuration.
            if (with_overrides)
                overrides(out);
            out += ssid_line(ssid);
            out += "\tscan_ssid=1\n";
            eap_security(out, a);
            std::string_view method = m;
            // Builds the per-method key name: for wlan0, method tls and suffix user it is
            // wlan0_tls8021xuser. Each method thus has its own set of credentials.
            auto key = [&](const char *suffix) { return nvram_nget("{}_{}8021x{}", x_, method, suffix); };
            auto str_line = [&](const char *field, const char *suffix) {
                out += fmt::format("\t{}={}\n", field, wpa_string(key(suffix)));
            };
            if (method == "tls") {
                out += "\teap=TLS\n";
                str_line("identity", "user");
                // The steps run left to right and stop at the first failure: the directory must
                // exist before the files go into it, and the three paths are named only if all
                // three files were written. A failure has already called refuse, so the whole
                // configuration is dropped.
                if (cert_dir() && cert("ca.pem", key("ca")) && cert("user.pem", key("pem")) &&
                    cert("user.prv", key("prv")))
                    out += fmt::format("\tca_cert=\"{}\"\n\tclient_cert=\"{}\"\n\tprivate_key=\"{}\"\n",
                                       cert_path("ca.pem"), cert_path("user.pem"), cert_path("user.prv"));
                str_line("private_key_passwd", "passwd");
                out += "\teapol_flags=3\n";
            } else if (method == "peap" || method == "ttls") {
                out += method == "peap" ? "\teap=PEAP\n" : "\teap=TTLS\n";
                str_line("identity", "user");
                str_line("password", "passwd");
                std::string ca = key("ca");
                // The CA certificate is optional for these two methods; an empty setting creates
                // no file and no line.
                if (!ca.empty() && cert_dir() && cert("ca.pem", ca))
                    out += fmt::format("\tca_cert=\"{}\"\n", cert_path("ca.pem"));
                if (method == "peap") {
                    std::string p1 = nvram_nget("{}_peap8021xphase1", x_);
                    // An empty phase1 setting selects PEAP version 0 explicitly.
                    out += fmt::format("\tphase1={}\n", wpa_string(p1.empty() ? "peapver=0" : p1));
                }
            } else {
                out += "\teap=LEAP\n\tauth_alg=LEAP\n\tproto=WPA RSN\n";
                str_line("identity", "user");
                str_line("password", "passwd");
            }
            // The inner method, anonymous identity and extra option are shared by all four methods
            // and written only when set.
            if (std::string p2 = key("phase2"); !p2.empty())
                out += fmt::format("\tphase2={}\n", wpa_string(p2));
            if (std::string anon = key("anon"); !anon.empty())
                out += fmt::format("\tanonymous_identity={}\n", wpa_string(anon));
            if (std::string opt = key("addopt"); !opt.empty()) {
                // The option is copied as a raw line because it may hold any setting. A line break
                // in it would start further lines of the file, so such a value is left out.
                if (valid_line(opt))
                    out += fmt::format("\t{}\n", opt);
                else
                    kx_loginfo(TAG, "{}_{}8021xaddopt holds a line break: left out\n", x_, method);
            }
            out += "}\n";
        }
    }

    bool plain_ = false;   // the open/WEP network: disable_ht40 only where disable_ht is not written

private:
    void eap_security(std::string &out, const akm_words &a) {
        bool e = a.eap_words();
        if (e) {
            std::string pw, grp;
            // An empty pairwise result means no cipher was selected, and both lines are left out.
            // Unlike the personal networks, this path has no fallback to the single cipher key.
            select_ciphers(x_, pw, &grp, false);
            if (!pw.empty())
                out += fmt::format("\tpairwise={}\n\tgroup={}\n", pw, grp);
        }
        bool ft = nvram_nmatch("1", "{}_ft", x_);
        std::string km;
        if (a.wpa || a.wpa2 || a.wpa3)
            km += "WPA-EAP ";
        if (a.wpa2s)
            km += "WPA-EAP-SHA256 ";
        if (a.w128)
            km += "WPA-EAP-SUITE-B ";
        if (a.w192)
            km += "WPA-EAP-SUITE-B-192 ";
        // The 192-bit suite has its own fast-transition word with SHA-384, so it is left out of
        // this condition and handled in the next one.
        if (ft && (a.wpa || a.wpa2 || a.wpa3 || a.wpa2s || a.w128))
            km += "FT-EAP ";
        if (ft && a.w192)
            km += "FT-EAP-SHA384 ";
        if (a.dot1x)
            km += "IEEE8021X ";
        // a method word alone (no WPA word) keeps wpa_supplicant's default key management rather
        // than an empty list, which it refuses
        if (!km.empty())
            out += fmt::format("\tkey_mgmt={}\n", km);
        if (e) {
            std::string mfp = get(x_, "mfp");
            // Strong words are those that call for management frame protection. If they stand
            // alone it is required (2); next to an older word it is optional (1), so older
            // networks still match. "wpa3" gives 2, "wpa2 wpa3" with no mfp setting gives 1. The
            // order matters: a strong word outranks an mfp of 0.
            bool strong = a.wpa2s || a.w128 || a.w192 || a.wpa3;
            if (mfp == "1" || (strong && !a.psk && !a.psk2 && !a.wpa && !a.wpa2))
                out += "\tieee80211w=2\n";
            else if (strong || mfp == "-1")
                out += "\tieee80211w=1\n";
            else if (mfp == "0" || mfp.empty())
                out += "\tieee80211w=0\n";
        }
    }

    std::string cert_path(const char *name) const { return sys_path(fmt::format("/tmp/{}/{}", x_, name)); }
    // Has to succeed before cert() is called, since the certificates and the private key are
    // written into this directory.
    bool cert_dir() {
        std::string dir = sys_path(fmt::format("/tmp/{}", x_));
        if (private_dir(dir.c_str()))
            return true;
        refuse("8021x", fmt::format("{} is not a private directory", dir));
        return false;
    }
    bool cert(const char *name, const std::string &text) {
        // Mode 0600 keeps the file to its owner, which matters because the private key is written
        // through here as well.
        if (write_file_excl(cert_path(name), text, 0600) == 0)
            return true;
        refuse("8021x", fmt::format("cannot write {}", cert_path(name)));
        return false;
    }

    // An owned copy, since the name comes in as a view and is used by every method afterwards.
    std::string x_;
    bool ibss_;
    bool ok_ = true;

public:
    // Fixed at construction from the configured mode and public so that supplicant_config can
    // branch on it. It is initialised from the constructor's parameter and does not depend on the
    // order of the members.
    const bool mesh_;
};

}   // namespace

std::string wpa_string(std::string_view v) {
    // A quote or backslash could be misread inside a quoted string, and a line break would end the
    // line, so one such byte switches the whole value to hex.
    bool plain =
        std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (plain)
        return fmt::format("\"{}\"", v);
    std::string hex;
    // Two lower-case digits per byte and no quotes around them, which is how wpa_supplicant tells
    // hex from text: a"b becomes 612262. An empty value never gets here, as it passes the test
    // above and is written as a pair of quotes.
    for (unsigned char c : v)
        hex += fmt::format("{:02x}", c);
    return hex;
}

std::string supplicant_conf_path(std::string_view ifname) {
    return sys_path(fmt::format("/tmp/{}_wpa_supplicant.conf", ifname));
}

// Builds the full text without writing the configuration file, though it does set NVRAM flags,
// load crypto modules, switch the LED and write certificates. Personal words win over EAP methods,
// and what is left must be an open or WEP network. The result is empty for an invalid interface
// name, an unsupported key management or a refused value.
std::optional<std::string> supplicant_config(std::string_view x, bool ibss) {
    if (!valid_ifname(x))
        return std::nullopt;
    writer w(x, ibss);
    akm_words a = read_akm(x);
    set_markers(x, a);
    load_crypto_modules(x);
    std::string out;
    std::string ext = get(x, "supplicantext");
    if (a.personal()) {
        wlan_led(x);
        // An ad-hoc member uses ap_scan=2 and a client ap_scan=1; a mesh point gets no such line.
        if (!w.mesh_)
            out += ibss ? "ap_scan=2\n" : "ap_scan=1\n";
        out += ctrl_line() + fmt::format("fast_reauth=1\neapol_version={}\n", eapol_version(x));
        // A global setting, so it has to come before the network block is opened.
        if (a.psk3)
            out += "sae_groups=19 20 21\n";
        out += "network={\n";
        w.ht_lines(out);
        w.overrides(out);
        out += w.ssid_line();
        if (w.mesh_ || ibss) {
            w.mesh_lines(out);
        } else {
            std::string bssid = get(x, "bssid");
            // Seventeen is the length of six colon-separated hex pairs. The all-zero address
            // counts as no choice of access point, and values of another length are passed over
            // without a log line.
            if (bssid.size() == 17 && bssid != "00:00:00:00:00:00") {
                if (valid_mac(bssid))
                    out += fmt::format("\tbssid={}\n", bssid);
                else
                    kx_loginfo(TAG, "{}_bssid is not a MAC address: left out\n", x);
            }
            out += "\tscan_ssid=1\n";
        }
        w.scan_freq(out);
        w.bgscan(out);
        out += w.key_mgmt_personal(a);
        std::string pw, grp;
        select_ciphers(x, pw, &grp, w.mesh_);
        std::string mfp = get(x, "mfp");
        // Required protection (2) applies when asked for or when only the SHA-256 and SAE words
        // are present; with an older word beside them it is optional (1). So "psk3" alone gives 2
        // even with mfp at 0, and "psk2 psk3" gives 1 unless mfp is 1.
        if (mfp == "1" || (!a.psk && !a.psk2 && (a.psk2s || a.psk3)))
            out += "\tieee80211w=2\n";
        else if (mfp == "-1" || a.psk2s || a.psk3)
            out += "\tieee80211w=1\n";
        else if (mfp == "0" || mfp.empty())
            out += "\tieee80211w=0\n";
        if (w.mesh_)
            out += "\tnoscan=1\n";
        // The selected ciphers come first, and the older single key is consulted only when there
        // are none. Writing both would put two pairwise lines into one block.
        if (!pw.empty())
            out += fmt::format("\tpairwise={}\n\tgroup={}\n", pw, grp);
        else
            w.crypto_lines(out, w.mesh_);
        set_markers(x, a);
        w.proto_and_key(out, a);
        out += "}\n";
    } else if (a.enterprise()) {
        wlan_led(x);
        out += ctrl_line() + fmt::format("ap_scan=1\nfast_reauth=1\neapol_version={}\n", eapol_version(x));
        w.eap_blocks(out, a, nullptr, true);
    } else {
        std::string akm = get(x, "akm");
        // Words that form neither a personal nor an enterprise network end here, for example
        // "wpa2" without an EAP method. Giving up keeps such an interface from being configured as
        // an open network by the code below.
        if (akm != "disabled" && akm != "wep")
            return std::nullopt;
        bool wep = akm == "wep";
        if (wep)
            wlan_led(x);
        out += ctrl_line();
        if (!w.mesh_)
            out += ibss ? "ap_scan=2\n" : "ap_scan=1\n";
        out += "network={\n";
        // Must be set before ht_lines, which reads it to decide about the disable_ht40 line.
        w.plain_ = true;
        w.ht_lines(out);
        w.overrides(out);
        out += w.ssid_line();
        if (w.mesh_ || ibss)
            w.mesh_lines(out);
        else
            out += "\tscan_ssid=1\n";
        out += "\tkey_mgmt=NONE\n";
        if (wep)
            w.wep_lines(out);
        out += "}\n";
    }
    // Checked once after all pieces are built. The user's extra text is appended behind the closed
    // network block, so it is read at the global level of the file.
    if (!w.ok())
        return std::nullopt;
    return out + ext;
}

void write_supplicant_config(std::string_view ifname, bool ibss) {
    // Without a configuration nothing is touched, so a file from an earlier call stays in place.
    std::optional<std::string> conf = supplicant_config(ifname, ibss);
    if (conf)
        write_file_excl(supplicant_conf_path(ifname), *conf, 0600);
}

// A shorter variant of supplicant_config for the wireless-extensions start: no HT, frequency, mesh
// or access point lines, and the SSID may come from the caller. The key, cipher, EAP and WEP
// pieces come from the same writer methods, so a change there affects both configurations.
std::optional<std::string> legacy_supplicant_config(std::string_view x, const char *ssid) {
    if (!valid_ifname(x))
        return std::nullopt;
    writer w(x, false);
    akm_words a = read_akm(x);
    set_markers(x, a);
    load_crypto_modules(x);
    std::string out;
    if (a.personal()) {
        wlan_led(x);
        out += ctrl_line() + fmt::format("ap_scan=1\nfast_reauth=1\neapol_version={}\n", eapol_version(x));
        if (a.psk3)
            out += "sae_groups=19 20 21\n";
        // A null ssid reaches ssid_line unchanged and selects the configured name.
        out += "network={\n" + w.ssid_line(ssid) + "\tscan_ssid=1\n" + w.key_mgmt_personal(a);
        std::string mfp = get(x, "mfp");
        out += mfp == "-1" ? "\tieee80211w=1\n" : mfp == "1" ? "\tieee80211w=2\n" : "\tieee80211w=0\n";
        std::string pw, grp;
        select_ciphers(x, pw, &grp, false);
        if (!pw.empty())
            out += fmt::format("\tpairwise={}\n\tgroup={}\n", pw, grp);
        else
            w.crypto_lines(out, false);
        w.proto_and_key(out, a);
        out += "}\n";
    } else if (a.enterprise()) {
        wlan_led(x);
        out += ctrl_line() + fmt::format("ap_scan=1\nfast_reauth=1\neapol_version={}\n", eapol_version(x));
        w.eap_blocks(out, a, ssid, false);
    } else {
        std::string akm = get(x, "akm");
        if (akm != "disabled" && akm != "wep")
            return std::nullopt;
        if (akm == "wep")
            wlan_led(x);
        out += ctrl_line() + "ap_scan=1\nnetwork={\n" + w.ssid_line(ssid) + "\tscan_ssid=1\n\tkey_mgmt=NONE\n";
        if (akm == "wep")
            w.wep_lines(out);
        out += "}\n";
    }
    if (!w.ok())
        return std::nullopt;
    return out + get(x, "supplicantext");
}

void start_legacy_supplicant(std::string_view x, const char *ssid) {
    std::optional<std::string> conf = legacy_supplicant_config(x, ssid);
    // The daemon is started only on a file written in this very call, so a refused value or a
    // failed write cannot leave it running with old settings.
    if (!conf || write_file_excl(supplicant_conf_path(x), *conf, 0600) != 0)
        return;
    akm_words a = read_akm(x);
    if (!a.personal() && a.enterprise())
        eval_va("iwpriv", x, "hostroaming", "2");
    // The pid file follows the interface and daemon pattern that supervise() builds, for example
    // /var/run/wlan0_wpa_supplicant.pid. The watchdog finds the process through this name, so both
    // places have to change together.
    argv_t argv = {"wpa_supplicant", "-P", sys_path(fmt::format("/var/run/{}_wpa_supplicant.pid", x))};
    std::string mode = get(x, "mode");
    // Only these modes, and only when explicitly bridged, tell wpa_supplicant about the bridge. An
    // invalid bridge name drops the option and the start goes on without it.
    if (one_of(mode, {"wdssta", "mesh", "wdssta_mtik"}) && nvram_nmatch("1", "{}_bridged", x)) {
        // the enterprise start names the LAN bridge, the others the interface's own bridge
        std::string br = !a.personal() && a.enterprise() ? nvram_safe_get("lan_ifname") : getBridge(x);
        if (valid_ifname(br)) {
            argv.push_back("-b");
            argv.push_back(br);
        }
    }
    int dbg = nvram_ngeti("{}_wpa_debug", x);
    // Each variant contains B, so the daemon always goes to the background; levels 1 to 3 add one
    // to three d for debug detail and s for the system log. Other values mean no debugging.
    argv.push_back(dbg == 1 ? "-Bds" : dbg == 2 ? "-Bdds" : dbg == 3 ? "-Bddds" : "-B");
    argv.push_back("-Dwext");
    argv.push_back(fmt::format("-i{}", x));
    argv.push_back("-c");
    // The same path helper is used for writing and for starting, so the daemon reads the file
    // written above.
    argv.push_back(supplicant_conf_path(x));
    eval_opts o;
    o.log = true;
    _evalpid(argv, o);
}

int supplicant_main(int argc, char **argv) {
    if (argc < 2) {
        fputs("usage: supplicant <ifname> [ssid]\n", stderr);
        return 1;
    }
    // The optional second argument is the SSID; left out, it is passed as null and the configured
    // one is used. The exit status is 0 even if no daemon was started, and the reason for a
    // refused value is in the log.
    start_legacy_supplicant(argv[1], argc > 2 ? argv[2] : nullptr);
    return 0;
}
