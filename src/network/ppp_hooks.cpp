// The PPP daemon's ip-up and ip-down hooks, the redial watchdog, the forced dial of a
// dial-on-demand link and the heartbeat login client.
#include "network/ppp.h"
#include "network/wan.h"

#include "core/daemon.h"
#include "core/service_table.h"
#include "network/dns.h"
#include "network/wan_face.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/route.h"
#include "platform/runner.h"
#include "platform/system.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// The heartbeat provider's regional domains whose login server is "sm-server.<domain>": a build
// setting (-DSM_HB_DOMAINS="\"a.example b.example\"").
#ifndef SM_HB_DOMAINS
#define SM_HB_DOMAINS ""
#endif

namespace {

// A hook environment value: blanks removed, at most 127 characters; nothing when unset.
std::optional<std::string> env_value(const char *name) {
    const char *v = getenv(name);
    if (!v)
        return std::nullopt;
    // The limit counts kept characters, so blanks take up none of the 127. A variable that is set
    // but holds only blanks gives an empty string, which is different from the unset case above.
    std::string out;
    for (const char *p = v; *p && out.size() < 127; p++)
        if (*p != ' ' && *p != '\t')
            out += *p;
    return out;
}

// An address from the peer: used only when it is an IPv4 address.
std::optional<std::string> env_addr(const char *name) {
    // Unset and malformed both come back as nothing, so callers need one test and skip the keys
    // and routes that depend on the address.
    auto v = env_value(name);
    if (v && !valid_ipv4(*v)) {
        kx_loginfo("ppp", "ignoring {}: not an address\n", name);
        return std::nullopt;
    }
    return v;
}

// Stops a running listener before starting one, so repeated link drops don't pile up listeners.
// With an unusable LAN interface name the old one is still stopped and none is started.
void restart_listen() {
    stop_process("listen", "activity listener");
    std::string lan = nvram_safe_get("lan_ifname");
    if (valid_ifname(lan))
        eval_va("listen", lan);
}

void hb_log(int prio, const std::string &line) {
    openlog("heartbeat", 0, LOG_DAEMON);
    // The text goes through "%s" because it contains server and domain names from settings or the
    // network; a percent sign in them must not act as a format directive.
    syslog(prio, "%s", line.c_str());
    closelog();
}

// The gateway a tunnel falls back to when its link goes down: the DHCP gateway kept by the lease
// hook, else the static tunnel gateway; nothing when neither is an address (the current gateway
// and default route are then left as they are).
std::string fallback_gateway(const char *static_key) {
    std::string gw = nvram_safe_get("wan_gateway_buf");
    if (valid_ipv4(gw) && gw != "0.0.0.0")
        return gw;
    gw = nvram_safe_get(static_key);
    if (valid_ipv4(gw) && gw != "0.0.0.0")
        return gw;
    return {};
}

}   // namespace

std::string add_byte_count(std::string_view counter, const char *bytes) {
    auto parse = [](std::string_view s) -> unsigned long long {
        // An unsigned 64-bit value has at most 20 digits, so longer text counts as 0. For example
        // "4294967295" plus "10" gives "4294967305", past the 32-bit limit.
        if (!valid_number(s) || s.size() > 20)
            return 0;
        return std::strtoull(std::string(s).c_str(), nullptr, 10);
    };
    // A null pointer must not reach the string view conversion, and getenv in the ip-down hook
    // returns null when the daemon exported no count.
    unsigned long long sum = parse(counter) + (bytes ? parse(bytes) : 0);
    return fmt::format("{}", static_cast<long long>(sum));
}

