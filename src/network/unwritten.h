// Network routines that no file has written yet (the IPv6 tunnels).
//
// They are declared weakly, here only, and a caller checks them for null. The file that writes one
// declares it in its own header without the attribute and removes it here (a weak declaration seen
// by the definition would make the definition weak, and a second one would then link silently).
#pragma once

#include <string>
#include <string_view>

// The IPv6 tunnels of a WAN interface.
void stop_ipv6_tunnel(std::string_view wan_ifname) __attribute__((weak));
void start_6in4_tunnel(std::string_view wan_ifname) __attribute__((weak));
