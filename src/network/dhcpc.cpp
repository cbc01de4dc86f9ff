// The DHCP client of the WAN and its lease events.
//
// Everything in the hook's environment comes from a DHCP server on the WAN side and is treated as
// hostile: addresses pass inet_pton, the domain must be a host name, the lease a number, and the
// route lists are parsed into routes and applied through netlink, never run as a script.
#include "network/dhcpc.h"
#include "network/dns.h"
#include "network/ppp.h"
#include "network/wan.h"

#include "core/daemon.h"
#include "core/service_table.h"
#include "firewall/firewall.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/route.h"
#include "platform/runner.h"
#include "platform/system.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// A variable of the hook's environment without its trailing newline; nothing when unset.
std::optional<std::string> hook_env(const char *name) {
    const char *v = std::getenv(name);
    if (!v)
        return std::nullopt;
    std::string s = v;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

std::string hook_env_or(const char *name) { return hook_env(name).value_or(""); }

// Stores the value; true when it differed from the old one.
bool store_changed(std::string_view key, std::string_view value) {
    if (nvram_safe_get(key) == value)
        return false;
    nvram_set(key, value);
    return true;
}

bool tunnel_over_dhcp(std::string_view proto) {
    return (proto == "pptp" && nvram_matchi("pptp_use_dhcp", 1)) ||
           (proto == "l2tp" && nvram_matchi("l2tp_use_dhcp", 1)) ||
           (proto == "pppoe_dual" && nvram_matchi("pptp_use_dhcp", 1));
}

void resolv() {
    dns_to_resolv();
}

void add_host_route(std::string_view ifname, std::string_view dst, std::string_view gateway) {
    if (wanactive(dst))
        route_add(ifname, 0, dst, gateway, "255.255.255.255");
}

// The routes the server sent: classless (option 121, else the vendor's 249) over the classful
// option 33, as RFC 3442 asks. They are added and kept in the client's route file, from which
// set_routes puts them back after later changes of interfaces.
void apply_server_routes(std::string_view ifname, const char *route_file) {
    std::vector<dhcp_route> routes = parse_classless_routes(hook_env_or("staticroutes"));
    if (routes.empty())
        routes = parse_classless_routes(hook_env_or("msstaticroutes"));
    if (routes.empty())
        routes = parse_classful_routes(hook_env_or("routes"));
    store_server_routes(route_file, ifname, routes);
    for (const dhcp_route &r : routes)
        route_add(ifname, 0, r.dst, r.gateway, r.netmask);
}

// The recorded gateway of the tunnel routes: `wan_gateway`, unset when that key does not exist.
void keep_gateway_buf() {
    if (auto gw = nvram_get("wan_gateway"))
        nvram_set("wan_gateway_buf", *gw);
    else
        nvram_safe_unset("wan_gateway_buf");
}

void resolve_server(const char *name_key, const char *ip_key) {
    std::string ip = getIPFromName(nvram_safe_get(name_key));
    if (ip != "0.0.0.0")
        nvram_set(ip_key, ip);
}

void dns_host_routes(std::string_view ifname, std::string_view gateway) {
    for (const std::string &dns : get_dns_list())
        add_host_route(ifname, dns, gateway);
}

void store_lease_time() {
    if (auto lease = hook_env("lease")) {
        std::string seconds = dhcp_lease(*lease);
        if (!seconds.empty()) {
            nvram_set("wan_lease", seconds);
            write_lease_expiry(std::strtoll(seconds.c_str(), nullptr, 10));
        }
    }
}

// A lease of the physical WAN while the tunnel above it is up (a renewal). The tunnel owns the WAN
// state: `wan_gateway` and `wan_get_dns` are the tunnel peer's (ip-up), and for "pppoe_dual" so is
// `wan_ipaddr`; the resolver file and the firewall are built from them. The lease writes only what
// belongs to the physical link: its gateway in `wan_gateway_buf` (the tunnel routes' gateway),
// `wan_ipaddr` where that key holds the physical address ("pptp", "l2tp": ip-up keeps the tunnel's
// in `pptp_get_ip`/`l2tp_get_ip`), the lease time and expiry, the server's routes; a new address goes
// onto the interface. Nothing is stopped, rebuilt or restarted.
int renew_under_tunnel(std::string_view proto, std::string_view ifname, const std::string &ip,
                       const std::string &subnet) {
    if (std::string router = dhcp_first_addr(hook_env_or("router")); !router.empty())
        nvram_set("wan_gateway_buf", router);
    if (proto != "pppoe_dual")
        nvram_set("wan_ipaddr", ip);
    store_lease_time();
    if (get_ipaddr(ifname) != ip)
        ifconfig(ifname, IFUP, ip, subnet);
    apply_server_routes(ifname, sys_path(DHCPC_ROUTES).c_str());
    const char *server_key = proto == "l2tp" ? "l2tp_server_ip" : proto == "pptp" ? "pptp_server_ip" : nullptr;
    if (server_key)   // kept (or put back after an address change) via the physical gateway
        add_host_route(ifname, nvram_safe_get(server_key), nvram_safe_get("wan_gateway_buf"));
    kx_loginfo("dhcpc", "lease on {} renewed under the {} tunnel; tunnel kept\n", ifname, proto);
    nvram_set("dhcpc_done", "1");
    return 0;
}

int dhcpc_bound(std::string_view ifname) {
    nvram_safe_unset("dhcpc_done");
    std::string proto = nvram_safe_get("wan_proto");
    if (proto == "iphone")
        stop_process("ipheth-loop", "IPhone Pairing Daemon");
    bool tunnel = tunnel_over_dhcp(proto);

    std::string ip = hook_env_or("ip");
    std::string subnet = hook_env_or("subnet");
    if (!valid_ipv4(ip) || ip == "0.0.0.0" || !valid_netmask(subnet)) {
        kx_loginfo("dhcpc", "lease on {} ignored: bad address {:?} or netmask {:?}\n", ifname, ip, subnet);
        return 0;
    }
    // decided before any key is written
    if (tunnel && ppp_tunnel_up(proto))
        return renew_under_tunnel(proto, ifname, ip, subnet);

    bool changed = false;
    if (tunnel)
        nvram_set("wan_ipaddr", ip);
    else
        changed |= store_changed("wan_ipaddr", ip);
    if (!tunnel)
        changed |= store_changed("wan_netmask", subnet);
    changed |= store_changed("wan_gateway", dhcp_first_addr(hook_env_or("router")));
    nvram_set("wan_get_dns", dhcp_addr_list(hook_env_or("dns")));
    if (auto domain = hook_env("domain"))
        changed |= store_changed("wan_get_domain", dhcp_domain(*domain));
    store_lease_time();
    if (!changed) {
        apply_server_routes(ifname, sys_path(DHCPC_ROUTES).c_str());
        return 0;
    }

    stop_firewall_keep_rules();
    std::string addr = tunnel ? ip : nvram_safe_get("wan_ipaddr");
    std::string mask = tunnel ? subnet : nvram_safe_get("wan_netmask");
    ifconfig(ifname, IFUP, addr, mask);
    apply_server_routes(ifname, sys_path(DHCPC_ROUTES).c_str());

    std::string gateway = nvram_safe_get("wan_gateway");
    if (proto == "heartbeat") {
        // the old default route goes only when the lease names a router to replace it
        if (wanactive(gateway)) {
            route_del_defaults(ifname);
            route_add(ifname, 0, "0.0.0.0", gateway, "0.0.0.0");
        } else {
            kx_loginfo("dhcpc", "lease on {} names no router: default route kept\n", ifname);
        }
        resolv();
        call_routine("start_firewall");
        call_routine("stop_wland");
        call_routine("start_wland");
        start_heartbeat_boot();
        call_routine("stop_unbound");
        call_routine("start_unbound");
    } else if (proto == "pptp" && tunnel) {
        resolv();
        dns_host_routes(ifname, gateway);
        if (wanactive(gateway))
            route_add(ifname, 0, "0.0.0.0", gateway, "0.0.0.0");
        keep_gateway_buf();
        resolve_server("pptp_server_name", "pptp_server_ip");
        std::string server = nvram_safe_get("pptp_server_ip");
        std::string netmask = nvram_safe_get("wan_netmask");
        if (gateway == "0.0.0.0" || netmask == "0.0.0.0")
            add_host_route(ifname, server, nvram_safe_get("wan_gateway_buf"));
        else if (wanactive(server) && valid_netmask(netmask))
            route_add(ifname, 0, server, gateway, netmask);
    } else if (proto == "l2tp" && tunnel) {
        resolv();
        dns_host_routes(ifname, gateway);
        keep_gateway_buf();
        resolve_server("l2tp_server_name", "l2tp_server_ip");
        if (wanactive(gateway))
            route_del(ifname, 0, gateway, "0.0.0.0", "255.255.255.255");
        add_host_route(ifname, nvram_safe_get("l2tp_server_ip"), nvram_safe_get("wan_gateway_buf"));
        call_routine("start_firewall");
        start_l2tp_boot();
    } else if (proto == "pppoe_dual" && tunnel) {
        resolv();
        call_routine("start_firewall");
        start_pppoe_dual(0);
    } else {
        start_wan_done(ifname);
    }
    nvram_set("dhcpc_done", "1");
    return 0;
}

int dhcpc_update() {
    bool changed = false;
    if (auto ip = hook_env("ip"); ip && valid_ipv4(*ip))
        changed |= store_changed("wan_ipaddr", *ip);
    if (auto subnet = hook_env("subnet"); subnet && valid_netmask(*subnet))
        changed |= store_changed("wan_netmask", *subnet);
    if (auto router = hook_env("router"); router && !dhcp_first_addr(*router).empty())
        changed |= store_changed("wan_gateway", dhcp_first_addr(*router));
    if (auto dns = hook_env("dns"))
        changed |= store_changed("wan_get_dns", dhcp_addr_list(*dns));
    if (auto domain = hook_env("domain"))
        changed |= store_changed("wan_get_domain", dhcp_domain(*domain));
    if (auto lease = hook_env("lease"); lease && !dhcp_lease(*lease).empty()) {
        std::string seconds = dhcp_lease(*lease);
        changed |= store_changed("wan_lease", seconds);
        write_lease_expiry(std::strtoll(seconds.c_str(), nullptr, 10));
    }
    if (changed) {
        std::string host = nvram_safe_get("wan_hostname");
        set_host_domain_name(host.empty() ? nvram_safe_get("router_name") : host, nvram_safe_get("wan_get_domain"));
        call_routine("stop_unbound");
        call_routine("start_unbound");
    }
    return 0;
}

// The interface of the event, checked; "" when missing or not an interface name.
std::string event_ifname() {
    std::string ifname = hook_env_or("interface");
    if (!valid_ifname(ifname)) {
        kx_loginfo("dhcpc", "event for a bad interface name {:?} ignored\n", ifname);
        return {};
    }
    return ifname;
}

std::string hex_upper(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes)
        out += fmt::format("{:02X}", c);
    return out;
}

}   // namespace

