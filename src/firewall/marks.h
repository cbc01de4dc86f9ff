// The layout of the firewall marks that rules, traffic shaping and scripts share.
#pragma once

#include <string>
#include <string_view>

// The firewall mark string "0x<mark>/0x<mask>" of a service's bit field: "FORWARD" (bit 0),
// "HOTSPOT" (bit 8) and "QOS" (bits 13 to 22). A mark that does not fit gives
// "0xffffffff/0xffffffff"; an unknown service the mark over all 32 bits.
std::string get_NFServiceMark(std::string_view service, unsigned long mark);
