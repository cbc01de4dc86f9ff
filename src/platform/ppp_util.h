// Platform calls of the PPP, tunnel and mobile-broadband code: pending actions, name resolution,
// point-to-point peer addresses and the modem inventory.
#pragma once

#include <string>
#include <string_view>

// check_action() and getIPFromName() are in platform/wan.h
#include "platform/wan.h"

// The peer (destination) address of a point-to-point interface, "" when it has none.
std::string get_dstaddr(std::string_view ifname);
// Detects the USB modem and fills `3gcontrol` and `3gdata`. Without a detected device the keys
// keep their values. The inventory is read from "/tmp/3g_modem" ("control=<dev>" and
// "data=<dev>" lines, as the USB hotplug writes it), else a QMI device ("/dev/cdc-wdm0") is taken.
void get3GControlDevice();