// --- checked server values ------------------------------------------------------------------------

std::string dhcp_first_addr(std::string_view list) {
    for (std::string_view w : split_words(list, " \t"))
        if (valid_ipv4(w) && w != "0.0.0.0")
            return std::string(w);
    return {};
}

std::string dhcp_addr_list(std::string_view list) {
    std::string out;
    for (std::string_view w : split_words(list, " \t")) {
        if (!valid_ipv4(w) || w == "0.0.0.0")
            continue;
        if (!out.empty())
            out += ' ';
        out += w;
    }
    return out;
}

std::string dhcp_domain(std::string_view domain) {
    // a trailing dot (a fully qualified name) is dropped; anything else but a host name is refused
    if (!domain.empty() && domain.back() == '.')
        domain.remove_suffix(1);
    if (domain.empty())
        return {};
    if (!valid_hostname(domain)) {
        kx_loginfo("dhcpc", "domain from the server refused: not a host name\n");
        return {};
    }
    return std::string(domain);
}

std::string dhcp_lease(std::string_view lease) {
    if (!valid_number(lease))
        return {};
    unsigned long long v = std::strtoull(std::string(lease).c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFULL)   // the option is 32 bits wide
        v = 0xFFFFFFFFULL;
    return std::to_string(v);
}

std::vector<dhcp_route> parse_classless_routes(std::string_view list) {
    std::vector<dhcp_route> out;
    std::vector<std::string_view> w = split_words(list, " \t\n");
    for (size_t i = 0; i + 1 < w.size(); i += 2) {
        std::string_view net = w[i], gw = w[i + 1];
        size_t slash = net.find('/');
        if (slash == std::string_view::npos)
            continue;
        std::string_view addr = net.substr(0, slash), len = net.substr(slash + 1);
        if (!valid_ipv4(addr) || !valid_prefix_len(len) || !valid_ipv4(gw))
            continue;
        std::string mask = u32_to_ipv4(prefix_to_mask(std::atoi(std::string(len).c_str())));
        out.push_back({get_network(addr, mask), mask, std::string(gw)});
    }
    return out;
}

