// The OpenVPN client: key material and credentials in /tmp/openvpncl, openvpn.conf, the route hooks
// that the daemon runs when the tunnel's routes come up and before they go down, policy routing
// through table 10, and the kill switch.
//
// What the server pushes (DNS servers, addresses, gateways) reaches the hook scripts as environment
// variables: the scripts put each one through the ip4 check before it lands in the resolver file, a
// route or the firewall fragment, and they run with globbing off. Values of the store that go into
// openvpn.conf are checked by type (an address, a port, a word); one with a line break would add
// options of its own ("up", "script-security").
#include "vpn/openvpn.h"
#include "vpn/config_text.h"
#include "vpn/vpn.h"

#include "core/daemon.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

// Turns store values into the texts of openvpn.conf and two hook scripts, writes them into a
// private directory and launches the daemon; the stop undoes all of it. The start sets up table 10
// and the kill switch before the daemon runs, and the daemon later calls route-up and route-down
// by itself. Those scripts share state through files: route-up leaves up.env, the firewall
// fragment and the undo list, and route-down and stop_client use them up. Many conditions appear
// in both script builders and must stay in step, or a rule is added that nothing removes.
constexpr const char *TAG = "openvpn";
constexpr const char *DIR = "/tmp/openvpncl";

std::string cl_path(std::string_view name) { return sys_path(fmt::format("{}/{}", DIR, name)); }

// The key files: store key, file name.
struct key_file {
    const char *key, *file;
};
// A file added here also needs its name in CL_FILES below; otherwise the stop leaves the key
// behind and its rmdir fails on a directory that is not empty.
constexpr key_file KEY_FILES[] = {
    {"openvpncl_ca", "ca.crt"},        {"openvpncl_client", "client.crt"}, {"openvpncl_key", "client.key"},
    {"openvpncl_tlsauth", "ta.key"},   {"openvpncl_pkcs12", "cert.p12"},   {"openvpncl_static", "static.key"},
};
// Everything the start writes into the directory (removed again by the stop).
constexpr const char *CL_FILES[] = {"ca.crt",  "client.crt",  "client.key",    "ta.key",     "cert.p12",
                                    "static.key", "credentials", "openvpn.conf", "route-up.sh", "route-down.sh",
                                    "policy_ips", "up.env"};

// Whatever is not exactly "tap" counts as tun, an unset key included.
bool is_tap() { return nvram_match("openvpncl_tuntap", "tap"); }

// The WAN face for the kill switch and the firewall fragment ("" when it is not an interface name).
std::string wan_face() {
    std::string face = safe_get_wan_face();
    // The name ends up in the text of shell scripts as well as in iptables arguments, so it must
    // be a plain interface name. Callers leave out their WAN rules when they get "".
    if (valid_ifname(face))
        return face;
    kx_loginfo(TAG, "ignoring the WAN interface: not an interface name\n");
    return {};
}

// `wan_gateway` when it is an address ("" otherwise).
std::string wan_gateway() {
    std::string gw = nvram_safe_get("wan_gateway");
    return valid_ipv4(gw) ? gw : std::string();
}

// The forward match of the kill-switch rules: a router without a WAN only guards the LAN bridge.
std::string forward_match() { return nvram_match("wan_proto", "disabled") ? "-i br0 " : ""; }

// With openvpncl_spbr at 1 the listed sources go into the tunnel through table 10. With other
// values that turn policy routing on, table 10 leads to the WAN gateway, so the listed sources go
// around the tunnel.
bool policy_routing() { return !nvram_empty("openvpncl_route") && !nvram_match("openvpncl_spbr", "0"); }

// A store value that must be a word of the configuration; "" (and a log line) when it is not.
std::string word_key(std::string_view key) {
    std::string v = nvram_safe_get(key);
    if (v.empty() || ovpn_word(v))
        return v;
    kx_loginfo(TAG, "ignoring {}: not a valid value\n", key);
    return {};
}

bool remote_host(std::string_view h) { return valid_ipv4(h) || valid_ipv6(h) || valid_hostname(h); }

// "remote <host> <port>", or "" (logged) when the host is not a host name or address.
std::string remote_line(std::string_view host_key, std::string_view port_key) {
    // A bad host drops the whole line, a bad port only the port, which leaves OpenVPN its default.
    // The result carries its own newline, so callers append it directly instead of through
    // add_line.
    std::string host = nvram_safe_get(host_key), port = nvram_safe_get(port_key);
    if (!remote_host(host)) {
        kx_loginfo(TAG, "ignoring {}: not a host name or address\n", host_key);
        return {};
    }
    if (!valid_port(port)) {
        kx_loginfo(TAG, "ignoring {}: not a port\n", port_key);
        return fmt::format("remote {}\n", host);
    }
    return fmt::format("remote {} {}\n", host, port);
}

// Only exact names from the list pass. The fallback "udp" also covers an unset key, which is not
// logged. The result decides later whether the UDP-only options are written.
std::string client_proto() {
    std::string p = nvram_safe_get("openvpncl_proto");
    for (const char *ok : {"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client", "tcp6-client"})
        if (p == ok)
            return p;
    if (!p.empty())
        kx_loginfo(TAG, "ignoring openvpncl_proto: not a protocol\n");
    return "udp";
}

