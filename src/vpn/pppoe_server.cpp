// The PPPoE server (pppoe-server and pppd's server options, secrets and RADIUS files in
// /tmp/pppoeserver), the PPPoE relay, and the server's connection list and peer database, kept by
// its ip-up and ip-down hooks through three commands. Their arguments come from pppd's environment
// (the peer name is the remote user's choice): they are data only, checked before they enter a
// line, and lines are found by comparing whole fields, never by a pattern.
#include "vpn/ppp_server.h"
#include "vpn/config_text.h"
#include "vpn/vpn.h"

#include "core/daemon.h"
#include "network/ppp.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/wireless.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Builds the server's command, options and hook scripts from the store, hands them to
// start_daemon, and keeps records of who is connected and how much each peer has used. pppd runs
// the ip-up and ip-down scripts for each link, and these call back into the three command
// functions, which edit tab-separated files in /tmp. Totals gather in the peer database; stop
// saves it to /jffs and start brings it back. A start therefore always stops first. The relay at
// the end is separate and shares only the way daemons are started.
constexpr const char *TAG = "pppoeserver";

// A peer name inside a tab-separated line: one line, no tab, not empty.
bool peer_ok(std::string_view p) { return !p.empty() && valid_line(p) && p.find('\t') == std::string_view::npos; }

// Splits at tabs and drops empty fields, so the doubled tabs of the peer database count as one
// separator: "60\t\t100\t\t200\t\tbob" gives four fields with the peer last. An empty line gives
// none.
std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t tab = line.find('\t', pos);
        std::string_view f = line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
        if (!f.empty())
            out.emplace_back(f);
        // Without a further tab the last field has been taken. After a trailing tab, pos equals
        // the size and one more round finds an empty field, which is dropped.
        if (tab == std::string_view::npos)
            break;
        pos = tab + 1;
    }
    return out;
}

// Rewrites the file without the lines for which drop() holds (a private copy replaces it whole), and
// appends extra.
void rewrite(const std::string &path, bool (*drop)(const std::vector<std::string> &, std::string_view),
             std::string_view key, std::string_view extra = {}) {
    // drop is a plain function pointer, so the lambdas passed in cannot capture anything and
    // receive the value to compare through key.
    std::string kept, all = read_file(path);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        std::string_view line =
            std::string_view(all).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // A last line without a line end is still read, and gets one when it is kept.
        pos = nl == std::string::npos ? all.size() : nl + 1;
        if (!line.empty() && !drop(fields(line), key)) {
            kept += line;
            kept += '\n';
        }
    }
    // extra is added as it is, so the caller supplies its line end.
    kept += extra;
    replace_file(path, kept, false);
}

int usage(const char *text) {
    fprintf(stderr, "usage: %s\n", text);
    return 1;
}

}   // namespace

// Adds one line to the list of open links: pid, interface, address, peer. The pid comes first
// because delpppoeconnected_main finds the line by its first field.
int addpppoeconnected_main(int argc, char **argv) {
    // argc includes the program's name, so four arguments make five.
    if (argc < 5)
        return usage("addpppoeconnected <pid> <interface> <address> <peer>");
    // One bad argument refuses the whole line. A tab or line end inside a field would shift the
    // columns for every later reader.
    if (!valid_number(argv[1]) || !valid_ifname(argv[2]) || !valid_ipv4(argv[3]) || !peer_ok(argv[4])) {
        kx_loginfo(TAG, "addpppoeconnected: ignoring a connection that is not pid, interface, address and peer\n");
        return 1;
    }
    append_file(sys_path("/tmp/pppoe_connected"), fmt::format("{}\t{}\t{}\t{}\n", argv[1], argv[2], argv[3], argv[4]));
    return 0;
}

// The two arguments are judged separately, so a link whose peer name is refused still loses its
// line in the connection list by pid.
int delpppoeconnected_main(int argc, char **argv) {
    if (argc < 3)
        return usage("delpppoeconnected <pid> <peer>");
    if (valid_number(argv[1]))
        rewrite(
            sys_path("/tmp/pppoe_connected"),
            [](const std::vector<std::string> &f, std::string_view pid) { return !f.empty() && f[0] == pid; }, argv[1]);
    // The peer is the last field in this file, and all lines that carry the name are removed.
    if (peer_ok(argv[2]))
        rewrite(
            sys_path("/tmp/pppoe_uptime"),
            [](const std::vector<std::string> &f, std::string_view peer) { return !f.empty() && f.back() == peer; },
            argv[2]);
    return 0;
}

