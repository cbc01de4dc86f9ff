// The OpenVPN server: key material, client hooks, the user/password check and openvpn.conf in
// /tmp/openvpn, the route hooks with the firewall fragment, and the daemon under the name
// "openvpnserver" (a link to openvpn), so that it is stopped apart from the client.
//
// Values of the store that reach openvpn.conf or the firewall fragment are checked by type first;
// the fragment gets them written in, never as "$(nvram get ...)" expanded when it runs.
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
#include "platform/runner.h"
#include "platform/system.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <fmt/format.h>

#include <unistd.h>

#include <string>

namespace {

// Turns the stored settings into a private directory of files, starts the daemon on them and takes
// both away again. The text builders read the store and return a string, which start_openvpnserver
// writes; the configuration names by path the keys and scripts written beside it. The daemon then
// calls those scripts itself: route-up builds and runs the firewall fragment, route-down deletes
// its rules, and quickAuth.sh checks a login against the password file. All of them take paths and
// settings from the same helpers, so the files of one start agree with each other.
constexpr const char *TAG = "openvpn";

// Configuration, start and stop form their paths here, so a file is written, named and removed at
// one place.
std::string sv_path(std::string_view name) { return sys_path(fmt::format("/tmp/openvpn/{}", name)); }

// Pairs a key of the store with the file in /tmp/openvpn that holds its value.
struct key_file {
    const char *key, *file;
};
// Start writes or removes these files and stop removes them, both by walking this table.
// openvpn_server_config spells the file names itself, so a name changed here has to change there
// too.
constexpr key_file KEY_FILES[] = {
    {"openvpn_dh", "dh.pem"},        {"openvpn_ca", "ca.crt"},      {"openvpn_crt", "cert.pem"},
    {"openvpn_crl", "ca.crl"},       {"openvpn_key", "key.pem"},    {"openvpn_tlsauth", "ta.key"},
    {"openvpn_pkcs12", "cert.p12"},  {"openvpn_static", "static.key"},
};
// The generated files that stop removes. openvpn.conf also serves as the sign that something is
// left to clean up, as stop_openvpnserver looks for it when no daemon was stopped.
constexpr const char *SV_FILES[] = {"openvpn.conf", "route-up.sh", "route-down.sh", "clcon.sh", "cldiscon.sh",
                                    "openvpn-auth", "quickAuth.sh"};

// Any value other than exactly "tap" means a routed tun device.
bool tap() { return nvram_match("openvpn_tuntap", "tap"); }
// The scripts get $dev from here, but the configuration, the bridge lines of route-up and the
// cleanup on stop spell out tun2 or tap2, so all of them must change together.
std::string dev() { return tap() ? "tap2" : "tun2"; }
// Both keys are needed: a tunnel prefix alone adds no IPv6 line while the router's own IPv6 is
// off.
bool ipv6_net() { return nvram_matchi("ipv6_enable", 1) && !nvram_empty("openvpn_v6netmask"); }

// An address, a slash and a prefix length from 1 to 128. A value without a slash is refused, and
// so are the lengths 0 and 129.
bool v6_net(std::string_view v) {
    size_t slash = v.find('/');
    return slash != std::string_view::npos && valid_ipv6(v.substr(0, slash)) && valid_range(v.substr(slash + 1), 1, 128);
}

// The protocol is taken only when it equals one of the listed words as a whole; an empty or
// unknown value becomes udp. The configuration uses this result again to choose its UDP or TCP
// options, so those fit the proto line.
std::string server_proto() {
    std::string p = nvram_safe_get("openvpn_proto");
    for (const char *ok : {"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-server", "tcp4-server", "tcp6-server"})
        if (p == ok)
            return p;
    return "udp";
}

// With /jffs mounted the per-client files lie on flash and outlast a reboot; otherwise they are in
// the directory that start creates below /tmp/openvpn.
std::string ccd_dir() { return sys_path(jffs_mounted() ? "/jffs/etc/openvpn/ccd" : "/tmp/openvpn/ccd"); }

// An empty result tells the route scripts to leave out the WAN masquerading rules, since an
// interface name goes into them unquoted.
std::string wan_face() {
    std::string f = safe_get_wan_face();
    return valid_ifname(f) ? f : std::string();
}

// set -f turns off file name expansion, so an unquoted variable holding a * is not replaced by
// file names. Setting dev here overrides the value OpenVPN puts in the environment, and the lines
// that follow rely on it.
std::string script_head() { return fmt::format("#!/bin/sh\nset -f\ndev={}\n", dev()); }

// A user of `openvpn_userpass`: a word without blanks; the password one line.
bool auth_entry(std::string_view entry, std::string &user, std::string &pass) {
    // The first equals sign splits the entry, so a password may contain more of them: "bob=a=b"
    // gives the user bob and the password a=b. An entry that starts with the sign has no user and
    // is refused.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0)
        return false;
    // Both outputs are filled before the checks, so a caller may use them only when the result is
    // true.
    user = entry.substr(0, eq);
    pass = entry.substr(eq + 1);
    // The user name must stay one word because the password file separates it from the password by
    // a blank. The cast is needed as isalnum is undefined for negative char values.
    for (char c : user)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '@' || c == '.' || c == '_' || c == '-'))
            return false;
    return valid_line(pass);
}

}   // namespace