std::vector<dhcp_route> parse_classful_routes(std::string_view list) {
    std::vector<dhcp_route> out;
    for (std::string_view pair : split_words(list, " \t\n")) {
        size_t slash = pair.find('/');
        if (slash == std::string_view::npos)
            continue;
        std::string_view dst = pair.substr(0, slash), gw = pair.substr(slash + 1);
        if (!valid_ipv4(dst) || !valid_ipv4(gw) || dst == "0.0.0.0")   // no default route here
            continue;
        int first = get_single_ip(dst, 0);
        const char *mask = first < 128 ? "255.0.0.0" : first < 192 ? "255.255.0.0" : "255.255.255.0";
        // a destination with host bits set under its class is a host route
        std::string net = get_network(dst, mask);
        if (net != dst)
            mask = "255.255.255.255";
        out.push_back({std::string(dst), mask, std::string(gw)});
    }
    return out;
}

// --- the route files -------------------------------------------------------------------------------

std::string server_routes_text(std::string_view ifname, const std::vector<dhcp_route> &routes) {
    std::string text;
    if (!valid_ifname(ifname))
        return text;
    for (const dhcp_route &r : routes) {
        if (!valid_ipv4(r.dst) || !valid_netmask(r.netmask) || !valid_ipv4(r.gateway))
            continue;
        text += fmt::format("{}/{} {} {}\n", r.dst, getmask(r.netmask), r.gateway, ifname);
    }
    return text;
}

