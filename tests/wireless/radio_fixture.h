// Radios described for the wireless unit tests: a description file under a temporary root, named
// by RADIO_DESCRIPTION, read afresh for each test.
#pragma once

#include "platform/files.h"
#include "platform/paths.h"
#include "wireless/radio/radio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// wlan0: 2.4 GHz HT; wlan1: 5 GHz VHT with 160 MHz; wlan2: a FullMAC radio; wlan3: 5 GHz with a
// gap at channel 48 (no 80 MHz block at 36-48).
inline constexpr const char *TEST_RADIOS = R"({"radios": [
 {"phy": 0, "driver": "ath9k", "hwaddr": "00:11:22:33:44:55", "bands": ["2.4"],
  "ht": ["LDPC", "HT40", "SHORT-GI-20", "SHORT-GI-40", "TX-STBC", "RX-STBC1", "DSSS_CCK-40"],
  "features": ["beacon_limit", "static_smps"], "antennas": {"tx": 3, "rx": 3}},
 {"phy": 1, "driver": "ath10k", "hwaddr": "00:11:22:33:44:66", "bands": ["5"],
  "ht": ["LDPC", "HT40", "SHORT-GI-20", "SHORT-GI-40"],
  "vht": ["RXLDPC", "SHORT-GI-80", "SHORT-GI-160", "VHT160", "SU-BEAMFORMER", "SU-BEAMFORMEE", "MU-BEAMFORMER"]},
 {"phy": 2, "driver": "brcmfmac", "bands": ["2.4"], "ht": ["SHORT-GI-20"]},
 {"phy": 3, "driver": "mt76", "bands": ["5"], "channels": [5180, 5200, 5220, {"freq": 5240, "disabled": true},
  5260, 5280, 5300, 5320, {"freq": 5500, "dfs": true}]}
]})";

class RadioTest : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        char tmpl[] = "/tmp/radio-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_TRUE(set_sys_root(root));
        mkdir_p(root + "/tmp");
        mkdir_p(root + "/var/run");
        describe(TEST_RADIOS);
    }
    void TearDown() override {
        set_sys_root("");
        unsetenv("RADIO_DESCRIPTION");
        invalidate_channelcache();
        std::string rm = "rm -rf " + root;
        if (system(rm.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << root;
    }
    void describe(const char *json) {
        std::string path = root + "/radios.json";
        ASSERT_EQ(write_file(path, json), 0);
        setenv("RADIO_DESCRIPTION", path.c_str(), 1);
        invalidate_channelcache();
    }
};