// Builds the text in a fixed order: key files, then the generated options when openvpn_switch is
// 1, then the free text of openvpn_config. With the switch off, only the first and last parts
// appear.
std::string openvpn_server_config() {
    std::string c;
    // This needs openvpn_dh_btn to be 0 and "dh none" further down needs it to be 1, so the two dh
    // lines never meet in one file.
    const bool dh = !nvram_empty("openvpn_dh") && nvram_matchi("openvpn_dh_btn", 0);
    // One source of keys is chosen: a static key, else a PKCS#12 bundle, else separate files. A
    // mode whose key is empty falls through to the next, and a file is named only when its key has
    // a value, since start writes no file for an empty one.
    if (nvram_matchi("openvpn_tls_btn", 2) && !nvram_empty("openvpn_static")) {
        add_line(c, "secret " + sv_path("static.key"));
    } else if (nvram_matchi("openvpn_pkcs", 1) && !nvram_empty("openvpn_pkcs12")) {
        if (dh)
            add_line(c, "dh " + sv_path("dh.pem"));
        add_line(c, "pkcs12 " + sv_path("cert.p12"));
    } else {
        if (dh)
            add_line(c, "dh " + sv_path("dh.pem"));
        if (!nvram_empty("openvpn_ca"))
            add_line(c, "ca " + sv_path("ca.crt"));
        if (!nvram_empty("openvpn_crt"))
            add_line(c, "cert " + sv_path("cert.pem"));
        if (!nvram_empty("openvpn_key"))
            add_line(c, "key " + sv_path("key.pem"));
    }
    if (nvram_matchi("openvpn_switch", 1)) {
        const std::string proto = server_proto();
        for (const char *l : {"keepalive 10 120", "verb 3", "mute 3", "syslog"})
            add_line(c, l);
        add_line(c, "writepid " + sys_path("/var/run/openvpnd.pid"));
        for (const char *l : {"management 127.0.0.1 14", "management-log-cache 100", "topology subnet",
                              "script-security 2"})
            add_line(c, l);
        // Here and below, an empty result of the check leaves the whole line out, so a refused
        // value never produces an option without its argument.
        if (std::string port = checked_value(TAG, "openvpn_port", valid_port); !port.empty())
            add_line(c, "port " + port);
        add_line(c, "proto " + proto);
        if (std::string a = checked_value(TAG, "openvpn_auth", ovpn_word); !a.empty())
            add_line(c, "auth " + a);
        if (std::string ci = checked_value(TAG, "openvpn_cipher", ovpn_word); !ci.empty())
            add_line(c, "cipher " + ci);
        if (std::string dc = ovpn_data_ciphers("openvpn"); !dc.empty())
            add_line(c, "data-ciphers " + dc);
        // Both hooks are named whether or not the user entered any commands. OpenVPN turns a
        // client away when client-connect fails, so start always writes a script, if only an empty
        // one that succeeds.
        add_line(c, "client-connect " + sv_path("clcon.sh"));
        add_line(c, "client-disconnect " + sv_path("cldiscon.sh"));
        add_line(c, "client-config-dir " + ccd_dir());
        std::string scramble = nvram_safe_get("openvpn_scramble");
        // Data channel offload would move packets in the kernel, past the daemon; disable-dco
        // keeps them in the process that applies the scrambling.
        if (!scramble.empty() && scramble != "off" && ovpn_word(scramble)) {
            add_line(c, "disable-dco");
            add_line(c, "scramble " + scramble);
        }
        c += ovpn_compression(nvram_safe_get("openvpn_lzo"));
        if (!nvram_match("openvpn_auth", "none"))
            add_line(c, "tls-server");
        // The pool file remembers addresses by common name, which says nothing once several
        // clients may share a name, so it is written only without duplicate-cn. It is also left
        // out in proxy mode; 86400 is the interval in seconds between writes, one day.
        if (nvram_matchi("openvpn_dupcn", 1))
            add_line(c, "duplicate-cn");
        else if (nvram_matchi("openvpn_proxy", 0) || nvram_empty("openvpn_proxy"))
            add_line(c, "ifconfig-pool-persist " + sv_path("ip-pool") + " 86400");
        if (nvram_matchi("openvpn_cl2cl", 1))
            add_line(c, "client-to-client");
        // With 1 the clients send all their traffic through the tunnel; def1 does this with two
        // half-size routes that outrank the default route without replacing it. With 2 they get
        // only a route to the LAN.
        if (nvram_matchi("openvpn_redirgate", 1)) {
            add_line(c, ipv6_net() ? "push \"redirect-gateway ipv6 def1\"" : "push \"redirect-gateway def1\"");
        } else if (nvram_matchi("openvpn_redirgate", 2)) {
            std::string lan = checked_value(TAG, "lan_ipaddr", valid_ipv4), mask = checked_value(TAG, "lan_netmask", valid_netmask);
            if (!lan.empty() && !mask.empty())
                add_line(c, fmt::format("push \"route {}.0 {} vpn_gateway\"", lan.substr(0, lan.rfind('.')), mask));
        }
        std::string tlscip = checked_value(TAG, "openvpn_tlscip", ovpn_word);
        // Both an empty value and "0" mean that OpenVPN chooses the TLS ciphers itself.
        if (!tlscip.empty() && tlscip != "0")
            add_line(c, "tls-cipher " + tlscip);
        // fast-io applies to UDP writes and tcp-nodelay to TCP sockets, so one of them is chosen
        // by the protocol in use.
        add_line(c, ovpn_udp(proto) ? "fast-io" : "tcp-nodelay");
        std::string mtu = nvram_safe_get("openvpn_mtu");
        if (valid_number(mtu) && mtu != "0")
            add_line(c, "tun-mtu " + mtu);
        std::string fragment = nvram_safe_get("openvpn_fragment");
        // OpenVPN accepts fragment over UDP only. mssfix depends on it here and takes its size
        // from it; without a fragment size, path MTU discovery is asked for instead.
        if (ovpn_udp(proto) && valid_number(fragment)) {
            add_line(c, "fragment " + fragment);
            if (nvram_matchi("openvpn_mssfix", 1))
                add_line(c, "mssfix");
        } else {
            add_line(c, "mtu-disc yes");
        }
        // tun routes a subnet of its own, while tap joins the LAN bridge; the addressing lines
        // differ accordingly.
        if (!tap()) {
            std::string net = checked_value(TAG, "openvpn_net", valid_ipv4), mask = checked_value(TAG, "openvpn_tunmask", valid_netmask);
            // The server line needs the network and the mask, so when either is refused neither is
            // written.
            if (!net.empty() && !mask.empty())
                add_line(c, fmt::format("server {} {}", net, mask));
            add_line(c, "dev tun2");
            if (ipv6_net()) {
                if (std::string v6 = checked_value(TAG, "openvpn_v6netmask", v6_net); !v6.empty())
                    add_line(c, "server-ipv6 " + v6);
            }
        } else {
            bool proxy = nvram_matchi("openvpn_proxy", 1);
            std::string gw = checked_value(TAG, "openvpn_gateway", valid_ipv4), mask = checked_value(TAG, "openvpn_mask", valid_netmask),
                        from = checked_value(TAG, "openvpn_startip", valid_ipv4), to = checked_value(TAG, "openvpn_endip", valid_ipv4);
            // The explicit form of server-bridge takes four addresses, and a single missing one
            // rules it out.
            bool full = !gw.empty() && !mask.empty() && !from.empty() && !to.empty();
            // The pool is handed out by OpenVPN when all four addresses are there and either proxy
            // mode is off or the gateway is redirected. In proxy mode with redirection but an
            // incomplete pool, the bare form leaves addressing to DHCP on the LAN and passes on a
            // gateway. The remaining cases use nogw, which passes on no gateway.
            if ((!proxy || nvram_matchi("openvpn_redirgate", 1)) && full)
                add_line(c, fmt::format("server-bridge {} {} {} {}", gw, mask, from, to));
            else if (proxy && nvram_matchi("openvpn_redirgate", 1))
                add_line(c, "server-bridge");
            else
                add_line(c, "server-bridge nogw");
            add_line(c, "dev tap2");
        }
        // ta.key serves both modes. tls-auth needs a key direction, 0 on the server against 1 on
        // its clients, while tls-crypt takes none.
        if (!nvram_empty("openvpn_tlsauth")) {
            if (nvram_matchi("openvpn_tls_btn", 1))
                add_line(c, "tls-crypt " + sv_path("ta.key"));
            else if (nvram_matchi("openvpn_tls_btn", 0))
                add_line(c, "tls-auth " + sv_path("ta.key") + " 0");
        }
        // Without Diffie-Hellman parameters the key exchange rests on elliptic curves, so the
        // curve is named along with "dh none".
        if (nvram_matchi("openvpn_dh_btn", 1)) {
            add_line(c, "dh none");
            add_line(c, "ecdh-curve secp384r1");
        }
        add_line(c, "route-up " + sv_path("route-up.sh"));
        // The script runs before the routes are removed and the device is closed, so the interface
        // still exists when it is taken off the bridge.
        add_line(c, "route-pre-down " + sv_path("route-down.sh"));
        if (!nvram_empty("openvpn_crl"))
            add_line(c, "crl-verify " + sv_path("ca.crl"));
        if (nvram_matchi("wshaper_enable", 1))
            add_line(c, "passtos");
        // These are the same two conditions under which start writes openvpn-auth and
        // quickAuth.sh; they must stay alike, or the configuration would name a script that is not
        // there.
        if (nvram_matchi("openvpn_enuserpass", 1) && !nvram_matchi("openvpn_userpassnum", 0)) {
            // Level 3 replaces the 2 set above. via-env hands the password to the script in its
            // environment, which OpenVPN does only from this level on.
            add_line(c, "script-security 3");
            add_line(c, "username-as-common-name");
            add_line(c, "verify-client-cert optional");
            add_line(c, "auth-user-pass-verify " + sv_path("quickAuth.sh") + " via-env");
        }
    }
    // The user's text goes in as it stands, with as many lines as it has, after the generated
    // options.
    std::string extra = nvram_safe_get("openvpn_config");
    if (!extra.empty())
        add_line(c, extra);
    return c;
}