std::vector<stored_route> parse_server_routes(std::string_view text) {
    std::vector<stored_route> out;
    for (std::string_view line : split_words(text, "\n")) {
        std::vector<std::string_view> w = split_words(line, " \t");
        if (w.size() != 3 || !valid_ifname(w[2])) {
            kx_loginfo("dhcpc", "stored route line skipped: not \"<net>/<len> <router> <interface>\"\n");
            continue;
        }
        // the same checks as the server's own list went through
        std::vector<dhcp_route> r = parse_classless_routes(fmt::format("{} {}", w[0], w[1]));
        if (r.size() != 1) {
            kx_loginfo("dhcpc", "stored route line skipped: bad route\n");
            continue;
        }
        out.push_back({r.front(), std::string(w[2])});
    }
    return out;
}

void store_server_routes(const char *path, std::string_view ifname, const std::vector<dhcp_route> &routes) {
    std::string text = server_routes_text(ifname, routes);
    if (text.empty()) {
        unlink(path);
        return;
    }
    if (write_file(path, text, 0644) != 0)
        kx_loginfo("dhcpc", "cannot write {}: {}\n", path, std::strerror(errno));
}

int apply_stored_routes(const char *path) {
    if (!own_file(path))   // a file that the hook wrote, not one planted in /tmp
        return 0;
    int added = 0;
    for (const stored_route &s : parse_server_routes(read_file(path)))
        if (route_add(s.ifname, 0, s.route.dst, s.route.gateway, s.route.netmask) == 0)
            added++;
    return added;
}

// --- lease expiry --------------------------------------------------------------------------------

long long lease_expiry(long long uptime, long long seconds) {
    if (seconds < 0)
        seconds = 0;
    if (uptime < 0)
        uptime = 0;
    long long end = uptime + seconds;   // both at most 2^32: no overflow in 64 bits
    return end > INT_MAX ? INT_MAX : end;
}

