// Wireless: radios, the hostapd and wpa_supplicant configurations, supervision, site survey.
//
// The radio inventory and capabilities are in wireless/radio/radio.h, the station and mesh
// configurations in wireless/supplicant.h, the legacy driver's radios in wireless/legacy.h (all
// included here).
#pragma once

#include "wireless/legacy.h"
#include "wireless/radio/radio.h"
#include "wireless/supplicant.h"

#include <string>
#include <string_view>

// --- the wireless interfaces by the mode the configuration gives them (modes.cpp) ------------
// The wireless interface running as a client ("sta", "wet", "apsta", "apstawet", "wdssta",
// "wdssta_mtik"), or "".
std::string getSTA();
// The wireless interface running as a client bridge ("wet", "apstawet"), or "".
std::string getWET();
// The default wireless interface name of radio n ("wlan0").
std::string get_wdev(int radio = 0);

// --- bring-up (configure.cpp) --------------------------------------------------------------------
int start_configurewifi();
int start_deconfigurewifi();
int mesh_params_main(int argc, char **argv);
int vhtcaps_main(int argc, char **argv);

// Tears every radio down and configures them all again from the configuration.
void configure_wifi();
// Stops the radio daemons and removes every radio interface.
void deconfigure_wifi();
void configure_single_ath9k(int radio);
void deconfigure_single_ath9k(int radio);
// (Re)starts the hostapd of an interface on a configuration file. A pid found in the interface's
// pid file is signalled only when it is a running hostapd.
void launch_hostapd(std::string_view conffile, std::string_view ifname);
// The interface's RTS threshold (`iwconfig <if> rts ...`).
void setRTS(std::string_view ifname);
// The channel mode word of an interface for iw: "NOHT", "HT20", "HT40+", "HT40-", "80MHz",
// "160MHz" or "80+80MHz".
std::string gethtmode(std::string_view ifname);
void set_mesh_params(std::string_view ifname);
// The interface's MAC address as "XX:XX:XX:XX:XX:XX"; out is left alone when none is known.
void format_iface_hwaddr(std::string_view ifname, std::string &out);
// Channel width of an interface in MHz from `<if>_channelbw`: 5, 10, 20, 40, 80, 160 or 8080.
int wifi_width(std::string_view ifname);

// --- access points (hostapd.cpp) -----------------------------------------------------------------
// Writes the radio section and first BSS (first true) or appends BSS k (first false) of
// /tmp/<radio>_hostap.conf. true when something was written (a BSS in 802.1X-only mode gets none).
bool write_hostapd_config(std::string_view radio, bool first, int k);
// Legacy driver path: writes and starts the single-BSS hostapd of an interface, or the RADIUS MAC
// authenticator, or switches encryption off.
void start_legacy_hostapd(std::string_view ifname);

// --- security lines (security.cpp) ---------------------------------------------------------------
// Appends the security lines of BSS ifname to a hostapd configuration being written.
void write_hostapd_security(std::string &out, std::string_view ifname, bool first);
// The 802.1X RADIUS server lines of an interface.
void write_radius_servers(std::string &out, std::string_view ifname);
// Appends the cipher names chosen by the interface's markers to pairwise (and group, when given).
void select_ciphers(std::string_view ifname, std::string &pairwise, std::string *group, bool strict);
void load_crypto_modules(std::string_view ifname);
// SSID line of hostapd: "ssid=<text>" for printable ASCII, else "ssid2=<hex>".
std::string hostapd_ssid_line(std::string_view ssid);
// The logger lines of a hostapd section, at the level `<x>_wpa_debug` asks for.
void hostapd_logger_lines(std::string &out, std::string_view x);