// Gives one "user password" line for each accepted entry, the form in which quickAuth.sh looks a
// user up.
std::string openvpn_server_auth_file() {
    std::string out;
    std::string list = nvram_safe_get("openvpn_userpass");
    int count = nvram_geti("openvpn_userpassnum");
    int i = 0;
    for (std::string_view entry : split_words(list)) {
        // i counts entries read, refused ones included, so a bad entry uses up a place. With a
        // count of 2, the third entry meets i at 2 and ends the loop. After the increment i is the
        // position counted from 1, which the log line prints.
        if (i++ >= count)
            break;
        std::string user, pass;
        if (!auth_entry(entry, user, pass)) {
            kx_loginfo(TAG, "ignoring entry {} of openvpn_userpass: not a user name and password\n", i);
            continue;
        }
        out += fmt::format("{} {}\n", user, pass);
    }
    return out;
}

// Returns the login script; exit code 0 accepts the client and 1 refuses it. awk cuts the first
// word and its blank off the matching line and prints the rest, and its exit makes the first match
// count. An unknown user or empty stored password fails the -n test, and the leading x keeps a
// password such as "-n" from being read as an operator. Doubled braces are fmt's way of writing
// single ones.
std::string openvpn_server_quick_auth() {
    // the user name is compared as a string by awk (from the environment, never split or unescaped),
    // the password as a literal string
    return fmt::format("#!/bin/sh\n"
                       "stored=\"$(awk '$1 == ENVIRON[\"username\"] {{ sub(/^[^ ]* /, \"\"); print; exit }}' {})\"\n"
                       "[ -n \"$stored\" ] && [ \"x$stored\" = \"x$password\" ] && exit 0\n"
                       "exit 1\n",
                       sv_path("openvpn-auth"));
}