// The start of both hook scripts: globbing off, the address check, the device fixed.
std::string script_head() {
    // `set -f` keeps the shell from expanding "*" or "?" in unquoted variables into file names.
    // The ip4 function must stand here because both scripts call it from their first checks on.
    std::string s = "#!/bin/sh\nset -f\n";
    s += SH_IP4_FUNCTION;
    s += fmt::format("dev={}\n", openvpn_client_dev());
    return s;
}

// The lines of openvpncl_route that pass the check, and the rules they give.
struct policy_lines {
    // Both vectors grow together: lines[i] is the text that gave rules[i].
    std::vector<std::string> lines, rules;
};
policy_lines checked_policy() {
    policy_lines out;
    std::string all = nvram_safe_get("openvpncl_route");
    size_t pos = 0;
    // The test is <= so that a last line without a newline is still read; pos then moves to size()
    // + 1, which ends the loop. An empty string makes one pass with an empty line.
    while (pos <= all.size()) {
        size_t nl = all.find('\n', pos);
        std::string_view line = std::string_view(all).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? all.size() + 1 : nl + 1;
        bool invalid = false;
        std::optional<std::string> rule = pbr_rule(line, &invalid);
        if (invalid) {
            kx_loginfo(TAG, "ip rule {} has NO valid IP address, not added to table {}\n",
                       std::string(line.substr(0, 64)), VPN_TABLE);
            continue;
        }
        if (!rule)
            continue;
        out.rules.push_back(*rule);
        std::string kept(line.substr(0, line.find('#')));
        while (!kept.empty() && (kept.back() == '\r' || kept.back() == ' ' || kept.back() == '\t'))
            kept.pop_back();
        out.lines.push_back(kept);
    }
    return out;
}

// The policy routing of the start: table 10 with its default (the prohibit route of the kill switch,
// or the WAN gateway), the main routes copied, and a rule per checked line.
void setup_policy_routing() {
    kx_loginfo(TAG, "PBR via tunnel now using setroute_pbr(): {}\n", VPN_TABLE);
    // Emptied first, so a repeated start does not pile up rules and routes.
    flush_vpn_table();
    // The prohibit default refuses the listed sources while no tunnel route exists. Without a
    // default in table 10 their lookup would go on to the main table and leave through the WAN.
    if (nvram_matchi("openvpncl_killswitch", 1) && nvram_match("openvpncl_spbr", "1")) {
        eval_va("ip", "route", "add", "prohibit", "default", "table", VPN_TABLE);
        kx_loginfo(TAG, "PBR killswitch is active using: {}\n", VPN_TABLE);
    } else {
        if (std::string gw = wan_gateway(); !gw.empty())
            eval_va("ip", "route", "add", "default", "via", gw, "table", VPN_TABLE);
        kx_loginfo(TAG, "PBR is active but NO killwitch: {}\n", VPN_TABLE);
    }
    kx_system(fmt::format("ip route show | grep -Ev '^default |^0.0.0.0/1 |^128.0.0.0/1 ' | while read route; do "
                          "ip route add $route table {} >/dev/null 2>&1; done",
                          VPN_TABLE));
    for (const std::string &rule : checked_policy().rules) {
        argv_t argv{"ip", "rule", "add"};
        for (std::string_view w : split_words(rule))
            argv.emplace_back(w);
        argv.insert(argv.end(), {"table", VPN_TABLE});
        _evalpid(argv);
    }
}

}   // namespace

std::string openvpn_client_dev() { return is_tap() ? "tap1" : "tun1"; }

std::string openvpn_client_policy_ips() {
    std::string out;
    // Uses the same check as the ip rules, so the scripts work on the same set of lines.
    for (const std::string &l : checked_policy().lines)
        add_line(out, l);
    return out;
}