void write_lease_expiry(long long seconds) {
    std::string text = fmt::format("{}", lease_expiry(system_uptime(), seconds));
    const std::string expires = sys_path(DHCPC_EXPIRES);
    if (write_file(expires, text) != 0)
        kx_logerrno("dhcpc", "cannot write " + expires);
}

// --- the client ----------------------------------------------------------------------------------

argv_t dhcpc_command(std::string_view ifname, std::string_view pidfile, std::string_view hook) {
    bool main_client = pidfile.empty();
    argv_t argv{"udhcpc",
                "-i",
                ifname,
                "-p",
                main_client ? sys_path(DHCPC_PIDFILE) : std::string(pidfile),
                "-s",
                hook.empty() ? sys_path(DHCPC_HOOK) : std::string(hook),
                "-O",
                "routes",
                "-O",
                "msstaticroutes",
                "-O",
                "staticroutes"};
    bool auth = nvram_match("wan_proto", "dhcp_auth");
    std::string vendor = nvram_safe_get("dhcpc_vendorclass");
    if (auth) {
        std::string a = nvram_safe_get("dhcp_authentication");
        std::string id = nvram_safe_get("dhcp_clientid");
        std::string uc = nvram_safe_get("dhcp_userclass");
        if (!a.empty()) {
            argv.emplace_back("-x");
            argv.emplace_back(secret_arg{"0x5a:" + a});   // the ISP login: never in a log line
        }
        if (!id.empty()) {
            argv.emplace_back("-x");
            argv.emplace_back("0x3d:" + id);
        }
        if (!vendor.empty()) {
            argv.emplace_back("-V");
            argv.emplace_back(vendor);
        }
        if (!uc.empty()) {
            argv.emplace_back("-x");
            argv.emplace_back("0x4d:" + hex_upper(uc));
        }
    }
    if (main_client) {
        if (!vendor.empty() && !auth) {
            argv.emplace_back("-V");
            argv.emplace_back(vendor);
        }
        std::string req = nvram_safe_get("dhcpc_requestip");
        if (valid_ipv4(req)) {
            argv.emplace_back("-r");
            argv.emplace_back(req);
        }
        std::string host = nvram_safe_get("wan_hostname");
        if (valid_hostname(host)) {
            argv.emplace_back("-x");
            argv.emplace_back("hostname:" + host);
        }
    }
    return argv;
}

void start_dhcpc(std::string_view ifname, std::string_view pidfile, std::string_view hook) {
    // the client runs its hook as root: without our own link there, no client
    const std::string hook_link = sys_path(DHCPC_HOOK);
    if (link_into_place("/sbin/rc", hook_link) != 0) {
        kx_loginfo("dhcpc", "no DHCP client: cannot link {}: {}\n", hook_link, std::strerror(errno));
        return;
    }
    for (const char *key : {"wan_get_dns", "wan_gateway", "wan_ipaddr", "wan_netmask", "wan_get_domain"})
        nvram_set(key, "");
    stop_process("udhcpc", "DHCP client");
    if (!valid_ifname(ifname)) {
        kx_loginfo("dhcpc", "no DHCP client: bad interface name\n");
        return;
    }
    argv_t argv = dhcpc_command(ifname, pidfile, hook);

    if (nvram_match("wan_priority", "1") && isvlan(ifname)) {
        eval_va("vconfig", "set_egress_map", ifname, "0", "6");
        eval_va("vconfig", "set_egress_map", ifname, "1", "0");
        insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle xt_DSCP "
               "xt_CLASSIFY");
        std::vector<const char *> tools{"iptables"};
        if (nvram_match("ipv6_enable", "1"))
            tools.push_back("ip6tables");
        for (const char *tool : tools) {
            for (const char *op : {"-D", "-A"}) {
                eval_va_silence(tool, "-t", "mangle", op, "PREROUTING", "-i", ifname, "-j", "MARK", "--set-mark",
                                "0x100000");
                eval_va_silence(tool, "-t", "mangle", op, "POSTROUTING", "-o", ifname, "-j", "MARK", "--set-mark",
                                "0x100000");
                eval_va_silence(tool, "-t", "mangle", op, "POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j",
                                "CLASSIFY", "--set-class", "0:1");
                if (std::strcmp(tool, "ip6tables") == 0)
                    eval_va_silence(tool, "-t", "mangle", op, "POSTROUTING", "-o", ifname, "-p", "udp", "--dport",
                                    "547", "-j", "CLASSIFY", "--set-class", "0:0");
            }
        }
    }
    // The client outlives this run: its output goes nowhere (it would hold the caller's pipes open).
    pid_t pid = -1;
    eval_opts o;
    o.pid = &pid;
    o.log = true;
    o.silence = true;
    _evalpid(argv, o);
}

