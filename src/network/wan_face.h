// What the configuration says about the WAN: the interface that carries its traffic, its address,
// the kind of connection, the DNS servers in use, and the router's own MAC address and brand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// true for the methods whose PPP link runs over the wired WAN port: "pppoe", "pppoe_dual", "pptp",
// "l2tp". Their port is `wan_ifname`, their face the PPP interface.
bool ppp_tunnel_proto(std::string_view proto);
// The fixed WAN face of a method, "" for the methods whose face is the WAN interface itself:
// "ppp0" for the PPP tunnels and "heartbeat", and for "3g" unless `3gdata` is "qmi" ("wwan0");
// "iph0" for "iphone".
std::string wan_face_of(std::string_view proto);
// The interface that carries WAN traffic: wan_face_of(`wan_proto`), else the wireless client
// interface when there is one, else `wan_ifname`.
std::string safe_get_wan_face();
// The WAN address in use ("0.0.0.0" when none): the PPP methods' `<proto>_get_ip`, else `wan_ipaddr`.
std::string get_wan_ipaddr();
// true when the WAN has an address (not empty, not "0.0.0.0").
bool wanactive(std::string_view addr);
// The link state of the WAN port (true when up, or when it cannot be told).
bool check_wan_link(int num);
// The router's base MAC address (`et0macaddr`, else the LAN interface's), upper case.
std::string getSystemMac();
// The board identifier (getRouterBrandId of the board table) as text.
std::string getRouterBrand();
// The DNS servers in use: `wan_dns` (the user's) first, then `wan_get_dns` (learned), no duplicates,
// only valid IPv4 addresses.
std::vector<std::string> get_dns_list();
