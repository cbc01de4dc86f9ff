// Security lines of an access point's BSS in a hostapd configuration: WPA/WPA2/WPA3 personal and
// enterprise, OWE, fast roaming, 802.1X with RADIUS servers; the cipher choice and the crypto
// modules the chosen methods need.
//
// Every value that reaches a line is checked first: a pass phrase, secret or identity that would
// end the line early, or that hostapd would read differently, is refused with a log line that names
// the key and never the value. hostapd then finds the line missing and refuses to start the BSS,
// which is the safe outcome for a network meant to be protected.
#include "network/bridge_config.h"
#include "network/lan.h"
#include "network/wan_face.h"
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

#include <cctype>

namespace {

// Turns the NVRAM settings of one interface, stored as "<interface>_<suffix>", into hostapd
// configuration lines appended to a string. write_hostapd_security drives the work: it reads the
// key-management list into a methods object, and that object then decides the WPA version, frame
// protection, key, key management, roaming, RADIUS and cipher lines. select_ciphers and
// write_radius_servers supply parts of this. The run also writes back to NVRAM, setting a marker
// for each active method and, when only the single crypto setting exists, the matching cipher
// flags.
std::string key(std::string_view x, std::string_view suffix) { return fmt::format("{}_{}", x, suffix); }
std::string get(std::string_view x, std::string_view suffix) { return nvram_safe_get(key(x, suffix)); }
std::string get(std::string_view x, std::string_view suffix, std::string_view def) {
    return nvram_default_get(key(x, suffix), def);
}

// The methods of an interface's key-management list, as usable on its radio.
struct methods {
    bool psk = false, psk2 = false, psk2s = false, psk3 = false, owe = false;
    bool wpa = false, wpa2 = false, wpa2s = false, wpa3 = false, w128 = false, w192 = false;
    bool brcm = false;

