// The validating recursive resolver (unbound).
#pragma once

#include <string>

int start_unbound();
int stop_unbound();
int restart_unbound();

// unbound's port: 7053 beside a DNS-answering dnsmasq or SmartDNS, else 53.
int unbound_port();
// A running unbound is not where the settings now want it: not wanted at all, or without a socket
// on unbound_port(). A reload keeps a daemon's sockets: only a stop and a start move it.
bool unbound_misplaced();
// The text of /tmp/unbound.conf for ncpu processors, with the names of hosts_file as local data.
std::string unbound_config(int ncpu, const std::string &hosts_file);