std::string openvpn_client_config() {
    std::string c;
    // Mode 2 uses one shared static key. It has no TLS handshake and so no client role, which is
    // why the "client" line further down is left out for it.
    bool tls_static = nvram_matchi("openvpncl_tls_btn", 2);
    if (tls_static && !nvram_empty("openvpncl_static")) {
        // The three key sources exclude each other, in this order. A PKCS#12 file holds
        // certificate and private key together, so no separate cert and key lines are written
        // beside it.
        add_line(c, "secret " + cl_path("static.key"));
    } else if (nvram_matchi("openvpncl_pkcs", 1) && !nvram_empty("openvpncl_pkcs12")) {
        add_line(c, "pkcs12 " + cl_path("cert.p12"));
    } else {
        if (!nvram_empty("openvpncl_ca"))
            add_line(c, "ca " + cl_path("ca.crt"));
        if (!nvram_empty("openvpncl_client"))
            add_line(c, "cert " + cl_path("client.crt"));
        if (!nvram_empty("openvpncl_key"))
            add_line(c, "key " + cl_path("client.key"));
    }
    add_line(c, "management 127.0.0.1 16");
    add_line(c, "management-log-cache 100");
    add_line(c, "verb 3");
    add_line(c, "mute 3");
    add_line(c, "syslog");
    add_line(c, "writepid " + sys_path("/var/run/openvpncl.pid"));
    add_line(c, "resolv-retry infinite");
    // Level 2 is what allows OpenVPN to run user scripts; without it the two hooks named near the
    // end would not be started.
    add_line(c, "script-security 2");
    if (!nvram_match("openvpncl_nobind", "0"))
        add_line(c, "nobind");
    if (!tls_static)
        add_line(c, "client");
    std::string proto = client_proto();
    add_line(c, "dev " + openvpn_client_dev());
    add_line(c, "proto " + proto);
    // Each value becomes one word of an option, so a blank or line break in it would change the
    // meaning of the file. A refused value drops its line.
    std::string cipher = word_key("openvpncl_cipher"), auth = word_key("openvpncl_auth");
    if (!cipher.empty())
        add_line(c, "cipher " + cipher);
    if (!auth.empty())
        add_line(c, "auth " + auth);
    if (std::string dc = ovpn_data_ciphers("openvpncl"); !dc.empty())
        add_line(c, "data-ciphers " + dc);
    if (nvram_matchi("openvpncl_upauth", 1))
        add_line(c, "auth-user-pass " + cl_path("credentials"));
    c += remote_line("openvpncl_remoteip", "openvpncl_remoteport");
    if (nvram_matchi("openvpncl_multirem", 1)) {
        // Gives up on a server that does not answer within 20 seconds and moves to the next, so
        // the list below can take effect.
        add_line(c, "server-poll-timeout 20");
        if (nvram_matchi("openvpncl_randomsrv", 1))
            add_line(c, "remote-random");
        // Servers 2 to 5 need both host and port set here, and remote_line then checks each of
        // them.
        for (int n = 2; n <= 5; n++) {
            std::string ip = fmt::format("openvpncl_remoteip{}", n), port = fmt::format("openvpncl_remoteport{}", n);
            if (!nvram_empty(ip) && !nvram_empty(port))
                c += remote_line(ip, port);
        }
    }
    std::string scramble = nvram_safe_get("openvpncl_scramble");
    if (!scramble.empty() && scramble != "off") {
        std::string pw = nvram_safe_get("openvpncl_scrmblpw");
        if (!ovpn_word(scramble) || (scramble == "obfuscate" && !ovpn_word(pw))) {
            kx_loginfo(TAG, "ignoring openvpncl_scramble: not a valid mode or password\n");
        } else {
            // Scrambling is done on packets inside the daemon, so the data channel must not be
            // handed to the kernel module.
            add_line(c, "disable-dco");
            add_line(c, scramble == "obfuscate" ? "scramble obfuscate " + pw : "scramble " + scramble);
        }
    }
    c += ovpn_compression(nvram_safe_get("openvpncl_lzo"));
    if (!nvram_empty("openvpncl_route") && nvram_match("openvpncl_spbr", "1")) {
        // Only chosen sources are to use the tunnel, so the default route of the main table must
        // stay. For tun a pushed redirect-gateway is ignored; for tap the daemon does not
        // configure the interface address itself.
        add_line(c, "redirect-private def1");
        add_line(c, is_tap() ? "ifconfig-noexec" : "pull-filter ignore \"redirect-gateway\"");
    }
    if (!nvram_match("openvpncl_auth", "none") && !nvram_match("openvpncl_tlscip", "0"))
        add_line(c, "tls-client");
    std::string mtu = nvram_safe_get("openvpncl_mtu");
    // "0" stands for no setting of our own, so no tun-mtu line is written.
    if (valid_number(mtu) && mtu != "0")
        add_line(c, "tun-mtu " + mtu);
    std::string fragment = nvram_safe_get("openvpncl_fragment");
    // OpenVPN accepts fragment only over UDP and would refuse the configuration with TCP. mssfix
    // depends on the same branch; in all other cases path MTU discovery is asked for.
    if (valid_number(fragment) && ovpn_udp(proto)) {
        add_line(c, "fragment " + fragment);
        if (nvram_matchi("openvpncl_mssfix", 1))
            add_line(c, "mssfix");
    } else {
        add_line(c, "mtu-disc yes");
    }
    if (nvram_matchi("openvpncl_certtype", 1))
        add_line(c, "remote-cert-tls server");
    if (ovpn_udp(proto))
        add_line(c, "fast-io");
    if (!nvram_empty("openvpncl_tlsauth")) {
        // Mode 1 also encrypts the control channel, mode 0 only signs it. The trailing 1 of
        // tls-auth is the key direction of the client; the server side uses 0.
        if (nvram_matchi("openvpncl_tls_btn", 1))
            add_line(c, "tls-crypt " + cl_path("ta.key"));
        else if (nvram_matchi("openvpncl_tls_btn", 0))
            add_line(c, "tls-auth " + cl_path("ta.key") + " 1");
    }
    std::string tlscip = word_key("openvpncl_tlscip");
    if (!tlscip.empty() && tlscip != "0")
        add_line(c, "tls-cipher " + tlscip);
    if (nvram_matchi("wshaper_enable", 1))
        add_line(c, "passtos");
    add_line(c, "route-up " + cl_path("route-up.sh"));
    // Called before the routes are taken down, so the tunnel's variables and device are still
    // there for the cleanup.
    add_line(c, "route-pre-down " + cl_path("route-down.sh"));
    // Comes last and is taken as it stands, line breaks included, so it may hold several options.
    std::string extra = nvram_safe_get("openvpncl_config");
    if (!extra.empty())
        add_line(c, extra);
    return c;
}

