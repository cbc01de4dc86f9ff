// Wireless watchdogs and radio control: the hostapd and wpa_supplicant of every interface checked
// and restarted, radios switched on and off, the radio schedule and wland daemons, the LEDs of
// secured networks, the addresses of virtual interfaces and the client-bridge relay.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

int start_checkhostapd();
int start_restarthostapd();
int start_restarthostapd_ifneeded();
int start_radio_off();
int start_radio_off_0();
int start_radio_off_1();
int start_radio_off_2();
int start_radio_on();
int start_radio_on_0();
int start_radio_on_1();
int start_radio_on_2();
int start_radio_timer();
int stop_radio_timer();
int start_ses_led_control();
int start_vifs();
int stop_vifs();
int start_stabridge();
int stop_stabridge();
int start_wland();
int stop_wland();

// How a watchdog pass treats an interface's daemon.
enum class watch_mode { check, forced, if_needed };
// Which daemon serves an interface: "wpa_supplicant" for the client, mesh and ad-hoc modes,
// "hostapd" for the access points ("ap", "wdsap"), "" for a disabled or unknown mode.
std::string_view supervised_daemon(std::string_view ifname);
// The pid a pid file names when that pid is a running process of the daemon (its first argument's
// base name begins with the daemon's name); 0 otherwise (no file, a stale or reused pid).
pid_t live_daemon_pid(const std::string &pidfile, std::string_view daemon);
// One pass over every radio (and, on radios that are not mac80211, their virtual interfaces).
void watchdog_pass(watch_mode mode);

// MTU, queue length, address and netmask of an interface that is not bridged, as configured.
void wifi_own_address(std::string_view ifname);
