// hostapd configuration files: channel and width lines, BSSIDs, sections, the owner's own lines.
#include "platform/files.h"
#include "platform/nvram.h"
#include "text_lines.h"
#include "wireless/radio_fixture.h"
#include "wireless/wireless.h"

#include <gtest/gtest.h>

namespace {

// Writes hostapd files under the fixture's root directory and reads them back as lines. A call
// with true starts a radio's file with its main section, and a later call with false adds the
// section of one virtual interface, chosen by the last argument; the radio section therefore has
// to come first. Addresses worked out on the way are saved in the store and used again by later
// calls.
class Hostapd : public RadioTest {
protected:
    // The base class prepares the radios first; then the keys these tests touch are removed, so
    // that values set by one test do not reach the next.
    void SetUp() override {
        RadioTest::SetUp();
        for (const char *x : {"wlan0", "wlan0.1", "wlan0.2", "wlan1", "wlan1.1"})
            for (const char *k : {"channel", "channelbw", "net_mode", "vifs", "akm", "hwaddr", "bcn", "config",
                                  "macmode", "maclist", "mode", "nctrlsb"})
                nvram_safe_unset(std::string(x) + "_" + k);
        nvram_safe_unset("mac_clone_enable");
    }
    std::string conf(const char *radio) { return read_file(root + "/tmp/" + radio + "_hostap.conf"); }
};

TEST_F(Hostapd, AutomaticChannelAtEightyMegahertz) {
    nvram_set("wlan1_channel", "0");
    nvram_set("wlan1_channelbw", "80");
    ASSERT_TRUE(write_hostapd_config("wlan1", true, 0));
    std::string c = conf("wlan1");
    // Channel 0 means automatic, and 5180 MHz (channel 36) is written as the start. The 80 MHz
    // block from 5170 to 5250 has its centre at 5210.
    for (const char *l : {"ht_capab=[HT40+][LDPC][SHORT-GI-20][SHORT-GI-40]", "vht_oper_chwidth=1",
                          "vht_oper_centr_freq_seg0_idx_freq=5210", "channel=36", "frequency=5180", "hw_mode=a",
                          "ieee80211ac=1", "interface=wlan1", "bssid=00:11:22:33:44:66"})
        EXPECT_TRUE(has_line(c, l)) << l << "\n" << c;
    EXPECT_EQ(nvram_safe_get("wlan1_hwaddr"), "00:11:22:33:44:66");
}

TEST_F(Hostapd, CentreOfFixedWideChannels) {
    // The centre belongs to the fixed block that holds the channel, not to the channel itself.
    // 5180 and 5200 share one 40 MHz pair centred on 5190, and 5300 at 160 MHz lies in the block
    // from 5170 to 5330, centred on 5250.
    struct {
        const char *freq, *bw, *centre, *chwidth;
    } cases[] = {
        {"5200", "40", "vht_oper_centr_freq_seg0_idx_freq=5190", "vht_oper_chwidth=0"},
        {"5180", "40", "vht_oper_centr_freq_seg0_idx_freq=5190", "vht_oper_chwidth=0"},
        {"5240", "80", "vht_oper_centr_freq_seg0_idx_freq=5210", "vht_oper_chwidth=1"},
        {"5300", "160", "vht_oper_centr_freq_seg0_idx_freq=5250", "vht_oper_chwidth=2"},
    };
    for (auto &c : cases) {
        nvram_set("wlan1_channel", c.freq);
        nvram_set("wlan1_channelbw", c.bw);
        ASSERT_TRUE(write_hostapd_config("wlan1", true, 0));
        std::string text = conf("wlan1");
        EXPECT_TRUE(has_line(text, c.centre)) << c.freq << "/" << c.bw << "\n" << text;
        EXPECT_TRUE(has_line(text, c.chwidth)) << c.freq << "/" << c.bw;
    }
}

TEST_F(Hostapd, AccessPointOfAStationRadioUsesAPlaceholderChannel) {
    nvram_set("wlan1_channelbw", "80");
    ASSERT_TRUE(write_hostapd_config("wlan1", true, 1));
    std::string c = conf("wlan1");
    EXPECT_TRUE(has_line(c, "interface=wlan1.1"));
    EXPECT_TRUE(has_line(c, "frequency=5500"));
    // The 80 MHz block that starts with 5500 runs from 5490 to 5570, so its centre is 5530.
    EXPECT_TRUE(has_line(c, "vht_oper_centr_freq_seg0_idx_freq=5530"));
}

TEST_F(Hostapd, VirtualAccessPointsInOneFile) {
    nvram_set("wlan0_vifs", "wlan0.1 wlan0.2");
    nvram_set("wlan0_bcn", "50");
    nvram_set("wlan0.2_config", "max_listen_interval=100\nap_max_inactivity=300");
    ASSERT_TRUE(write_hostapd_config("wlan0", true, 0));
    nvram_set("wlan0.1_akm", "8021X");
    EXPECT_FALSE(write_hostapd_config("wlan0", false, 1));   // no section at all
    // The refused section of wlan0.1 must leave the file usable, since wlan0.2 is added to the
    // same file.
    ASSERT_TRUE(write_hostapd_config("wlan0", false, 2));
    std::vector<std::string> l = lines_of(conf("wlan0"));
    EXPECT_EQ(std::count(l.begin(), l.end(), "beacon_int=100"), 1);   // raised on a radio with a limit
    EXPECT_EQ(std::count(l.begin(), l.end(), "bss=wlan0.1"), 0);
    EXPECT_EQ(std::count(l.begin(), l.end(), "bss=wlan0.2"), 1);
    // The first octet 06 has the bit 0x02 set, which marks a locally administered address.
    EXPECT_EQ(std::count(l.begin(), l.end(), "bssid=06:11:22:33:44:55"), 1);
    EXPECT_EQ(nvram_safe_get("wlan0.2_hwaddr"), "06:11:22:33:44:55");
    ASSERT_GE(l.size(), 4u);
    // The owner's lines close the section, with an empty line before and after them.
    EXPECT_EQ(std::vector<std::string>(l.end() - 4, l.end()),
              (std::vector<std::string>{"", "max_listen_interval=100", "ap_max_inactivity=300", ""}));
    // the stored address is kept on the next pass
    nvram_set("wlan0.2_hwaddr", "02:AA:BB:CC:DD:EE");
    ASSERT_TRUE(write_hostapd_config("wlan0", false, 2));
    EXPECT_TRUE(has_line(conf("wlan0"), "bssid=02:AA:BB:CC:DD:EE"));
}

TEST_F(Hostapd, BssWithoutRadioSectionIsNotWritten) {
    // No radio section was written before, so there is nothing to add to, and the call must fail
    // without creating a file.
    EXPECT_FALSE(write_hostapd_config("wlan0", false, 1));
    EXPECT_FALSE(f_exists(root + "/tmp/wlan0_hostap.conf"));
    nvram_set("wlan0_akm", "8021X");
    // A radio section that can't be written leaves no file behind either.
    EXPECT_FALSE(write_hostapd_config("wlan0", true, 0));
    EXPECT_FALSE(f_exists(root + "/tmp/wlan0_hostap.conf"));
}

TEST_F(Hostapd, MacFilterFileHoldsAddressesOnly) {
    nvram_set("wlan0_macmode", "deny");
    nvram_set("wlan0_maclist", "00:0A:0B:0C:0D:0E nonsense 00:0A:0B:0C:0D:0F");
    ASSERT_TRUE(write_hostapd_config("wlan0", true, 0));
    EXPECT_EQ(read_file(root + "/tmp/wlan0_deny"), "00:0A:0B:0C:0D:0E\n00:0A:0B:0C:0D:0F\n");
    EXPECT_TRUE(has_line(conf("wlan0"), "deny_mac_file=" + root + "/tmp/wlan0_deny"));
    // In hostapd, 0 accepts stations unless they are in the deny list, which is what the deny mode
    // needs.
    EXPECT_TRUE(has_line(conf("wlan0"), "macaddr_acl=0"));
}

TEST_F(Hostapd, ClonedAddressOnlyOnTheFirstRadio) {
    nvram_set("mac_clone_enable", "1");
    nvram_set("def_whwaddr", "02:00:00:00:00:01");
    ASSERT_TRUE(write_hostapd_config("wlan0", true, 0));
    ASSERT_TRUE(write_hostapd_config("wlan1", true, 0));
    EXPECT_TRUE(has_line(conf("wlan0"), "bssid=02:00:00:00:00:01"));
    // Cloning is enabled for the whole device, yet the second radio keeps its own address;
    // otherwise both would send with the same BSSID.
    EXPECT_TRUE(has_line(conf("wlan1"), "bssid=00:11:22:33:44:66"));
}

}   // namespace
