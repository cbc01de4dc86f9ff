// Radios of the legacy driver (a parent device wifi<n>, virtual interfaces made by wlanconfig,
// settings through iwpriv, iwconfig and /proc/sys/dev/wifi<n>).
#pragma once

#include <string>
#include <string_view>

// Site survey through the driver's private scan request; 0, or -1 when the results cannot be read.
int legacy_site_survey(const std::string &ifname);
