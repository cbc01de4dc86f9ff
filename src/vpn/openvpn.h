// The pieces of the OpenVPN client and server that tests and both sides use: the texts of their
// configuration and hook scripts, the policy-routing lines, and the daemon start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Routing table of the client's policy routing.
inline constexpr const char *VPN_TABLE = "10";

// Starts program with "--config /tmp/<dir>/openvpn.conf --daemon" (and the crypto engine with
// `use_crypto` 1); the daemon's exit status as the start reports it.
int run_openvpn_daemon(std::string_view program, std::string_view dir);
// Empties routing table 10 and removes its rules.
void flush_vpn_table();

// A value that goes into openvpn.conf as one bare word of an option (a cipher, a digest, a mode):
// letters, digits and "-_.:+@=", so that it can neither add an option nor a line.
bool ovpn_word(std::string_view value);
// The "data-ciphers" list of prefix_dc1..3 ("" when none is set or one is not a word).
std::string ovpn_data_ciphers(std::string_view prefix);
// The compression line for an `<prefix>_lzo` value ("" for "off" or a value that is not a word).
std::string ovpn_compression(std::string_view lzo);
// true for "udp", "udp4", "udp6".
bool ovpn_udp(std::string_view proto);

// One line of `openvpncl_route`: a comment or empty line is skipped (nothing), a valid rule is
// returned as the words after "ip rule add" ("from 192.168.1.10"), an invalid one (an address
// word that is no IPv4 address or network, or a character outside letters, digits and " ./:_-")
// sets *invalid.
std::optional<std::string> pbr_rule(std::string_view line, bool *invalid);

// The client's device: `openvpncl_tuntap` ("tun" unless "tap") followed by "1".
std::string openvpn_client_dev();
// The texts the client's start writes into /tmp/openvpncl, from the store.
std::string openvpn_client_config();
std::string openvpn_client_route_up();
std::string openvpn_client_route_down();
// The checked lines of `openvpncl_route`, one per line (the file policy_ips the scripts read).
std::string openvpn_client_policy_ips();

// A POSIX shell function `ip4` that succeeds only for a dotted IPv4 address: the hook scripts put
// what the server pushes through it before it reaches a file, a rule or a command.
extern const char *const SH_IP4_FUNCTION;

// The texts the server's start writes into /tmp/openvpn, from the store.
std::string openvpn_server_config();
std::string openvpn_server_route_up();
std::string openvpn_server_route_down();
// openvpn-auth: "<user> <password>" for the first `openvpn_userpassnum` entries of `openvpn_userpass`
// (entries that could break the file are left out, logged).
std::string openvpn_server_auth_file();
// The check the daemon runs with the client's user name and password in its environment.
std::string openvpn_server_quick_auth();
