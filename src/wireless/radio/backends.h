// The two sources of the radio inventory (used by inventory.cpp and the tests).
#pragma once

#include "wireless/radio/radio.h"

#include <string>
#include <string_view>
#include <vector>

// The radios the kernel reports through nl80211. false when the kernel has no nl80211 (or no
// wiphy): the caller then reads the description file.
bool nl80211_read_radios(std::vector<radio_info> &out);

// The radios of a description file's text. Entries with errors are skipped; every error is
// appended to *errors (one line each) when given.
std::vector<radio_info> parse_radio_description(std::string_view json, std::vector<std::string> *errors = nullptr);

// The standard channel set of a band, when a description lists none: 2.4 GHz channels 1 to 13,
// 5 GHz channels 36 to 165 (52 to 144 with radar detection).
std::vector<radio_channel> default_channels(bool band_2g, bool band_5g);

// hostapd's words for HT and VHT capability bits, in the order they are written.
struct cap_word {
    const char *word;
    uint32_t bits;
    uint32_t mask;
};
extern const std::vector<cap_word> ht_cap_words;
extern const std::vector<cap_word> vht_cap_words;
