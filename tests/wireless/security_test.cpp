// Security lines of a BSS: the key-management mixes, management frame protection, keys, ciphers,
// RADIUS servers, and values that would break a line.
#include "platform/nvram.h"
#include "text_lines.h"
#include "wireless/radio_fixture.h"
#include "wireless/wireless.h"

#include <gtest/gtest.h>

namespace {

// Adds clean security settings to the described radios. The tests use wlan0, an ath9k radio, and
// wlan2, the brcmfmac one whose key management is narrower.
class Security : public RadioTest {
protected:
    void SetUp() override {
        RadioTest::SetUp();
        // The base fixture does not touch nvram, so the keys these tests set are removed here for
        // both radios. A test that sets another key has to add it to this list or unset it itself.
        for (const char *x : {"wlan0", "wlan2"})
            for (const char *k :
                 {"akm",           "ccmp",        "tkip",       "gcmp",           "gcmp-256",     "ccmp-256",
                  "mfp",           "mbo",         "ft",         "wpa_psk",        "sae_key",      "crypto",
                  "radius_ipaddr", "radius_port", "radius_key", "radius2_ipaddr", "radius2_port", "radius2_key",
                  "acct",          "local_ip",    "bridged",    "owe_ifname"})
                nvram_safe_unset(std::string(x) + "_" + k);
        // The fallback for own_ip_addr when the interface has no local_ip of its own; the RADIUS
        // test relies on this value.
        nvram_set("lan_ipaddr", "192.168.1.1");
        nvram_set("wan_proto", "disabled");
    }
    // Sets the given keys under the interface's prefix and returns the security lines written for
    // it. The settings stay after the call, so a later call in the same test may pass only what
    // changes, or nothing. When a key appears twice in the list, the later value wins.
    std::string lines_for(const char *x, std::initializer_list<std::pair<const char *, const char *>> kv,
                          bool first = true) {
        for (auto [k, v] : kv)
            nvram_set(std::string(x) + "_" + k, v);
        std::string out;
        write_hostapd_security(out, x, first);
        return out;
    }
};

// The list of methods decides how strict management frame protection is: ieee80211w is 0 for psk2
// alone, 1 for a mix of old and new methods such as psk2 psk3, and 2 when only methods that demand
// it are left, such as psk3 or owe. wpa is a bit mask, 1 for WPA and 2 for WPA2, so psk with psk2
// gives 3. Each key-management name is followed by a space, which is why the expected lines end in
// one.
TEST_F(Security, KeyManagementMixes) {
    struct {
        const char *akm;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"psk2",
         {"wpa=2", "ieee80211w=0", "wpa_passphrase=passphrase1", "wpa_key_mgmt=WPA-PSK ", "wpa_pairwise=CCMP", "okc=0",
          "disable_pmksa_caching=1"},
         {"sae_require_mfp=1"}},
        {"psk2 psk3",
         {"ieee80211w=1", "sae_require_mfp=1", "wpa_key_mgmt=WPA-PSK SAE ", "sae_groups=19 20 21",
          "group_mgmt_cipher=AES-128-CMAC", "okc=1", "wpa_passphrase=passphrase1"},
         {"ieee80211w=2"}},
        {"psk3", {"ieee80211w=2", "sae_password=sae-secret", "wpa_key_mgmt=SAE "}, {"wpa_passphrase=passphrase1"}},
        {"psk psk2", {"wpa=3", "wpa_key_mgmt=WPA-PSK ", "ieee80211w=0"}, {}},
        {"owe",
         {"wpa=2", "ieee80211w=2", "sae_require_mfp=1", "wpa_key_mgmt=OWE ", "owe_groups=19 20 21", "okc=1"},
         {}},
        {"wpa2 wpa3",
         {"ieee80211w=1", "sae_require_mfp=1", "wpa_key_mgmt=WPA-EAP ", "ieee8021x=1", "auth_server_addr=10.0.0.2"},
         {}},
        {"wpa3-192",
         {"ieee80211w=2", "wpa_key_mgmt=WPA-EAP-SUITE-B-192 ", "wpa_pairwise=CCMP GCMP-256",
          "group_mgmt_cipher=BIP-GMAC-256"},
         {}},
    };
    for (auto &c : cases) {
        // Writing the lines sets a marker per method in nvram. Without this, the markers of the
        // psk3 and owe rows would still be set in the rows after them.
        for (const char *k : {"wlan0_psk3", "wlan0_owe"})
            nvram_safe_unset(k);
        // Each row gets every credential, so the method list alone decides which are written: the
        // psk3 row has a wpa_psk set and must still not write wpa_passphrase.
        std::string out = lines_for("wlan0", {{"akm", c.akm},
                                              {"ccmp", "1"},
                                              {"wpa_psk", "passphrase1"},
                                              {"sae_key", "sae-secret"},
                                              {"radius_ipaddr", "10.0.0.2"},
                                              {"radius_port", "1812"},
                                              {"radius_key", "k"}});
        for (const std::string &l : c.present)
            EXPECT_TRUE(has_line(out, l)) << c.akm << ": " << l << "\n" << out;
        for (const std::string &l : c.absent)
            EXPECT_FALSE(has_line(out, l)) << c.akm << ": " << l << "\n" << out;
        // Compares whole lines: each row does have a wpa_key_mgmt line, but none may have an empty
        // value.
        EXPECT_EQ(count_lines(out, "wpa_key_mgmt="), 0) << c.akm;
    }
    // method markers are set for the methods present
    EXPECT_EQ(nvram_safe_get("wlan0_wpa3-192"), "1");
}

