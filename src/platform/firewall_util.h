// Platform tests and address helpers the firewall and traffic shaping rely on.
#pragma once

#include "platform/inet.h"   // getmask
#include "platform/wan.h"    // isvlan

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// true when the router is the NAT gateway of its LAN (`wk_mode` "gateway" or unset, or "olsr" with
// `olsrd_gateway` 1); false in pure routing mode.
bool has_gateway();
// Above 0 when multicast (IGMP) forwarding is wanted: `block_multicast` 0, plus one for every
// interface listed in the interface list whose `<name>_multicast` is 1.
int doMultiCast();
// The end address of a range given its start address and the end word: a dotted address stands for
// itself, a number replaces the last octet of the start. "" when the result is no address.
std::string get_complete_ip(std::string_view start, std::string_view end);
bool sv_valid_ipaddr(std::string_view text);
// true when text is a number within [low, high].
bool sv_valid_range(std::string_view text, int low, int high);
// Address to host-order number and back.
std::optional<uint32_t> ipv4_to_u32(std::string_view addr);
std::string u32_to_ipv4(uint32_t addr);

// An address alias of an interface ("eth1:0"): created with its address and netmask and brought up,
// or removed (its address set to 0.0.0.0). 0 or -1.
int ifalias_set(std::string_view alias, std::string_view addr, std::string_view netmask);
int ifalias_del(std::string_view alias);

// Loads the modules of a blank-separated list (in order, through insmod) that are not loaded yet:
// one already under /sys/module is skipped, and nothing is tried on a kernel without module
// support (no /proc/modules). Each insmod is a process of its own; a firewall restart would
// otherwise spend more on them than on the load of its rules.
void insmod_missing(std::string_view modules, const std::string &sys_module = "/sys/module",
                    const std::string &proc_modules = "/proc/modules");
