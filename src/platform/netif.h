// Interfaces, bridges and addresses through system calls (ioctl and sysfs), no child processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// ifconfig flags: up, broadcast, running, multicast; 0 takes the interface down
inline constexpr int IFUP = 0x1 | 0x2 | 0x40 | 0x1000;   // 4163

// Sets the flags and, when given (not empty), the IPv4 address and netmask. Returns 0 or -1.
int ifconfig(std::string_view name, int flags, std::string_view addr = {}, std::string_view netmask = {});
bool ifexists(std::string_view name);
// Whether this process may configure interfaces (the ioctls need a raw socket's privilege).
bool netif_privileged();
bool isbridge(std::string_view name);
// The bridge that holds the interface, or "" when none.
std::string getBridge(std::string_view ifname);
// Interfaces whose names begin with the prefix (all when empty), blank-separated, in kernel order.
std::string getIfList(std::string_view prefix = {});
std::vector<std::string> getIfNames(std::string_view prefix = {});
// Every interface, blank-separated.
std::string getIfLists();
// MAC address as "xx:xx:xx:xx:xx:xx" (upper case), or "" when the interface has none.
std::string get_hwaddr(std::string_view ifname);
int set_hwaddr(std::string_view ifname, std::string_view mac);
int getMTU(std::string_view ifname);      // -1 when unknown
int setMTU(std::string_view ifname, int mtu);
int getTXQ(std::string_view ifname);
int setTXQ(std::string_view ifname, int qlen);
// The interface's first IPv4 address and netmask as text ("" when none).
std::string get_ipaddr(std::string_view ifname);
std::string get_netmask(std::string_view ifname);
int ifindex(std::string_view ifname);    // 0 when absent
// The interface's IPv4 address as "a.b.c.d/n" ("0.0.0.0/0" when it has none).
std::string get_ipfrominterface(std::string_view ifname);
// The first address of an interface in that family (AF_INET or AF_INET6; IPv6 link-local
// addresses skipped), "" when none.
std::string getifaddr(std::string_view ifname, int family = 2);
// The peer (destination) address of a point-to-point interface, "" when it has none.
std::string get_dstaddr(std::string_view ifname);
// Adds flags to an interface's flags, keeping the others ("ifconfig <if> up" adds IFF_UP and
// IFF_RUNNING, "ifconfig <if> promisc" IFF_PROMISC). 0 or -1.
int add_ifflags(std::string_view ifname, int flags);
int set_promisc(std::string_view ifname);
// An address alias of an interface ("eth1:0"): created with its address and netmask and brought up,
// or removed (its address set to 0.0.0.0). 0 or -1.
int ifalias_set(std::string_view alias, std::string_view addr, std::string_view netmask);
int ifalias_del(std::string_view alias);
// true when the interface is an 802.1Q VLAN interface.
bool isvlan(std::string_view ifname);

// Bridges.
int br_add_bridge(std::string_view br);
int br_del_bridge(std::string_view br);
int br_add_interface(std::string_view br, std::string_view ifname);
int br_del_interface(std::string_view br, std::string_view ifname);
int br_set_stp_state(std::string_view br, int on);
int br_set_bridge_prio(std::string_view br, std::string_view prio);
int br_set_bridge_forward_delay(std::string_view br, int seconds);
int br_set_bridge_max_age(std::string_view br, int seconds);
int br_set_port_prio(std::string_view br, std::string_view port, std::string_view prio);
int br_set_path_cost(std::string_view br, std::string_view port, std::string_view cost);
int br_set_port_hairpin(std::string_view br, std::string_view port, int on);
int br_set_port_stp(std::string_view br, std::string_view port, int on);
// Ports of a bridge, in sysfs order.
std::vector<std::string> br_ports(std::string_view br);