// Writes a script that writes a second one. Lines before the cat and after EOF run in route-up
// itself; the lines between them become the fragment, which route-up then runs.
std::string openvpn_server_route_up() {
    const bool is_tap = tap(), is_tun = !is_tap;
    const std::string fw = sys_path("/tmp/openvpnsrv_fw.sh");
    std::string s = script_head();
    // A tap device becomes a port of the LAN bridge and needs no address of its own, hence
    // 0.0.0.0.
    if (is_tap) {
        add_line(s, "brctl addif br0 tap2");
        add_line(s, "ifconfig tap2 0.0.0.0 up");
    }
    // This stands ahead of the fragment, so the tunnel's rules are added after the firewall has
    // been restarted.
    if (nvram_matchi("wshaper_enable", 1)) {
        add_line(s, "startservice set_routes -f");
        add_line(s, "restart firewall");
        add_line(s, "sleep 5");
    }
    // dnsmasq reads its settings when it starts, so the interface is stored first and the service
    // restarted after it. route-down takes the entry out again.
    if (is_tun) {
        add_line(s, "nvram set dnsmasq_addifvpn=$dev");
        add_line(s, "service dnsmasq restart");
    }
    // Both values come from the environment and are written into rules below. If either holds
    // anything but digits and dots, both are emptied.
    add_line(s, "case \"$ifconfig_local$ifconfig_netmask\" in *[!0-9.]*) ifconfig_local=; ifconfig_netmask=;; esac");
    add_line(s, fmt::format("rm -f {}", fw));
    // With noclobber on, the redirection fails rather than write into a file that has appeared at
    // this name since the rm.
    add_line(s, "set -C");
    // EOF is unquoted, so the shell replaces $dev, $ifconfig_local and $ifconfig_netmask while
    // writing. The fragment holds the final values and needs none of OpenVPN's environment when it
    // runs.
    add_line(s, fmt::format("cat << EOF > {}", fw));
    add_line(s, "#!/bin/sh");
    const bool proxy = nvram_matchi("openvpn_proxy", 1);
    if (is_tap && nvram_matchi("openvpn_blockmulticast", 1)) {
        for (const char *m : {"ebtables", "ebtable_filter", "ebtable_nat", "ebt_pkttype"})
            add_line(s, fmt::format("insmod {}", m));
        // Deleting before inserting keeps a single copy of the rule when the fragment runs again.
        // The same pairing is used in the rules below.
        add_line(s, "ebtables -t nat -D POSTROUTING -o $dev --pkttype-type multicast -j DROP");
        add_line(s, "ebtables -t nat -I POSTROUTING -o $dev --pkttype-type multicast -j DROP");
    }
    // Ports 67 and 68 are those of the DHCP server and client; the rule covers requests and
    // answers alike.
    const char *dhcp = "-p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP";
    // Keeps DHCP from crossing the bridge in either direction, so each side keeps its own server.
    // In proxy mode the remote clients may depend on the LAN's DHCP server, so nothing is blocked.
    if (is_tap && nvram_matchi("openvpn_dhcpbl", 1) && !proxy) {
        for (const char *m : {"ebtables", "ebt_ip", "ebtable_filter", "ebtable_nat"})
            add_line(s, fmt::format("insmod {}", m));
        add_line(s, fmt::format("ebtables -t nat -D PREROUTING -i $dev {}", dhcp));
        add_line(s, fmt::format("ebtables -t nat -D POSTROUTING -o $dev {}", dhcp));
        add_line(s, fmt::format("ebtables -t nat -I PREROUTING -i $dev {}", dhcp));
        add_line(s, fmt::format("ebtables -t nat -I POSTROUTING -o $dev {}", dhcp));
    }
    if (nvram_matchi("openvpn_fw", 1)) {
        // Only new connections are dropped; answers to connections opened from this side still
        // come in from the tunnel.
        add_line(s, "iptables -I INPUT -i $dev -m state --state NEW -j DROP");
        add_line(s, "iptables -I FORWARD -i $dev -m state --state NEW -j DROP");
    }
    // Packets for the tunnel's network that arrive on any other interface are dropped in the raw
    // table, before connection tracking sees them.
    if (nvram_match("openvpn_mit", "1")) {
        add_line(s, "iptables -t raw -D PREROUTING ! -i $dev -d $ifconfig_local/$ifconfig_netmask -j DROP");
        add_line(s, "iptables -t raw -I PREROUTING ! -i $dev -d $ifconfig_local/$ifconfig_netmask -j DROP");
    }
    const std::string net = checked_value(TAG, "openvpn_net", valid_ipv4), mask = checked_value(TAG, "openvpn_tunmask", valid_netmask);
    const std::string v6 = ipv6_net() ? checked_value(TAG, "openvpn_v6netmask", v6_net) : std::string();
    const std::string face = wan_face();
    // Masquerading lets tunnel clients out under the WAN address. Network, mask and interface must
    // all have passed their checks, as a rule lacking one of them would be malformed or match too
    // much.
    if (is_tun && nvram_matchi("openvpn_allowcnwan", 1) && !net.empty() && !mask.empty() && !face.empty()) {
        // On the first run there is nothing to delete, so the error output is discarded.
        add_line(s, fmt::format("iptables -t nat -D POSTROUTING -s {}/{} -o {} -j MASQUERADE >/dev/null 2>&1", net, mask, face));
        add_line(s, fmt::format("iptables -t nat -A POSTROUTING -s {}/{} -o {} -j MASQUERADE", net, mask, face));
        if (!v6.empty()) {
            add_line(s, fmt::format("ip6tables -t nat -D POSTROUTING -s {} -o {} -j MASQUERADE >/dev/null 2>&1", v6, face));
            add_line(s, fmt::format("ip6tables -t nat -A POSTROUTING -s {} -o {} -j MASQUERADE", v6, face));
        }
    }
    // br+ matches every bridge whose name starts with br. LAN hosts then see the router as the
    // sender and need no route back to the tunnel network.
    if (is_tun && nvram_matchi("openvpn_allowcnlan", 1) && !net.empty() && !mask.empty()) {
        add_line(s, fmt::format("iptables -t nat -D POSTROUTING -o br+ -s {}/{} -j MASQUERADE >/dev/null 2>&1", net, mask));
        add_line(s, fmt::format("iptables -t nat -A POSTROUTING -o br+ -s {}/{} -j MASQUERADE", net, mask));
        if (!v6.empty()) {
            add_line(s, fmt::format("ip6tables -t nat -D POSTROUTING -o br+ -s {} -j MASQUERADE >/dev/null 2>&1", v6));
            add_line(s, fmt::format("ip6tables -t nat -A POSTROUTING -o br+ -s {} -j MASQUERADE", v6));
        }
    }
    add_line(s, "EOF");
    // Ends noclobber, which was wanted for the one redirection only.
    add_line(s, "set +C");
    add_line(s, "chmod +x " + fw);
    add_line(s, fw);
    add_line(s, "exit 0");
    return s;
}

