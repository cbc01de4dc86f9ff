// What the platform reports about the WAN and the router's addresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The interface that carries WAN traffic: "ppp0" for the PPP methods ("pppoe", "pptp", "pppoe_dual",
// "l2tp", "heartbeat", and "3g" unless `3gdata` is "qmi"), "wwan0" for "3g" over QMI, "iph0" for
// "iphone", else the wireless client interface when there is one, else `wan_ifname`.
std::string safe_get_wan_face();
// The WAN address in use ("0.0.0.0" when none): the PPP methods' `<proto>_get_ip`, else `wan_ipaddr`.
std::string get_wan_ipaddr();
// true when the WAN has an address (not empty, not "0.0.0.0").
bool wanactive(std::string_view addr);
// The wireless interface running as a client ("sta", "wet", "apsta", "apstawet" ...), or "".
std::string getSTA();
// The wireless interface running as a client bridge ("wet", "apstawet"), or "".
std::string getWET();
// The default wireless interface name of radio n ("wlan0").
std::string get_wdev(int radio = 0);
// The link state of the WAN port (true when up, or when it cannot be told).
bool check_wan_link(int num);
// The router's base MAC address (`et0macaddr`, else the LAN interface's), upper case.
std::string getSystemMac();
std::string getRouterBrand();
// A MAC address as text plus n (carry over all six bytes); "" when mac is not a MAC address.
std::string mac_add(std::string_view mac, int n);
// Parses "xx:xx:xx:xx:xx:xx" into six bytes; false when it is not a MAC address.
bool ether_atoe(std::string_view mac, unsigned char out[6]);
// The first address of an interface in that family (AF_INET or AF_INET6), "" when none.
std::string getifaddr(std::string_view ifname, int family = 2);
// Octet n (0..3) of a dotted address, or -1.
int get_single_ip(std::string_view addr, int octet);
// The DNS servers in use: `wan_dns` (the user's) first, then `wan_get_dns` (learned), no duplicates,
// only valid IPv4 addresses.
std::vector<std::string> get_dns_list();
// Writes the host and domain name to the kernel (sethostname/setdomainname).
void set_host_domain_name(std::string_view host, std::string_view domain);
