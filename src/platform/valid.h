// Checks of values by type: where a configuration value, a hook's environment or a peer's answer
// enters a file, a rule or a command line, it passes one of these first (or is skipped and logged).
#pragma once

#include <string_view>

bool valid_ifname(std::string_view name);          // 1..15 chars of [A-Za-z0-9._-], not "." or ".."
bool valid_ipv4(std::string_view addr);            // dotted quad, as inet_pton takes it
bool valid_ipv6(std::string_view addr);
bool valid_hostname(std::string_view name);        // RFC 1123 labels, dots between
bool valid_port(std::string_view port);            // 1..65535
bool valid_mac(std::string_view mac);              // xx:xx:xx:xx:xx:xx
bool valid_number(std::string_view n);             // decimal digits only, not empty
bool valid_line(std::string_view value);           // no newline, carriage return or NUL
// A decimal number within [low, high].
bool valid_range(std::string_view text, int low, int high);
// A contiguous IPv4 netmask ("255.255.255.0"; "0.0.0.0" counts; "255.0.255.0" does not).
bool valid_netmask(std::string_view mask);
// A prefix length: "0" to "32", at most two digits.
bool valid_prefix_len(std::string_view len);
// "a.b.c.d" or "a.b.c.d/len".
bool valid_ipv4_net(std::string_view net);
