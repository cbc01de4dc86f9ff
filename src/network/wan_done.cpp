// The WAN-up actions: routes, resolver, IPv6, and the restart of every service that depends on the
// WAN address, ending with `wanup` = 1. Runs again on every new lease or PPP reconnect, so every step
// can be repeated.
#include "network/dns.h"
#include "network/ppp.h"
#include "network/routing.h"
#include "network/ipv6.h"
#include "network/wan.h"

#include "core/daemon.h"
#include "core/service_table.h"
#include "firewall/firewall.h"
#include "network/bridge_config.h"
#include "network/wan_face.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/procfs.h"
#include "platform/route.h"
#include "platform/runner.h"
#include "platform/valid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool ppp_demand_method(std::string_view proto) {
    return (proto == "pppoe" || proto == "pppoa" || proto == "pppoe_dual") && nvram_matchi("ppp_demand", 1);
}

// The default route via the gateway on the interface. An older default route of the interface (a
// previous lease's gateway) is replaced; without a usable gateway nothing is touched.
void add_default_route(std::string_view proto, std::string_view ifname, std::string_view gateway) {
    if (!valid_ipv4(gateway) || gateway == "0.0.0.0") {
        if (!gateway.empty() && gateway != "0.0.0.0")
            kx_loginfo("wan", "no default route: bad gateway {:?}\n", gateway);
        return;
    }
    route_del_defaults(ifname);
    int attempts = ppp_demand_method(proto) ? 6 : 1;
    for (int i = 0; i < attempts; i++) {
        if (route_add(ifname, 0, "0.0.0.0", gateway, "0.0.0.0") == 0)
            return;
        if (i + 1 < attempts)
            sleep(1);
    }
}

// An IPv6 address in its canonical form, "" when not one.
std::string ipv6_normal(std::string_view text) {
    in6_addr a{};
    std::string t(text);
    if (inet_pton(AF_INET6, t.c_str(), &a) != 1)
        return {};
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, buf, sizeof buf) ? buf : "";
}

// The prefix with its last 16-bit group set to 1 ("2001:db8:1:2::" -> "2001:db8:1:2::1").
std::string ipv6_prefix_host(std::string_view prefix) {
    in6_addr a{};
    std::string t(prefix);
    if (inet_pton(AF_INET6, t.c_str(), &a) != 1)
        return {};
    a.s6_addr[14] = 0;
    a.s6_addr[15] = 1;
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, buf, sizeof buf) ? buf : "";
}

void accept_ra(std::string_view ifname) {
    if (valid_ifname(ifname))
        writeprocsysnet(fmt::format("ipv6/conf/{}/accept_ra", ifname), "2");
}

void ipv6_up(std::string_view proto, std::string_view wan_ifname) {
    // an unset switch counts as off: flushing every global address is not a default
    if (nvram_geti("ipv6_enable") == 0)
        return;
    eval_va("ip", "-6", "addr", "flush", "scope", "global");
    std::string typ = nvram_safe_get("ipv6_typ");
    std::string lan = nvram_safe_get("lan_ifname");
    std::string iface = proto == "disabled" ? lan : std::string(wan_ifname);
    if (typ == "ipv6native") {
        accept_ra(iface);
        std::string addr = ipv6_normal(nvram_safe_get("ipv6_addr"));
        if (addr.empty())
            addr = ipv6_prefix_host(nvram_safe_get("ipv6_prefix"));
        int len = nvram_geti("ipv6_pf_len");
        if (len <= 0 || len > 128)
            len = 64;
        if (!addr.empty() && valid_ifname(lan))
            eval_va("ip", "-6", "addr", "add", fmt::format("{}/{}", addr, len), "dev", lan);
        if (valid_ifname(iface))
            eval_va("ip", "route", "add", "::/0", "dev", iface, "metric", "2048");
    } else if (typ == "ipv6pd") {
        accept_ra(wan_ifname);
        eval_va("stopservice", "dhcp6c", "-f");
        eval_va("startservice", "dhcp6c", "-f");
        if (valid_ifname(iface))
            eval_va("ip", "route", "add", "::/0", "dev", iface, "metric", "2048");
    } else if (typ == "ipv6in4") {
        stop_ipv6_tunnel(wan_ifname);
        start_6in4_tunnel(wan_ifname);
    }
    eval_va("stopservice", "dhcp6s", "-f");
    eval_va("startservice", "dhcp6s", "-f");
}

