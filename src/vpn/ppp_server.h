// The PPTP and PPPoE servers (pptpd.cpp, pppoe_server.cpp): the pieces they share and the texts of
// the files they write, pure apart from reading keys, so that each can be checked on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// --- shared (ppp_server_common.cpp) ----------------------------------------------------------------
// The peer databases are kept across reboots when USB storage is automounted on /jffs or the flash
// file system is mounted there.
bool ppp_peer_db_persistent();
// Copies a peer database (a regular file of at most 1 MiB) over another; nothing when there is none
// to copy, so that a missing copy never empties the other.
void copy_peer_db(const std::string &from, const std::string &to);
// The IPv4 addresses of the list (DNS or WINS servers), the others dropped and logged under tag.
std::vector<std::string> ipv4_only(const std::vector<std::string> &list, std::string_view tag);

// Shell functions of the hook scripts. peer_ok: PEERNAME is a name that fits a blank-separated
// line (not empty, no blank or control character); it is the remote user's choice and is only ever
// compared whole. update FILE PROGRAM: FILE rewritten through the awk program (a missing file reads
// as empty); a temporary file made by mktemp replaces it, so a link planted at the name is
// replaced, never written through.
std::string hook_functions();
// The per-user rate limits the RADIUS server sends (pppd's radattr file of the link), applied to
// the link in ip-up ($1 is the interface); only decimal numbers of up to 9 digits are used.
std::string radius_rate_limits();

// --- the PPTP server (pptpd.cpp) -------------------------------------------------------------------
// dns: the learned DNS servers (used without the local resolver).
std::string pptpd_options_text(const std::vector<std::string> &dns);
// std::nullopt when a value would not fit the file (logged).
std::optional<std::string> pptpd_conf_text();
std::optional<std::string> pptpd_radiusclient_text();
std::optional<std::string> pptpd_radius_servers_text();
// bcast: the LAN's broadcast address, where wake-on-LAN packets from the tunnel go.
std::string pptpd_ip_up_text(std::string_view bcast);
std::string pptpd_ip_down_text(std::string_view bcast);

// --- the PPPoE server (pppoe_server.cpp) -----------------------------------------------------------
std::string pppoeserver_options_text(const std::vector<std::string> &dns);
// The enabled, complete entries of `pppoeserver_chaps`; entries that would not fit are skipped.
std::string pppoeserver_chap_secrets_text();
std::optional<std::string> pppoeserver_radiusclient_text();
std::optional<std::string> pppoeserver_radius_servers_text();
std::string pppoeserver_ip_up_text();
std::string pppoeserver_ip_down_text();
// The pppoe-server command; empty when a value is refused (logged).
std::vector<std::string> pppoeserver_command();
