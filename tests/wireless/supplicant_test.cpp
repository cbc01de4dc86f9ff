// wpa_supplicant configurations: the lines each case writes, and every one read back by Debian's
// wpa_supplicant (wired driver, an interface that does not exist: the configuration is parsed in
// full before the driver fails).
#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/runner.h"
#include "radio_description.h"
#include "stand_in.h"
#include "text_lines.h"
#include "wireless/supplicant.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <utility>
#include <vector>

namespace {

using kv = std::vector<std::pair<std::string, std::string>>;

// Network fields of the firmware's own wpa_supplicant build that Debian's does not know.
const char *const FIRMWARE_ONLY[] = {"\thtmode=", "\tnoscan="};

// What wpa_supplicant says about a configuration: "" when it read all of it, else its complaints.
std::string wpa_supplicant_errors(const std::string &conf) {
    // Works on a copy without the fields Debian's build would reject as unknown, so that what
    // remains is judged on its own. Those fields are therefore checked only by the expected lines
    // of the tests.
    std::string debian;
    for (const std::string &l : lines_of(conf)) {
        bool firmware_only = false;
        for (const char *f : FIRMWARE_ONLY)
            firmware_only |= l.starts_with(f);
        if (!firmware_only)
            debian += l + "\n";
    }
    write_file("/tmp/wpa-check.conf", debian, 0600);
    // A log from an earlier call must not be taken for this run's if the program fails to start.
    unlink("/tmp/wpa-check.log");
    eval_opts o;
    o.output = "/tmp/wpa-check.log";
    // Bounds the run in case the daemon does not exit by itself.
    o.timeout = 10;
    _evalpid({"wpa_supplicant", "-Dwired", "-inosuch0", "-c", "/tmp/wpa-check.conf"}, o);
    std::string log = read_file("/tmp/wpa-check.log"), errors;
    // Only the parser's complaints are collected; the driver failure that ends a good run is
    // expected and not an error.
    for (const std::string &l : lines_of(log))
        if (l.starts_with("Line ") || l.find("Failed to read or parse") != std::string::npos)
            errors += l + "\n";
    // Silence alone is no success. If the driver message is missing as well, the program never got
    // past parsing, for example because it could not be started or ran out of time, and the whole
    // log is returned as the error.
    if (errors.empty() && log.find("Failed to initialize driver interface") == std::string::npos)
        errors = "wpa_supplicant did not get past the configuration:\n" + log;
    return errors;
}

// Runs each test with one described radio and the settings of a plain WPA client on wlan0.
class Supplicant : public ::testing::Test {
protected:
    // Clears all of nvram first, so it also serves as a reset: the table loops below call it again
    // before each case.
    void SetUp() override {
        nvram_clear();
        nvram_set_many({{"wlan0_mode", "sta"},
                        {"wlan0_ssid", "home"},
                        {"wlan0_wpa_psk", "correct horse"},
                        {"wlan0_net_mode", "mixed"},
                        {"wlan0_channelbw", "20"}});
    }
    // Described when the fixture is constructed, before SetUp runs, and withdrawn when it is
    // destroyed.
    radios_described radios{ONE_RADIO};
};

// One configuration: the keys are laid over the settings of SetUp, and ibss is handed to
// supplicant_config as it is. An absent entry that ends in = stands for the field with whatever
// value.
struct conf_case {
    const char *name;
    kv keys;
    bool ibss;
    std::vector<std::string> lines;    // present
    std::vector<std::string> absent;   // not present
};

// Each row is checked twice, against the lines it should and should not hold and by the real
// parser, so a line that looks right but is misplaced or misspelt fails as well.
TEST_F(Supplicant, ConfigurationsReadByWpaSupplicant) {
    // The misspelt htmodes is not one of the fields filtered out, so it reaches the parser and
    // must be reported. Without this, a checker that accepts everything would pass all rows.
    ASSERT_NE(wpa_supplicant_errors("network={\n\thtmodes=HT20\n}\n"), "");   // the checker sees faults
    // Some values are worked out. In the scan list, 2412-2437 expands to the radio's six channels
    // in that span, the reversed 5200-5180 gives 5180 5200, a repeated 5180 stays, and the last
    // three ranges add nothing, while the single 5300 is kept though the radio does not list it.
    // The mesh centre is 5180 + 30 = 5210. WEP keys count from 1 in the settings and from 0 in the
    // file, so key 2 becomes wep_key1 and index 1. The hex SSID is the bytes of the text, 61 22 62
    // 0a and so on.
    const conf_case cases[] = {
        {"psk2 with the older cipher key",
         {{"wlan0_akm", "psk2"}, {"wlan0_crypto", "aes"}},
         false,
         {"ap_scan=1", "ctrl_interface=/var/run/wpa_supplicant", "eapol_version=1", "network={", "\tssid=\"home\"",
          "\tscan_ssid=1", "\tkey_mgmt=WPA-PSK ", "\tieee80211w=0", "\tpairwise=CCMP", "\tgroup=CCMP TKIP",
          "\tproto=RSN", "\tpsk=\"correct horse\"", "}"},
         {"\tdisable_ht=1", "\tdisable_vht=1", "sae_groups=19 20 21"}},
        {"sae only",
         {{"wlan0_akm", "psk3"}, {"wlan0_sae_key", "sae secret"}, {"wlan0_net_mode", "g-only"}},
         false,
         {"sae_groups=19 20 21", "\tkey_mgmt=SAE ", "\tieee80211w=2", "\tproto=RSN", "\tsae_password=\"sae secret\"",
          "\tdisable_ht=1", "\tdisable_vht=1", "\tdisable_ht40=1"},
         {"\tpsk=\"correct horse\""}},
        {"wpa and wpa2 with a raw key, fast roaming, a fixed access point and background scans",
         {{"wlan0_akm", "psk psk2"},
          {"wlan0_ft", "1"},
          {"wlan0_mfp", "-1"},
          {"wlan0_bssid", "02:11:22:33:44:55"},
          {"wlan0_bgscan_mode", "simple"},
          {"wlan0_crypto", "tkip+aes"},
          {"wlan0_wpa_psk", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}},
         false,
         {"\tkey_mgmt=WPA-PSK FT-PSK ", "\tieee80211w=1", "\tproto=WPA RSN", "\tbssid=02:11:22:33:44:55",
          "\tbgscan=\"simple:30:-45:300\"", "\tpairwise=CCMP TKIP",
          "\tpsk=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
         {}},
        {"learning background scan, single scan frequencies",
         {{"wlan0_akm", "psk2"},
          {"wlan0_bgscan_mode", "learn"},
          {"wlan0_bgscan_short_int", "10"},
          {"wlan0_scanlist", "2412-2437;5180,5200-5180 2410-2414 2442-2442 x-y 5300"}},
         false,
         {"\tbgscan=\"learn:10:-45:300:/tmp/wlan0_bgscan.db\"",
          "\tscan_freq=2412 2417 2422 2427 2432 2437 5180 5180 5200 5300"},
         {}},
        {"mesh point with SAE at 80 MHz",
         {{"wlan0_mode", "mesh"},
          {"wlan0_akm", "psk3"},
          {"wlan0_sae_key", "meshpass"},
          {"wlan0_channel", "5180"},
          {"wlan0_channelbw", "80"},
          {"wlan0_net_mode", "ac-only"},
          {"wlan0_crypto", "aes"}},
         false,
         {"\tmode=5", "\tmesh_fwding=1", "\tfixed_freq=1", "\tfrequency=5180", "\tht40=1", "\thtmode=HT40+", "\tvht=1",
          "\tmax_oper_chwidth=1", "\tvht_center_freq1=5210", "\tnoscan=1", "\tpairwise=CCMP", "\tgroup=CCMP",
          "\tieee80211w=2"},
         {"ap_scan=1", "ap_scan=2", "\tscan_ssid=1", "\tdisable_vht=1"}},
        {"ad-hoc on a 10 MHz channel with a cell id",
         {{"wlan0_mode", "infra"},
          {"wlan0_akm", "disabled"},
          {"wlan0_channel", "2412"},
          {"wlan0_channelbw", "10"},
          {"wlan0_cellid", "02:00:00:00:00:01"},
          {"wlan0_net_mode", "ng-only"}},
         true,
         {"ap_scan=2", "\tmode=1", "\tfrequency=2412", "\tbssid=02:00:00:00:00:01", "\tkey_mgmt=NONE",
          "\tdisable_ht40=1", "\thtmode=NOHT"},
         {"\tht40=1", "\tvht=1", "\tdisable_ht=1"}},
        {"open network without HT: no disable_ht40 beside disable_ht",
         {{"wlan0_akm", "disabled"}, {"wlan0_net_mode", "b-only"}},
         false,
         {"\tdisable_ht=1", "\tkey_mgmt=NONE"},
         {"\tdisable_ht40=1"}},
        {"wep with the second key",
         {{"wlan0_akm", "wep"}, {"wlan0_key2", "0123456789"}, {"wlan0_key", "2"}},
         false,
         {"auth_alg=OPEN", "wep_key1=0123456789", "wep_tx_keyidx=1", "\tkey_mgmt=NONE"},
         {"wep_key0=0123456789"}},
        {"peap with WPA2 enterprise, a CA, phase 2 and an anonymous identity",
         {{"wlan0_akm", "peap wpa2"},
          {"wlan0_peap8021xuser", "alice"},
          {"wlan0_peap8021xpasswd", "wonder land"},
          {"wlan0_peap8021xca", "-----BEGIN CERTIFICATE-----\n"},
          {"wlan0_peap8021xphase2", "auth=MSCHAPV2"},
          {"wlan0_peap8021xanon", "anonymous"},
          {"wlan0_crypto", "aes"}},
         false,
         {"ap_scan=1", "\teap=PEAP", "\tidentity=\"alice\"", "\tpassword=\"wonder land\"",
          "\tca_cert=\"/tmp/wlan0/ca.pem\"", "\tphase1=\"peapver=0\"", "\tphase2=\"auth=MSCHAPV2\"",
          "\tanonymous_identity=\"anonymous\"", "\tkey_mgmt=WPA-EAP ", "\tieee80211w=0"},
         {}},
        {"ttls alone: no empty key_mgmt line",
         {{"wlan0_akm", "ttls"},
          {"wlan0_ttls8021xuser", "bob"},
          {"wlan0_ttls8021xpasswd", "pw"},
          {"wlan0_ttls8021xaddopt", "priority=5"}},
         false,
         {"\teap=TTLS", "\tidentity=\"bob\"", "\tpriority=5"},
         {"\tkey_mgmt=", "\tca_cert=\"/tmp/wlan0/ca.pem\""}},
        {"tls with WPA3 enterprise and leap",
         {{"wlan0_akm", "tls leap wpa3"},
          {"wlan0_tls8021xuser", "carol"},
          {"wlan0_tls8021xpasswd", "keypass"},
          {"wlan0_tls8021xca", "ca"},
          {"wlan0_tls8021xpem", "pem"},
          {"wlan0_tls8021xprv", "private key"},
          {"wlan0_leap8021xuser", "dave"},
          {"wlan0_leap8021xpasswd", "leap"}},
         false,
         {"\teap=TLS", "\tclient_cert=\"/tmp/wlan0/user.pem\"", "\tprivate_key=\"/tmp/wlan0/user.prv\"",
          "\tprivate_key_passwd=\"keypass\"", "\teapol_flags=3", "\teap=LEAP", "\tauth_alg=LEAP", "\tieee80211w=2"},
         {}},
        {"an SSID and identity that would break their lines go in hex",
         {{"wlan0_akm", "peap wpa2"}, {"wlan0_ssid", "a\"b\nnetwork={"}, {"wlan0_peap8021xuser", "x\"\n}"}},
         false,
         {"\tssid=6122620a6e6574776f726b3d7b", "\tidentity=78220a7d"},
         {}},
    };
    for (const conf_case &c : cases) {
        // Puts the row's name into any failure message below.
        SCOPED_TRACE(c.name);
        // Drops the keys of the previous row, which would otherwise mix with this one, such as a
        // mesh mode or a cipher setting.
        SetUp();
        nvram_set_many(c.keys);
        std::optional<std::string> conf = supplicant_config("wlan0", c.ibss);
        // A refused configuration ends the test here, since the text is read below; the remaining
        // rows are then not run.
        ASSERT_TRUE(conf);
        for (const std::string &l : c.lines)
            EXPECT_TRUE(has_line(*conf, l)) << l << "\n" << *conf;
        // Usually a whole line is compared. For an entry ending in =, that would find only an
        // empty value, so the text is searched as well: the ttls row demands no key_mgmt field of
        // any kind.
        for (const std::string &l : c.absent)
            EXPECT_FALSE(has_line(*conf, l) || (l.back() == '=' && conf->find(l) != std::string::npos)) << l << "\n"
                                                                                                        << *conf;
        EXPECT_EQ(wpa_supplicant_errors(*conf), "") << *conf;
    }
}

// Covers the files written for a TLS client, the settings for which no configuration is produced,
// and the method markers left in nvram.
TEST_F(Supplicant, FilesAndRefusals) {
    nvram_set_many({{"wlan0_akm", "tls"}, {"wlan0_tls8021xprv", "private key"}, {"wlan0_supplicantext", "# mine\n"}});
    // Writes the configuration to /tmp/wlan0_wpa_supplicant.conf and the certificates and keys
    // beneath /tmp/wlan0, the paths the configuration refers to.
    write_supplicant_config("wlan0", false);
    struct stat st {};
    ASSERT_EQ(stat("/tmp/wlan0_wpa_supplicant.conf", &st), 0);
    // The configuration can hold passwords and the directory holds the private key, so owner-only
    // modes are required: 0600 for the files and 0700 for the directory.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat("/tmp/wlan0", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat("/tmp/wlan0/user.prv", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file("/tmp/wlan0/user.prv"), "private key");
    // The user's own text follows the closing brace of the network block, unchanged and at the
    // end.
    EXPECT_TRUE(read_file("/tmp/wlan0_wpa_supplicant.conf").ends_with("}\n# mine\n"));
    EXPECT_EQ(nvram_safe_get("wlan0_tls"), "");   // markers are the personal methods'

    // what cannot be written safely writes nothing
    const kv refused[] = {
        {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "short"}},
        {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "line\nbreak pass"}},
        {{"wlan0_akm", "wep"}, {"wlan0_key1", "12345678"}},
        {{"wlan0_akm", "unknown"}},
    };
    // The refusals have different causes: a pass phrase of 5 characters where 8 are the least, a
    // newline inside one of sufficient length, a WEP key of 8 characters, which is none of the
    // usual lengths (5 or 13 characters, 10 or 26 hex digits), and an unknown method. The first
    // key of each row is the method, which labels the failure.
    for (const kv &keys : refused) {
        SetUp();
        nvram_set_many(keys);
        EXPECT_FALSE(supplicant_config("wlan0", false)) << keys[0].second;
    }
    // The interface name becomes part of paths such as /tmp/wlan0/ca.pem, so a name that would
    // climb out of /tmp must be turned down.
    EXPECT_FALSE(supplicant_config("../etc", false));
    // Removes the unknown method of the last row, which would make the next call fail.
    SetUp();
    nvram_set_many({{"wlan0_akm", "psk2 psk3"}});
    // Building the text is enough to set the markers of both methods; no file has to be written.
    ASSERT_TRUE(supplicant_config("wlan0", false));
    EXPECT_EQ(nvram_safe_get("wlan0_psk2"), "1");
    EXPECT_EQ(nvram_safe_get("wlan0_psk3"), "1");
}