// The counterpart of route-up. iptables -D finds a rule by its full specification, so conditions
// and arguments here must match those above word for word. Start writes both scripts together, so
// a setting changed later does not separate them.
std::string openvpn_server_route_down() {
    const bool is_tap = tap(), is_tun = !is_tap;
    std::string s = script_head();
    // The same cleaning as in route-up, so that the raw rule is deleted with the values it was
    // added with.
    add_line(s, "case \"$ifconfig_local$ifconfig_netmask\" in *[!0-9.]*) ifconfig_local=; ifconfig_netmask=;; esac");
    if (is_tap && nvram_matchi("openvpn_blockmulticast", 1))
        add_line(s, "ebtables -t nat -D POSTROUTING -o $dev --pkttype-type multicast -j DROP");
    if (is_tap && nvram_matchi("openvpn_dhcpbl", 1) && !nvram_matchi("openvpn_proxy", 1)) {
        add_line(s, "ebtables -t nat -D PREROUTING -i $dev -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP");
        add_line(s, "ebtables -t nat -D POSTROUTING -o $dev -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP");
    }
    if (nvram_matchi("openvpn_fw", 1)) {
        add_line(s, "iptables -D INPUT -i $dev -m state --state NEW -j DROP");
        add_line(s, "iptables -D FORWARD -i $dev -m state --state NEW -j DROP");
    }
    if (nvram_match("openvpn_mit", "1"))
        add_line(s, "iptables -t raw -D PREROUTING ! -i $dev -d $ifconfig_local/$ifconfig_netmask -j DROP");
    const std::string net = checked_value(TAG, "openvpn_net", valid_ipv4), mask = checked_value(TAG, "openvpn_tunmask", valid_netmask);
    const std::string v6 = ipv6_net() ? checked_value(TAG, "openvpn_v6netmask", v6_net) : std::string();
    const std::string face = wan_face();
    if (is_tun && nvram_matchi("openvpn_allowcnwan", 1) && !net.empty() && !mask.empty() && !face.empty()) {
        add_line(s, fmt::format("iptables -t nat -D POSTROUTING -s {}/{} -o {} -j MASQUERADE", net, mask, face));
        if (!v6.empty())
            add_line(s, fmt::format("ip6tables -t nat -D POSTROUTING -s {} -o {} -j MASQUERADE >/dev/null 2>&1", v6, face));
    }
    if (is_tun && nvram_matchi("openvpn_allowcnlan", 1) && !net.empty() && !mask.empty()) {
        add_line(s, fmt::format("iptables -t nat -D POSTROUTING -o br+ -s {}/{} -j MASQUERADE", net, mask));
        if (!v6.empty())
            add_line(s, fmt::format("ip6tables -t nat -D POSTROUTING -o br+ -s {} -j MASQUERADE >/dev/null 2>&1", v6));
    }
    // tun gives back its dnsmasq entry; tap leaves the bridge before it is brought down.
    if (is_tun) {
        add_line(s, "nvram unset dnsmasq_addifvpn");
        add_line(s, "service dnsmasq restart");
    } else {
        add_line(s, "brctl delif br0 $dev");
        add_line(s, "ifconfig $dev down");
    }
    add_line(s, "exit 0");
    return s;
}

