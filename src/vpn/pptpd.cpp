// The PPTP server: pptpd's configuration and pppd's server options in /tmp/pptpd, the CHAP secrets
// (0600 from creation), the RADIUS client files, and the hooks that open the firewall for each
// tunnel and keep the connection list /tmp/pptp_connected and the peer database /tmp/pptp_peer.db
// (copied to /jffs/etc/pptpd when that persists).
//
// Values of the store are checked by type before they reach a file; the hooks get the peer name
// from pppd's environment and only ever compare it whole (awk reads it from ENVIRON, so it is never
// a pattern or shell text).
#include "vpn/ppp_server.h"
#include "vpn/config_text.h"
#include "vpn/vpn.h"

#include "core/daemon.h"
#include "network/ppp.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *TAG = "pptpd";

std::string dir_path(std::string_view name) { return sys_path(fmt::format("/tmp/pptpd/{}", name)); }
std::string radius_path(std::string_view name) { return sys_path(fmt::format("/tmp/pptpd/radius/{}", name)); }

bool host_ok(std::string_view h) { return valid_ipv4(h) || valid_hostname(h); }
// A port number or a service name of /etc/services.
bool service_ok(std::string_view p) {
    if (valid_port(p))
        return true;
    if (p.empty() || p.size() > 32)
        return false;
    for (char c : p)
        if (!(islower(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) || c == '-'))
            return false;
    return true;
}
// pptpd's address lists: "192.168.0.1" or ranges such as "192.168.0.234-238,192.168.0.245".
bool address_list_ok(std::string_view v) {
    return !v.empty() && v.size() < 256 && v.find_first_not_of("0123456789.,-") == std::string_view::npos;
}
// A secret of radiusclient's servers file: one word (the file is split at blanks).
bool secret_word_ok(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (isspace(static_cast<unsigned char>(c)) || iscntrl(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool radius_on() { return nvram_matchi("pptpd_radius", 1); }
bool radius_files() { return radius_on() && !nvram_empty("pptpd_radserver") && !nvram_empty("pptpd_radpass"); }

std::string peer_db() { return sys_path("/tmp/pptp_peer.db"); }
std::string jffs_peer_db() { return sys_path("/jffs/etc/pptpd/pptp_peer.db"); }

// The wake-on-LAN redirect of a tunnel, added in ip-up (-I) and removed in ip-down (-D).
std::string wol_rule(char op, std::string_view bcast) {
    if (!valid_ipv4(bcast))
        return {};
    return fmt::format("iptables -t nat -{} PREROUTING -i \"$1\" -p udp -m udp --sport 9 -j DNAT --to-destination {}\n",
                       op, bcast);
}

std::string user_script() {
    std::string s = nvram_safe_get("pptpd_ipdown_script");
    if (!s.empty() && s.back() != '\n')
        s += '\n';
    return s;
}

}   // namespace

std::string pptpd_options_text(const std::vector<std::string> &dns) {
    std::string o;
    if (radius_on()) {
        add_line(o, "plugin radius.so");
        add_line(o, "plugin radattr.so");
        add_line(o, "radius-config-file " + radius_path("radiusclient.conf"));
    }
    for (const char *l : {"lock", "name *", "nobsdcomp", "nodeflate", "auth", "refuse-pap", "refuse-eap", "refuse-chap",
                          "refuse-mschap", "require-mschap-v2"})
        add_line(o, l);
    add_line(o, nvram_matchi("pptpd_forcemppe", 1) ? "mppe required,stateless,no40,no56" : "mppe stateless");
    for (const char *l : {"mppc", "debug", "logfd 2", "ms-ignore-domain"})
        add_line(o, l);
    add_line(o, "chap-secrets " + dir_path("chap-secrets"));
    add_line(o, "ip-up-script " + dir_path("ip-up"));
    add_line(o, "ip-down-script " + dir_path("ip-down"));
    for (const char *l : {"proxyarp", "ipcp-accept-local", "ipcp-accept-remote", "lcp-echo-failure 15",
                          "lcp-echo-interval 4", "lcp-echo-adaptive"})
        add_line(o, l);
    for (const char *k : {"pptpd_mtu", "pptpd_mru"})
        if (std::string v = checked_value(TAG, k, valid_number); !v.empty())
            add_line(o, fmt::format("{} {}", k + 6, v));
    std::string wins = nvram_default_get("wan_wins", "0.0.0.0");
    if (wins != "0.0.0.0" && valid_ipv4(wins))
        add_line(o, "ms-wins " + wins);
    for (const char *k : {"pptpd_wins1", "pptpd_wins2"})
        if (std::string v = checked_value(TAG, k, valid_ipv4); !v.empty())
            add_line(o, "ms-wins " + v);
    if (nvram_matchi("dnsmasq_enable", 1)) {
        if (std::string v = checked_value(TAG, "lan_ipaddr", valid_ipv4); !v.empty())
            add_line(o, "ms-dns " + v);
    } else {
        for (const std::string &d : ipv4_only(dns, TAG))
            add_line(o, "ms-dns " + d);
    }
    for (const char *k : {"pptpd_dns1", "pptpd_dns2"})
        if (std::string v = checked_value(TAG, k, valid_ipv4); !v.empty())
            add_line(o, "ms-dns " + v);
    if (nvram_matchi("ipv6_enable", 1))
        add_line(o, "+ipv6");
    return o;
}

std::optional<std::string> pptpd_conf_text() {
    std::string c;
    if (nvram_matchi("pptpd_bcrelay", 1)) {
        if (std::string lan = checked_value(TAG, "lan_ifname", valid_ifname); !lan.empty())
            add_line(c, "bcrelay " + lan);
    }
    if (std::string n = checked_value(TAG, "pptpd_conn", valid_number); !n.empty())
        add_line(c, "connections " + n);
    std::string lip = nvram_safe_get("pptpd_lip"), rip = nvram_safe_get("pptpd_rip");
    if (!address_list_ok(lip) || !address_list_ok(rip)) {
        kx_logerror(TAG, "pptpd_lip and pptpd_rip must be addresses or address ranges\n");
        return std::nullopt;
    }
    add_line(c, "localip " + lip);
    add_line(c, "remoteip " + rip);
    return c;
}

std::optional<std::string> pptpd_radiusclient_text() {
    std::string server = nvram_safe_get("pptpd_radserver");
    std::string port = nvram_default_get("pptpd_radport", "radius"),
                acct = nvram_default_get("pptpd_acctport", "radacct");
    if (!host_ok(server) || !service_ok(port) || (!acct.empty() && !service_ok(acct))) {
        kx_logerror(TAG, "pptpd_radserver, pptpd_radport or pptpd_acctport is not a valid value\n");
        return std::nullopt;
    }
    std::string c;
    for (const char *l :
         {"auth_order radius", "login_tries 4", "login_timeout 60", "radius_timeout 10", "nologin /etc/nologin"})
        add_line(c, l);
    add_line(c, "servers " + radius_path("servers"));
    add_line(c, "dictionary /etc/dictionary");
    add_line(c, "seqfile " + sys_path("/var/run/radius.seq"));
    add_line(c, "mapfile /etc/port-id-map");
    add_line(c, "radius_retries 3");
    add_line(c, fmt::format("authserver {}:{}", server, port));
    if (!acct.empty())
        add_line(c, fmt::format("acctserver {}:{}", server, acct));
    return c;
}

std::optional<std::string> pptpd_radius_servers_text() {
    std::string server = nvram_safe_get("pptpd_radserver"), secret = nvram_safe_get("pptpd_radpass");
    if (!host_ok(server) || !secret_word_ok(secret)) {
        kx_logerror(TAG, "the RADIUS server must be an address or host name, its secret one word\n");
        return std::nullopt;
    }
    return fmt::format("{}\t{}\n", server, secret);
}

std::string pptpd_ip_up_text(std::string_view bcast) {
    const std::string list = sh_quote(sys_path("/tmp/pptp_connected"));
    std::string s = "#!/bin/sh\n"
                    "# pppd runs this as: ip-up <interface> <tty> <speed> <local address> <remote address> <ipparam>\n"
                    "# (pptpd passes the client's own address as ipparam), with PPPD_PID and PEERNAME set.\n";
    s += hook_functions();
    s += "startservice set_routes -f\n";
    // One line per link: pid, interface, the peer's tunnel address, its own address ("-" when
    // pptpd passed none, so that the fields keep their places), peer name.
    s += "if peer_ok; then\n"
         "\texport PPTP_IF=\"$1\" PPTP_REMOTE=\"$5\" PPTP_CLIENT=\"${6:--}\"\n"
         "\tupdate " +
         list +
         " '{ print } END { print ENVIRON[\"PPPD_PID\"], ENVIRON[\"PPTP_IF\"], "
         "ENVIRON[\"PPTP_REMOTE\"], ENVIRON[\"PPTP_CLIENT\"], ENVIRON[\"PEERNAME\"] }'\n"
         "fi\n";
    s += "iptables -I INPUT -i \"$1\" -j ACCEPT\n"
         "iptables -I FORWARD -i \"$1\" -j ACCEPT\n";
    s += wol_rule('I', bcast);
    s += user_script();
    if (radius_on())
        s += radius_rate_limits();
    return s + "exit 0\n";
}

std::string pptpd_ip_down_text(std::string_view bcast) {
    const std::string list = sh_quote(sys_path("/tmp/pptp_connected")), db = sh_quote(peer_db());
    std::string s = "#!/bin/sh\n"
                    "# pppd runs this as: ip-down <interface> ..., with PPPD_PID, PEERNAME, CONNECT_TIME,\n"
                    "# BYTES_SENT and BYTES_RCVD set.\n";
    s += hook_functions();
    // The link's line goes by its exact pid; the peer's counters (seconds, KiB sent and received)
    // are added up on the line whose first field is the peer name, which then moves to the end.
    s += "update " + list + " '($1 \"\") != (ENVIRON[\"PPPD_PID\"] \"\")'\n";
    s += "if peer_ok; then\n"
         "\tupdate " +
         db +
         " 'BEGIN { p = ENVIRON[\"PEERNAME\"]; c = ENVIRON[\"CONNECT_TIME\"] + 0\n"
         "\t\ts = int(ENVIRON[\"BYTES_SENT\"] / 1024); r = int(ENVIRON[\"BYTES_RCVD\"] / 1024) }\n"
         "\t\t($1 \"\") == p { c += $2; s += $3; r += $4; next }\n"
         "\t\tNF { print }\n"
         "\t\tEND { printf \"%s %.0f %.0f %.0f\\n\", p, c, s, r }'\n"
         "fi\n";
    s += "iptables -D INPUT -i \"$1\" -j ACCEPT\n"
         "iptables -D FORWARD -i \"$1\" -j ACCEPT\n";
    s += wol_rule('D', bcast);
    s += user_script();
    if (radius_on())
        s += "tc qdisc del root dev \"$1\" 2>/dev/null\ntc qdisc del dev \"$1\" ingress 2>/dev/null\n";
    return s + "exit 0\n";
}

int start_pptpd() {
    if (!nvram_matchi("pptpd_enable", 1))
        return 0;
    stop_pptpd();
    const bool persistent = ppp_peer_db_persistent();
    insmod("gre pptp");
    if (persistent) {
        mkdir_p(sys_path("/jffs/etc/pptpd"), 0700);
        copy_peer_db(jffs_peer_db(), peer_db());
    }
    mkdir_p(sys_path("/tmp/pptpd"), 0744);

    std::optional<std::string> conf = pptpd_conf_text();
    if (!conf)
        return -1;
    const std::string bcast = get_broadcast(nvram_safe_get("lan_ipaddr"), nvram_safe_get("lan_netmask"));
    std::string secrets = nvram_safe_get("pptpd_auth");
    if (!secrets.empty())
        secrets += '\n';
    daemon_start d{.name = "pptpd",
                   .desc = "pptp server",
                   .files = {{dir_path("options.pptpd"), pptpd_options_text(get_dns_list())},
                             {dir_path("pptpd.conf"), *conf},
                             {dir_path("ip-up"), pptpd_ip_up_text(bcast), 0700},
                             {dir_path("ip-down"), pptpd_ip_down_text(bcast), 0700},
                             {dir_path("chap-secrets"), secrets, 0600}},
                   .argv = {"pptpd", "-c", dir_path("pptpd.conf"), "-o", dir_path("options.pptpd")},
                   // stopped above, before the peer database came back from /jffs
                   .stop = [] { return 0; }};
    if (radius_files()) {
        std::optional<std::string> client = pptpd_radiusclient_text(), servers = pptpd_radius_servers_text();
        if (!client || !servers)
            return -1;
        mkdir_p(sys_path("/tmp/pptpd/radius"), 0744);
        d.files.push_back({radius_path("radiusclient.conf"), *client});
        d.files.push_back({radius_path("servers"), *servers, 0600});
    } else {
        // no shared secret left behind from an earlier configuration
        unlink(radius_path("servers").c_str());
    }
    d.prepare = [] { start_pppmodules(); };
    return start_daemon(d);
}

int stop_pptpd() {
    stop_process("pptpd", "pptp server");
    stop_process("bcrelay", "pptp broadcast relay");
    unlink(sys_path("/tmp/pptp_connected").c_str());
    if (ppp_peer_db_persistent()) {
        mkdir_p(sys_path("/jffs/etc/pptpd"), 0700);
        copy_peer_db(peer_db(), jffs_peer_db());
    }
    kx_loginfo(TAG, "daemon successfully stopped\n");
    return 0;
}

// "restart" contains "start": it starts, and the start stops the running server first.
int pptpd_main(int argc, char **argv) {
    std::string_view a = argc > 1 && argv[1] ? argv[1] : "";
    if (a.find("start") != std::string_view::npos)
        return start_pptpd();
    if (a.find("stop") != std::string_view::npos)
        return stop_pptpd();
    fprintf(stderr, "usage: poptop [start|stop|restart]\n");
    return 22;
}
