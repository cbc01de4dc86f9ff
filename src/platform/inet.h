// IPv4 address arithmetic and firewall mark layout for scripts and rule writers.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

// "a.b.c.d/n" into address and netmask; 0, or -22 (-EINVAL) for anything else.
int inet_cidr_to_addr(std::string_view cidr, in_addr *addr, in_addr *netmask);
// "a.b.c.d/n" from an address and a netmask (the prefix length of the mask's leading ones).
std::string inet_addr_to_cidr(in_addr addr, in_addr netmask);
in_addr inet_netaddr_of(in_addr addr, in_addr netmask);
in_addr inet_bcastaddr_of(in_addr net, in_addr netmask);
// Prefix length of a dotted netmask (its leading one bits); 0 when it does not parse.
int getmask(std::string_view netmask);
// The interface's IPv4 address as "a.b.c.d/n" ("0.0.0.0/0" when it has none).
std::string get_ipfrominterface(std::string_view ifname);

// The firewall mark string "0x<mark>/0x<mask>" of a service's bit field: "FORWARD" (bit 0),
// "HOTSPOT" (bit 8) and "QOS" (bits 13 to 22). A mark that does not fit gives
// "0xffffffff/0xffffffff"; an unknown service the mark over all 32 bits.
std::string get_NFServiceMark(std::string_view service, unsigned long mark);
