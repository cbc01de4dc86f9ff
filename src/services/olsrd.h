// The OLSR mesh routing daemon.
#pragma once

#include <string>

int start_olsrd();
int stop_olsrd();

// The text of /tmp/olsrd.conf (`olsrd_conf` when it is set).
std::string olsrd_config();
