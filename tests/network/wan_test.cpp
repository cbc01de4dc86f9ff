// The WAN start's choices of MTU and MAC address.
#include "network/wan.h"
#include "platform/nvram.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <string>

namespace {

// The first three fields go into choose_wan_mtu and the last three are what must come back.
// want_mtu and want_set are separate because PPPoE at 1400 keeps 1400 as its value yet leaves the
// interface's own MTU alone.
struct mtu_case {
    const char *proto;
    bool enable;
    int wan_mtu;
    int want_mtu;
    bool want_enable;
    int want_set;   // 0: the interface keeps its MTU
};

// shown in test names and failures as "pppoe/on/1400"
void PrintTo(const mtu_case &c, std::ostream *os) {
    *os << c.proto << "/" << (c.enable ? "on" : "off") << "/" << c.wan_mtu;
}

class WanMtu : public ::testing::TestWithParam<mtu_case> {};

// Enabled values are clamped per protocol: PPPoE turns 500 into 576 and 1500 into 1492, PPTP turns
// 1000 into 1200. With the setting off the user's number is ignored, so PPPoE at 1400 gives 1492.
TEST_P(WanMtu, IsNormalised) {
    const mtu_case &c = GetParam();
    wan_mtu_choice got = choose_wan_mtu(c.proto, c.enable, c.wan_mtu);
    EXPECT_EQ(got.wan_mtu, c.want_mtu);
    EXPECT_EQ(got.mtu_enable, c.want_enable);
    EXPECT_EQ(got.set_mtu, c.want_set);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, WanMtu,
    ::testing::Values(mtu_case{"pppoe", false, 1400, 1492, true, 0},   // PPPoE turns the user's MTU on
                      mtu_case{"pppoe", true, 1500, 1492, true, 0}, mtu_case{"pppoe", true, 500, 576, true, 0},
                      mtu_case{"pppoe_dual", true, 1400, 1400, true, 0},
                      mtu_case{"pptp", false, 1500, 1460, false, 0}, mtu_case{"pptp", true, 1000, 1200, true, 0},
                      mtu_case{"l2tp", true, 1300, 1300, true, 0},
                      mtu_case{"dhcp", false, 1400, 1500, false, 0},   // forced 1500, interface keeps its own
                      mtu_case{"static", true, 1400, 1400, true, 1400},
                      mtu_case{"static", true, 100, 576, true, 576},
                      mtu_case{"static", true, 1500, 1500, true, 0}),
    [](const ::testing::TestParamInfo<mtu_case> &info) {
        // gtest accepts only letters, digits and underscores here and needs unique names, so the
        // slashes of PrintTo cannot be used and no two rows may share all three inputs.
        return std::string(info.param.proto) + (info.param.enable ? "_on_" : "_off_") +
               std::to_string(info.param.wan_mtu);
    });

class WanMac : public ::testing::Test {
protected:
    void SetUp() override {
        // Values set by one test would otherwise carry over into the next, for example a port_swap
        // that changes which MAC is the base.
        for (const char *k : {"mac_clone_enable", "def_hwaddr", "port_swap", "et1macaddr", "router_name",
                              "wlan0_mode", "wlan0_vifs"})
            nvram_safe_unset(k);
        nvram_set("et0macaddr", "00:11:22:33:44:50");
        nvram_set("wan_proto", "dhcp");
    }
};

// The WAN address is the base plus one (50 gives 51), or the base itself when the WAN is disabled.
// With port_swap the base is et1macaddr; the sum comes out in upper case, while get_base_hwaddr
// returns the stored text unchanged.
TEST_F(WanMac, DerivedFromTheSystemMac) {
    EXPECT_EQ(get_wan_hwaddr(), "00:11:22:33:44:51");
    EXPECT_EQ(choose_wan_mac("dhcp", "eth1"), "00:11:22:33:44:51");
    nvram_set("wan_proto", "disabled");
    EXPECT_EQ(get_wan_hwaddr(), "00:11:22:33:44:50");
    nvram_set("wan_proto", "dhcp");
    nvram_set("port_swap", "1");
    nvram_set("et1macaddr", "00:11:22:33:44:f0");
    EXPECT_EQ(get_wan_hwaddr(), "00:11:22:33:44:F1");
    EXPECT_EQ(get_base_hwaddr(), "00:11:22:33:44:f0");
}

// With cloning still enabled, an all-zero or empty address falls back to the derived one.
TEST_F(WanMac, CloneIsUsedUnlessAllZero) {
    nvram_set("mac_clone_enable", "1");
    nvram_set("def_hwaddr", "02:aa:bb:cc:dd:ee");
    EXPECT_EQ(choose_wan_mac("dhcp", "eth1"), "02:aa:bb:cc:dd:ee");
    nvram_set("def_hwaddr", "00:00:00:00:00:00");
    EXPECT_EQ(choose_wan_mac("dhcp", "eth1"), "00:11:22:33:44:51");
    nvram_set("def_hwaddr", "");
    EXPECT_EQ(choose_wan_mac("dhcp", "eth1"), "00:11:22:33:44:51");
}

// The board-specific steps follow the board, never a name the user gave the router.
TEST_F(WanMac, RouterNameIsNotTheBoard) {
    nvram_set("router_name", "48409");
    nvram_set("pci/1/1/macaddr", "02:00:00:00:00:99");
    EXPECT_EQ(get_wan_hwaddr(), "00:11:22:33:44:51");
    nvram_set("wlan0_mode", "sta");
    EXPECT_EQ(choose_wan_mac("pppoe", "eth1"), "00:11:22:33:44:52");
    // SetUp does not unset this key, so the test removes it itself.
    nvram_safe_unset("pci/1/1/macaddr");
}

// In sta mode PPPoE gets plus two even on eth1, but DHCP only when the WAN interface is wlan0
// itself.
TEST_F(WanMac, WirelessClientWanGetsSystemMacPlusTwo) {
    nvram_set("wlan0_mode", "sta");
    EXPECT_EQ(choose_wan_mac("dhcp", "wlan0"), "00:11:22:33:44:52");
    EXPECT_EQ(choose_wan_mac("pppoe", "eth1"), "00:11:22:33:44:52");
    EXPECT_EQ(choose_wan_mac("dhcp", "eth1"), "00:11:22:33:44:51");
}

}   // namespace