std::string openvpn_client_route_up() {
    const std::string dev = openvpn_client_dev();
    const bool tap = is_tap(), tun = !tap;
    // This condition is repeated in the route-down builder. Both must agree, as only a device
    // added to br0 there is taken out again.
    const bool bridged = tap && nvram_matchi("openvpncl_bridge", 1) && nvram_matchi("openvpncl_nat", 0);
    const std::string fw = sys_path("/tmp/openvpncl_fw.sh"), ovpndel = sys_path("/tmp/OVPNDEL");
    const std::string resolv = sys_path("/tmp/resolv.dnsmasq"), resolv_isp = sys_path("/tmp/resolv.dnsmasq_isp");
    const std::string gateways = sys_path("/tmp/gateway.txt");
    std::string s = script_head();
    // links planted where the script writes are removed, not followed
    s += fmt::format("for f in {} {} {} {} {}; do [ -h \"$f\" ] && rm -f \"$f\"; done\n", fw, ovpndel, resolv,
                     resolv_isp, gateways);
    if (bridged) {
        add_line(s, "brctl addif br0 " + dev);
        add_line(s, fmt::format("ifconfig {} 0.0.0.0 up", dev));
        std::string ip = nvram_safe_get("openvpncl_ip"), mask = nvram_safe_get("openvpncl_mask");
        // Address and mask are used as a pair: if either fails its check, the bridged device stays
        // at 0.0.0.0.
        if (valid_ipv4(ip) && valid_netmask(mask))
            add_line(s, fmt::format("ifconfig {} {} netmask {} up", dev, ip, mask));
    }
    if (nvram_matchi("wshaper_enable", 1)) {
        // The firewall restart comes before the script writes and runs its own fragment, with five
        // seconds in between.
        add_line(s, "startservice set_routes -f");
        add_line(s, "restart firewall");
        add_line(s, "sleep 5");
    }
    // the tunnel's addresses as the daemon reports them, checked, and kept for a stop that finds
    // the daemon gone
    add_line(s, "ip4 \"$ifconfig_local\" || ifconfig_local=");
    add_line(s, "ip4 \"$ifconfig_netmask\" || ifconfig_netmask=");
    add_line(s, "ip4 \"$ifconfig_remote\" || ifconfig_remote=");
    add_line(s, "ip4 \"$route_vpn_gateway\" || route_vpn_gateway=");
    // Written after the checks above, so the file holds addresses or empty values. Its presence is
    // also a signal: route-down deletes it, and stop_client takes a file still there as a sign
    // that route-down did not run.
    add_line(s, fmt::format("printf 'ifconfig_local=%s\\nifconfig_netmask=%s\\n' \"$ifconfig_local\" \"$ifconfig_netmask\""
                       " > {}",
                       cl_path("up.env")));
    add_line(s, "[ -n \"$ifconfig_netmask\" ] && vpn_netmask=\"/$ifconfig_netmask\"");
    // the firewall fragment, also run by every firewall start
    add_line(s, fmt::format("rm -f {}", fw));
    // With noclobber on, ">" fails on an existing file, so the fragment is only written into one
    // newly created after the rm. It is turned off again after the EOF, since the resolver copy
    // further down must be able to overwrite.
    add_line(s, "set -C");
    // EOF is not quoted, so $dev and the addresses are filled in while route-up runs. The fragment
    // then holds fixed values and works for a firewall start, which has no daemon environment.
    add_line(s, fmt::format("cat << EOF > {}", fw));
    add_line(s, "#!/bin/sh");
    if (nvram_matchi("openvpncl_nat", 1)) {
        // Each rule is deleted before it is inserted, so running the fragment again does not stack
        // copies. The first delete finds nothing, hence the hidden error.
        add_line(s, "iptables -D POSTROUTING -t nat -o $dev -j MASQUERADE 2> /dev/null");
        add_line(s, "iptables -I POSTROUTING -t nat -o $dev -j MASQUERADE");
    }
    if (nvram_match("openvpncl_mit", "1")) {
        // Packets for the tunnel's own address that arrive on another interface are dropped in the
        // raw table, before connection tracking sees them.
        add_line(s, "iptables -t raw -D PREROUTING ! -i $dev -d $ifconfig_local$vpn_netmask -j DROP 2> /dev/null");
        add_line(s, "iptables -t raw -I PREROUTING ! -i $dev -d $ifconfig_local$vpn_netmask -j DROP");
    }
    if (bridged && nvram_matchi("openvpncl_blockmulticast", 1)) {
        // The modules come first, as the ebtables rules after them need the nat table and the
        // packet type match.
        for (const char *m : {"ebtables", "ebtable_filter", "ebtable_nat", "ebt_pkttype"})
            add_line(s, fmt::format("insmod {}", m));
        add_line(s, "ebtables -t nat -D POSTROUTING -o $dev --pkttype-type multicast -j DROP");
        add_line(s, "ebtables -t nat -I POSTROUTING -o $dev --pkttype-type multicast -j DROP");
    }
    if (tun && nvram_matchi("openvpncl_fw", 0)) {
        // Only with openvpncl_fw at 0 may new connections come in from the tunnel, to the router
        // and through it.
        add_line(s, "iptables -D INPUT -i $dev -m state --state NEW -j ACCEPT 2> /dev/null");
        add_line(s, "iptables -D FORWARD -i $dev -m state --state NEW -j ACCEPT 2> /dev/null");
        add_line(s, "iptables -I INPUT -i $dev -m state --state NEW -j ACCEPT");
        add_line(s, "iptables -I FORWARD -i $dev -m state --state NEW -j ACCEPT");
    }
    add_line(s, "EOF");
    add_line(s, "set +C");
    add_line(s, "chmod +x " + fw);
    const std::string policy = cl_path("policy_ips");
    const std::string policy_loop =
        fmt::format("sed '/^[[:blank:]]*#/d;s/#.*//' \"{}\" | while read pbrip; do\ncase $pbrip in\n[0-9]*)\n"
                    "sourcepbr=\"-s\"\n;;\niif*)\nsourcepbr=\"-i\"\npbrip=\"${{pbrip#iif }}\"\n;;\n",
                    policy);
    const int spbr = nvram_geti("openvpncl_spbr");
    const std::string wanface = wan_face(), match = forward_match();
    if (tun) {
        // pushed DNS servers: only addresses are kept
        add_line(s, "alldns=");
        add_line(s, "for dns in $(env | grep 'dhcp-option DNS' | awk '{ printf \"%s \",$3 }'); do");
        add_line(s, "if ip4 \"$dns\"; then alldns=\"$alldns${alldns:+ }$dns\"; else logger -p user.warning "
               "\"OpenVPN ignores a pushed DNS server that is not an IPv4 address\"; fi");
        add_line(s, "done");
        add_line(s, "if [ -n \"$alldns\" ]; then");
        add_line(s, "spbr=\"$(nvram get openvpncl_spbr)\"");
        add_line(s, "splitdns=\"$(nvram get openvpncl_splitdns)\"");
        // The copy has to be made before the next line removes the resolver file; route-down puts
        // it back from there.
        add_line(s, fmt::format("cat {} > {}", resolv, resolv_isp));
        // Pushed servers replace the router's own, except when policy routing sends only listed
        // sources into the tunnel and split DNS is not 0. In that case the router keeps its
        // resolver.
        add_line(s, fmt::format("if [ \"$spbr\" != \"1\" ] || [ \"$splitdns\" = \"0\" ]; then rm -f {}; nvram set "
                           "openvpn_get_dns=\"$alldns\"; fi",
                           resolv));
        add_line(s, "set=0");
        add_line(s, "for dns in $alldns; do");
        add_line(s, fmt::format("if [ \"$spbr\" != \"1\" ] || [ \"$splitdns\" = \"0\" ]; then echo \"nameserver $dns\" >> "
                           "{}; fi",
                           resolv));
        // The server gets a route through the tunnel unless openvpn.conf itself has a dhcp-option
        // line for it, which makes grep succeed and skips the rest.
        add_line(s, fmt::format("grep -q \"^dhcp-option DNS $dns\" {} || {{ [ -n \"$route_vpn_gateway\" ] && ip route add "
                           "$dns via $route_vpn_gateway dev $dev 2> /dev/null; }}",
                           cl_path("openvpn.conf")));
        if (nvram_matchi("openvpncl_splitdns", 1) && spbr != 0) {
            // A redirect has one target, so the block runs for the first server of the list only;
            // set=1 closes it for the others.
            add_line(s, "if [ $set -eq 0 ]; then");
            add_line(s, "logger -p user.info \"OpenVPN split DNS invoked\"");
            // With mode 2 the listed sources go around the tunnel, so their DNS target is the
            // first WAN server instead: wan_dns, or wan_get_dns when that is empty. If it is no
            // address, dns becomes empty and no redirect is written.
            add_line(s, "[ \"$spbr\" = \"2\" ] && { dns=$(nvram get wan_dns); [ -z \"$dns\" ] && dns=$(nvram get "
                   "wan_get_dns); dns=${dns%% *}; ip4 \"$dns\" || dns=; }");
            add_line(s, "if [ -n \"$dns\" ]; then");
            s += policy_loop;
            // Lines that are neither an address nor an interface are skipped here, as these
            // redirects match only on a source.
            add_line(s, "*)\ncontinue\n;;\nesac");
            // The undo lines carry no redirection of their own. route-down runs each as plain
            // words, so "2>&1" would reach iptables as an argument; it adds the redirection
            // itself.
            for (const char *p : {"udp", "tcp"})
                add_line(s, fmt::format("echo \"iptables -t nat -D PREROUTING -p {} $sourcepbr $pbrip --dport 53 -j DNAT "
                                   "--to $dns\" >> {}",
                                   p, ovpndel));
            for (const char *p : {"udp", "tcp"}) {
                // The fragment is run by a shell, so redirection works here, and the delete before
                // the insert keeps repeated firewall starts from adding copies.
                add_line(s, fmt::format("echo \"iptables -t nat -D PREROUTING -p {} $sourcepbr $pbrip --dport 53 -j DNAT "
                                   "--to $dns >/dev/null 2>&1\" >> {}",
                                   p, fw));
                add_line(s, fmt::format("echo \"iptables -t nat -I PREROUTING -p {} $sourcepbr $pbrip --dport 53 -j DNAT "
                                   "--to $dns\" >> {}",
                                   p, fw));
            }
            add_line(s, "done");
            add_line(s, "fi");
            add_line(s, "set=1");
            add_line(s, "fi");
        }
        add_line(s, "done");
        add_line(s, "else");
        // With no usable server the resolver file is left alone.
        add_line(s, "logger -p user.warning \"OpenVPN No VPN DNS servers available\"");
        add_line(s, "fi");
    }
    // Mode 2 with the kill switch: the start put a DROP for the WAN into FORWARD, and the listed
    // sources must still get out. Their ACCEPT rules go into a chain of their own.
    if (nvram_matchi("openvpncl_killswitch", 1) && spbr == 2 && !wanface.empty()) {
        add_line(s, "logger -p user.info \"OpenVPN firewall PBR via WAN escape\"");
        add_line(s, fmt::format("echo \"iptables -N vpn-pbr\" >> {}", fw));
        s += policy_loop;
        // A rule on ports turns "dport 443" into "--dport 443". iptables takes a port match only
        // together with a protocol, so one rule each for tcp and udp follows.
        add_line(s, "*port*)\nsourcepbr=\"port\"\npbrip=\"--$pbrip\"\n;;\n*)\ncontinue\n;;\nesac");
        add_line(s, "if [ \"$sourcepbr\" = \"port\" ]; then");
        add_line(s, fmt::format("echo \"iptables -A vpn-pbr -p tcp $pbrip -j ACCEPT \" >> {}", fw));
        add_line(s, fmt::format("echo \"iptables -A vpn-pbr -p udp $pbrip -j ACCEPT \" >> {}", fw));
        add_line(s, "else");
        add_line(s, fmt::format("echo \"iptables -A vpn-pbr $sourcepbr $pbrip -j ACCEPT \" >> {}", fw));
        add_line(s, "fi");
        add_line(s, "done");
        add_line(s, fmt::format("echo \"iptables -D FORWARD {}-o {} -j vpn-pbr\" >> {}", match, wanface, fw));
        // Inserted at the head of FORWARD when the fragment runs, so it comes before the DROP that
        // the start inserted earlier.
        add_line(s, fmt::format("echo \"iptables -I FORWARD {}-o {} -j vpn-pbr\" >> {}", match, wanface, fw));
    }
    // Runs the fragment now, after the last append to it; this needs the chmod above.
    add_line(s, fw);
    if (policy_routing()) {
        // A rule without a source would send all traffic to table 10. From "32765: from all lookup
        // 10" the cut takes 32765, and the rule is deleted by that priority.
        add_line(s, "for i in $(ip rule | grep 'from all lookup 10' | cut -d: -f1); do ip rule del prior $i; done");
        if (!tap) {
            // Table 10 still holds what setup_policy_routing put there for the time before the
            // tunnel; it is rebuilt for the tunnel being up.
            add_line(s, "ip route flush table 10");
            if (spbr == 1) {
                add_line(s, "if [ -n \"$route_vpn_gateway\" ]; then");
                // The two halves cover every address and are more specific than a default route.
                // The tunnel therefore wins over the prohibit default below, which takes over when
                // the tunnel routes vanish.
                add_line(s, "ip route add 0.0.0.0/1 via $route_vpn_gateway table 10");
                add_line(s, "ip route add 128.0.0.0/1 via $route_vpn_gateway table 10");
                add_line(s, "fi");
                if (nvram_matchi("openvpncl_killswitch", 1))
                    add_line(s, "ip route add prohibit default table 10 >/dev/null 2>&1");
            } else if (std::string gw = wan_gateway(); !gw.empty()) {
                add_line(s, fmt::format("ip route add default via {} table 10 >/dev/null 2>&1", gw));
            }
            // Same copy of the main routes as in setup_policy_routing, needed again after the
            // flush.
            add_line(s, "ip route show | grep -Ev '^default |^0.0.0.0/1 |^128.0.0.0/1 ' | while read route; do "
                   "ip route add $route table 10 >/dev/null 2>&1; done");
        }
        add_line(s, "ip route flush cache");
        for (const char *v : {"$ifconfig_remote", "$route_vpn_gateway", "$ifconfig_local"})
            add_line(s, fmt::format("echo \"{}\" >> {}", v, gateways));
    }
    add_line(s, "exit 0");
    return s;
}

