// The multicast proxy: forwards IGMP membership between the upstream (the WAN, or the IPTV
// interface) and the LAN segments that take multicast.
#pragma once

#include <string>

int start_igmprt();
int stop_igmprt();

// The proxy's configuration for the WAN interface `wan`; `downstreams` counts the interfaces it
// serves (none: the proxy has nothing to do).
std::string igmprt_config(const std::string &wan, int &downstreams);
