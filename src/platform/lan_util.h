// Platform calls of the LAN and routing code that the base layer lacks: bridge settings from the
// configuration, the promiscuous flag, netmask lengths, MAC arithmetic, word lists.
#pragma once

#include "platform/inet.h"  // getmask
#include "platform/wan.h"   // get_network, valid_netmask

#include <string>
#include <string_view>

// Spanning tree of a bridge as configured: the mode of its `bridges` entry (anything but "Off" is
// on); for the LAN bridge without an entry, `lan_stp` "1". 1 on, 0 off.
int getBridgeSTP(std::string_view br);
// Maximum age and forward delay of a bridge, in seconds: fields 5 and 4 of its `bridges` entry,
// else 20 and 15.
int getBridgeMaxAge(std::string_view br);
int getBridgeForwardDelay(std::string_view br);

// Adds flags to an interface's flags, keeping the others ("ifconfig <if> up" adds IFF_UP and
// IFF_RUNNING, "ifconfig <if> promisc" IFF_PROMISC). 0 or -1.
int add_ifflags(std::string_view ifname, int flags);
int set_promisc(std::string_view ifname);


// A MAC address minus one, "" when it is not a MAC address.
std::string MAC_SUB(std::string_view mac);

// Appends word to list with a separating blank (no blank before the first word); an empty word
// leaves the list as it is.
void strspcattach(std::string &list, std::string_view word);