int ipup_main(int argc, char **argv) {
    std::string_view a = argc > 1 ? argv[1] : "", b = argc > 2 ? argv[2] : "";
    // This call carries no PPP environment, so it goes straight to the WAN-up actions: no link
    // file is written, no keys are changed and a pending action is not checked.
    if (a == "wwan0" && b == "fastpath") {
        start_wan_done("wwan0");
        return 0;
    }
    // decided before anything changes: a pending action leaves the state alone
    if (check_action())
        return -1;
    stop_process("listen", "activity listener");
    std::string ifname = env_value("IFNAME").value_or("");
    // A malformed name becomes empty and the hook carries on, so the keys below are then cleared
    // instead of holding text that could end up in a command.
    if (!ifname.empty() && !valid_ifname(ifname))
        ifname.clear();
    nvram_set("wan_iface", ifname);
    if (append_file(sys_path("/tmp/ppp/link"), std::string(a) + "\n") != 0) {
        // errno is saved at once because logging may overwrite it. This return comes before the
        // addresses, DNS and WAN-up actions, so a link without its file is not announced as up.
        int err = errno;
        kx_logerrno("ppp", "/tmp/ppp/link");
        return err;
    }
    std::string proto = nvram_safe_get("wan_proto");
    nvram_set("pppd_pppifname", ifname);
    if (proto == "pppoe" || proto == "pppoe_dual")
        nvram_set("pppoe_ifname", ifname);
    if (auto local = env_addr("IPLOCAL")) {
        ifconfig(ifname, IFUP, *local, "255.255.255.255");
        // For these methods the negotiated address becomes the WAN address itself, with a host
        // netmask as on any point-to-point link. The previous address is kept in wan_ipaddr_buf
        // first; swapping the two writes would lose it.
        if (proto == "pppoe" || proto == "pppoe_dual" || proto == "3g") {
            nvram_set("wan_ipaddr_buf", nvram_safe_get("wan_ipaddr"));
            nvram_set("wan_ipaddr", *local);
            nvram_set("wan_netmask", "255.255.255.255");
            if (proto == "3g")
                nvram_safe_unset("3gnetmodetoggle");
        } else if (proto == "pptp") {
            // For PPTP, and L2TP below, the tunnel runs over a WAN address that stays in use, so
            // wan_ipaddr is kept and the tunnel's address gets its own key.
            nvram_set("wan_ipaddr_buf", nvram_safe_get("wan_ipaddr"));
            nvram_set("pptp_get_ip", *local);
        } else if (proto == "l2tp") {
            nvram_set("wan_ipaddr_buf", nvram_safe_get("wan_ipaddr"));
            nvram_set("l2tp_get_ip", *local);
        }
    }
    if (auto remote = env_addr("IPREMOTE")) {
        nvram_set("wan_gateway", *remote);
        if (proto == "pptp") {
            // The old default route goes first so that the new one through the tunnel is the one
            // in effect. The ip-down hook reverses this with the fallback gateway.
            route_del("", 0, "0.0.0.0", "", "0.0.0.0");
            route_add(ifname, 0, "0.0.0.0", *remote, "0.0.0.0");
        }
    }
    auto dns1 = env_addr("DNS1"), dns2 = env_addr("DNS2");
    // Both servers are joined by one blank, and a lone DNS2 gets no leading blank. With neither,
    // the key is written empty, so servers of an earlier session don't linger.
    std::string dns = dns1.value_or("");
    if (dns2)
        dns += (dns.empty() ? "" : " ") + *dns2;
    nvram_set("wan_get_dns", dns);
    // Blanks were already removed, so a name "isp 1" is stored as "isp1". Unlike the DNS key, this
    // one and the two below keep their old value when the variable is missing or refused.
    if (auto ac = env_value("AC_NAME"); ac && valid_line(*ac))
        nvram_set("ppp_get_ac", *ac);
    if (auto srv = env_value("SRV_NAME"); srv && valid_line(*srv))
        nvram_set("ppp_get_srv", *srv);
    if (auto mtu = env_value("MTU"); mtu && valid_number(*mtu))
        nvram_set("wan_run_mtu", *mtu);
    // Comes last, once the interface, address, gateway and DNS keys describe the new link.
    start_wan_done(ifname);
    return 0;
}