// Replaces the peer's line with new totals. The numbers are stored as given, not added to the old
// ones; ip-down.sh has done the sum before it calls this.
int addpppoetime_main(int argc, char **argv) {
    if (argc < 5)
        return usage("addpppoetime <peer> <time> <sent> <received>");
    if (!peer_ok(argv[1]) || !valid_number(argv[2]) || !valid_number(argv[3]) || !valid_number(argv[4])) {
        kx_loginfo(TAG, "addpppoetime: ignoring counters that are not a peer and three numbers\n");
        return 1;
    }
    // The peer is the first argument but the last field: "bob 60 100 200" is stored as 60, 100,
    // 200, bob. The tabs are doubled, and the awk program in ip-down.sh counts on that.
    rewrite(
        sys_path("/tmp/pppoe_peer.db"),
        [](const std::vector<std::string> &f, std::string_view peer) { return !f.empty() && f.back() == peer; },
        argv[1], fmt::format("{}\t\t{}\t\t{}\t\t{}\n", argv[2], argv[3], argv[4], argv[1]));
    return 0;
}

// --- the server ------------------------------------------------------------------------------------

namespace {

std::string srv_path(std::string_view name) { return sys_path(fmt::format("/tmp/pppoeserver/{}", name)); }
std::string radius_path(std::string_view name) { return sys_path(fmt::format("/tmp/pppoeserver/radius/{}", name)); }
// The working copy, which the hooks change at each disconnect; the one on /jffs is written only
// when the server stops.
std::string peer_db() { return sys_path("/tmp/pppoe_peer.db"); }
std::string jffs_peer_db() { return sys_path("/jffs/etc/pppoeserver/pppoe_peer.db"); }

// Decides between local secrets and RADIUS in the options, both hooks and the list of files, which
// must all take the same side.
bool radius_on() { return nvram_matchi("pppoeradius_enabled", 1); }
// With the WAN itself on PPP the links are opened one by one (a "ppp+" rule would open the WAN link).
bool ppp_wan() {
    return nvram_match("wan_proto", "pppoe") || nvram_match("wan_proto", "pptp") ||
           nvram_match("wan_proto", "pppoe_dual");
}

std::string interface() { return nvram_safe_get("pppoeserver_interface"); }

// A numeric option: "<option> <value>" when the key holds a number, else nothing (logged when set).
void add_number(std::string &o, std::string_view option, std::string_view key) {
    std::string v = nvram_safe_get(key);
    if (valid_number(v))
        add_line(o, fmt::format("{} {}", option, v));
    else if (!v.empty())
        kx_loginfo(TAG, "ignoring {}: not a number\n", key);
}

// A RADIUS server may be given by address or by name.
bool host_ok(std::string_view h) { return valid_ipv4(h) || valid_hostname(h); }
bool backup_set() {
    std::string b = nvram_safe_get("pppoeserver_authserverip_backup");
    return !b.empty() && b != "0.0.0.0";
}
// A shared secret of radiusclient's servers file: one word (the file is split at blanks).
bool secret_word_ok(std::string_view s) {
    // An empty secret would leave the line with a host and no second word.
    if (s.empty())
        return false;
    for (char c : s)
        if (isspace(static_cast<unsigned char>(c)) || iscntrl(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The FORWARD rules for every PPP link of the server, when the WAN is not PPP: added once however
// often the server starts, removed on stop.
void ppp_forward_rules(bool add_them) {
    // ppp+ matches every interface whose name starts with ppp, and one rule is needed for each
    // direction.
    for (const char *dir : {"-i", "-o"}) {
        if (add_them) {
            // -C asks whether the rule exists and fails when it does not; only then is it
            // inserted.
            if (eval_va_silence("iptables", "-C", "FORWARD", dir, "ppp+", "-j", "ACCEPT") != 0)
                eval_va("iptables", "-I", "FORWARD", dir, "ppp+", "-j", "ACCEPT");
        } else {
            eval_va_silence("iptables", "-D", "FORWARD", dir, "ppp+", "-j", "ACCEPT");
        }
    }
}

}   // namespace

// Builds pppd's options for each link, in groups: compression, authentication, sizes, hooks, echo
// and idle limits, name servers, and last the source of the passwords.
std::string pppoeserver_options_text(const std::vector<std::string> &dns) {
    std::string o;
    // For these four compressions the default is 0, which writes the "no" form, so each is off
    // until its key says otherwise.
    add_line(o, nvram_default_matchi("pppoeserver_bsdcomp", 0, 0) ? "nobsdcomp" : "bsdcomp 12");
    add_line(o, nvram_default_matchi("pppoeserver_deflate", 0, 0) ? "nodeflate" : "deflate 12");
    add_line(o, nvram_default_matchi("pppoeserver_lzs", 0, 0) ? "nolzs" : "lzs");
    add_line(o, nvram_default_matchi("pppoeserver_mppc", 0, 0) ? "nomppc" : "mppc");
    add_line(o, nvram_matchi("pppoeserver_encryption", 1) ? "require-mppe-128" : "nomppe");
    // MS-CHAP v2 is the only method left. MPPE takes its keys from that exchange, so the
    // encryption option above depends on it.
    for (const char *l : {"auth", "refuse-eap", "refuse-pap", "refuse-chap", "refuse-mschap", "require-mschap-v2",
                          "nopcomp", "default-mru"})
        add_line(o, l);
    add_number(o, "mtu", "pppoeserver_mtu");
    add_number(o, "mru", "pppoeserver_mru");
    for (const char *l : {"default-asyncmap", "noipdefault", "defaultroute", "netmask 255.255.255.255"})
        add_line(o, l);
    // pppd runs these scripts when a link comes up and goes down; start writes them under the same
    // paths.
    add_line(o, "ip-up-script " + srv_path("ip-up.sh"));
    add_line(o, "ip-down-script " + srv_path("ip-down.sh"));
    add_line(o, "lcp-echo-adaptive");
    add_number(o, "lcp-echo-interval", "pppoeserver_lcpechoint");
    add_number(o, "lcp-echo-failure", "pppoeserver_lcpechofail");
    add_line(o, "lcp-echo-adaptive");
    add_number(o, "idle", "pppoeserver_idle");
    // On the LAN bridge, clients can hold addresses of the LAN itself. proxyarp makes the router
    // answer for them, so LAN hosts reach them without a route.
    if (interface() == "br0") {
        add_line(o, "proxyarp");
        add_line(o, "ktune");
    } else {
        add_line(o, "noktune");
    }
    std::string wins = nvram_default_get("wan_wins", "0.0.0.0");
    if (wins != "0.0.0.0" && valid_ipv4(wins))
        add_line(o, "ms-wins " + wins);
    for (const std::string &d : ipv4_only(dns, TAG))
        add_line(o, "ms-dns " + d);
    // Without RADIUS, pppd checks the peer against the file written from pppoeserver_chaps. With
    // it, radius.so asks the server, and radattr.so saves the reply's attributes in the file from
    // which ip-up.sh reads the rate limits.
    if (!radius_on()) {
        add_line(o, "chap-secrets " + srv_path("chap-secrets"));
    } else {
        add_line(o, "login");
        add_line(o, "plugin radius.so");
        add_line(o, "plugin radattr.so");
        add_line(o, "radius-config-file " + radius_path("radiusclient.conf"));
    }
    return o;
}

// Gives one line per usable entry in pppd's order: client, server, secret, allowed addresses. The
// server column is always *, which fits any name of this side.
std::string pppoeserver_chap_secrets_text() {
    std::string out, chaps = nvram_safe_get("pppoeserver_chaps");
    for (std::string_view entry : split_words(chaps)) {
        std::string user = getentrybyidx(entry, 0), pass = getentrybyidx(entry, 1);
        std::string addr = getentrybyidx(entry, 2), on = getentrybyidx(entry, 3);
        // Disabled or incomplete entries are passed over without a log line; a complete one that
        // does not fit the file is logged below.
        if (user.empty() || pass.empty() || addr.empty() || on != "on")
            continue;
        auto u = ppp_word(user), p = ppp_word(pass);
        // A bad entry costs only itself, and the other users can still log in.
        if (!u || !p || (addr != "0.0.0.0" && !valid_ipv4(addr))) {
            kx_loginfo(TAG, "skipping a pppoeserver_chaps entry that does not fit the secrets file\n");
            continue;
        }
        out += fmt::format("{} * {} {}\n", *u, *p, addr == "0.0.0.0" ? "*" : addr);
    }
    return out;
}

// Gives nullopt when a server or port is refused, and start_pppoeserver then gives up rather than
// start without working authentication.
std::optional<std::string> pppoeserver_radiusclient_text() {
    const bool backup = backup_set();
    std::string ip = nvram_safe_get("pppoeserver_authserverip");
    std::string auth = nvram_safe_get("pppoeserver_authserverport"),
                acct = nvram_safe_get("pppoeserver_acctserverport");
    std::string bip = nvram_safe_get("pppoeserver_authserverip_backup");
    std::string bauth = nvram_safe_get("pppoeserver_authserverport_backup");
    std::string bacct = nvram_safe_get("pppoeserver_acctserverport_backup");
    // The backup's values are judged only when a backup is set, so leftover ports do no harm
    // without one.
    if (!host_ok(ip) || !valid_port(auth) || !valid_port(acct) ||
        (backup && (!host_ok(bip) || !valid_port(bauth) || !valid_port(bacct)))) {
        kx_logerror(TAG, "the RADIUS servers must be addresses or host names with port numbers\n");
        return std::nullopt;
    }
    std::string c;
    for (const char *l :
         {"auth_order\tradius", "login_tries\t4", "login_timeout\t60", "nologin\t/etc/nologin", "issue\t/etc/issue"})
        add_line(c, l);
    // Points to the file with the shared secrets, which pppoeserver_radius_servers_text fills and
    // start writes to this path.
    add_line(c, "servers\t" + radius_path("servers"));
    add_line(c, "dictionary\t/etc/dictionary");
    add_line(c, "login_radius\t/usr/local/sbin/login.radius");
    add_line(c, "seqfile\t" + sys_path("/var/run/radius.seq"));
    for (const char *l : {"mapfile\t/etc/port-id-map", "default_realm", "radius_timeout\t10", "radius_retries\t3",
                          "login_local\t/bin/login"})
        add_line(c, l);
    // Both servers stand on one line, separated by a comma, with the backup second.
    if (backup) {
        add_line(c, fmt::format("authserver {}:{}, {}:{}", ip, auth, bip, bauth));
        add_line(c, fmt::format("acctserver {}:{}, {}:{}", ip, acct, bip, bacct));
    } else {
        add_line(c, fmt::format("authserver {}:{}", ip, auth));
        add_line(c, fmt::format("acctserver {}:{}", ip, acct));
    }
    return c;
}

// One line per server, its host and then its secret. The client library looks a secret up by host,
// so the hosts are read from the same keys as in radiusclient.conf.
std::optional<std::string> pppoeserver_radius_servers_text() {
    const bool backup = backup_set();
    std::string ip = nvram_safe_get("pppoeserver_authserverip"), key = nvram_safe_get("pppoeserver_sharedkey");
    std::string bip = nvram_safe_get("pppoeserver_authserverip_backup");
    std::string bkey = nvram_safe_get("pppoeserver_sharedkey_backup");
    if (!host_ok(ip) || !secret_word_ok(key) || (backup && (!host_ok(bip) || !secret_word_ok(bkey)))) {
        kx_logerror(TAG, "each RADIUS server needs an address or host name and a shared key of one word\n");
        return std::nullopt;
    }
    std::string s = fmt::format("{} {}\n", ip, key);
    if (backup)
        s += fmt::format("{} {}\n", bip, bkey);
    return s;
}

// The script opens the firewall for the new link, records the link, and then applies its rate
// limits. Parts that depend on settings are decided when the text is built, so a change takes
// effect at the next start.
std::string pppoeserver_ip_up_text() {
    std::string s = "#!/bin/sh\n"
                    "# pppd runs this as: ip-up.sh <interface> <tty> <speed> <local address> <remote address>\n"
                    "# <ipparam>, with PPPD_PID and PEERNAME set; every value is passed on as one argument.\n";
    // With the firewall on, packets from the link to the router itself need a rule of their own.
    if (nvram_match("filter", "on"))
        s += "iptables -I INPUT -i \"$1\" -j ACCEPT\n";
    // These replace the general ppp+ rules, which are not set while the WAN is a PPP link too.
    if (ppp_wan())
        s += "iptables -I FORWARD -i \"$1\" -j ACCEPT\niptables -I FORWARD -o \"$1\" -j ACCEPT\n";
    // pppd passes the remote address as fifth argument. The order here is the one
    // addpppoeconnected_main expects: pid, interface, address, peer.
    s += "addpppoeconnected \"$PPPD_PID\" \"$1\" \"$5\" \"$PEERNAME\"\n";
    // The pasted text reads $1 as the interface, so it has to stay at the script's top level.
    if (radius_on())
        s += radius_rate_limits();
    return s + "exit 0\n";
}

// Removes the link from the list, adds its use to the peer's stored totals, and then takes back
// what ip-up.sh set for the interface.
std::string pppoeserver_ip_down_text() {
    std::string s = "#!/bin/sh\n"
                    "# pppd runs this as: ip-down.sh <interface> ..., with PPPD_PID, PEERNAME, CONNECT_TIME,\n"
                    "# BYTES_SENT and BYTES_RCVD set.\n"
                    "delpppoeconnected \"$PPPD_PID\" \"$PEERNAME\"\n";
    // The peer's stored counters (the line whose last field is the peer name, compared whole) plus
    // this link's: seconds, bytes sent and received.
    s += "db=" + sh_quote(peer_db()) + "\n";
    // A missing database, or a link at its name, is read as empty, so the totals are this link's
    // alone. awk counts the empty fields between doubled tabs, which puts the numbers in $1, $3
    // and $5. Stored 60, 100, 200 plus 30, 10, 20 gives 90 110 220. Appending "" forces a text
    // comparison, so the peers 10 and 1e1 stay apart. %.0f prints large sums as plain digits, and
    // reading from a here-document sets the variables in this shell, not in a pipe's subshell.
    s += "[ -f \"$db\" ] && [ ! -L \"$db\" ] || db=/dev/null\n"
         "read -r CONTIME SENT RCVD <<EOF\n"
         "$(awk -F '\\t' 'BEGIN { p = ENVIRON[\"PEERNAME\"]; c = 0; s = 0; r = 0 }\n"
         "\t($NF \"\") == p { c = $1; s = $3; r = $5 }\n"
         "\tEND { printf \"%.0f %.0f %.0f\\n\", c + ENVIRON[\"CONNECT_TIME\"], s + ENVIRON[\"BYTES_SENT\"], "
         "r + ENVIRON[\"BYTES_RCVD\"] }' \"$db\")\n"
         "EOF\n"
         "addpppoetime \"$PEERNAME\" \"$CONTIME\" \"$SENT\" \"$RCVD\"\n";
    // Conditions and rules match those of ip-up.sh, since -D removes only a rule given in the same
    // words.
    if (ppp_wan())
        s += "iptables -D FORWARD -i \"$1\" -j ACCEPT\niptables -D FORWARD -o \"$1\" -j ACCEPT\n";
    if (nvram_match("filter", "on"))
        s += "iptables -D INPUT -i \"$1\" -j ACCEPT\n";
    if (radius_on())
        s += "tc qdisc del root dev \"$1\" 2>/dev/null\ntc qdisc del dev \"$1\" ingress 2>/dev/null\n";
    return s + "exit 0\n";
}

// Returns an argument list and not a command line, so values need no quoting. Each value from the
// store is checked first, and an empty list makes start_pppoeserver fail.
std::vector<std::string> pppoeserver_command() {
    const std::string ifname = interface();
    if (!valid_ifname(ifname)) {
        kx_logerror(TAG, "pppoeserver_interface is not an interface name\n");
        return {};
    }
    // The bridge's address is the LAN address; another interface has a key of its own, so eth1
    // reads eth1_ipaddr.
    const std::string local = ifname == "br0" ? nvram_safe_get("lan_ipaddr") : nvram_nget("{}_ipaddr", ifname);
    const std::string limit = nvram_safe_get("pppoeserver_sessionlimit"), count = nvram_safe_get("pppoeserver_clcount");
    const std::string pool = nvram_safe_get("pppoeserver_pool");
    if (!valid_ipv4(local) || !valid_number(limit) || !valid_number(count) || !valid_ipv4(pool)) {
        kx_logerror(TAG, "the server's address, session limits or address pool are not valid\n");
        return {};
    }
    // -O: pppd reads the options written for this server, not a file of the system's
    return {"pppoe-server",
            "-k",
            "-I",
            ifname,
            "-L",
            local,
            "-i",
            "-x",
            limit,
            "-N",
            count,
            "-R",
            pool,
            "-X",
            sys_path("/var/run/pppoeserver.pid"),
            "-O",
            srv_path("pppoe-server-options")};
}

// Stops the old server, checks the settings, gathers files and command, and leaves the writing and
// launching to start_daemon. Returns 0 when the server is disabled and -1 when a setting is
// refused.
int start_pppoeserver() {
    if (!nvram_default_matchi("pppoeserver_enabled", 1, 0))
        return 0;
    // a second server on the interface would answer every client twice
    stop_pppoeserver();
    // The old server is already gone here, so a refused setting leaves none running rather than
    // one with outdated settings.
    std::vector<std::string> cmd = pppoeserver_command();
    if (cmd.empty())
        return -1;
    mkdir_p(sys_path("/tmp/pppoeserver"), 0700);
    // stop is given as an empty action because stop_pppoeserver has already run above. The hook
    // scripts need mode 0700 so that pppd can execute them.
    daemon_start d{.name = "pppoe-server",
                   .files = {{srv_path("pppoe-server-options"), pppoeserver_options_text(get_dns_list())},
                             {srv_path("ip-up.sh"), pppoeserver_ip_up_text(), 0700},
                             {srv_path("ip-down.sh"), pppoeserver_ip_down_text(), 0700}},
                   .stop = [] { return 0; }};
    for (const std::string &a : cmd)
        d.argv.emplace_back(a);
    // Only the files of the chosen method are added, and those that hold passwords or shared
    // secrets get mode 0600.
    if (!radius_on()) {
        d.files.push_back({srv_path("chap-secrets"), pppoeserver_chap_secrets_text(), 0600});
    } else {
        std::optional<std::string> client = pppoeserver_radiusclient_text(),
                                   servers = pppoeserver_radius_servers_text();
        // Either text may have been refused, and RADIUS cannot work with only one of them.
        if (!client || !servers)
            return -1;
        mkdir_p(sys_path("/tmp/pppoeserver/radius"), 0700);
        d.files.push_back({radius_path("radiusclient.conf"), *client});
        d.files.push_back({radius_path("servers"), *servers, 0600});
    }
    d.prepare = [] {
        // Brings the totals back after a reboot has emptied /tmp. On a plain restart the stop
        // above has just saved the working copy, so the same totals return and nothing is lost.
        if (ppp_peer_db_persistent()) {
            mkdir_p(sys_path("/jffs/etc/pppoeserver"), 0700);
            copy_peer_db(jffs_peer_db(), peer_db());
        }
        // With a PPP WAN, ip-up.sh opens each link by itself instead.
        if (!ppp_wan())
            ppp_forward_rules(true);
        start_pppmodules();
    };
    return start_daemon(d);
}

// Everything the server leaves is removed even when its daemon had already died (the secrets with
// it), so that a server turned off leaves no secrets and no open FORWARD rules behind.
int stop_pppoeserver() {
    stop_process("pppoe-server", "daemon");
    // The list describes links of the daemon just stopped, so it starts afresh with the next one.
    unlink(sys_path("/tmp/pppoe_connected").c_str());
    for (const std::string &f : {radius_path("radiusclient.conf"), radius_path("servers"), srv_path("ip-up.sh"),
                                 srv_path("ip-down.sh"), srv_path("pppoe-server-options"), srv_path("chap-secrets")})
        unlink(f.c_str());
    // Saves the totals before a reboot can lose them. If no peer has been recorded there is no
    // working copy, and copy_peer_db leaves the saved one untouched.
    if (ppp_peer_db_persistent()) {
        mkdir_p(sys_path("/jffs/etc/pppoeserver"), 0700);
        copy_peer_db(peer_db(), jffs_peer_db());
    }
    // The per-link rules used with a PPP WAN are removed by ip-down.sh, so only the general ones
    // are handled here.
    if (!ppp_wan())
        ppp_forward_rules(false);
    return 0;
}

// --- the relay -------------------------------------------------------------------------------------

int stop_pppoerelay() {
    stop_process("pppoe-relay", "daemon");
    return 0;
}

// The old relay is stopped before the setting is read, so calling this with the relay turned off
// also ends a running one.
int start_pppoerelay() {
    stop_pppoerelay();
    if (!nvram_matchi("pppoerelay_enable", 1))
        return 0;
    // The interface that getSTA names comes first, and wan_ifname is read only when it names none.
    std::string wan = getSTA();
    if (wan.empty())
        wan = nvram_safe_get("wan_ifname");
    if (!valid_ifname(wan)) {
        kx_logerror("pppoe-relay", "no WAN interface to relay from\n");
        return -1;
    }
    // -S names the side where the PPPoE servers are and -C the side of the clients, so LAN hosts
    // on br0 reach a server beyond the WAN interface. stop is empty as the relay was stopped
    // above.
    daemon_start d{.name = "pppoe-relay", .argv = {"pppoe-relay", "-S", wan, "-C", "br0"}, .stop = [] { return 0; }};
    return start_daemon(d);
}
