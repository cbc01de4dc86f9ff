// The SmartDNS forwarder.
#pragma once

#include <string>

int start_smartdns();
int stop_smartdns();

// SmartDNS's port: 6053 beside a DNS-answering dnsmasq, else 53.
int smartdns_port();
// The text of /tmp/smartdns.conf.
std::string smartdns_config();