// A WPA pass phrase has 8 to 63 characters, and 64 hex digits are the 256-bit key itself. The two
// go under different hostapd keywords, so the lengths 63 and 64 test both sides of the border.
TEST_F(Security, RawKeyAndPassPhrase) {
    std::string hex(64, 'a');
    EXPECT_TRUE(
        has_line(lines_for("wlan0", {{"akm", "psk2"}, {"ccmp", "1"}, {"wpa_psk", hex.c_str()}}), "wpa_psk=" + hex));
    std::string p63(63, 'p');
    // The method and cipher are still set from the call above.
    EXPECT_TRUE(has_line(lines_for("wlan0", {{"wpa_psk", p63.c_str()}}), "wpa_passphrase=" + p63));
}

// hostapd reads its file line by line, so a newline in a value would start a setting of its own,
// here wpa=0. The other rows fail for what the field allows: "short" has 5 characters where 8 are
// needed, the accented phrase is long enough but not ASCII, and | separates options within
// sae_password.
TEST_F(Security, ValuesThatWouldBreakTheFileAreRefused) {
    struct {
        const char *akm, *key, *value, *refused;
    } cases[] = {
        {"psk2", "wpa_psk", "good one\nwpa=0", "wpa_passphrase="},
        {"psk2", "wpa_psk", "short", "wpa_passphrase="},
        {"psk2", "wpa_psk", "caf\xc3\xa9 au lait", "wpa_passphrase="},
        {"psk3", "sae_key", "pw|vlanid=3", "sae_password="},
        {"psk3", "sae_key", "pw\r\nwpa=0", "sae_password="},
        {"wpa2", "radius_key", "s\nwpa=0", "auth_server_shared_secret="},
        {"wpa2", "radius_ipaddr", "10.0.0.2\nwpa=0", "auth_server_addr="},
    };
    for (auto &c : cases) {
        // The bad value comes last and replaces the good one for its key, leaving the other
        // settings valid.
        std::string out = lines_for("wlan0", {{"akm", c.akm},
                                              {"ccmp", "1"},
                                              {"wpa_psk", "passphrase1"},
                                              {"sae_key", "ok"},
                                              {"radius_ipaddr", "10.0.0.2"},
                                              {"radius_port", "1812"},
                                              {"radius_key", "k"},
                                              {c.key, c.value}});
        EXPECT_FALSE(has_line(out, "wpa=0")) << c.key;
        // The field must be left out altogether, not cut at the newline. Searching backwards from
        // position 0 matches only at the start of the line.
        for (const std::string &l : lines_of(out))
            EXPECT_NE(l.rfind(c.refused, 0), 0u) << c.key << ": " << l;
    }
    // a non-ASCII SAE password stays on its line and is written as it is
    EXPECT_TRUE(
        has_line(lines_for("wlan0", {{"akm", "psk3"}, {"sae_key", "caf\xc3\xa9"}}), "sae_password=caf\xc3\xa9"));
}

// An empty port drops the second server with its address; it does not fall back to the first
// server's 1812. Once the port is set, the same settings yield both servers.
TEST_F(Security, SecondRadiusServerNeedsAPort) {
    std::string out = lines_for("wlan0", {{"akm", "wpa2"},
                                          {"ccmp", "1"},
                                          {"radius_ipaddr", "10.0.0.2"},
                                          {"radius_port", "1812"},
                                          {"radius_key", "k"},
                                          {"radius2_ipaddr", "10.0.0.3"},
                                          {"radius2_port", ""},
                                          {"radius2_key", "k2"}});
    EXPECT_EQ(count_lines(out, "auth_server_port=1812"), 1);
    EXPECT_EQ(out.find("10.0.0.3"), std::string::npos);
    EXPECT_TRUE(has_line(out, "own_ip_addr=192.168.1.1"));
    nvram_set("wlan0_radius2_port", "1813");
    // An address of the interface's own takes the place of lan_ipaddr in own_ip_addr and also
    // appears as radius_client_addr.
    nvram_set("wlan0_local_ip", "192.168.1.5");
    out = lines_for("wlan0", {});
    EXPECT_TRUE(has_line(out, "auth_server_addr=10.0.0.3"));
    EXPECT_TRUE(has_line(out, "radius_client_addr=192.168.1.5"));
    EXPECT_TRUE(has_line(out, "own_ip_addr=192.168.1.5"));
}

