// VPN: the pass-through helpers of the firewall, the VPN clients and servers.
#pragma once

// Loads the GRE and PPTP conntrack and NAT helpers when `pptp_pass` is 1 (unloads them first).
int start_vpn_modules();
int stop_vpn_modules();