// The user's script run after a PPTP link came up.
void run_pptp_customipup() {
    std::string script = nvram_safe_get("pptp_customipup");
    if (script.empty())
        return;
    mkdir_p(sys_path("/tmp/ppp"), 0700);
    const std::string path = sys_path("/tmp/ppp/sh_pptp_customipup");
    if (write_file_excl(path, script, 0700) == 0)
        eval_va("/bin/sh", path);
}

// The LAN and WAN addresses in one network (under either netmask): the conflict LED.
bool address_conflict(std::string_view wan_ip) {
    in_addr lan{}, wan{}, lm{}, wm{};
    std::string l = nvram_safe_get("lan_ipaddr"), lmask = nvram_safe_get("lan_netmask"),
                wmask = nvram_safe_get("wan_netmask"), w(wan_ip);
    if (inet_pton(AF_INET, l.c_str(), &lan) != 1 || inet_pton(AF_INET, w.c_str(), &wan) != 1)
        return false;
    bool lan_mask = inet_pton(AF_INET, lmask.c_str(), &lm) == 1;
    bool wan_mask = inet_pton(AF_INET, wmask.c_str(), &wm) == 1;
    uint32_t x = lan.s_addr ^ wan.s_addr;
    return (lan_mask && (x & lm.s_addr) == 0) || (wan_mask && (x & wm.s_addr) == 0);
}

// The tunnel broker's update address is fetched with its certificate checked, and the address (which
// carries the account's credentials) travels on standard input, not on the command line.
void update_6in4_broker() {
    std::string url = nvram_safe_get("ipv6_tun_upd_url");
    if (url.empty() || !valid_line(url))
        return;
    std::string quoted;
    for (char c : url) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    std::string config = fmt::format("url = \"{}\"\n", quoted);
    eval_opts o;
    o.input = config.c_str();
    o.timeout = 30;
    const std::string status = sys_path("/tmp/tunnelstat");
    o.output = status.c_str();   // opened by the runner, never through a planted link
    for (int i = 0; i < 2; i++) {
        if (_evalpid({"/usr/bin/curl", "-s", "-K", "-"}, o) == 0)
            break;
        unlink(status.c_str());
    }
}

}   // namespace

