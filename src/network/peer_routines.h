// Routines of other parts of the system that the WAN code calls and that are not in the service
// table. Each is declared weakly and called only when it is part of the build.
#pragma once

#include <string_view>

// Rewrites the resolver file from the learned DNS servers.
void dns_to_resolv() __attribute__((weak));

// The branches of the WAN start for the PPP tunnels and the modem (redial flag).
int start_pppoe_link(int redial) __attribute__((weak));
int start_pppoe_dual(int redial) __attribute__((weak));
int start_pppoe_dual_link(int redial) __attribute__((weak));
int start_pptp_link(int redial) __attribute__((weak));
int start_l2tp(int redial) __attribute__((weak));
int start_3g_link(int redial) __attribute__((weak));
// True while the PPP link of a tunnel method is up (see ppp.h).
bool ppp_tunnel_up(std::string_view proto) __attribute__((weak));

// The IPv6 tunnels of a WAN interface.
void stop_ipv6_tunnel(std::string_view wan_ifname) __attribute__((weak));
void start_6in4_tunnel(std::string_view wan_ifname) __attribute__((weak));

// The spanning-tree state the settings give a bridge (1 on, 0 off).
int getBridgeSTP(std::string_view bridge) __attribute__((weak));
