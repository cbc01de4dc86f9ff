// wpa_supplicant configurations of the client, client-bridge, WDS-station, mesh and ad-hoc
// interfaces, and the legacy driver's supplicant start (the `supplicant` command).
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The path of an interface's configuration file.
std::string supplicant_conf_path(std::string_view ifname);

// The text of the configuration of a mac80211 interface (ibss: it joins an ad-hoc network), or
// nothing when none is written (an unknown key-management word, a value that cannot be written
// safely, an invalid interface name). Sets the method and cipher markers and writes the EAP
// certificates under /tmp/<if>/ as a side effect, as the file's writer does.
std::optional<std::string> supplicant_config(std::string_view ifname, bool ibss);
// The legacy driver's configuration (wireless-extensions driver); ssid replaces `<if>_ssid` when
// given.
std::optional<std::string> legacy_supplicant_config(std::string_view ifname, const char *ssid);

// Writes /tmp/<if>_wpa_supplicant.conf (mode 0600) for a mac80211 interface; the bring-up starts
// the daemon.
void write_supplicant_config(std::string_view ifname, bool ibss);
// Writes the file for a legacy-driver interface and starts wpa_supplicant on it.
void start_legacy_supplicant(std::string_view ifname, const char *ssid);
// `supplicant <ifname> [ssid]`
int supplicant_main(int argc, char **argv);

// A value as wpa_supplicant reads a string: "text" in quotes when it is printable ASCII without a
// quote or backslash, else its bytes in hex (so no value can end the line or the string early).
std::string wpa_string(std::string_view value);
