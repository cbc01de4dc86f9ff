// Wireless: radios, the hostapd and wpa_supplicant configurations, supervision, site survey.
//
// Not written yet: the routines below are declared weakly, here only, and a caller checks them for
// null. The file that writes one declares it in this header without the attribute (a weak
// declaration seen by the definition would make the definition weak, and a second one would then
// link silently).
#pragma once

#include <string>
#include <string_view>

// The number of radios, and the radio an interface belongs to.
int get_wl_instances() __attribute__((weak));
int get_wl_instance(std::string_view ifname) __attribute__((weak));
// The interface is a radio of the mac80211 stack.
bool is_mac80211(std::string_view ifname) __attribute__((weak));

// Written (wireless/modes.cpp): the wireless interfaces by the mode the configuration gives them.
// The wireless interface running as a client ("sta", "wet", "apsta", "apstawet", "wdssta",
// "wdssta_mtik"), or "".
std::string getSTA();
// The wireless interface running as a client bridge ("wet", "apstawet"), or "".
std::string getWET();
// The default wireless interface name of radio n ("wlan0").
std::string get_wdev(int radio = 0);
