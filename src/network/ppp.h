// PPP links (PPPoE, PPPoE with a second network, PPTP, L2TP, the two-instance PPPoE client), their
// option, secrets and xl2tpd files, the hooks and watchdogs of ppp_hooks.cpp and the modem links of
// mobile.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// --- service routines ------------------------------------------------------------------------------
int start_pppmodules();
int stop_pppmodules();
int start_l2tp_boot();
int start_l2tp_redial();
int stop_l2tp();
int stop_pppoe();
int stop_pppoe_dual();
int stop_pptp();
int disconnected_pppoe_main(int argc, char **argv);
// the PPP hooks and watchdogs (ppp_hooks.cpp)
int ipup_main(int argc, char **argv);
int ipdown_main(int argc, char **argv);
int hb_connect_main(int argc, char **argv);
int hb_disconnect_main(int argc, char **argv);
int start_force_to_dial();
int start_heartbeat_boot();
int stop_heartbeat_boot();
int start_heartbeat_redial();
int stop_heartbeat_redial();
int stop_heartbeat();
int start_redial();
int stop_redial();
// the modem (mobile.cpp)
int start_check_qmi();
int start_check_sierradirectip();
int start_check_sierrappp();
int stop_3g();

// --- connection methods (the WAN start dispatches to them; redial: 1 when restarted by the
// redial watchdog, which is then not started again and modules and secrets are kept) -----------
int start_pppoe_link(int redial);
// PPP stage of a PPPoE link with a second network (also run by the DHCP hook once the second
// network has its lease). A tunnel that is up is kept when the hook runs for a renewed lease.
int start_pppoe_dual(int redial);
// First stage of that link (the WAN start): the second network by DHCP (the hook continues with
// start_pppoe_dual) or static, then start_pppoe_dual.
int start_pppoe_dual_link(int redial);
int start_pptp_link(int redial);
// Writes /tmp/ppp/options.pptp for server and user name; -1 when it cannot (or must not) be written.
int write_pptp_options(std::string_view server, std::string_view user);
int start_l2tp(int redial);
int start_3g_link(int redial);
int start_pppoecd(int instance);
int stop_pppoecd_instance(int instance);
// Watchdog and forced dial (ppp_hooks.cpp); the heartbeat login with its redial flag.
int start_heartbeat(int redial);

// --- shared pieces ---------------------------------------------------------------------------------
// True while the PPP link of the method is up: the link file of ip-up exists and pppd runs (for
// "l2tp" also xl2tpd). A lease renewed under such a tunnel must leave it alone.
bool ppp_tunnel_up(std::string_view proto);
// /tmp/ppp with the hook links ip-up and ip-down to /sbin/rc.
void ppp_link_hooks();
// Sends a command line ("c <lac>") to the running xl2tpd's control FIFO; -1 when none listens.
int l2tp_control(std::string_view command);
// Both PAP and CHAP secrets files (0600); -1 when a file cannot be written or a value is refused.
int write_ppp_secrets(std::string_view user, std::string_view password);
// Dial on demand: waits for the interface (named by the key ifkey when given, else ifname), stores
// its addresses in the keys, runs the WAN-up actions.
void ppp_demand_wait(std::string_view ifname, std::string_view ifkey, std::string_view addr_key,
                     std::string_view mask_key, std::string_view gw_key);

// --- file text, from the store (pure apart from reading keys) -------------------------------------
// A word of a PPP option or secrets file inside the given quote character, with the quote and
// backslash escaped; nothing for a value holding a line break or NUL (it would add options).
std::optional<std::string> ppp_quoted(std::string_view value, char quote = '\'');
// A word that stays bare when it holds only harmless characters, else quoted as above.
std::optional<std::string> ppp_word(std::string_view value);
// The secrets line "\"user\" * \"password\" *\n".
std::optional<std::string> ppp_secrets_line(std::string_view user, std::string_view password);
// /tmp/ppp/options.pppoe for "pppoe" (dual false) or the PPPoE stage of "pppoe_dual".
std::optional<std::string> pppoe_options_text(std::string_view nic, bool dual);
std::optional<std::string> pptp_options_text(std::string_view server, std::string_view user);
std::optional<std::string> l2tp_options_text();
std::optional<std::string> xl2tpd_conf_text();
// The pppoecd command line of an instance on an interface.
std::vector<std::string> pppoecd_command(int instance, std::string_view ifname);

// --- mobile broadband (mobile.cpp) -----------------------------------------------------------------
// Key suffix of the active SIM/profile: "" for `wan_select` 1 or empty, else "_<n>".
std::string mobile_suffix();
// A value the modem scripts may put inside a quoted AT command (APN, user name, password): no
// double quote, backslash or control character (a line break would end the command and start another).
bool modem_string_ok(std::string_view value);
// The dial string for `wan_dial<S>`.
std::string mobile_dial_string(std::string_view dial);
// The /tmp/ppp/options.pppoe of a PPP dial-up over the modem's serial data device.
std::optional<std::string> mobile_ppp_options_text(std::string_view suffix);
// Signal report members of the modem tool's JSON: false when it is not a JSON object.
struct qmi_signal {
    std::optional<std::string> rssi, rsrq, type;
};
bool parse_qmi_signal(std::string_view json, qmi_signal &out);
// The network mode to set (`wan_conmode<S>`, default 0; 5 alternates 2 and 0 through
// `3gnetmodetoggle`, which it updates).
int mobile_netmode(std::string_view suffix);

// --- heartbeat login (ppp_hooks.cpp) ---------------------------------------------------------------
struct hb_server {
    std::string server, domain;
};
// The login server from `hb_server_ip`, the learned domain (one of the provider's domains, a
// blank-separated list) or the gateway.
hb_server hb_choose_server(std::string_view server_ip, std::string_view domain, std::string_view gateway,
                           std::string_view provider_domains);
std::optional<std::string> bpalogin_conf_text(const hb_server &s);
// Adds a decimal byte count (missing or garbage: 0) to a decimal counter, in 64 bits.
std::string add_byte_count(std::string_view counter, const char *bytes);
