// VPN: the pass-through helpers of the firewall, the OpenVPN client and server, the PPTP and PPPoE
// servers and the PPPoE relay.
#pragma once

// Loads the GRE and PPTP conntrack and NAT helpers when `pptp_pass` is 1 (unloads them first).
int start_vpn_modules();
int stop_vpn_modules();

// The OpenVPN client (openvpn_client.cpp): `openvpncl_*`, files in /tmp/openvpncl, device tun1/tap1.
int start_openvpn();
int stop_openvpn();
// As stop_openvpn, but only while the client is enabled, and the DNS servers it learned are kept.
int stop_openvpn_wandone();

// The OpenVPN server (openvpn_server.cpp): `openvpn_*`, files in /tmp/openvpn, device tun2/tap2,
// process name "openvpnserver".
int start_openvpnserver();
int stop_openvpnserver();
// The server as the WAN starts it (`openvpn_onwan` 1) and as the boot starts it (`openvpn_onwan` 0).
int start_openvpnserverwan();
int stop_openvpnserverwan();
int start_openvpnserversys();
int stop_openvpnserversys();

// The commands the PPPoE server's hook scripts run (pppoe_server.cpp): the connection list
// /tmp/pppoe_connected and the peer database /tmp/pppoe_peer.db. Lines are matched by their exact
// fields (pid 12 never removes the line of pid 123, a peer name is never a pattern).
int addpppoeconnected_main(int argc, char **argv);
int delpppoeconnected_main(int argc, char **argv);
int addpppoetime_main(int argc, char **argv);

// The PPTP server (pptpd.cpp): `pptpd_*`, files in /tmp/pptpd; pptpd_main takes "start", "stop" or
// "restart".
int start_pptpd();
int stop_pptpd();
int pptpd_main(int argc, char **argv);

// The PPPoE server on `pppoeserver_interface` (pppoe_server.cpp), files in /tmp/pppoeserver, and the
// PPPoE relay between the WAN and br0.
int start_pppoeserver();
int stop_pppoeserver();
int start_pppoerelay();
int stop_pppoerelay();
