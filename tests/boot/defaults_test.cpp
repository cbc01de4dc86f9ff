// The default table, the migrations of old values, the login hashes and the board helpers.
#include "boot/defaults.h"
#include "boot/sysinit.h"
#include "network/lan.h"
#include "platform/nvram.h"
#include "platform/valid.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

// Copies the table into a map for lookup by name. emplace would keep the first of two equal names
// silently, which is why uniqueness is tested on the table itself.
std::map<std::string, std::string> table_map() {
    std::map<std::string, std::string> m;
    for (const default_pair &p : load_defaults())
        m.emplace(std::string(p.name), std::string(p.value));
    return m;
}

TEST(DefaultTable, KeysAreUniqueAndStorable) {
    std::set<std::string_view> seen;
    auto table = load_defaults();
    EXPECT_GT(table.size(), 500u);
    for (const default_pair &p : table) {
        // insert reports false in second when the name was seen before.
        EXPECT_TRUE(seen.insert(p.name).second) << "duplicate key " << p.name;
        EXPECT_TRUE(nvram_valid_key(p.name)) << p.name;
        // A value has to pass as a single line as well as the name as a key.
        EXPECT_TRUE(valid_line(p.value)) << p.name;
    }
}

TEST(DefaultTable, FactoryResetGivesAWorkingRouter) {
    auto m = table_map();
    // Only settings a fresh router depends on are pinned: LAN addressing and DHCP, the firewall
    // on, and remote access, SSH and telnet off. A deliberate change of one of these defaults has
    // to be made here too.
    const std::map<std::string, std::string> expected = {
        {"lan_ifname", "br0"},       {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
        {"lan_proto", "dhcp"},       {"dhcp_start", "192.168.1.100"}, {"dnsmasq_enable", "1"},
        {"dns_dnsmasq", "1"},        {"wan_proto", "dhcp"},          {"filter", "on"},
        {"remote_management", "0"},  {"remote_mgt_ssh", "0"},        {"remote_mgt_telnet", "0"},
        {"sshd_enable", "0"},        {"telnetd_enable", "0"},        {"nvram_ver", "10"},
        {"tcp_congestion_control", "westwood"}, {"wan_mtu", "1500"}, {"usb_mntpoint", "mnt"},
        {"router_name", "korvex"},
    };
    // m[k] yields an empty string for a missing key, and no expected value is empty, so an absent
    // default fails as well.
    for (auto &[k, v] : expected)
        EXPECT_EQ(m[k], v) << k;
    // no login in the clear, nor hashed: those are settings of the build
    EXPECT_FALSE(m.count("http_passwd"));
    EXPECT_FALSE(m.count("http_username"));
    // The login comes from these two functions instead of the table, and must already be in the
    // hashed form.
    EXPECT_TRUE(valid_md5crypt(factory_user_hash()));
    EXPECT_TRUE(valid_md5crypt(factory_passwd_hash()));
}

// An entry is brought to six words by appending zeros: four words gain two, five gain one. In the
// third case the entries for hostapd and pppd are dropped, while lan and x stay.
TEST(Migration, QosMacListsAreFilledAndCleaned) {
    struct {
        const char *before, *after;
    } cases[] = {
        {"00:11:22:33:44:55 100 1000 dev |", "00:11:22:33:44:55 100 1000 dev 0 0 |"},
        {"aa 100 1000 name 5 |", "aa 100 1000 name 5 0 |"},
        {"aa 1 2 hostapd 0 0 | bb 1 2 lan 0 0 | cc 1 2 pppd 0 0 | dd 1 2 x 0 0 |", "bb 1 2 lan 0 0 | dd 1 2 x 0 0 |"},
        // an entry without six words ends the list; what came before stays
        {"aa 1 2 x 0 0 | bb 1 |", "aa 1 2 x 0 0 |"},
    };
    for (auto &c : cases)
        EXPECT_EQ(migrate_svqos_macs(c.before), c.after) << c.before;
    // IP entries have five words, one fewer than MAC entries: the first gains a single 0, and the
    // second is complete and keeps its 7.
    EXPECT_EQ(migrate_svqos_ips("10.0.0.0/8 100 1000 name | 1.2.3.4 1 2 x 7 |"),
              "10.0.0.0/8 100 1000 name 0 | 1.2.3.4 1 2 x 7 |");
    // Three words gain two zeros; a complete entry passes unchanged.
    EXPECT_EQ(migrate_svqos_ips("a b c | d e f g h |"), "a b c 0 0 | d e f g h |");
}

TEST(Migration, PortVlansAndAthNames) {
    // The first word is kept and the port flags after it are renumbered.
    EXPECT_EQ(migrate_portvlans("1 18 19"), "1 19000 20000");
    // Not a plain multiplication by 1000: 21 becomes 18000, while 18, 19 and 20 each move up by
    // one to 19000, 20000 and 21000. 16, 17, 22 and 31 keep their number, and 32 and the word tag
    // pass through untouched.
    EXPECT_EQ(migrate_portvlans("0 16 17 20 21 22 31 32 tag"), "0 16000 17000 21000 18000 22000 31000 32 tag");
    // Only a word starting with ath and followed by a digit is renamed. The suffix of ath1.1
    // survives, and athx and bath0 are left alone.
    EXPECT_EQ(ath_to_wlan_words("eth0 ath0 ath1.1 athx bath0"), "eth0 wlan0 wlan1.1 athx bath0");
    // A three-field bridge entry is filled up to six fields with 0, 1 and 100. The second entry
    // already has six, so only its interface name changes.
    EXPECT_EQ(migrate_list_ifname("br1>ath0>0 br2>ath1>1>0>1>50", "bridgesif"), "br1>wlan0>0>0>1>100 br2>wlan1>1>0>1>50");
    EXPECT_EQ(migrate_list_ifname("ath0>5>0", "vlan_tags"), "wlan0>5>0");
    // Routes separate their fields with colons, so the name is found inside the word; the empty
    // last field is kept.
    EXPECT_EQ(migrate_list_ifname("10.0.0.0:255.0.0.0:1.2.3.4:0:ath0:", "static_route"),
              "10.0.0.0:255.0.0.0:1.2.3.4:0:wlan0:");
}

TEST(Login, HashFormAndRealMd5Crypt) {
    EXPECT_TRUE(valid_md5crypt("$1$abcdefgh$0123456789abcdefghijkl"));
    // In order: empty, plain text, no salt, a hash that is too short, a nine-character salt where
    // eight is the limit, a colon in the hash, and another scheme's prefix.
    for (const char *bad : {"", "admin", "$1$$0123456789abcdefghijkl", "$1$abc$short", "$1$abcdefghi$0123456789abcdefghijkl",
                            "$1$abc$0123456789abcdefghij:l", "$6$abc$0123456789abcdefghijkl"})
        EXPECT_FALSE(valid_md5crypt(bad)) << bad;
    std::string h = zencrypt("s3cret:pw");
    ASSERT_TRUE(valid_md5crypt(h)) << h;
    // crypt_r needs its state zeroed before the first call.
    crypt_data d{};
    // Passing the whole hash as the setting makes crypt_r reuse its salt, so the right password
    // must reproduce the same string.
    EXPECT_EQ(std::string(crypt_r("s3cret:pw", h.c_str(), &d)), h);
    EXPECT_NE(zencrypt("s3cret:pw"), h);   // fresh salt each time
}

TEST(Switch, PortListsAndLanKeys) {
    // The star becomes the t suffix of a tagged port, and the u suffix is dropped.
    EXPECT_EQ(swconfig_ports("1 2 3 4 8*"), "1 2 3 4 8t");
    EXPECT_EQ(swconfig_ports("0 8u"), "0 8");
    // The keys are cleared before each layout so that none left by an earlier one can satisfy a
    // check.
    nvram_clear();
    // Port 8 is in both lists and is taken as the CPU port. That leaves 4 for the WAN and 0 1 2 3
    // 5 7 for sw_lan1 to sw_lan6.
    switch_lan_keys(swconfig_ports("0 1 2 3 5 7 8*"), swconfig_ports("4 8u"), false);
    EXPECT_EQ(nvram_safe_get("sw_wan"), "4");
    EXPECT_EQ(nvram_safe_get("sw_cpuport"), "8");
    EXPECT_EQ(nvram_safe_get("sw_lan1"), "0");   // 5 and 7 are above the WAN port: no reversal
    EXPECT_EQ(nvram_safe_get("sw_lan6"), "7");
    nvram_clear();
    // Here port 5 is the shared CPU port and 4 the WAN, which leaves 0 to 3 for the LAN.
    switch_lan_keys("0 1 2 3 5t", "4 5", false);
    EXPECT_EQ(nvram_safe_get("sw_lan1"), "3");   // all below the WAN port: reversed
    EXPECT_EQ(nvram_safe_get("sw_lan4"), "0");
}

// The type decides as much as the value: 1200 passes for type 8 but not 9, and 900 for type 11 but
// not 10.
TEST(Overclocking, AcceptedValuesByPllType) {
    EXPECT_FALSE(overclocking_accepted(9, 1200));
    EXPECT_TRUE(overclocking_accepted(8, 1200));
    EXPECT_TRUE(overclocking_accepted(11, 900));
    EXPECT_FALSE(overclocking_accepted(10, 900));
    EXPECT_FALSE(overclocking_accepted(6, 600));
}

TEST(Calibration, OnlyCalibrationKeysFromFlash) {
    EXPECT_TRUE(rpcal_key("0:rpcal2g"));
    EXPECT_TRUE(rpcal_key("pci/1/1/rpcal5gb0"));
    // Containing rpcal is not enough: an equals sign, a blank or a newline spoils the name. The
    // newline case would otherwise carry a second key along.
    for (const char *bad : {"http_passwd", "rpcal=1", "0:rpcal x", "rpcal\nhttp_passwd", ""})
        EXPECT_FALSE(rpcal_key(bad)) << bad;
}

TEST(Country, CodesOfBothRadios) {
    nvram_clear();
    // One call for radio 0 fills the numbered wl0_ key, the unnumbered wl_ key and the 0: key.
    set_country_code(0, "EU", "13");
    EXPECT_EQ(nvram_safe_get("wl0_country_code"), "EU");
    EXPECT_EQ(nvram_safe_get("wl_country_rev"), "13");
    EXPECT_EQ(nvram_safe_get("0:ccode"), "EU");
    set_country_code(0, "US", "0");   // an existing revision stays
    // The code is kept along with the revision: the second call does not turn EU into US.
    EXPECT_EQ(nvram_safe_get("wl0_country_code"), "EU");
    // Adding or removing a country means changing this count.
    EXPECT_EQ(country_table().size(), 19u);
}

}   // namespace
