// The bridge settings the configuration gives (`bridges`, `lan_stp`).
#pragma once

#include <string>
#include <string_view>

// Spanning tree of a bridge as configured: the mode of its `bridges` entry (anything but "Off" is
// on); for the LAN bridge without an entry, `lan_stp` "1". 1 on, 0 off.
int getBridgeSTP(std::string_view br);
// Spanning-tree mode of a bridge: field 1 of its `bridges` entry ("Off", "STP", "RSTP", "MSTP");
// for the LAN bridge without an entry "STP" when `lan_stp` is 1, else "Off".
std::string getBridgeSTPType(std::string_view br);
// Maximum age and forward delay of a bridge, in seconds: fields 5 and 4 of its `bridges` entry,
// else 20 and 15.
int getBridgeMaxAge(std::string_view br);
int getBridgeForwardDelay(std::string_view br);