std::string openvpn_client_route_down() {
    const std::string dev = openvpn_client_dev();
    const bool tap = is_tap(), tun = !tap;
    const bool bridged = tap && nvram_matchi("openvpncl_bridge", 1) && nvram_matchi("openvpncl_nat", 0);
    const std::string env = cl_path("up.env");
    std::string s = script_head();
    // run by the stop after the daemon died: the tunnel's addresses as route-up kept them
    add_line(s, fmt::format("[ -z \"$ifconfig_local\" ] && [ -f {0} ] && [ ! -h {0} ] && . {0}", env));
    // Checked again, because the values may come from up.env rather than from the daemon.
    add_line(s, "ip4 \"$ifconfig_local\" || ifconfig_local=");
    add_line(s, "ip4 \"$ifconfig_netmask\" || ifconfig_netmask=");
    if (bridged) {
        add_line(s, "brctl delif br0 " + dev);
        add_line(s, fmt::format("ifconfig {} down", dev));
    } else if (tap && !nvram_empty("openvpncl_ip")) {
        add_line(s, "ifconfig $dev down");
    }
    if (nvram_matchi("openvpncl_nat", 1))
        add_line(s, "iptables -D POSTROUTING -t nat -o $dev -j MASQUERADE");
    if (tun && nvram_matchi("openvpncl_fw", 0)) {
        add_line(s, "iptables -D INPUT -i $dev -m state --state NEW -j ACCEPT");
        add_line(s, "iptables -D FORWARD -i $dev -m state --state NEW -j ACCEPT");
    }
    if (policy_routing()) {
        // While the client is still enabled, a tunnel that goes down leaves table 10 and its rules
        // in place, a prohibit default included. stop_client empties the table in any case.
        add_line(s, "if [ \"$(nvram get openvpncl_enable)\" = '0' ]; then");
        // Each call removes one matching rule; the loop ends when the delete fails because none is
        // left.
        add_line(s, "while ip rule delete from 0/0 to 0/0 table 10; do true; done");
        add_line(s, "ip route flush table 10");
        add_line(s, "ip route flush cache");
        add_line(s, "fi");
    }
    if (tun) {
        const std::string resolv = sys_path("/tmp/resolv.dnsmasq"), isp = sys_path("/tmp/resolv.dnsmasq_isp");
        add_line(s, fmt::format("[ -h {0} ] && rm -f {0}", resolv));
        // The stored list of pushed servers is dropped only when the resolver file was copied back
        // successfully.
        add_line(s, fmt::format("[ -f {} ] && cp -f {} {} && nvram unset openvpn_get_dns", isp, isp, resolv));
    }
    if (nvram_match("openvpncl_mit", "1")) {
        // Built the same way as in route-up, as iptables deletes a rule only when its whole
        // description matches.
        add_line(s, "[ -n \"$ifconfig_netmask\" ] && vpn_netmask=\"/$ifconfig_netmask\"");
        add_line(s, "iptables -t raw -D PREROUTING ! -i $dev -d $ifconfig_local$vpn_netmask -j DROP");
    }
    if (nvram_match("openvpncl_splitdns", "1")) {
        // the undo lines of split DNS run only from a file of ours
        add_line(s, fmt::format("ovpndel=\"{}\"", sys_path("/tmp/OVPNDEL")));
        add_line(s, "if [ -f \"$ovpndel\" ] && [ ! -h \"$ovpndel\" ] && [ -O \"$ovpndel\" ]; then");
        // Each line is split into words and run as a command without further shell parsing, so it
        // must be one simple command.
        add_line(s, "(while read line; do $line >/dev/null 2>&1; done < $ovpndel)");
        add_line(s, "fi");
        // Removed after use, since route-up only appends and old undo lines would otherwise pile
        // up.
        add_line(s, "rm -f \"$ovpndel\"");
    }
    if (nvram_matchi("openvpncl_killswitch", 1) && nvram_match("openvpncl_spbr", "2")) {
        if (std::string wanface = wan_face(); !wanface.empty())
            add_line(s, fmt::format("iptables -D FORWARD {}-o {} -j vpn-pbr", forward_match(), wanface));
        // The order matters: iptables deletes a chain only when no rule jumps to it and it is
        // empty, so the jump goes first, then the contents, then the chain.
        add_line(s, "iptables -F vpn-pbr");
        add_line(s, "iptables -X vpn-pbr");
    }
    if (bridged && nvram_matchi("openvpncl_blockmulticast", 1))
        add_line(s, "ebtables -t nat -D POSTROUTING -o $dev --pkttype-type multicast -j DROP");
    // Tells stop_client that this hook has run, so it is not run a second time.
    add_line(s, "rm -f " + env);
    add_line(s, "ip route flush cache");
    add_line(s, "exit 0");
    return s;
}

