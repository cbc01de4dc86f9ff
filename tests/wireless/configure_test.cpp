// Small routines of the bring-up: channel mode words and widths for iw.
#include "platform/nvram.h"
#include "wireless/wireless.h"

#include <gtest/gtest.h>

namespace {

// Runs each row through the store and asks for both the mode word and the numeric width of the
// same radio. All four keys are written every time, so nothing carries over from the row before.
// The two answers can differ: 10 still gives HT20 as its mode, and WEP or a g-only or b-only
// network turns the mode into NOHT while the width stays.
TEST(Configure, ChannelModeForIw) {
    struct {
        const char *bw, *sb, *net_mode, *akm, *mode;
        int width;
    } cases[] = {
        {"2040", "", "mixed", "", "HT40-", 40},      {"2040", "ull", "mixed", "", "HT40+", 40},
        {"40", "upper", "ng-only", "", "HT40+", 40}, {"80", "", "ac-only", "", "80MHz", 80},
        {"160", "", "mixed", "", "160MHz", 160},     {"80+80", "", "mixed", "", "80+80MHz", 8080},
        {"20", "", "mixed", "", "HT20", 20},         {"10", "", "mixed", "", "HT20", 10},
        {"", "", "mixed", "", "HT20", 20},           {"80", "", "mixed", "wep", "NOHT", 80},
        {"40", "", "g-only", "", "NOHT", 40},        {"40", "", "b-only", "psk2", "NOHT", 40},
    };
    for (auto &c : cases) {
        nvram_set("wlan7_channelbw", c.bw);
        nvram_set("wlan7_nctrlsb", c.sb);
        nvram_set("wlan7_net_mode", c.net_mode);
        nvram_set("wlan7_akm", c.akm);
        EXPECT_EQ(gethtmode("wlan7"), c.mode) << c.bw << " " << c.net_mode << " " << c.akm;
        EXPECT_EQ(wifi_width("wlan7"), c.width) << c.bw;
    }
}

}   // namespace