int stop_dhcpc() {
    std::string line = read_line(sys_path(DHCPC_PIDFILE));
    if (valid_number(line)) {
        long pid = std::strtol(line.c_str(), nullptr, 10);
        // a stale pid file must not make us signal whatever process has that number now
        std::string comm = read_line(fmt::format("/proc/{}/comm", pid));
        if (pid > 1 && comm == "udhcpc") {
            kx_loginfo("udhcpc", "udhcp client process successfully stopped\n");
            kill(static_cast<pid_t>(pid), SIGTERM);
        }
    }
    std::string data = nvram_safe_get("3gdata");
    if (data == "sierradirectip") {
        eval_va("comgt", "-d", nvram_safe_get("3gcontrol"), "-s", "/etc/comgt/hangup-dip.comgt");
    } else if (data == "qmi") {
        eval_va("/usr/sbin/uqmi", "-s", "-d", "/dev/cdc-wdm0", "--stop-network", nvram_safe_get("3g_pdh"));
        write_file(sys_path("/tmp/qmistatus"), "0\n");
    }
    return 0;
}

int dhcpc_main(int argc, char **argv) {
    if (check_action())
        return -1;
    if (argc < 2 || !argv[1])
        return 22;
    std::string_view event = argv[1];
    if (event.find("deconfig") != std::string_view::npos) {
        airbag_setpostinfo("dhcpc deconfig");
        std::string ifname = event_ifname();
        if (!ifname.empty())
            ifconfig(ifname, IFUP, "0.0.0.0");
        write_lease_expiry(0);
        nvram_set_many({{"wan_ipaddr", "0.0.0.0"},
                        {"wan_netmask", "0.0.0.0"},
                        {"wan_gateway", "0.0.0.0"},
                        {"wan_get_dns", ""},
                        {"wan_lease", "0"}});
        unlink(sys_path("/tmp/get_lease_time").c_str());
        unlink(sys_path("/tmp/lease_time").c_str());
        unlink(sys_path(DHCPC_ROUTES).c_str());   // the routes of a lease that is gone are not put back
        return 0;
    }
    if (event == "bound" || event == "renew") {
        airbag_setpostinfo(event == "bound" ? "dhcpc bound" : "dhcpc renew");
        std::string ifname = event_ifname();
        if (ifname.empty())
            return 22;
        return dhcpc_bound(ifname);
    }
    if (event == "update") {
        airbag_setpostinfo("dhcpc update");
        return dhcpc_update();
    }
    if (event == "mbim") {
        airbag_setpostinfo("dhcpc renew");
        stop_firewall_keep_rules();
        start_wan_done(nvram_safe_get("wan_ifname"));
        nvram_set("dhcpc_done", "1");
        return 0;
    }
    return 22;
}

int dhcpc_tv_main(int argc, char **argv) {
    if (check_action())
        return -1;
    if (argc < 2 || !argv[1])
        return 22;
    std::string_view event = argv[1];
    if (event == "deconfig")
        return 0;
    if (event != "bound" && event != "renew" && event != "update")
        return 22;
    std::string ifname = event_ifname();
    std::string ip = hook_env_or("ip");
    std::string subnet = hook_env_or("subnet");
    if (ifname.empty() || !valid_ipv4(ip) || !valid_netmask(subnet)) {
        kx_loginfo("dhcpc_tv", "lease ignored: bad interface, address or netmask\n");
        return 0;
    }
    nvram_set("tvnicaddr", ip);
    // the kernel derives the broadcast address from address and netmask (get_broadcast's value)
    ifconfig(ifname, IFUP, ip, subnet);
    apply_server_routes(ifname, sys_path(DHCPC_TV_ROUTES).c_str());
    return 0;
}