    // Words are compared whole, so "psk2" does not also set psk; unknown words are ignored and
    // repeated ones change nothing.
    explicit methods(std::string_view x) {
        std::string akm = get(x, "akm");
        brcm = is_brcmfmac(x);
        for (std::string_view w : split_words(akm)) {
            psk |= w == "psk";
            psk2 |= w == "psk2";
            psk2s |= w == "psk2-sha256";
            psk3 |= w == "psk3";
            owe |= w == "owe";
            wpa |= w == "wpa";
            wpa2 |= w == "wpa2";
            wpa2s |= w == "wpa2-sha256";
            wpa3 |= w == "wpa3";
            w128 |= w == "wpa3-128";
            w192 |= w == "wpa3-192";
        }
        // Cleared once here so that code using this object need not ask about the driver again.
        // WPA, WPA2 and OWE stay; a list holding only "psk3" ends up with no method at all.
        if (brcm)
            psk3 = psk2s = wpa3 = w128 = w192 = wpa2s = false;
    }
};

// An empty value passes, so callers that need text must test for that themselves. The unsigned
// char keeps bytes from 0x80 up from turning negative; they are refused as above 0x7e.
bool printable_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

// Looser than printable_ascii: bytes from 0x80 up pass, so UTF-8 secrets are accepted, while a
// newline, which would start a new configuration line, is not. Empty passes here too.
bool no_control(std::string_view v) {
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Unlike the two checks above, an empty value fails.
bool hex_digits(std::string_view v) {
    for (unsigned char c : v)
        if (!isxdigit(c))
            return false;
    return !v.empty();
}

void refuse(std::string_view x, std::string_view suffix, std::string_view why) {
    kx_loginfo("wireless", "{}_{} not written: {}", x, suffix, why);
}

// A number for a line, or the default when the value is not one.
std::string number_or(std::string_view x, std::string_view suffix, std::string_view def) {
    std::string v = get(x, suffix, def);
    std::string_view d = v;
    // The sign is removed only for the check; the returned text keeps it, so "-1" comes back as
    // "-1" when "1" is a valid number.
    if (!d.empty() && d[0] == '-')
        d.remove_prefix(1);
    return valid_number(d) ? v : std::string(def);
}

// The newline is added here, so the text must not contain one; values from NVRAM have to be
// checked before they get this far.
void line(std::string &out, std::string_view text) {
    out += text;
    out += '\n';
}

// Only the first five characters count, so the virtual interface "wlan0.2" drives the same LED as
// "wlan0".
void led_for(std::string_view x, int action) {
    if (x.substr(0, 5) == "wlan0")
        led_control(17, action);
    else if (x.substr(0, 5) == "wlan1")
        led_control(18, action);
}

// The text of the EAP types the firmware's hostapd offers; with an external RADIUS server
// (eap_server=0) there is none to add.
std::string hostapd_eap_get_types() { return {}; }

// Opportunistic key caching and PMKSA caching go together: either okc is on and PMKSA caching
// keeps hostapd's default, or both are switched off. Plain WPA/WPA2 and the two SHA-256 methods,
// when used alone, get the second form.
void pmk_caching_lines(std::string &out, const methods &m) {
    if (m.w128 || m.w192 || m.owe || m.psk3 || m.wpa3)
        line(out, "okc=1");
    else {
        line(out, "okc=0");
        line(out, "disable_pmksa_caching=1");
    }
}

// "<addr>", "<port>", "<secret>" lines of one RADIUS server; nothing when a value is unusable.
void server_lines(std::string &out, std::string_view x, std::string_view kind, std::string_view prefix) {
    // The prefix selects the NVRAM keys and the kind selects the hostapd names: prefix "radius2"
    // with kind "auth" reads "wlan0_radius2_ipaddr" and writes "auth_server_addr". All three
    // values are checked before the first line goes out, so a server is written whole or not at
    // all.
    std::string addr = get(x, fmt::format("{}_ipaddr", prefix)), port = get(x, fmt::format("{}_port", prefix));
    std::string secret = get(x, fmt::format("{}_key", prefix));
    if (!valid_ipv4(addr) && !valid_ipv6(addr)) {
        refuse(x, fmt::format("{}_ipaddr", prefix), "not an IP address");
        return;
    }
    if (!valid_port(port)) {
        refuse(x, fmt::format("{}_port", prefix), "not a port number");
        return;
    }
    if (secret.empty() || !no_control(secret)) {
        refuse(x, fmt::format("{}_key", prefix), "empty or holding control characters");
        return;
    }
    line(out, fmt::format("{}_server_addr={}", kind, addr));
    line(out, fmt::format("{}_server_port={}", kind, port));
    line(out, fmt::format("{}_server_shared_secret={}", kind, secret));
}

}   // namespace

std::string hostapd_ssid_line(std::string_view ssid) {
    // hostapd takes the rest of the line as the SSID; anything else is written as hex
    if (printable_ascii(ssid) && !ssid.empty())
        return fmt::format("ssid={}", ssid);
    // "Café" in UTF-8 becomes "ssid2=436166c3a9". Two digits for each byte, with the leading zero
    // kept, let hostapd recover the exact bytes.
    std::string hex;
    for (unsigned char c : ssid)
        hex += fmt::format("{:02x}", c);
    return fmt::format("ssid2={}", hex);
}

void load_crypto_modules(std::string_view x) {
    // called for every BSS: only what is not loaded yet costs a process
    insmod_missing("crypto_hash crypto_null aead ctr ccm cmac");
    // A brcmfmac radio needs no more than the basic set, whatever its list says.
    if (is_brcmfmac(x))
        return;
    std::string akm = get(x, "akm");
    bool wide = false;
    for (std::string_view w : split_words(akm))
        wide |= w == "psk3" || w == "owe" || w == "wpa3" || w == "wpa3-192" || w == "wpa3-128" || w == "wpa2-sha256" ||
                w == "psk2-sha256";
    int mfp = nvram_geti(key(x, "mfp"));
    // Frame protection set to 1 or -1 asks for the GCM modules even when the list holds only older
    // methods.
    if (mfp == 1 || mfp == -1 || wide)
        insmod_missing("gf128mul ghash-generic gcm");
}

// Appends to pairwise and, when group is not null, to *group; neither is cleared, so callers start
// with empty strings. The rows are visited in table order, which fixes the order of the result:
// ccmp and tkip both on give CCMP before TKIP. The strict flag matters only for the group list,
// where it leaves out the TKIP that the other rows would add next to their stronger ciphers.
void select_ciphers(std::string_view x, std::string &pairwise, std::string *group, bool strict) {
    bool w192 = nvhas(key(x, "akm"), "wpa3-192"), w128 = nvhas(key(x, "akm"), "wpa3-128");
    struct row {
        bool on;
        const char *pair;
        const char *strict_group;
        const char *group;
    } rows[] = {
        {nvram_match(key(x, "ccmp"), "1"), "CCMP", "CCMP", "CCMP TKIP"},
        {nvram_match(key(x, "tkip"), "1"), "TKIP", "TKIP", "TKIP"},
        {nvram_match(key(x, "ccmp-256"), "1"), "CCMP-256", "CCMP-256 GCMP-256 GCMP CCMP",
         "CCMP-256 GCMP-256 GCMP CCMP TKIP"},
        {w192 || nvram_match(key(x, "gcmp-256"), "1"), "GCMP-256", "GCMP-256 GCMP CCMP", "GCMP-256 GCMP CCMP TKIP"},
        {w128 || nvram_match(key(x, "gcmp"), "1"), "GCMP", "GCMP CCMP", "GCMP CCMP TKIP"},
    };
    for (const row &r : rows) {
        if (!r.on)
            continue;
        strspcattach(pairwise, r.pair);
        if (!group)
            continue;
        for (std::string_view w : split_words(strict ? r.strict_group : r.group)) {
            // Split again for every word, because appending may move the string and leave earlier
            // views dangling. With ccmp and gcmp on in strict mode, the second row brings "GCMP
            // CCMP" but only GCMP is added, giving CCMP and GCMP once each.
            std::vector<std::string_view> have = split_words(std::string_view(*group));
            if (std::find(have.begin(), have.end(), w) == have.end())
                strspcattach(*group, w);
        }
    }
}

void write_radius_servers(std::string &out, std::string_view x) {
    std::string local = get(x, "local_ip", "0.0.0.0");
    std::string own;
    if (local != "0.0.0.0") {
        if (valid_ipv4(local)) {
            line(out, fmt::format("radius_client_addr={}", local));
            own = local;
        } else {
            refuse(x, "local_ip", "not an IP address");
        }
    }
    if (own.empty()) {
        std::string wan = get_wan_ipaddr();
        // The condition covers both tests: the LAN address is used when the WAN is disabled or has
        // no address, otherwise the WAN address.
        own = nvram_match("wan_proto", "disabled") || wan.empty() ? nvram_safe_get("lan_ipaddr") : wan;
    }
    if (valid_ipv4(own))
        line(out, fmt::format("own_ip_addr={}", own));
    line(out, "eap_server=0");
    line(out, "auth_algs=1");
    line(out, fmt::format("radius_retry_primary_interval={}", number_or(x, "radius_retry", "600")));
    out += hostapd_eap_get_types();
    server_lines(out, x, "auth", "radius");
    // The second server is optional, so an unset address or an empty port skips it without a log
    // line. It must follow the first one, since hostapd takes the first authentication server as
    // the primary.
    std::string second = get(x, "radius2_ipaddr", "0.0.0.0");
    if (!second.empty() && second != "0.0.0.0" && !get(x, "radius2_port").empty())
        server_lines(out, x, "auth", "radius2");
    if (nvram_match(key(x, "acct"), "1"))
        server_lines(out, x, "acct", "acct");
}

// Appends the whole security part of one BSS to out. The argument first matters only in the
// fallback to a lone TKIP cipher near the end. Besides the text, the call switches an LED and
// writes NVRAM, so it is not a pure formatter.
void write_hostapd_security(std::string &out, std::string_view x, bool first) {
    led_for(x, 0);
    if (nvram_match(key(x, "bridged"), "1")) {
        std::string br = lan_bridge_of(x);
        if (valid_ifname(br))
            line(out, fmt::format("bridge={}", br));
    }
    hostapd_logger_lines(out, x);
    std::string eapol = get(x, "eapol_version", "1");
    // Anything other than "2" is written as version 1.
    line(out, fmt::format("eapol_version={}", eapol == "2" ? "2" : "1"));
    line(out, "eapol_key_index_workaround=0");
    if (nvram_matchi(key(x, "disable_eapol_key_retries"), 1))
        line(out, "wpa_disable_eapol_key_retries=1");

    methods m(x);
    // hostapd reads this as two bits, 1 for WPA and 2 for WPA2 and later. "psk psk2" gives 3,
    // "psk3" alone gives 2, and no usable method gives 0.
    int wpa = ((m.psk || m.wpa) ? 1 : 0) |
              ((m.psk2 || m.wpa2 || m.owe || m.psk3 || m.psk2s || m.w128 || m.wpa2s || m.w192 || m.wpa3) ? 2 : 0);
    line(out, fmt::format("wpa={}", wpa));

    const std::pair<bool, const char *> markers[] = {
        {m.psk, "psk"},   {m.psk2, "psk2"},     {m.psk2s, "psk2-sha256"}, {m.psk3, "psk3"},
        {m.owe, "owe"},   {m.wpa, "wpa"},       {m.wpa2, "wpa2"},         {m.wpa2s, "wpa2-sha256"},
        {m.wpa3, "wpa3"}, {m.w128, "wpa3-128"}, {m.w192, "wpa3-192"},
    };
    // Only active methods are marked; markers of the others are left as they are.
    for (auto [on, name] : markers)
        if (on)
            nvram_set(key(x, name), "1");

    // management frame protection
    bool strong = m.w128 || m.w192 || m.psk2s || m.owe || m.psk3 || m.wpa2s || m.wpa3;
    // Methods whose clients may lack management frame protection. Their presence decides whether
    // it can be demanded from everyone or only offered.
    bool legacy = m.psk || m.psk2 || m.wpa || m.wpa2;
    int mfp = nvram_geti(key(x, "mfp"));
    // Strong methods alone require protection (2). Mixed with legacy ones it becomes optional (1):
    // "psk2 psk3" gives ieee80211w=1, and sae_require_mfp=1 still demands it from SAE clients,
    // while WPA2 clients may join without it.
    if (strong && (!legacy || m.psk3 || m.psk2s)) {
        line(out, !legacy ? "ieee80211w=2" : "ieee80211w=1");
        if (m.w128 || m.w192 || m.owe || m.psk3 || m.wpa3)
            line(out, "sae_require_mfp=1");
    } else if (mfp == 1 || mfp == -1 || m.w128 || m.wpa2s || m.owe || m.w192 || m.wpa3) {
        // Reached by legacy methods alone, or by legacy mixed with strong methods other than psk3
        // and psk2-sha256. Here the setting counts: 1 requires protection and -1 offers it. "wpa2
        // wpa3" with mfp 0 still offers it, because of wpa3.
        line(out, mfp == 1 ? "ieee80211w=2" : "ieee80211w=1");
        if (m.w128 || m.w192 || m.owe || m.wpa3)
            line(out, "sae_require_mfp=1");
    } else if (nvram_matchi(key(x, "mbo"), 1)) {
        // MBO needs frame protection on a protected network, so this test has to come before the
        // one for mfp 0, which would switch it off.
        line(out, "ieee80211w=1");
    } else if (mfp == 0) {
        line(out, "ieee80211w=0");
    }

    // the key
    if (m.psk3 && !m.psk && !m.psk2 && !m.psk2s) {
        std::string sae = get(x, "sae_key");
        // hostapd reads these markers as the end of the password: "secret|vlanid=5" would become
        // the password "secret" with a VLAN. A '|' that starts none of them is allowed.
        bool extras = sae.find("|mac=") != std::string::npos || sae.find("|vlanid=") != std::string::npos ||
                      sae.find("|pk=") != std::string::npos || sae.find("|id=") != std::string::npos;
        if (sae.empty() || !no_control(sae) || extras)
            refuse(x, "sae_key", "empty, holding control characters or hostapd's '|' parameters");
        else
            line(out, fmt::format("sae_password={}", sae));
    } else if (m.psk || m.psk2 || m.psk3 || m.psk2s) {
        std::string psk = get(x, "wpa_psk");
        // A pass phrase has at most 63 characters, so a length of 64 can only mean the raw 256-bit
        // key in hex. The two forms have different hostapd keywords.
        if (psk.size() == 64) {
            if (hex_digits(psk))
                line(out, fmt::format("wpa_psk={}", psk));
            else
                refuse(x, "wpa_psk", "a 64-character key must be hex digits");
        } else if (psk.size() >= 8 && psk.size() <= 63 && printable_ascii(psk)) {
            line(out, fmt::format("wpa_passphrase={}", psk));
        } else {
            refuse(x, "wpa_psk", "a pass phrase is 8 to 63 printable ASCII characters");
        }
    }

    std::string mgmt;
    // Each word brings its own trailing space, so mgmt stays empty exactly when no method was
    // added; the test further down relies on that.
    auto add = [&](bool on, const char *w) {
        if (on) {
            mgmt += w;
            mgmt += ' ';
        }
    };
    // WPA and WPA2 share one name here, as the wpa= line already tells them apart.
    add(m.psk || m.psk2, "WPA-PSK");
    add(m.psk3, "SAE");
    add(m.owe, "OWE");
    add(m.psk2s, "WPA-PSK-SHA256");
    add(m.wpa || m.wpa2 || m.wpa3, "WPA-EAP");
    add(m.wpa2s, "WPA-EAP-SHA256");
    add(m.w128, "WPA-EAP-SUITE-B");
    add(m.w192, "WPA-EAP-SUITE-B-192");
    bool ft = nvram_matchi(key(x, "ft"), 1);
    // The fast-roaming names are added next to the plain ones, so clients without 802.11r can
    // still join. OWE has no counterpart here.
    if (ft) {
        add(m.psk3, "FT-SAE");
        add(m.psk || m.psk2 || m.psk2s, "FT-PSK");
        add(m.w192, "FT-EAP-SHA384");
        add(m.w128 || m.wpa2s || m.wpa || m.wpa2 || m.wpa3, "FT-EAP");
    }
    // Happens for example on a brcmfmac radio whose list holds only "psk3", which methods has
    // cleared.
    if (mgmt.empty()) {
        // nothing this radio can do: hostapd would fall back to an open network; keep the BSS off
        kx_loginfo("wireless", "{}: no key management usable on this radio, BSS kept disabled", x);
        line(out, "start_disabled=1");
    } else {
        line(out, fmt::format("wpa_key_mgmt={}", mgmt));
    }

    if (m.owe) {
        std::string ifname = get(x, "owe_ifname");
        if (valid_ifname(ifname))
            line(out, fmt::format("owe_transition_ifname={}", ifname));
        line(out, "owe_groups=19 20 21");
    }
    if (m.psk3)
        line(out, "sae_groups=19 20 21");

    bool other_than_owe =
        m.psk || m.psk2 || m.psk2s || m.psk3 || m.wpa || m.wpa2 || m.wpa2s || m.wpa3 || m.w128 || m.w192;
    // A BSS with OWE alone got no FT method above, so roaming lines would have nothing to apply
    // to.
    if (ft && other_than_owe) {
        std::string nas = get(x, "nas"), domain = get(x, "domain");
        // With fast roaming the identifier also names the key holder, which 802.11r limits to 48
        // octets.
        if (!nas.empty() && nas.size() <= 48 && printable_ascii(nas))
            line(out, fmt::format("nas_identifier={}", nas));
        else
            refuse(x, "nas", "1 to 48 printable ASCII characters expected");
        // The mobility domain is a two-byte identifier, thus exactly four hex digits, and access
        // points that clients roam between must share it.
        if (domain.size() == 4 && hex_digits(domain))
            line(out, fmt::format("mobility_domain={}", domain));
        else
            refuse(x, "domain", "4 hex digits expected");
        line(out, fmt::format("ft_over_ds={}", nvram_geti(key(x, "ft_over_ds")) ? 1 : 0));
        // For FT-PSK each access point derives the roaming key from the shared key itself, so no
        // key exchange between access points is needed.
        line(out, "ft_psk_generate_local=1");
        line(out, "pmk_r1_push=1");
        // Counted in time units of 1.024 ms; the default of 1000 is about one second.
        line(out, fmt::format("reassociation_deadline={}", nvram_default_geti(key(x, "deadline"), 1000)));
    }

    // Only the enterprise methods lead to RADIUS; pre-shared-key, SAE and OWE networks skip it.
    if (m.w128 || m.wpa2s || m.w192 || m.wpa || m.wpa2 || m.wpa3) {
        line(out, "ieee8021x=1");
        write_radius_servers(out, x);
    }

    std::string pairwise;
    // No group list is wanted, so the strict flag has no effect on this call.
    select_ciphers(x, pairwise, nullptr, false);
    if (!pairwise.empty()) {
        line(out, fmt::format("wpa_pairwise={}", pairwise));
        // The management group cipher must match the suite; with both suites active the 192-bit
        // one decides. Each path from here on writes okc exactly once, which is why this branch
        // writes it directly and the next leaves it to pmk_caching_lines.
        if (m.w192 || m.w128) {
            line(out, m.w192 ? "group_mgmt_cipher=BIP-GMAC-256" : "group_mgmt_cipher=BIP-GMAC-128");
            line(out, "okc=1");
        } else if (mfp == -1 || mfp == 1 || m.psk2s || m.wpa2s || m.owe || m.psk3 || m.wpa3) {
            line(out, "group_mgmt_cipher=AES-128-CMAC");
            pmk_caching_lines(out, m);
        } else {
            line(out, "okc=0");
            line(out, "disable_pmksa_caching=1");
        }
    } else {
        // No cipher flag is set, so the single crypto setting is used instead. The matching flag
        // is stored as well, and while it stays set, later calls take the branch above. An unknown
        // value writes no wpa_pairwise line.
        std::string crypto = get(x, "crypto");
        if (crypto == "aes") {
            nvram_set(key(x, "ccmp"), "1");
            line(out, "wpa_pairwise=CCMP");
        } else if (crypto == "ccmp-256") {
            nvram_set(key(x, "ccmp-256"), "1");
            line(out, "wpa_pairwise=CCMP-256");
        } else if (crypto == "gcmp") {
            nvram_set(key(x, "gcmp"), "1");
            line(out, "wpa_pairwise=GCMP");
        } else if (crypto == "gcmp-256") {
            nvram_set(key(x, "gcmp-256"), "1");
            line(out, "wpa_pairwise=GCMP-256");
        } else if (crypto == "tkip") {
            nvram_set(key(x, "tkip"), "1");
            // 802.11n does not allow TKIP as the pairwise cipher, so a further BSS turns it off
            // for itself; for the first one nothing is written here.
            if (!first)
                line(out, "ieee80211n=0");
            line(out, "wpa_pairwise=TKIP");
        } else if (crypto == "tkip+aes") {
            nvram_set(key(x, "ccmp"), "1");
            nvram_set(key(x, "tkip"), "1");
            line(out, "wpa_pairwise=TKIP CCMP");
        }
        pmk_caching_lines(out, m);
    }
    std::string rekey = get(x, "wpa_gtk_rekey");
    // Without a valid number the line is left out and hostapd's own interval applies.
    if (valid_number(rekey))
        line(out, fmt::format("wpa_group_rekey={}", rekey));
    line(out, fmt::format("wpa_strict_rekey={}", nvram_default_geti(key(x, "wpa_strict_rekey"), 0) ? 1 : 0));
}

// hostapd's levels fall as detail rises, so the setting runs the other way: "1" gives 1, "3" gives
// 0, the most verbose, and unset, empty or "2" gives 2. Any other value writes no syslog level.
// The -1 selects all modules, and stdout stays at level 2 whatever the setting.
void hostapd_logger_lines(std::string &out, std::string_view x) {
    line(out, "logger_syslog=-1");
    std::optional<std::string> dbg = nvram_get(key(x, "wpa_debug"));
    if (!dbg || dbg->empty() || *dbg == "2")
        line(out, "logger_syslog_level=2");
    else if (*dbg == "1")
        line(out, "logger_syslog_level=1");
    else if (*dbg == "3")
        line(out, "logger_syslog_level=0");
    line(out, "logger_stdout=-1");
    line(out, "logger_stdout_level=2");
}
