// Multicast DNS (avahi-daemon): the server configuration and the published services.
#pragma once

#include <string>

int start_mdns();
int stop_mdns();
int restart_mdns();

// The text of mdns.conf.
std::string mdns_config();
