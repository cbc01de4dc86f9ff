// MAC addresses: "xx:xx:xx:xx:xx:xx" text, its six bytes, and arithmetic over all 48 bits.
#pragma once

#include <string>
#include <string_view>

// Parses "xx:xx:xx:xx:xx:xx" into six bytes; false when it is not a MAC address.
bool ether_atoe(std::string_view mac, unsigned char out[6]);
// Six bytes as "XX:XX:XX:XX:XX:XX" (upper case).
std::string ether_etoa(const unsigned char mac[6]);
// A MAC address plus n (carry over all six bytes), upper case; "" when mac is not a MAC address.
std::string mac_add(std::string_view mac, int n);
// A MAC address minus one, "" when it is not a MAC address.
std::string MAC_SUB(std::string_view mac);
