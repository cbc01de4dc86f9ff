// The routing suite (zebra with the OSPF, OSPFv3, BGP and RIP daemons under their watchdog) and the
// save of its configurations into the store.
#pragma once

#include <string>

int start_zebra();
int stop_zebra();
int start_quagga_writememory();

// The generated texts (the stored replacement when its `<daemon>_copt` is "1").
std::string zebra_config();
std::string ospfd_config();
std::string ospf6d_config();
std::string bgpd_config();
std::string ripd_config();
