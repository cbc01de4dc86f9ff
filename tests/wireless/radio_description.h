// The radio inventory of a wireless test: a description file (this kernel has no radios).
#pragma once

#include "platform/files.h"
#include "wireless/radio/radio.h"

#include <cstdlib>
#include <string>

// Radios of the description (JSON, as the inventory reads it) for the life of the object; none
// described again after it.
class radios_described {
public:
    explicit radios_described(const std::string &json) { use(json); }
    ~radios_described() {
        unsetenv("RADIO_DESCRIPTION");
        invalidate_channelcache();
    }
    void use(const std::string &json) {
        write_file("/tmp/test-radios.json", json);
        setenv("RADIO_DESCRIPTION", "/tmp/test-radios.json", 1);
        invalidate_channelcache();
    }
};

// One mac80211 radio on 2.4 and 5 GHz with a few channels of each.
inline const char *ONE_RADIO = R"({"radios": [{"phy": 0, "driver": "ath9k", "hwaddr": "02:11:22:33:44:55",
    "bands": ["2.4", "5"], "ht": ["HT40", "SHORT-GI-20", "SHORT-GI-40"],
    "channels": [{"freq": 2412}, {"freq": 2417}, {"freq": 2422}, {"freq": 2427}, {"freq": 2432},
                 {"freq": 2437}, {"freq": 2442}, {"freq": 5180}, {"freq": 5200}, {"freq": 5220},
                 {"freq": 5240}]}]})";
// The same radio on the legacy driver.
inline const char *ONE_LEGACY_RADIO = R"({"radios": [{"phy": 0, "legacy": true, "bands": ["2.4"]}]})";