// With neither ccmp nor tkip set, the older crypto value is used and carried over into the newer
// wlan0_tkip key. TKIP may not be used with HT, so outside the first section HT is switched off
// right before the cipher line.
TEST_F(Security, OlderCipherSettingAndTkipOutsideTheFirstSection) {
    std::string out = lines_for("wlan0", {{"akm", "psk2"}, {"wpa_psk", "passphrase1"}, {"crypto", "tkip"}}, false);
    std::vector<std::string> l = lines_of(out);
    auto n = std::find(l.begin(), l.end(), "ieee80211n=0");
    // Stops here when the line is missing, since the iterator is read next.
    ASSERT_NE(n, l.end()) << out;
    EXPECT_EQ(*(n + 1), "wpa_pairwise=TKIP");
    EXPECT_EQ(nvram_safe_get("wlan0_tkip"), "1");
    // in the first section the radio's HT setting stays
    nvram_unset("wlan0_tkip");
    // The marker was removed just above but crypto is still tkip, so the cipher is the same and
    // only the section differs.
    EXPECT_FALSE(has_line(lines_for("wlan0", {}, true), "ieee80211n=0"));
}

// The FullMAC radio gets no SAE: a mix is reduced to WPA-PSK.
TEST_F(Security, FullMacRadioKeepsToWhatItCanDo) {
    std::string out = lines_for("wlan2", {{"akm", "psk2 psk3"}, {"ccmp", "1"}, {"wpa_psk", "passphrase1"}});
    EXPECT_TRUE(has_line(out, "wpa_key_mgmt=WPA-PSK ")) << out;
    EXPECT_EQ(out.find("SAE"), std::string::npos);
    // nothing usable: no empty key-management line, and the BSS stays off rather than open
    out = lines_for("wlan2", {{"akm", "psk3"}});
    EXPECT_EQ(out.find("wpa_key_mgmt="), std::string::npos);
    EXPECT_TRUE(has_line(out, "start_disabled=1"));
}

// GCMP comes from the wpa3-128 method itself, as no gcmp setting is present. The pairwise and
// group lists come out alike.
TEST_F(Security, CipherGroups) {
    nvram_set("wlan0_akm", "wpa3-128");
    nvram_set("wlan0_ccmp", "1");
    nvram_set("wlan0_tkip", "1");
    std::string pairwise, group;
    select_ciphers("wlan0", pairwise, &group, false);
    EXPECT_EQ(pairwise, "CCMP TKIP GCMP");
    EXPECT_EQ(group, "CCMP TKIP GCMP");
    // Both strings are used again, so text from the first call must not be left in them.
    pairwise.clear();
    group.clear();
    nvram_set("wlan0_tkip", "0");
    select_ciphers("wlan0", pairwise, &group, true);
    EXPECT_EQ(pairwise, "CCMP GCMP");
    EXPECT_EQ(group, "CCMP GCMP");
}

// hostapd takes the rest of the line as the SSID, so quotes and spaces need no escape. A control
// character or a byte outside ASCII switches to ssid2 in hex: a, newline, b become 61, 0a, 62.
TEST_F(Security, SsidLine) {
    EXPECT_EQ(hostapd_ssid_line("home"), "ssid=home");
    EXPECT_EQ(hostapd_ssid_line("a\"b c"), "ssid=a\"b c");
    EXPECT_EQ(hostapd_ssid_line("a\nb"), "ssid2=610a62");
    EXPECT_EQ(hostapd_ssid_line("\xff"), "ssid2=ff");
}

}   // namespace

namespace {

// Both interfaces are written in one process, so a cipher list kept between calls would show up in
// the second result.
TEST_F(Security, CiphersOfOneInterfaceNeverReachAnother) {
    std::string first = lines_for("wlan2", {{"akm", "psk2"}, {"wpa_psk", "passphrase1"}, {"gcmp", "1"}});
    // The absence checked below means something only if GCMP was really chosen here.
    ASSERT_TRUE(has_line(first, "wpa_pairwise=GCMP"));
    std::string second = lines_for("wlan0", {{"akm", "psk2"}, {"wpa_psk", "passphrase1"}, {"crypto", "tkip"}});
    EXPECT_TRUE(has_line(second, "wpa_pairwise=TKIP")) << second;
    EXPECT_EQ(second.find("GCMP"), std::string::npos);
}

}   // namespace