int ipdown_main(int argc, char **argv) {
    if (check_action())
        return -1;
    run_custom_scripts(".ipdown");
    led_control(4, 1);
    run_custom_scripts(".ipdown");
    call_routine("stop_ddns");
    call_routine("stop_ntpc");
    // ppp_tunnel_up requires this file, so from here on the tunnel counts as down.
    unlink(sys_path("/tmp/ppp/link").c_str());
    std::string proto = nvram_safe_get("wan_proto");
    std::string wan = nvram_safe_get("wan_ifname");
    if (proto == "l2tp") {
        // The key is emptied before the resolver file is rebuilt, so that the tunnel's name
        // servers are not written back.
        nvram_set("wan_get_dns", "");
        dns_to_resolv();
        std::string buf = nvram_safe_get("wan_gateway_buf");
        std::string server = nvram_safe_get("l2tp_server_ip");
        // The full netmask limits the deletion to the host route to the L2TP server. It is skipped
        // unless both addresses are well formed.
        if (valid_ipv4(server) && valid_ipv4(buf))
            route_del(wan, 0, server, buf, "255.255.255.255");
        if (std::string gw = fallback_gateway("l2tp_wan_gateway"); !gw.empty()) {
            nvram_set("wan_gateway", gw);
            route_add(wan, 0, "0.0.0.0", gw, "0.0.0.0");
        }
    } else if (proto == "pptp") {
        // The default route is deleted only once a replacement is known; without one, the routes
        // and wan_gateway stay as they are.
        if (std::string gw = fallback_gateway("pptp_wan_gateway"); !gw.empty()) {
            route_del("", 0, "0.0.0.0", "", "0.0.0.0");
            nvram_set("wan_gateway", gw);
            route_add("", 0, "0.0.0.0", gw, "0.0.0.0");
        }
        std::string pif = nvram_safe_get("pptp_ifname");
        if (valid_ifname(pif))
            eval_va("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", pif, "-j", "MASQUERADE");
    }
    nvram_set("pppoe_ifname", "");
    nvram_set("pppd_pppifname", "");
    if (nvram_matchi("ppp_traffic", 1)) {
        // The daemon reports the bytes of the session that just ended, and they are added to the
        // running total: "1000" stored and "250" received become "1250".
        nvram_set("ppp_byte_in", add_byte_count(nvram_safe_get("ppp_byte_in"), getenv("BYTES_RCVD")));
        nvram_set("ppp_byte_out", add_byte_count(nvram_safe_get("ppp_byte_out"), getenv("BYTES_SENT")));
        long now = static_cast<long>(time(nullptr));
        // A clock at or below this threshold is stored as 0, so a router whose clock still counts
        // from 1970 doesn't record a misleading time.
        nvram_set("ppp_byte_stamp", fmt::format("{}", now > 1087818159 ? now : 0));
        nvram_async_commit();
    }
    // In dial-on-demand mode the listener that ip-up stopped is started again, now that the link
    // is down.
    if (nvram_matchi("ppp_demand", 1) && ppp_tunnel_proto(proto))
        restart_listen();
    return 1;
}

// --- redial watchdog and forced dial -------------------------------------------------------------

int start_redial() {
    // An earlier watchdog is stopped first, so that two never redial the same link with different
    // periods.
    if (pidof("redial") > 0)
        stop_redial();
    mkdir_p(sys_path("/tmp/ppp"));
    // symlink fails when the name already exists, so a leftover link is removed first.
    unlink(sys_path("/tmp/ppp/redial").c_str());
    symlink("/sbin/redial", sys_path("/tmp/ppp/redial").c_str());
    std::string period = nvram_safe_get("ppp_redialperiod");
    // Anything that isn't a number of at most six digits falls back to 30: "3600" is used as it
    // stands, "1234567" is not.
    if (!valid_number(period) || period.size() > 6)
        period = "30";
    pid_t pid = eval_bg({sys_path("/tmp/ppp/redial"), period});
    // A watchdog that fails to start is only logged; the function returns 0 either way.
    kx_logstart("ppp_redial", pid > 0 ? 0 : -1);
    return 0;
}

int stop_redial() {
    stop_process("redial", "ppp redial daemon");
    return 0;
}

int start_force_to_dial() {
    sleep(1);
    std::string proto = nvram_safe_get("wan_proto");
    if (proto == "l2tp") {
        l2tp_control("c " + nvram_safe_get("l2tp_server_name"));
    } else if (proto == "heartbeat") {
        start_heartbeat_boot();
    } else {
        // Other methods have no dial command here. A single ping to the gateway makes the outgoing
        // traffic that brings up a dial-on-demand link, and the timeout keeps an unanswered one
        // from blocking.
        std::string gw = nvram_safe_get("wan_gateway");
        if (valid_ipv4(gw)) {
            eval_opts o;
            o.timeout = 3;
            _evalpid({"ping", "-c", "1", gw}, o);
        }
    }
    return 0;
}

// --- heartbeat login -------------------------------------------------------------------------------

hb_server hb_choose_server(std::string_view server_ip, std::string_view domain, std::string_view gateway,
                           std::string_view provider_domains) {
    // A configured server wins over the domain, and the gateway is the last resort. The domain
    // must equal a listed word exactly: with "a.example b.example", "b.example" gives
    // sm-server.b.example, while "x.b.example" falls through to the gateway.
    if (!server_ip.empty() && server_ip != "0.0.0.0")
        return {std::string(server_ip), ""};
    for (std::string_view d : split_words(provider_domains))
        if (d == domain)
            return {"sm-server", std::string(domain)};
    hb_log(LOG_ERR, "Can't find HB server from domain! Use gateway.");
    return {std::string(gateway), ""};
}

