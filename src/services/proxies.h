// The proxies for the LAN: the onion router (SOCKS, relay, transparent proxy) and the filtering
// web proxy.
#pragma once

#include <string>

int start_tor();
int stop_tor();
int restart_tor();
int start_privoxy();
int stop_privoxy();

// The texts of /tmp/torrc and /tmp/privoxy.conf.
std::string torrc();
std::string privoxy_config(bool own_user_action);