// Returns 0 when the server is disabled, -1 when the directory or a file the server cannot do
// without fails, and otherwise 0 without looking at how the daemon fares.
int start_openvpnserver() {
    if (!nvram_matchi("openvpn_enable", 1))
        return 0;
    insmod_missing("tun seqiv ctr chacha20_generic chacha20_x86_64 chacha20_ssse3-x86_64 chacha20_avx512vl-x86_64 "
                   "chacha20_avx2-x86_64 poly1305_generic poly1305_x86_64 chacha20poly1305 ghash_generic gcm ccm "
                   "ovpn-dco-v2");
    update_timezone();
    kx_loginfo(TAG, "OpenVPN daemon (Server) starting/restarting...\n");
    std::string dir = sys_path("/tmp/openvpn");
    mkdir_p(sys_path("/tmp"), 0755);
    // Private keys and passwords are about to be written here, so the start ends unless both
    // directories are private.
    if (!private_dir(dir.c_str()) || !private_dir(sv_path("ccd").c_str())) {
        kx_logerror(TAG, "{}: not a private directory\n", dir);
        return -1;
    }
    for (const key_file &k : KEY_FILES) {
        std::string v = nvram_safe_get(k.key), path = sv_path(k.file);
        // A key that was emptied must not leave its earlier file behind.
        if (v.empty()) {
            unlink(path.c_str());
            continue;
        }
        // The store may hold the text without its last line end, which is then added; mode 0600
        // keeps the key readable by its owner only.
        write_file_excl(path, v.back() == '\n' ? v : v + "\n", 0600);
    }
    if (jffs_mounted()) {
        // The directories are made from the top down, as each one lies inside the one before.
        for (const char *d : {"/jffs/etc", "/jffs/etc/openvpn", "/jffs/etc/openvpn/ccd"})
            mkdir_p(sys_path(d), 0700);
    }
    // OpenVPN reads the file DEFAULT for a client that has no file of its own in this directory.
    if (std::string def = nvram_safe_get("openvpn_ccddef"); !def.empty())
        write_file_excl(ccd_dir() + "/DEFAULT", def + "\n", 0700);
    // The user's commands follow the interpreter line; with an empty key the script does nothing
    // and succeeds.
    if (write_file_excl(sv_path("clcon.sh"), "#!/bin/sh\n" + nvram_safe_get("openvpn_clcon") + "\n", 0700) != 0 ||
        write_file_excl(sv_path("cldiscon.sh"), "#!/bin/sh\n" + nvram_safe_get("openvpn_cldiscon") + "\n", 0700) != 0)
        return -1;
    if (write_file_excl(sv_path("openvpn.conf"), openvpn_server_config(), 0600) != 0)
        return -1;
    // Written only when the configuration asks for the password check. Failures here are logged
    // and the start goes on, unlike those of the other scripts.
    if (nvram_matchi("openvpn_enuserpass", 1) && !nvram_matchi("openvpn_userpassnum", 0)) {
        if (write_file_excl(sv_path("openvpn-auth"), openvpn_server_auth_file(), 0600) != 0)
            kx_loginfo(TAG, "ERROR: Could not open {} to store usernames and passwords\n", sv_path("openvpn-auth"));
        if (write_file_excl(sv_path("quickAuth.sh"), openvpn_server_quick_auth(), 0700) != 0)
            kx_loginfo(TAG, "ERROR: Could not open username/password authentication script {} \n",
                       sv_path("quickAuth.sh"));
    }
    if (write_file_excl(sv_path("route-up.sh"), openvpn_server_route_up(), 0700) != 0 ||
        write_file_excl(sv_path("route-down.sh"), openvpn_server_route_down(), 0700) != 0)
        return -1;
    // The daemon's process name comes from this link, so it has to match the name
    // stop_openvpnserver gives to stop_process.
    std::string link = sys_path("/tmp/openvpnserver");
    link_into_place("/usr/sbin/openvpn", link);
    run_openvpn_daemon(link, "openvpn");
    return 0;
}