// The legacy path takes the SSID as an argument, and it wins over the wlan0_ssid set in SetUp.
// Here mfp=1 makes frame protection required (2), where -1 in the table above made it optional
// (1).
TEST_F(Supplicant, LegacyConfigurationAndStart) {
    nvram_set_many({{"wlan0_akm", "psk2"},
                    {"wlan0_mfp", "1"},
                    {"wlan0_crypto", "aes"},
                    {"wlan0_mode", "wdssta"},
                    {"wlan0_bridged", "1"},
                    {"wlan0_wpa_debug", "2"}});
    std::optional<std::string> conf = legacy_supplicant_config("wlan0", "given");
    ASSERT_TRUE(conf);
    EXPECT_TRUE(has_line(*conf, "\tssid=\"given\""));
    EXPECT_TRUE(has_line(*conf, "\tieee80211w=2"));
    EXPECT_TRUE(has_line(*conf, "\tgroup=CCMP TKIP"));
    EXPECT_EQ(wpa_supplicant_errors(*conf), "") << *conf;

    // the daemon's start recorded by a stand-in
    nvram_set_many({{"wlan0_akm", "peap wpa2"}, {"lan_ifname", "br0"}});
    {
        // Lives only within this block. Its destructor restores the search path, which the last
        // check depends on: that one needs the real wpa_supplicant, not the recorder.
        stand_ins daemons({"wpa_supplicant"});
        // Writable arrays, because argv takes pointers to non-const characters.
        char arg0[] = "supplicant", arg1[] = "wlan0";
        char *argv[] = {arg0, arg1, nullptr};
        EXPECT_EQ(supplicant_main(2, argv), 0);
        EXPECT_TRUE(stand_ins::recorded(R"(["iwpriv","wlan0","hostroaming","2"])")) << stand_ins::records();
        // The recorder logs the argument vector as JSON, so this checks order as well as content.
        // Being bridged, the interface has -b with the bridge from lan_ifname, and the pid file is
        // the one named after the interface.
        EXPECT_TRUE(stand_ins::recorded(R"(["wpa_supplicant","-P","/var/run/wlan0_wpa_supplicant.pid","-b","br0",)"
                                        R"("-Bdds","-Dwext","-iwlan0","-c","/tmp/wlan0_wpa_supplicant.conf"])"))
            << stand_ins::records();
    }
    // Reads back the file that supplicant_main left behind, so the PEAP configuration is checked
    // as it lies on disk.
    EXPECT_EQ(wpa_supplicant_errors(read_file("/tmp/wlan0_wpa_supplicant.conf")), "");
}

}   // namespace
