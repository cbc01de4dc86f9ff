// Bridges beyond the LAN bridge (`bridges`), their ports and per-port settings (`bridgesif`),
// 802.1Q sub-interfaces (`vlan_tags`), bonds (`bondings`), the network hotplug event, and the
// commands getbridge and setportprio.
#pragma once

#include <string>
#include <string_view>

int start_bridging();
int stop_bridging();
int start_bridgesif();
int stop_bridgesif();
int start_vlantagging();
int stop_vlantagging();
int start_bonding();
int stop_bonding();
int start_hotplug_net();
int getbridge_main(int argc, char **argv);
int setportprio_main(int argc, char **argv);

// Spanning tree of a bridge: the kernel's STP state (on unless mode is "Off") and the spanning-tree
// daemon's bridge and protocol version ("STP", "RSTP", "MSTP").
void set_bridge_stp_mode(std::string_view br, std::string_view mode);
// The bridge whose `bridgesif` entry names the interface, "" when none (the walk ends at the first
// entry that lacks a bridge or an interface).
std::string find_bond_bridge(std::string_view ifname);
// The bridge an interface is in, or when it is in none the bridge it is configured into; "" for a
// name that is no interface name.
std::string bridge_of(std::string_view ifname);

// --- the parts that are pure functions (also used by the tests) ---------------------------------

// The receive/transmit steering mask for n online processors in lower-case hex ("f" for 4, all ones
// from 32 on); "" when there is only one.
std::string steering_mask(int cpus);
// Writes the mask to rx-0..rx-7/rps_cpus and tx-0..tx-7/xps_cpus below the interface's directory
// (a file that cannot be opened for writing is skipped); returns how many were written.
int write_steering(const std::string &ifdir, const std::string &mask);