std::optional<std::string> bpalogin_conf_text(const hb_server &s) {
    std::string user = nvram_safe_get("ppp_username"), pass = nvram_safe_get("ppp_passwd");
    // one setting per line: a line break would add settings (or programs to run)
    for (std::string_view v : {std::string_view(user), std::string_view(pass), std::string_view(s.server),
                               std::string_view(s.domain)})
        if (!valid_line(v))
            return std::nullopt;
    std::string o = fmt::format("username {}\npassword {}\nauthserver {}\n", user, pass, s.server);
    // Only a server found through its domain has one; for a configured address or the gateway the
    // line is left out.
    if (!s.domain.empty())
        o += fmt::format("authdomain {}\n", s.domain);
    // The last two settings name the programs the client runs after login and logout, handled by
    // hb_connect_main and hb_disconnect_main below.
    o += "localport 5050\nlogging syslog\ndebuglevel 2\nminheartbeatinterval 60\nmaxheartbeatinterval 420\n"
         "connectedprog hb_connect\ndisconnectedprog hb_disconnect\n";
    return o;
}

int start_heartbeat(int redial) {
    if (!nvram_match("wan_proto", "heartbeat"))
        return 0;
    std::string ip = nvram_safe_get("hb_server_ip"), domain = nvram_safe_get("wan_get_domain");
    hb_log(LOG_DEBUG, fmt::format("hb_server_ip[{}] wan_get_domain[{}]", ip, domain));
    hb_server s = hb_choose_server(ip, domain, nvram_safe_get("wan_gateway"), SM_HB_DOMAINS);
    std::string name = s.domain.empty() ? s.server : s.server + "." + s.domain;
    nvram_set("hb_server_name", name);
    hb_log(LOG_INFO, fmt::format("Connecting to HB server [{}]", name));
    std::optional<std::string> conf = bpalogin_conf_text(s);
    // A refused value and a failed write end the same way: the client is not started, nor is the
    // watchdog. The mode is 0600 because the file holds the password.
    if (!conf || write_file_excl(sys_path("/tmp/bpalogin.conf"), *conf, 0600) != 0) {
        hb_log(LOG_ERR, "Can't write /tmp/bpalogin.conf");
        kx_logerrno("heartbeat", "/tmp/bpalogin.conf");
        return -1;
    }
    mkdir_p(sys_path("/tmp/ppp"));
    if (f_exists(sys_path("/tmp/hb_connect_success")))
        log_eval_va("bpalogin", "-c", sys_path("/tmp/bpalogin.conf"), "-t");
    else
        log_eval_va("bpalogin", "-c", sys_path("/tmp/bpalogin.conf"));
    // A restart by the watchdog passes 1 and must not get here, since start_redial would stop the
    // very watchdog that is running the restart. Dial on demand uses no watchdog.
    if (!nvram_matchi("ppp_demand", 1) && redial != 1)
        start_redial();
    return 0;
}

int start_heartbeat_boot() { return start_heartbeat(0); }
int start_heartbeat_redial() { return start_heartbeat(1); }

// Removes the link file as well, so the login no longer counts as up. The redial watchdog is left
// running, which lets it stop and restart the login.
int stop_heartbeat() {
    stop_process("bpalogin", "bpalogin");
    unlink(sys_path("/tmp/ppp/link").c_str());
    return 0;
}
int stop_heartbeat_boot() { return stop_heartbeat(); }
int stop_heartbeat_redial() { return stop_heartbeat(); }

int hb_connect_main(int argc, char **argv) {
    std::string_view port = argc > 1 ? argv[1] : "", link = argc > 2 ? argv[2] : "", server = argc > 3 ? argv[3] : "";
    hb_log(LOG_INFO, "The user has been logged in successfully");
    mkdir_p(sys_path("/tmp/ppp"));
    if (append_file(sys_path("/tmp/ppp/link"), std::string(link) + "\n") != 0) {
        int err = errno;
        kx_logerrno("ppp", "/tmp/ppp/link");
        return err;
    }
    std::string face = safe_get_wan_face();
    start_wan_done(face);
    std::string local = nvram_safe_get("wan_ipaddr");
    // The rule lets the server's UDP packets reach the client's port and is inserted at the head
    // of INPUT, ahead of any rule that would drop them. If one of the four values is malformed, no
    // rule is added but the login still stands.
    if (valid_ifname(face) && valid_ipv4(server) && valid_ipv4(local) && valid_port(port))
        eval_va("iptables", "-I", "INPUT", "-i", face, "-p", "udp", "-s", server, "-d", local, "--dport",
                std::atoi(std::string(port).c_str()),   // in decimal: iptables reads "010" as octal
                "-j", "ACCEPT");
    return 1;
}

int hb_disconnect_main(int argc, char **argv) {
    hb_log(LOG_INFO, "The user has been logged out");
    // A first argument of "1" keeps the WAN up and only drops the link file; any other call,
    // including one without arguments, takes the WAN down too.
    if (!(argc > 1 && std::string_view(argv[1]) == "1"))
        stop_wan();
    unlink(sys_path("/tmp/ppp/link").c_str());
    return 0;
}
