// The DHCP relay (dhcp-fwd).
#pragma once

#include <string>

int start_dhcpfwd();
int stop_dhcpfwd();

// The forwarder is wanted: `dhcpfwd_enable` 1 or an `mdhcpd` entry marked "fwd".
bool dhcpfwd_wanted();
// The text of /tmp/dhcp-fwd/dhcp-fwd.conf.
std::string dhcpfwd_config();
