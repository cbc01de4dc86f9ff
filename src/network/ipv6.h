// IPv6: modules and router-advertisement acceptance, the prefix-delegation client and its state
// hook, the LAN's DHCPv6 server, the router-advertisement daemon, the 6in4 tunnel.
#pragma once

#include <string>
#include <string_view>

int start_ipv6();
int stop_ipv6();
int start_dhcp6c();
int stop_dhcp6c();
int dhcp6c_state_main(int argc, char **argv);
int start_dhcp6s();
int stop_dhcp6s();
int start_radvd();
int stop_radvd();
int restart_radvd();

// The IPv6 tunnels of a WAN interface.
void stop_ipv6_tunnel(std::string_view wan_ifname);
void start_6in4_tunnel(std::string_view wan_ifname);

inline constexpr const char *DHCP6C_CONF = "/tmp/dhcp6c.conf";
inline constexpr const char *DHCP6S_CONF = "/tmp/dhcp6s.conf";
inline constexpr const char *RADVD_CONF = "/tmp/radvd.conf";

// `ipv6_pf_len` when 1..128, else 64.
int ipv6_pf_len();
// The 12 bytes of a DUID file for that MAC: the length 10 in this processor's byte order, then a
// DUID-LL (type 3, hardware type 1, the MAC). "" when the MAC does not parse.
std::string duid_file_bytes(std::string_view mac);
// The address with every bit beyond len cleared, in canonical form ("" when it does not parse).
std::string ipv6_masked(std::string_view addr, int len);
// The texts of the generated configurations.
std::string dhcp6c_config(std::string_view wan_face);
std::string dhcp6s_config();
std::string radvd_config();
// The link MTU radvd advertises; 0 (none advertised) when the value is below IPv6's minimum.
int radvd_link_mtu();
