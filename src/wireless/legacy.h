// Radios of the legacy driver (a parent device wifi<n>, virtual interfaces made by wlanconfig,
// settings through iwpriv, iwconfig and /proc/sys/dev/wifi<n>).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Site survey through the driver's private scan request; 0, or -1 when the results cannot be read.
int legacy_site_survey(const std::string &ifname);

// Configures radio n of the legacy driver and its virtual interfaces, and starts their daemons.
void configure_legacy_radio(int radio);
// Settings of radio R applied to interface X.
void set_legacy_netmode(std::string_view radio, std::string_view ifname);
void set_legacy_rates(std::string_view radio, std::string_view ifname);
void set_scanlist(std::string_view ifname);
void set_legacy_rts_protmode(std::string_view ifname);
void set_legacy_macfilter(std::string_view ifname);
// The values written under /proc/sys/dev/wifi<n>/ for radio n (name, value), in order; maxvaps is
// the running maximum of the pass.
std::vector<std::pair<std::string, int>> legacy_radio_proc_values(int radio, int maxvaps);
// The minimum rate that survives the width's limits (the key is reset to 0 when it does not).
std::string legacy_minrate(std::string_view radio);
