// Queries on the radio inventory: interface names, wide-channel positions and flags, the channel
// choice, capability strings.
#include "platform/nvram.h"
#include "wireless/radio_fixture.h"
#include "wireless/wireless.h"

#include <gtest/gtest.h>

namespace {

using Inventory = RadioTest;

// The radio number is taken from the digits right after the prefix, and a suffix such as .2 or
// .wds3 does not change it. The -1 rows cover a number past the last of the four radios (wlan4),
// no number at all, trailing text, another prefix and a minus sign.
TEST_F(Inventory, InterfaceNamesBelongToTheirRadio) {
    EXPECT_EQ(getdevicecount(), 4);
    struct {
        const char *name;
        int radio;
    } cases[] = {{"wlan0", 0}, {"wlan1.2", 1}, {"wlan3.wds3", 3}, {"wifi1", 1},  {"wlan4", -1},
                 {"wlan", -1}, {"wlan0x", -1}, {"eth0", -1},      {"wlan-1", -1}};
    for (auto &c : cases)
        EXPECT_EQ(get_wl_instance(c.name), c.radio) << c.name;
    EXPECT_TRUE(is_mac80211("wlan1.1"));
    EXPECT_FALSE(is_mac80211("eth0"));
    EXPECT_TRUE(is_brcmfmac("wlan2"));
    // The answer follows the description: phy 1 carries a vht list and phy 0 does not.
    EXPECT_TRUE(has_ac("wlan1") && !has_ac("wlan0"));
    EXPECT_TRUE(has_beacon_limit("wlan0") && has_static_smps("wlan0") && !has_dynamic_smps("wlan0"));
    EXPECT_EQ(get_ath9k_phy_idx(3), 3);
}

// The flag tells where a channel sits in its wide block. At 80 MHz the block 5180-5240 gives 0x20,
// 0x10, 0x08 and 0x04 from bottom to top, and at 40 MHz the lower channel has 0x10 and the upper
// 0x08. 2437 can pair either way, hence 0x18, while 5825 has no 80 MHz block and gets 0.
TEST_F(Inventory, FlagsOfWideChannelPositions) {
    auto flags = [](const char *ifname, int width, int freq) {
        for (const channel_record &c : mac80211_get_channels_simple(ifname, "US", width, 255))
            if (c.freq == freq)
                return static_cast<int>(c.flags);
        // A channel missing from the list must differ from one listed with flags 0, so it gives
        // -1, as wlan3's disabled 5240 does.
        return -1;
    };
    struct {
        const char *ifname;
        int width, freq, flags;
    } cases[] = {
        {"wlan1", 80, 5180, 0x20},
        {"wlan1", 80, 5200, 0x10},
        {"wlan1", 80, 5220, 0x08},
        {"wlan1", 80, 5240, 0x04},
        {"wlan1", 160, 5180, 0x80},
        {"wlan1", 160, 5320, 0x01},
        {"wlan1", 40, 5180, 0x10},
        {"wlan1", 40, 5200, 0x08},
        {"wlan1", 80, 5825, 0},
        {"wlan0", 40, 2412, 0x10},
        {"wlan0", 40, 2472, 0x08},
        {"wlan0", 40, 2437, 0x18},
        // a disabled channel breaks its blocks and is not listed itself
        {"wlan3", 80, 5180, 0},
        {"wlan3", 40, 5220, 0},
        {"wlan3", 80, 5260, 0x20},
        {"wlan3", 80, 5240, -1},
        {"wlan1", 20, 5180, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(flags(c.ifname, c.width, c.freq), c.flags) << c.ifname << " " << c.width << " " << c.freq;
}

// The last argument sets the block that is needed: 2 asks for 80 MHz and 4 for 160 MHz. An empty
// result means that no channel fits or that the name is no radio, so each result is asserted
// before it is read.
TEST_F(Inventory, AutomaticChannelAvoidsRadarAndNeedsAWholeBlock) {
    auto ac = mac80211autochannel("wlan1", 0, 2, 0, 2);
    ASSERT_TRUE(ac);
    EXPECT_EQ(ac->freq, 5180);
    // The same value as in the flag table above: 5180 is the lowest channel of its 80 MHz block.
    EXPECT_EQ(ac->flags, 0x20u);
    // wlan3: channel 48 is disabled, so 52-64 is the first whole 80 MHz block
    ac = mac80211autochannel("wlan3", 0, 2, 0, 2);
    ASSERT_TRUE(ac);
    EXPECT_EQ(ac->freq, 5260);
    EXPECT_FALSE(mac80211autochannel("wlan3", 0, 2, 0, 4));   // no 160 MHz block
    EXPECT_FALSE(mac80211autochannel("eth0", 0, 2, 0, 0));
}

// The distance runs from the channel to the centre of its block in steps of 5 MHz, and the side is
// its sign. For 5180 at 80 MHz the centre is 5210, so 30 / 5 = 6 upwards. The word tells where the
// secondary 20 MHz channel lies, which may be the other side: 5200 pairs with 5180 below (HT40-)
// though the centre is above it.
TEST_F(Inventory, ChannelOffsetOfTheConfiguredChannel) {
    struct {
        const char *ifname, *freq, *bw, *sb, *word;
        int side, dist;
    } cases[] = {
        {"wlan1", "5180", "80", "", "HT40+", 1, 6},
        {"wlan1", "5200", "80", "", "HT40-", 1, 2},
        {"wlan1", "5220", "80", "", "HT40+", -1, 2},
        {"wlan1", "5240", "80", "", "HT40-", -1, 6},
        {"wlan1", "5180", "160", "", "HT40+", 1, 14},
        {"wlan1", "5320", "160", "", "HT40-", -1, 14},
        {"wlan1", "5200", "40", "", "HT40-", -1, 2},
        {"wlan1", "5745", "80+80", "", "HT40+", 1, 6},
        // 2.4 GHz: the configured side, turned where the secondary channel would leave the band
        {"wlan0", "2437", "40", "", "HT40-", -1, 2},
        {"wlan0", "2437", "2040", "ull", "HT40+", 1, 2},
        {"wlan0", "2412", "40", "luu", "HT40+", 1, 2},
        {"wlan0", "2472", "40", "upper", "HT40-", -1, 2},
    };
    // All three settings are written for each row, the empty sideband too, so nothing is left from
    // the row before.
    for (auto &c : cases) {
        nvram_set(std::string(c.ifname) + "_channel", c.freq);
        nvram_set(std::string(c.ifname) + "_channelbw", c.bw);
        nvram_set(std::string(c.ifname) + "_nctrlsb", c.sb);
        // No row expects 0, so a call that leaves either value unset fails.
        int side = 0, dist = 0;
        EXPECT_EQ(get_channeloffset(c.ifname, &side, &dist), c.word) << c.freq << "/" << c.bw;
        EXPECT_EQ(side, c.side) << c.freq << "/" << c.bw;
        EXPECT_EQ(dist, c.dist) << c.freq << "/" << c.bw;
    }
}

// A token needs both the radio's description and the settings. HT40 is described for wlan0 but has
// no token of its own here.
TEST_F(Inventory, CapabilityStringsAreNarrowedByTheSettings) {
    EXPECT_EQ(mac80211_get_caps("wlan0", true, false, true, true, 0),
              "[LDPC][SHORT-GI-20][SHORT-GI-40][TX-STBC][RX-STBC1][DSSS_CCK-40]");
    EXPECT_EQ(mac80211_get_caps("wlan0", false, true, false, false, 0), "[TX-STBC][RX-STBC1]");
    EXPECT_EQ(mac80211_get_caps("wlan3", true, false, true, true, 0), "");   // no HT
    EXPECT_EQ(mac80211_get_vhtcaps("wlan1", true, true, false, false, false, false), "[RXLDPC][SHORT-GI-80]");
    // VHT160 comes first although the description lists it fourth, so the order is not that of the
    // description.
    EXPECT_EQ(mac80211_get_vhtcaps("wlan1", true, true, true, false, true, true),
              "[VHT160][RXLDPC][SHORT-GI-80][SHORT-GI-160][SU-BEAMFORMER][SU-BEAMFORMEE][MU-BEAMFORMER]");
    // With all settings on, a radio without a vht list still yields nothing.
    EXPECT_EQ(mac80211_get_vhtcaps("wlan0", true, true, true, true, true, true), "");
}

TEST_F(Inventory, AddressesAndNames) {
    // Filled with ones so that the 0x66 checked below, the last byte of phy 1's hwaddr, can only
    // come from the call.
    unsigned char m[6] = {1, 1, 1, 1, 1, 1};
    // no interface wlan1 here: the radio's permanent address; a virtual interface has none
    ASSERT_TRUE(wl_hwaddr("wlan1", m));
    EXPECT_EQ(m[5], 0x66);
    EXPECT_FALSE(wl_hwaddr("wlan1.1", m));
    EXPECT_FALSE(wl_hwaddr("wlan2", m));   // described without one
    EXPECT_STREQ(getIsoName("UNITED_STATES"), "US");
    EXPECT_STREQ(getIsoName("GERMANY"), "DE");
    EXPECT_EQ(getIsoName("ATLANTIS"), nullptr);
    // Channel 14 does not fit the 5 MHz raster of the other 2.4 GHz channels and needs a case of
    // its own. At 5 GHz the number is (5180 - 5000) / 5 = 36, and back 5000 + 5 * 149 = 5745.
    EXPECT_EQ(ieee80211_mhz2ieee(2484), 14);
    EXPECT_EQ(ieee80211_mhz2ieee(5180), 36);
    EXPECT_EQ(ieee80211_ieee2mhz(149, true), 5745);
}

// A missing description file counts as no radios rather than an error the caller must handle. The
// cache has to be dropped after the path changes, as the fixture does, because the radios of SetUp
// were described before.
TEST_F(Inventory, NoDescriptionNoRadios) {
    unsetenv("RADIO_DESCRIPTION");
    setenv("RADIO_DESCRIPTION", (root + "/absent.json").c_str(), 1);
    invalidate_channelcache();
    EXPECT_EQ(getdevicecount(), 0);
    EXPECT_EQ(get_wl_instance("wlan0"), -1);
    EXPECT_EQ(radio_off(0), -1);
}

}   // namespace
