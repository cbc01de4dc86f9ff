// WAN bring-up: the choice of interface, MAC address and MTU, the dispatch to the connection method
// of `wan_proto`, the WAN stop, and the commands that report the WAN state to scripts.
#pragma once

#include <string>
#include <string_view>

int start_wan_boot();
int start_wan_redial();
int start_wan_service();
int stop_wan();
int get_wanface_main(int argc, char **argv);
int get_wanip_main(int argc, char **argv);
int checkwanip_main(int argc, char **argv);

// Brings the WAN up with the method of `wan_proto`; redial is 1 when the redial watchdog restarts it.
void start_wan(int redial);

// The WAN-up actions (routes, resolver, the services that depend on the WAN address, `wanup`) for the
// interface that carries WAN traffic.
void wan_done(std::string_view wan_ifname);
// wan_done through the test-mode guard: with `wan_testmode` 1 nothing runs. Every caller that reports
// the WAN up (static address, DHCP lease, PPP ip-up, modem) goes through here.
void start_wan_done(std::string_view wan_ifname);

// The MAC address of the WAN port and the router's base MAC ("" when none can be told).
std::string get_wan_hwaddr();
std::string get_base_hwaddr();

// The port interface of the method: `wan_ifname` for the PPP tunnels over Ethernet, the WAN face for
// all others; a wireless client interface replaces `wan_ifname`.
std::string wan_port_ifname();

// What start_wan does with `wan_mtu` and the interface MTU for a method.
struct wan_mtu_choice {
    int wan_mtu;        // the normalised value stored in `wan_mtu`
    bool mtu_enable;    // the value of `mtu_enable` afterwards
    int set_mtu;        // MTU to set on the port interface; 0: keep the interface's own
};
wan_mtu_choice choose_wan_mtu(std::string_view proto, bool mtu_enable, int wan_mtu);

// The MAC address start_wan gives the WAN port ("" when none: the interface keeps its own).
std::string choose_wan_mac(std::string_view proto, std::string_view port_ifname);
