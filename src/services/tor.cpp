// The onion router. Its file opens SOCKS (unless it only relays), the transparent and DNS ports on
// the LAN address, and the relay, directory and bridge roles. The rules it opens or redirects are
// removed before they are added, so a restart leaves each rule once.
#include "core/daemon.h"
#include "core/service_deps.h"
#include "firewall/firewall.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/system.h"
#include "platform/valid.h"
#include "services/proxies.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace {

std::string lan_addr() {
    std::string lan = nvram_safe_get("lan_ipaddr");
    return valid_ipv4(lan) ? lan : "127.0.0.1";
}

std::string relay_ipv6() {
    std::string typ = nvram_safe_get("ipv6_typ"), ifname;
    if (typ == "ipv6native")
        ifname = safe_get_wan_face();
    else if (typ == "ipv6in4")
        ifname = "ip6tun";
    else if (typ == "ipv6pd")
        ifname = nvram_safe_get("lan_ifname");
    if (!valid_ifname(ifname))
        return {};
    return getifaddr(ifname, AF_INET6);
}

// A nickname is 1 to 19 letters and digits.
bool nickname(std::string_view n) {
    return !n.empty() && n.size() <= 19 &&
           std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isalnum(c); });
}

std::string data_dir() { return jffs_mounted() ? sys_path("/jffs/tor") : sys_path("/tmp/tor"); }

// Opens a port on the WAN interface, once.
void open_port(const char *port) {
    std::string wan = safe_get_wan_face();
    if (!valid_ifname(wan))
        return;
    eval_va_silence("iptables", "-D", "INPUT", "-p", "tcp", "-i", wan, "--dport", port, "-j", "ACCEPT");
    eval_va("iptables", "-I", "INPUT", "-p", "tcp", "-i", wan, "--dport", port, "-j", "ACCEPT");
}

// The LAN's DNS and new TCP connections to the transparent ports, once.
void transparent_rules(bool add) {
    std::string lan = lan_addr();
    const argv_t rules[] = {
        {"PREROUTING", "-i", "br0", "-p", "udp", "--dport", "53", "-j", "DNAT", "--to", lan + ":5353"},
        {"PREROUTING", "-i", "br0", "-p", "udp", "--dport", "5353", "-j", "DNAT", "--to", lan + ":5353"},
        {"PREROUTING", "-i", "br0", "-p", "tcp", "--syn", "-j", "DNAT", "--to", lan + ":9040"},
    };
    // A whole load of the firewall that follows in this run writes the chain as the configuration asks
    // (its rule set carries these three rules while the relay is on and transparent).
    if (firewall_load_follows())
        return;
    // A removal needs the deletes only when the chain redirects to the transparent ports: one listing
    // instead of a failed delete per rule in the usual case of a stop with the relay off (the listing
    // normalises the rules' text, so it is searched for the redirect targets; a failed listing deletes).
    bool present = true;
    if (!add) {
        int status = 0;
        std::string listing = eval_output({"iptables", "-t", "nat", "-S", "PREROUTING"}, &status);
        present = status != 0 || listing.find(lan + ":5353") != std::string::npos ||
                  listing.find(lan + ":9040") != std::string::npos;
    }
    for (const auto &r : rules) {
        argv_t del{"iptables", "-t", "nat", "-D"};
        del.insert(del.end(), r.begin(), r.end());
        if (present)
            _evalpid(del, {.silence = true});
        if (add) {
            argv_t ins{"iptables", "-t", "nat", "-A"};
            ins.insert(ins.end(), r.begin(), r.end());
            _evalpid(ins);
        }
    }
}

}   // namespace

std::string torrc() {
    std::string out = "Log notice syslog\n", lan = lan_addr(), v6 = relay_ipv6();
    if (nvram_match("tor_relayonly", "1"))
        out += "SocksPort 0\n";
    else
        out += fmt::format("SocksPort 9050\nSocksPort {}:9050\n", lan);
    out += "RunAsDaemon 1\n";
    std::string addr = nvram_safe_get("tor_address");
    if (addr.empty())
        addr = get_wan_ipaddr();
    if (valid_ipv4(addr) || valid_hostname(addr))
        out += fmt::format("Address {}\n", addr);
    std::string id = nvram_safe_get("tor_id");
    if (nickname(id))
        out += fmt::format("Nickname {}\n", id);
    else if (!id.empty())
        kx_logerror("tor", "tor_id \"{}\" is not a nickname (1 to 19 letters and digits)\n", valid_line(id) ? id : "?");
    if (valid_number(nvram_safe_get("tor_bwrate")))
        out += fmt::format("RelayBandwidthRate {}\n", nvram_geti("tor_bwrate") * 1024);
    if (valid_number(nvram_safe_get("tor_bwburst")))
        out += fmt::format("RelayBandwidthBurst {}\n", nvram_geti("tor_bwburst") * 1024);
    if (nvram_match("tor_relay", "1")) {
        out += "ORPort 9001\nExitRelay 1\n";
        if (!v6.empty())
            out += fmt::format("ORPort [{}]:9001\nIPv6Exit 1\n", v6);
    }
    if (nvram_match("tor_dir", "1"))
        out += "DirPort 9030\n";
    if (nvram_match("tor_bridge", "1"))
        out += "BridgeRelay 1\n";
    out += fmt::format("VirtualAddrNetworkIPv4 10.192.0.0/10\nAutomapHostsOnResolve 1\nTransPort {}:9040\n"
                       "DNSPort {}:5353\n",
                       lan, lan);
    out += fmt::format("DataDirectory {}\n", data_dir());
    return out;
}

int start_tor() {
    if (!nvram_match("tor_enable", "1"))
        return stop_tor();
    mkdir_p(sys_path("/tmp/tor"), 0700);
    if (nvram_match("tor_relay", "1"))
        open_port("9001");
    if (nvram_match("tor_dir", "1"))
        open_port("9030");
    transparent_rules(nvram_match("tor_transparent", "1"));
    std::string conf = sys_path("/tmp/torrc");
    return start_daemon({.name = "tor",
                         .files = {{conf, torrc()}},
                         .argv = {"tor", "--defaults-torrc", conf},
                         .reload = true,
                         // The data directory holds the relay's identity keys and the directory
                         // cache: kept across starts (a new identity on every restart would
                         // make the relay a stranger to the network each time).
                         .prepare = [] { mkdir_p(data_dir(), 0700); }});
}

int restart_tor() { return start_tor(); }

int stop_tor() {
    stop_process("tor", "daemon");
    transparent_rules(false);
    nvram_delstates(tor_deps());
    return 0;
}