void wan_done(std::string_view wan_ifname_arg) {
    std::string w(wan_ifname_arg);
    std::string proto = nvram_safe_get("wan_proto");
    std::string wan_ifname = nvram_safe_get("wan_ifname");

    // the old default routes go
    if (proto == "l2tp") {
        route_del_defaults(wan_ifname);
        route_del_defaults(w);
    }
    if ((proto == "pppoe" || proto == "pppoe_dual") && check_wan_link(1))
        route_del_defaults(nvram_safe_get("wan_ifname_1"));

    // the default route
    if (proto != "disabled")
        add_default_route(proto, w, nvram_safe_get(proto == "pptp" ? "pptp_get_ip" : "wan_gateway"));

    // routes to the tunnel endpoints
    std::string iface = nvram_safe_get("wan_iface");
    if (proto == "pptp") {
        route_del(iface, 0, nvram_safe_get("wan_gateway"), "", "255.255.255.255");
        route_del(iface, 0, nvram_safe_get("pptp_server_ip"), "", "255.255.255.255");
        std::string ip = nvram_safe_get("pptp_get_ip");
        if (wanactive(ip))
            route_add(iface, 0, ip, "", "255.255.255.255");
    } else if (proto == "l2tp") {
        route_del(iface, 0, nvram_safe_get("wan_gateway"), "", "255.255.255.255");
        std::string ip = nvram_safe_get("l2tp_get_ip");
        if (wanactive(ip))
            route_add(iface, 0, ip, "", "255.255.255.255");
        std::string server = nvram_safe_get("l2tp_server_ip");
        if (nvram_matchi("l2tp_use_dhcp", 1) && wanactive(server))
            route_add(wan_ifname, 0, server, nvram_safe_get("wan_gateway_buf"), "255.255.255.255");
    }

    // the resolver files, IPv6, the static routes, the routing daemons
    dns_to_resolv();
    ipv6_up(proto, w);
    start_set_routes();
    call_routine("stop_upnp");
    call_routine("stop_zebra");
    call_routine("start_zebra");
    call_routine("start_upnp");
    call_routine("stop_wland");
    call_routine("start_wland");

    // the user's PPTP script, the spanning tree of the LAN bridge
    if (proto == "pptp")
        run_pptp_customipup();
    {
        std::string lan = nvram_safe_get("lan_ifname");
        if (lan.empty())
            lan = "br0";
        if (ifexists(lan))
            br_set_stp_state(lan, getBridgeSTP(lan));
    }

    // WAN and LAN networks that overlap (the warning LED), the hook scripts, LED and log
    std::string wan_ip = get_wan_ipaddr();
    if (wan_ip != "0.0.0.0" && proto != "disabled" && address_conflict(wan_ip))
        eval_va("ledtool", "5");
    run_custom_scripts(".ipup");
    led_control(4, 1);
    if (proto != "disabled") {
        led_control(4, 0);
        kx_loginfo("wan", "WAN is up. IP: {}\n", wan_ip);
        if (proto == "3g") {
            stop_redial();
            start_redial();
        }
    }

    // the moment of the WAN-up
    write_file(sys_path("/tmp/.wanuptime"), fmt::format("{}", static_cast<unsigned>(system_uptime())));
    // the WAN port (the ip-up hook named the PPP interface here): the second network of a dual
    // link, the VDSL VLAN and the tunnel routes are set up on the port, not on the link above it
    nvram_set("wan_iface", wan_ifname);

    // the services that depend on the WAN address; the firewall's start ends them
    firewall_load_follows(true);
    call_routine("restart_dnsmasq");
    call_routine("stop_smartdns");
    call_routine("start_smartdns");
    call_routine("stop_openvpn_wandone");
    call_routine("start_openvpn");
    call_routine("stop_openvpnserverwan");
    call_routine("start_openvpnserverwan");
    call_routine("stop_dhcpfwd");
    call_routine("start_dhcpfwd");
    call_routine("stop_tor");
    call_routine("start_tor");
    call_routine("stop_ipvs");
    call_routine("start_ipvs");
    call_routine("stop_speedchecker");
    call_routine("start_speedchecker");
    call_routine("stop_radvd");
    call_routine("start_radvd");
    call_routine("stop_unbound");
    call_routine("start_unbound");
    if ((!nvram_matchi("dtag_vlan8", 1) && !nvram_matchi("dtag_bng", 1)) || nvram_matchi("wan_vdsl", 0))
        call_routine("stop_igmprt");
    call_routine("start_igmprt");
    start_duallink();
    call_routine("start_firewall");

    // the 6in4 tunnel broker
    if (nvram_matchi("ipv6_enable", 1) && nvram_match("ipv6_typ", "ipv6in4")) {
        update_6in4_broker();
        if (nvram_matchi("wshaper_enable", 1)) {
            stop_ipv6_tunnel(w);
            start_6in4_tunnel(w);
        }
    }

    // dynamic DNS and the monitors, then the WAN is up
    start_wan_service();
    nvram_set("wanup", "1");
}

int start_wan_service() {
    call_routine("stop_process_monitor");
    call_routine("stop_ddns");
    call_routine("start_process_monitor");
    call_routine("start_ddns");
    call_routine("stop_speedchecker");
    call_routine("start_speedchecker");
    return 0;
}