// The key material and the users' passwords go also when the daemon had died already.
int stop_openvpnserver() {
    // There is nothing to do only if no daemon was stopped and no openvpn.conf remains.
    if (!stop_process("openvpnserver", "OpenVPN daemon (Server)") && !f_exists(sv_path("openvpn.conf")))
        return 0;
    eval_opts quiet;
    quiet.silence = true;
    // Each string is split into a chain and its interface option, giving for example "-D
    // POSTROUTING -o tap2". The DHCP rules are deleted without asking whether they were set, so
    // the commands run silenced.
    for (const char *chain : {"POSTROUTING -o", "PREROUTING -i"}) {
        argv_t argv{"ebtables", "-t", "nat", "-D"};
        for (std::string_view w : split_words(chain))
            argv.emplace_back(w);
        argv.insert(argv.end(), {"tap2", "-p", "ipv4", "--ip-proto", "udp", "--ip-sport", "67:68", "--ip-dport",
                                 "67:68", "-j", "DROP"});
        _evalpid(argv, quiet);
    }
    unlink((ccd_dir() + "/DEFAULT").c_str());
    // The keys go before openvpn.conf, so a stop that is cut short among them still finds the file
    // next time and starts over.
    for (const key_file &k : KEY_FILES)
        unlink(sv_path(k.file).c_str());
    for (const char *f : SV_FILES)
        unlink(sv_path(f).c_str());
    unlink(sys_path("/tmp/openvpnsrv_fw.sh").c_str());
    return 0;
}

// The wan pair acts when openvpn_onwan is 1 and the sys pair when it is 0. Callers may call both
// pairs, and at most one of them does the work.
int start_openvpnserverwan() { return nvram_matchi("openvpn_onwan", 1) ? start_openvpnserver() : 0; }
int stop_openvpnserverwan() { return nvram_matchi("openvpn_onwan", 1) ? stop_openvpnserver() : 0; }
int start_openvpnserversys() { return nvram_matchi("openvpn_onwan", 0) ? start_openvpnserver() : 0; }
int stop_openvpnserversys() { return nvram_matchi("openvpn_onwan", 0) ? stop_openvpnserver() : 0; }
