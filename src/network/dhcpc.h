// The DHCP client of the WAN (Debian's udhcpc) and its lease events, reached through the hook link
// "/tmp/dhcpc" -> /sbin/rc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/runner.h"

int stop_dhcpc();
// The lease events of the WAN client ("deconfig", "bound", "renew", "leasefail") and of the IPTV one.
int dhcpc_main(int argc, char **argv);
int dhcpc_tv_main(int argc, char **argv);

inline constexpr const char *DHCPC_PIDFILE = "/var/run/udhcpc.pid";
inline constexpr const char *DHCPC_HOOK = "/tmp/dhcpc";
inline constexpr const char *DHCPC_EXPIRES = "/tmp/udhcpc.expires";
// The routes the server of the WAN client and of the IPTV client sent, kept for set_routes.
inline constexpr const char *DHCPC_ROUTES = "/tmp/udhcpstaticroutes";
inline constexpr const char *DHCPC_TV_ROUTES = "/tmp/tvrouting";

// Starts the client on the interface. An empty pid file or hook means the main WAN client's
// (DHCPC_PIDFILE, DHCPC_HOOK); a client with a pid file of its own (the IPTV one) never sends the host
// name, the requested address or the vendor class.
void start_dhcpc(std::string_view ifname, std::string_view pidfile = {}, std::string_view hook = {});
// The client's command line for those arguments, from the store.
argv_t dhcpc_command(std::string_view ifname, std::string_view pidfile = {}, std::string_view hook = {});

// Writes the uptime at which a lease of that many seconds ends to DHCPC_EXPIRES ("%d"); a lease
// that would end beyond the range of the file's number (an infinite lease) ends at its largest value.
void write_lease_expiry(long long seconds);
long long lease_expiry(long long uptime, long long seconds);

// One route that a DHCP server sent (classless static routes, option 121 or 249, or the classful
// static routes of option 33).
struct dhcp_route {
    std::string dst;
    std::string netmask;
    std::string gateway;
    bool operator==(const dhcp_route &) const = default;
};
// Parses the client's route lists: "<net>/<prefix length> <router> ..." (classless) or
// "<dest>/<router> ..." (classful). Entries that are not valid addresses are skipped.
std::vector<dhcp_route> parse_classless_routes(std::string_view list);
std::vector<dhcp_route> parse_classful_routes(std::string_view list);

// Values the server sent, checked: the first valid IPv4 address of a list, every valid one, a
// host name, a lease time in seconds ("" when invalid).
std::string dhcp_first_addr(std::string_view list);
std::string dhcp_addr_list(std::string_view list);
std::string dhcp_domain(std::string_view domain);
std::string dhcp_lease(std::string_view lease);

// --- the route files ----------------------------------------------------------------------------
// A route file is data, never a script: one "<net>/<prefix length> <router> <interface>" line per
// route, as the hook checked it.
struct stored_route {
    dhcp_route route;
    std::string ifname;
    bool operator==(const stored_route &) const = default;
};
std::string server_routes_text(std::string_view ifname, const std::vector<dhcp_route> &routes);
// Reads such a text back; every line passes the checks of parse_classless_routes again (the file
// lives in /tmp), a line that fails them is skipped.
std::vector<stored_route> parse_server_routes(std::string_view text);
// Replaces the file with the routes of a lease (removes it when there are none).
void store_server_routes(const char *path, std::string_view ifname, const std::vector<dhcp_route> &routes);
// Adds the routes of a file; returns how many were added.
int apply_stored_routes(const char *path);