namespace {

int start_openvpn_client() {
    insmod_missing("seqiv ghash_generic ctr chacha20_generic chacha20_x86_64 chacha20_ssse3-x86_64 "
                   "chacha20_avx512vl-x86_64 chacha20_avx2-x86_64 poly1305_generic poly1305_x86_64 "
                   "chacha20poly1305 gcm ccm ovpn-dco-v2 tun");
    kx_loginfo(TAG, "OpenVPN daemon (Client) starting/restarting...\n");

    std::string dir = sys_path(DIR);
    mkdir_p(sys_path("/tmp"), 0755);
    // Refused before a key or password is written, so nothing secret lands in a directory that
    // fails the check.
    if (!private_dir(dir.c_str())) {
        kx_loginfo(TAG, "cannot use {}: not a private directory\n", dir);
        return -1;
    }
    // key material: every file 0600 from its creation (static and tls keys are secrets too)
    for (const key_file &k : KEY_FILES) {
        std::string v = nvram_safe_get(k.key);
        std::string path = cl_path(k.file);
        // A key cleared in the store must not live on as a file from an earlier start.
        if (v.empty()) {
            unlink(path.c_str());
            continue;
        }
        // Key text from the store may lack its final newline; it is added so the last line is
        // complete.
        if (v.back() != '\n')
            v += '\n';
        write_file_excl(path, v, 0600);
    }
    // Done before the daemon starts, so that a prohibit default already holds while the tunnel is
    // being built.
    if (policy_routing())
        setup_policy_routing();
    if (nvram_match("wan_proto", "disabled"))
        kx_loginfo(TAG, "Router is not in Gateway mode, WAP detected will try to adjust firewall rules but checking "
                        "is necessary!\n");
    // Policy mode 1 is left out because its prohibit route in table 10 does this work for the
    // listed sources. Otherwise forwarding out of the WAN is dropped as a whole.
    if (nvram_matchi("openvpncl_killswitch", 1) && !nvram_match("openvpncl_spbr", "1")) {
        kx_loginfo(TAG, "General Killswitch for OpenVPN enabled from OpenVPN \n");
        if (std::string face = wan_face(); !face.empty()) {
            eval_opts quiet;
            quiet.silence = true;
            // Removes a rule left by an earlier start before adding the new one; on a first start
            // there is none, so the error is silenced.
            _evalpid({"iptables", "-D", "FORWARD", "-o", face, "-j", "DROP"}, quiet);
            eval_va("iptables", "-I", "FORWARD", "-o", face, "-j", "DROP");
        }
        // connections that are already tracked would pass on
        for (const char *f : {"/proc/net/ip_conntrack_flush", "/proc/sys/net/netfilter/nf_conntrack_flush"})
            if (f_exists(f))
                read_file(f);
    }
    if (nvram_matchi("openvpncl_upauth", 1)) {
        std::string user = nvram_safe_get("openvpncl_user"), pass = nvram_safe_get("openvpncl_pass");
        // OpenVPN reads the user name from the first line and the password from the second, so a
        // line break in either would shift them. The password may be empty, the user name not.
        if (!valid_line(user) || !valid_line(pass) || user.empty())
            kx_loginfo(TAG, "ignoring openvpncl_user/openvpncl_pass: empty or more than one line\n");
        else
            write_file_excl(cl_path("credentials"), user + "\n" + pass + "\n", 0600);
    }
    // Without its configuration the daemon is not started. The routing and kill switch set above
    // stay in place.
    if (write_file_excl(cl_path("openvpn.conf"), openvpn_client_config(), 0600) != 0)
        return -1;
    // Written before the launch, because route-up reads it as soon as the tunnel is up.
    if (policy_routing())
        write_file_excl(cl_path("policy_ips"), openvpn_client_policy_ips(), 0600);
    if (write_file_excl(cl_path("route-up.sh"), openvpn_client_route_up(), 0700) != 0 ||
        write_file_excl(cl_path("route-down.sh"), openvpn_client_route_down(), 0700) != 0)
        return -1;
    run_openvpn_daemon("openvpn", "openvpncl");
    if (nvram_matchi("openvpncl_wdog", 1) && f_exists("/usr/bin/controlovpnwdog.sh"))
        eval_va("/usr/bin/controlovpnwdog.sh", "1");
    return 0;
}

// The stop of both services. The cleanup does not depend on a running daemon: one that died (or was
// killed when it hung) did not run its route-pre-down hook, so the hook is run here, and table 10, the kill switch and every file
// (the credentials too) go away all the same.
int stop_client(bool unset_dns) {
    // Only the full stop passes true. A restart keeps the stored servers of the last tunnel.
    if (unset_dns)
        nvram_safe_unset("openvpn_get_dns");
    int was_running = stop_process("openvpn", "OpenVPN daemon (Client)");
    std::string dir = sys_path(DIR);
    // Neither a process nor the directory means there is nothing to undo. A directory alone is
    // enough to go on, as it is what a dead daemon leaves.
    if (!was_running && !d_exists(dir))
        return 0;
    // route-down removes up.env: when it is still there, the daemon ended without running it
    std::string down = cl_path("route-down.sh");
    // The script must run before the loop below deletes it along with up.env, and it is run only
    // when own_file accepts it.
    if (f_exists(cl_path("up.env")) && own_file(down))
        eval_va(down);
    for (const char *f : CL_FILES)
        unlink(cl_path(f).c_str());
    // Succeeds only on an empty directory, so a file not listed in CL_FILES keeps it.
    rmdir(dir.c_str());
    unlink(sys_path("/tmp/openvpncl_fw.sh").c_str());
    unlink(sys_path("/tmp/OVPNDEL").c_str());
    flush_vpn_table();
    if (std::string face = wan_face(); !face.empty()) {
        // The loop below deletes at most four copies and stops at the first failure, which is the
        // normal end when no rule is left, so errors are silenced.
        eval_opts quiet;
        quiet.silence = true;
        // the client's rule and the one the firewall adds for it
        for (int i = 0; i < 4; i++)
            if (_evalpid({"iptables", "-D", "FORWARD", "-o", face, "-j", "DROP"}, quiet) != 0)
                break;
    }
    if (f_exists("/usr/bin/controlovpnwdog.sh"))
        eval_va("/usr/bin/controlovpnwdog.sh", "0");
    return 0;
}

}   // namespace

int start_openvpn() {
    if (!nvram_matchi("openvpncl_enable", 1))
        return 0;
    // An older daemon is fully taken down first, its hook, table and kill switch included, and the
    // start then builds everything anew.
    if (pidof("openvpn") > 0)
        stop_client(false);
    return start_openvpn_client();
}

int stop_openvpn() { return stop_client(true); }

// Does nothing while the client is disabled. Otherwise it makes the same cleanup as stop_openvpn
// but keeps openvpn_get_dns.
int stop_openvpn_wandone() {
    if (!nvram_matchi("openvpncl_enable", 1))
        return 0;
    return stop_client(false);
}
