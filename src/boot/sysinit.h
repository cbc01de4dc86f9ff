// System initialisation helpers shared by the boot routines and the tests.
#pragma once

#include "platform/board.h"

#include <string>
#include <string_view>
#include <vector>

int start_sysinit();
int start_devinit();
int start_detectdrivers();
int start_conntrack();
int start_overclocking();
int start_sysctl_config();
int start_sysctl_cleanup();

// The reboot sequence: sync, "/bin/umount" "-a" "-r", "event" "3" "1" "15".
void sys_reboot();

// Stores each pair under prefix + name (one transaction).
void set_prefixed_keys(std::string_view prefix, const std::vector<name_value> &pairs);

// The factory country codes: flash code, radio 0 code and revision, radio 1 code and revision
// (empty: as radio 0).
struct country_row {
    const char *flash, *code0, *rev0, *code1, *rev1;
};
const std::vector<country_row> &country_table();
void set_country_code(int radio, std::string_view code, std::string_view rev, bool pci_keys = false);
void country_from_flash(int radios);

// Stores sw_wan, sw_lan<n> and sw_cpuport from the LAN and WAN lists converted by swconfig_ports
// (network/lan.h).
void switch_lan_keys(std::string_view lan, std::string_view wan, bool four_lan_ports);

// A key that a calibration line of the flash may set.
bool rpcal_key(std::string_view key);
void load_rpcal_from_flash();

std::string device_fingerprint(const std::string &devices, bool pci);
void probe_drivers(const std::string &devices, std::string_view fpkey, std::string_view listkey,
                   std::string_view candidates, bool use_insmod);

// The overclocking values a CPU PLL type accepts.
bool overclocking_accepted(int plltype, int mhz);
