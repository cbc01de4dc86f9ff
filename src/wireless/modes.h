// The wireless interfaces by the mode the configuration gives them.
#pragma once

#include <string>

// The wireless interface running as a client ("sta", "wet", "apsta", "apstawet", "wdssta",
// "wdssta_mtik"), or "".
std::string getSTA();
// The wireless interface running as a client bridge ("wet", "apstawet"), or "".
std::string getWET();
// The default wireless interface name of radio n ("wlan0").
std::string get_wdev(int radio = 0);
