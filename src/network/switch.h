// The Ethernet switch: its per-port VLAN table (swconfig "switch0"), the older /proc/switch table,
// and the VDSL port mapping that moves the WAN port into the tagged VLANs 7 and 8.
#pragma once

#include <string>
#include <string_view>

int start_setup_vlans();
int start_config_vlan();
int start_dtag();

// Maps the switch ports for a VDSL modem (map 1) or undoes the mapping (map 0). Returns the
// interface the tagged VLANs are made on ("eth0").
std::string set_vdsl_port_mapping(int map);

// --- the parts that are pure functions (also used by the tests) ---------------------------------

// Link settings of one port from its flags (17000 manual, 18000 slow, 19000 ten, 20000 half duplex,
// 24000 flow control), as "swconfig ... set link" takes them.
struct port_link_flags {
    bool manual = false, slow = false, ten = false, half = false, flow = false;
};
std::string port_link_string(const port_link_flags &f);

// The WAN port list with the WAN port tagged, as the VDSL modem expects it in VLAN 7.
std::string vdsl_tagged_list(std::string_view wan_list);

// The /proc/switch table below root (the kernel's "/proc/switch"): the ports of vlan0 to vlan15 and
// their VLAN interfaces.
int config_vlan_in(const std::string &root);
