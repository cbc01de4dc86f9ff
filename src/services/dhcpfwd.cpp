// The DHCP relay: forwards the DHCP requests of the LAN (or of chosen interfaces) to another DHCP
// server instead of serving them.
#include "services/dhcpfwd.h"
#include "core/daemon.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "services/dns.h"
#include "services/dnsmasq.h"
#include "wireless/wireless.h"

#include <sys/stat.h>

#include <cstdio>

namespace {

// Builds the relay's configuration from settings and runs the daemon on it. dhcpfwd_wanted decides
// whether there is anything to relay; start_dhcpfwd then takes the LAN out of DHCP serving,
// prepares the directories and hands the text from dhcpfwd_config to start_daemon. That text joins
// the client side, the server side and the server's address, each read afresh from nvram, so a
// changed setting takes effect only at the next start.
constexpr const char *CONF = "/tmp/dhcp-fwd/dhcp-fwd.conf";

// The interfaces whose clients are relayed.
std::vector<std::string> client_interfaces() {
    std::vector<std::string> out;
    if (nvram_matchi("dhcpfwd_enable", 1)) {
        std::string lan = nvram_safe_get("lan_ifname");
        if (valid_ifname(lan))
            out.push_back(lan);
        else
            kx_loginfo("dhcpfwd", "ignoring lan_ifname: not an interface name\n");
    }
    // These entries count even when `dhcpfwd_enable` is off. Their names need no second check,
    // since get_mdhcpd_entries drops entries whose interface name is not valid.
    for (const mdhcpd_entry &e : get_mdhcpd_entries())
        if (e.state == "fwd")
            out.push_back(e.ifname);
    return out;
}

// The interface towards the DHCP server, or "" for none (a client bridge, or a bad name: logged,
// and no other interface is taken in its place).
std::string server_interface() {
    std::string ifn = nvram_safe_get("dhcpfwd_ifname");
    if (!ifn.empty()) {
        if (valid_ifname(ifn))
            return ifn;
        kx_loginfo("dhcpfwd", "ignoring dhcpfwd_ifname: not an interface name: no server side\n");
        return {};
    }
    // Without an explicit choice the order is: the face that `wan_proto` gives, nothing on a
    // client bridge, the station interface, then `wan_ifname`.
    ifn = wan_face_of(nvram_safe_get("wan_proto"));
    if (!ifn.empty())
        return ifn;
    if (!getWET().empty())
        return {};
    std::string sta = getSTA();
    ifn = sta.empty() ? nvram_safe_get("wan_ifname") : sta;
    if (valid_ifname(ifn))
        return ifn;
    const char *what = sta.empty() ? "wan_ifname" : "the station interface (wlan*_vifs)";
    kx_loginfo("dhcpfwd", "ignoring {}: {}: no server side\n", what, ifn.empty() ? "empty" : "not an interface name");
    return {};
}

}   // namespace

bool dhcpfwd_wanted() {
    if (nvram_matchi("dhcpfwd_enable", 1))
        return true;
    // Tests the same two sources as client_interfaces; a new source of clients has to be added in
    // both.
    for (const mdhcpd_entry &e : get_mdhcpd_entries())
        if (e.state == "fwd")
            return true;
    return false;
}

std::string dhcpfwd_config() {
    // start_dhcpfwd creates the chroot directory named here before the daemon starts.
    std::string out = fmt::format("user\t\troot\n"
                                  "group\t\troot\n"
                                  "chroot\t\t{}\n"
                                  "logfile\t\t{}\n"
                                  "loglevel\t1\n"
                                  "pidfile\t\t{}\n",
                                  sys_path("/var/run/dhcp-fwd"), sys_path("/tmp/dhcp-fwd.log"),
                                  sys_path("/var/run/dhcp-fwd.pid"));
    out += "ulimit core\t0\n"
           "ulimit stack\t64K\n"
           "ulimit data\t32K\n"
           "ulimit rss\t200K\n"
           "ulimit nproc\t0\n"
           "ulimit nofile\t0\n"
           "ulimit as\t0\n";
    std::vector<std::string> clients = client_interfaces();
    // The flags say: has clients, has servers, may broadcast. With br0 as client and eth1 as
    // server side, the lines read "br0 true false true" and "eth1 false true true".
    for (const std::string &c : clients)
        out += fmt::format("if\t{}\ttrue\tfalse\ttrue\n", c);
    std::string server = server_interface();
    if (!server.empty())
        out += fmt::format("if\t{}\tfalse\ttrue\ttrue\n", server);
    for (const std::string &c : clients)
        out += fmt::format("name\t{}\tws-c\n", c);
    std::string ip = nvram_safe_get("dhcpfwd_ip");
    // A bad or empty address costs only the server line; the interface lines stay in the text.
    if (valid_ipv4(ip))
        out += fmt::format("server\tip\t{}\n", ip);
    else
        kx_loginfo("dhcpfwd", "dhcpfwd_ip \"{}\" is not an address: no server\n", ip.substr(0, 64));
    return out;
}

int start_dhcpfwd() {
    if (!getWET().empty()) {
        // dnsmasq_serves_dhcp requires `lan_proto` "dhcp", so "static" keeps dnsmasq from serving
        // LAN addresses in configurations built after this.
        nvram_set("lan_proto", "static");
        return 0;
    }
    if (!dhcpfwd_wanted())
        return 0;
    nvram_set("lan_proto", "static");
    mkdir_p(sys_path("/tmp/dhcp-fwd"), 0700);
    mkdir_p(sys_path("/var/run/dhcp-fwd"), 0700);
    // mkdir leaves the mode of an existing directory alone, so the mode is set again.
    chmod(sys_path("/tmp/dhcp-fwd").c_str(), 0700);
    chmod(sys_path("/var/run/dhcp-fwd").c_str(), 0700);
    const std::string conf_file = sys_path(CONF);
    start_daemon({.name = "dhcpfwd",
                  .desc = "dhcp forwarder",
                  .files = {{conf_file, dhcpfwd_config()}},
                  .argv = {"dhcpfwd", "-c", conf_file}});
    return 0;
}

int stop_dhcpfwd() {
    stop_process("dhcpfwd", "dhcp forwarder");
    return 0;
}
