// The hotspot gateway: its interface scripts, its configuration (free mode with the user's own
// RADIUS servers and portal, or hosted mode with a hotspot service's) and the daemon.
#pragma once

#include <string>

int start_chilli();
int stop_chilli();
int restart_chilli();

// The texts the start writes under /tmp/chilli (ip-up/ip-down scripts; user hooks as given).
std::string chilli_ipup_script();
std::string chilli_ipdown_script();
std::string chilli_free_config(bool hooks);
std::string chilli_hosted_config(bool hooks);
