// IPv4 addresses, netmasks and prefix lengths: parsing, dotted text and the arithmetic between them.
// Addresses as numbers are in host order.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A dotted address as a number; nullopt when it is not one.
std::optional<uint32_t> ipv4_to_u32(std::string_view addr);
// The dotted text of an address.
std::string u32_to_ipv4(uint32_t addr);

// Prefix length of a netmask ("255.255.255.0" 24, "0.0.0.0" 0); -1 when it is no address or its
// ones are not contiguous ("255.0.255.0"): such a mask has no prefix length, and writing one
// (the count of its ones, or its leading ones) would name another network.
int netmask_prefix(std::string_view mask);
int netmask_prefix(in_addr mask);
// The netmask of a prefix length 0..32 (host order).
uint32_t prefix_to_mask(int bits);
// Prefix length for the `getmask` command and its callers: as netmask_prefix, but 0 for a mask
// that is refused.
int getmask(std::string_view netmask);

// The broadcast and network address of an address under a netmask, "" when either is not valid.
std::string get_broadcast(std::string_view addr, std::string_view netmask);
std::string get_network(std::string_view addr, std::string_view netmask);
// Octet n (0..3) of a dotted address, or -1.
int get_single_ip(std::string_view addr, int octet);
// The end address of a range given its start address and the end word: a dotted address stands for
// itself, a number replaces the last octet of the start. "" when the result is no address.
std::string get_complete_ip(std::string_view start, std::string_view end);
// The IPv4 address of a host name (an address is returned as it is), "0.0.0.0" when it cannot be
// resolved or is not a valid host name.
std::string getIPFromName(std::string_view name);

// "a.b.c.d/n" into address and netmask; 0, or -22 (-EINVAL) for anything else.
int inet_cidr_to_addr(std::string_view cidr, in_addr *addr, in_addr *netmask);
// "a.b.c.d/n" from an address and a contiguous netmask.
std::string inet_addr_to_cidr(in_addr addr, in_addr netmask);
in_addr inet_netaddr_of(in_addr addr, in_addr netmask);
in_addr inet_bcastaddr_of(in_addr net, in_addr netmask);
// The dotted text of an address in network order.
std::string inet_text(in_addr addr);
