// Helpers of the radio layer and the access-point bring-up that this branch calls before they are
// merged in: weak, so a caller checks them for null. Removed once the real ones are in.
#pragma once

#include "wireless/radio/radio.h"

#include <string>
#include <string_view>

bool is_brcmfmac(std::string_view ifname) __attribute__((weak));
bool has_ac(std::string_view ifname) __attribute__((weak));
bool issuperchannel(std::string_view ifname) __attribute__((weak));
bool isEMP(std::string_view ifname) __attribute__((weak));
std::vector<channel_record> mac80211_get_channels_simple(std::string_view ifname, std::string_view country,
                                                         int width, int max_channels) __attribute__((weak));
const char *getIsoName(std::string_view country) __attribute__((weak));
std::string get_channeloffset(std::string_view ifname, int *side, int *dist) __attribute__((weak));
int radio_on(int radio) __attribute__((weak));
int radio_off(int radio) __attribute__((weak));

void select_ciphers(std::string_view ifname, std::string &pairwise, std::string *group, bool strict)
    __attribute__((weak));
void load_crypto_modules(std::string_view ifname) __attribute__((weak));
void configure_wifi() __attribute__((weak));
void deconfigure_wifi() __attribute__((weak));
void launch_hostapd(std::string_view conffile, std::string_view ifname) __attribute__((weak));
void setRTS(std::string_view ifname) __attribute__((weak));
void format_iface_hwaddr(std::string_view ifname, std::string &out) __attribute__((weak));
void start_legacy_hostapd(std::string_view ifname) __attribute__((weak));
