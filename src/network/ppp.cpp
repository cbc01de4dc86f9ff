// PPP links: PPPoE, PPPoE with a second network, PPTP, L2TP and the two-instance PPPoE client,
// with the option files, secrets and xl2tpd configuration they need.
#include "network/ppp.h"
#include "network/wan.h"

#include "core/daemon.h"
#include "core/service_table.h"
#include "network/dhcpc.h"
#include "network/dns.h"
#include "network/switch.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/procfs.h"
#include "platform/route.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/wireless.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Builds option files and commands for the PPP daemons from the settings, then replaces the
// running link with a new one. A start checks its values, writes its files under /tmp/ppp, stops
// the other methods and launches its daemon; the hook links let /sbin/rc act when the link goes up
// or down. Text builders return nothing for a value they cannot express, which stops the start
// before the daemon runs. PPTP and L2TP first need a working route to their server. The methods
// share the link file, the pppd process and the action_service setting, so they cannot run side by
// side.
constexpr const char *PPP_DIR = "/tmp/ppp";
constexpr const char *PPPOE_OPTIONS = "/tmp/ppp/options.pppoe";
constexpr const char *PPTP_OPTIONS = "/tmp/ppp/options.pptp";
constexpr const char *L2TP_OPTIONS = "/tmp/ppp/options.l2tp";
constexpr const char *XL2TPD_CONF = "/tmp/xl2tpd/xl2tpd.conf";
constexpr const char *L2TP_CONTROL = "/var/run/xl2tpd/l2tp-control";

// User names and passwords are cut to what the PPP daemons accept.
std::string cut79(std::string v) {
    if (v.size() > 79)
        v.resize(79);
    return v;
}

// The hook names all point at the one program /sbin/rc. A failure is logged and returned;
// ppp_link_hooks carries on regardless, while pppoe_nic starts the TV client only when its link
// stands.
bool link_to_rc(const std::string &path) {
    if (link_into_place("/sbin/rc", path) == 0)
        return true;
    kx_loginfo("ppp", "cannot link {}: {}\n", path, std::strerror(errno));
    return false;
}

// The encryption setting goes into the PPP daemon's option file, which is read word by word: only
// its encryption options (and the flag list of the "mppe" option), so that no other option (a
// "connect" program, a "plugin") comes in with it.
bool mppe_options_ok(std::string_view value) {
    static constexpr std::string_view options[] = {
        "mppe",          "nomppe",          "mppe-stateful",     "nomppe-stateful", "require-mppe",
        "require-mppe-40", "require-mppe-56", "require-mppe-128", "nomppe-40",       "nomppe-56",
        "nomppe-128",    "refuse-mppe",     "refuse-mppe-40",    "refuse-mppe-128", "mppc",
        "nomppc"};
    static constexpr std::string_view flags[] = {"required", "stateless", "stateful", "no40", "no56", "no128"};
    // A line break would begin a new option line in the file, so it is refused before the words
    // are looked at.
    if (!valid_line(value))
        return false;
    auto known = [](std::string_view w, const auto &set) {
        for (std::string_view k : set)
            if (w == k)
                return true;
        return false;
    };
    std::vector<std::string_view> words = split_words(value, " \t");
    for (size_t i = 0; i < words.size(); i++) {
        if (known(words[i], options))
            continue;
        // An unknown word is accepted only directly after "mppe", as its flag list. "mppe
        // required,stateless" passes because both flags are known; "nomppe connect" fails because
        // "connect" follows another word.
        if (i == 0 || words[i - 1] != "mppe")
            return false;
        for (std::string_view f : split_words(words[i], ","))
            if (!known(f, flags))
                return false;
    }
    // A value of blanks only has no words and is refused, so the caller writes "nomppe" instead of
    // an empty line.
    return !words.empty();
}

// A file that must not be written: reported like one that cannot be opened.
int refuse(const char *path, std::string_view why) {
    kx_loginfo("ppp", "{} not written: {}\n", path, why);
    return -1;
}

// Mode 0600, as these files hold user names and passwords. The -1 lets callers stop before they
// launch a daemon on an old file.
int write_secret_file(const char *path, const std::string &text) {
    if (write_file_excl(path, text, 0600) != 0) {
        kx_logerrno("ppp", path);
        return -1;
    }
    return 0;
}

void resolv_rewrite() {
    dns_to_resolv();
}

// The physical interface of a tunnel: the wireless client interface when there is one.
std::string wan_port() {
    std::string sta = getSTA();
    return sta.empty() ? nvram_safe_get("wan_ifname") : sta;
}

void remove_vlan(const std::string &name) {
    // An interface that does not exist is skipped, so callers can clean up without knowing whether
    // the VLAN was ever made.
    if (ifexists(name))
        eval_va("vconfig", "rem", name);
}

// "<base>.<4-digit VID>", created when missing and brought up.
std::string make_vlan(const std::string &base, int vid) {
    // The name has to match what vconfig produces under DEV_PLUS_VID, which pads the id to four
    // digits: eth0 and 7 give "eth0.0007". With another name type the existence test and the later
    // calls would miss the interface.
    std::string name = fmt::format("{}.{:04d}", base, vid);
    if (!ifexists(name)) {
        eval_va("vconfig", "set_name_type", "DEV_PLUS_VID");
        eval_va("vconfig", "add", base, vid);
    }
    ifconfig(name, IFUP);
    return name;
}

// The interface PPPoE runs on, with the VDSL VLANs 7 (and 8 for IPTV) made or removed.
std::string pppoe_nic() {
    std::string wan = nvram_safe_get("wan_ifname");
    bool vdsl = nvram_matchi("wan_vdsl", 1);
    std::string base;
    // A WAN name starting with "vlan" means the port belongs to the switch, so the switch mapping
    // decides the base interface. Any other name is a port of its own and serves as the base
    // itself.
    if (!wan.starts_with("vlan")) {
        if (vdsl) {
            base = wan;
        } else {
            // With VDSL off, VLANs left from an earlier setting are removed and PPPoE runs on the
            // plain WAN interface.
            remove_vlan(wan + ".0008");
            remove_vlan(wan + ".0007");
            return wan;
        }
    } else {
        if (vdsl) {
            base = set_vdsl_port_mapping(1);
        } else {
            set_vdsl_port_mapping(0);
            remove_vlan("eth0.0007");
            remove_vlan("eth0.0008");
            return wan;
        }
    }
    // The suffix ".0007" adds five characters, and Linux interface names hold at most 15, so the
    // base may have 10. An unusable base falls back to the WAN interface without VLANs.
    if (!valid_ifname(base) || base.size() > 10)
        return wan;
    // VLAN 8 gets a DHCP client of its own, with its own pid file and hook, so it does not disturb
    // the one of the WAN.
    if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 0)) {
        std::string tv = make_vlan(base, 8);
        nvram_set("tvnicfrom", tv);
        if (link_to_rc(sys_path("/tmp/dhcpc_tv")))
            start_dhcpc(tv, sys_path("/var/run/udhcpc_tv.pid"), sys_path("/tmp/dhcpc_tv"));
    }
    // The VLAN 7 interface is what the caller writes into the option file as the PPPoE port.
    return make_vlan(base, 7);
}

void set_tvnicfrom() {
    // The old value is removed when IPTV is off, so a name from an earlier start does not linger.
    if (nvram_matchi("pptp_iptv", 1))
        nvram_set("tvnicfrom", nvram_safe_get("wan_iface"));
    else
        nvram_safe_unset("tvnicfrom");
}

void host_route(bool add, const std::string &ifname, const std::string &dst, const std::string &gw) {
    // An unusable address is skipped without an error. Callers can thus pass an unresolved server
    // or an empty gateway and simply get no route.
    if (!valid_ipv4(dst) || !valid_ipv4(gw))
        return;
    if (add)
        route_add(ifname, 0, dst, gw, "255.255.255.255");
    else
        route_del(ifname, 0, dst, gw, "255.255.255.255");
}

// Static tunnel underlay: address the port, reach the DNS servers and the default route through
// the gateway long enough to resolve the server, then keep only a host route to the server.
void static_tunnel_underlay(const std::string &ifname, const std::string &gw, const char *name_key,
                            const char *ip_key) {
    // The port needs its address first, as the gateway must be reachable before routes through it
    // can be added.
    ifconfig(ifname, IFUP, nvram_safe_get("wan_ipaddr"), nvram_safe_get("wan_netmask"));
    resolv_rewrite();
    std::vector<std::string> dns = get_dns_list();
    for (const std::string &d : dns)
        host_route(true, ifname, d, gw);
    // The default route exists only for the lookup on the next line, in case name resolution needs
    // more than the DNS host routes.
    if (valid_ipv4(gw))
        route_add(ifname, 0, "0.0.0.0", gw, "0.0.0.0");
    std::string ip = getIPFromName(nvram_safe_get(name_key));
    // Taken away again so that the tunnel's own default route can carry the traffic once pppd is
    // up.
    if (valid_ipv4(gw))
        route_del(ifname, 0, "0.0.0.0", gw, "0.0.0.0");
    for (const std::string &d : dns)
        host_route(false, ifname, d, gw);
    // Stored for the steps that follow: start_l2tp writes it into the xl2tpd configuration, and
    // the stop methods use it to remove the host route.
    nvram_set(ip_key, ip);
    // Once the default route points into the tunnel, this host route keeps the tunnel's own
    // packets on the real port; without it they would be sent into the tunnel they carry. The
    // all-zero gateway is a well-formed address but no hop, so it is left out.
    if (gw != "0.0.0.0")
        host_route(true, ifname, ip, gw);
}

void start_listen() {
    std::string lan = nvram_safe_get("lan_ifname");
    if (valid_ifname(lan))
        eval_va("listen", lan);
}

// Forces a dial when the pending action is one of those given, then clears the key so the request
// is served once. Without a match nothing happens and the key stays for whoever it is meant for.
void force_dial_if(std::initializer_list<std::string_view> actions, bool wait) {
    std::string action = nvram_safe_get("action_service");
    for (std::string_view a : actions) {
        if (action == a) {
            if (wait)
                sleep(3);
            start_force_to_dial();
            nvram_safe_unset("action_service");
            return;
        }
    }
}

int write_options(const char *path, const std::optional<std::string> &text) {
    // An empty optional writes nothing, so an existing file stays as it was, and the -1 makes the
    // callers return before pppd is started.
    if (!text)
        return refuse(path, "a value holds a line break");
    return write_secret_file(path, *text);
}

}   // namespace

// --- shared pieces -------------------------------------------------------------------------------

bool ppp_tunnel_up(std::string_view proto) {
    // Both signs are needed: the link file alone could be left over from a daemon that died, and a
    // running pppd alone may still be dialling. L2TP also depends on xl2tpd, which carries the
    // session.
    if (!f_exists(sys_path("/tmp/ppp/link")) || pidof("pppd") <= 0)
        return false;
    return proto != "l2tp" || pidof("xl2tpd") > 0;
}

// Creates the directory first, as the links live in it. Run this before pppd starts, or its up and
// down events find no hook.
void ppp_link_hooks() {
    mkdir_p(sys_path(PPP_DIR));
    link_to_rc(sys_path("/tmp/ppp/ip-up"));
    link_to_rc(sys_path("/tmp/ppp/ip-down"));
}


int l2tp_control(std::string_view command) {
    // The control channel takes one command per line, so a line break would smuggle in a second
    // command.
    if (!valid_line(command))
        return -1;
    // non-blocking: with no xl2tpd reading, the open fails instead of hanging
    int fd = open(sys_path(L2TP_CONTROL).c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        kx_loginfo("l2tp", "no L2TP control channel: {}\n", std::strerror(errno));
        return -1;
    }
    struct stat st;
    std::string line = std::string(command) + "\n";
    int ret = -1;
    // The command goes out only into a real pipe and counts as sent only when the whole line, line
    // break included, was taken by one write.
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && write(fd, line.data(), line.size()) == ssize_t(line.size()))
        ret = 0;
    close(fd);
    return ret;
}

// Writes the same line for PAP and CHAP, so the login works whichever of the two the peer asks
// for. The value check comes first; a failed PAP write leaves the CHAP file untouched.
int write_ppp_secrets(std::string_view user, std::string_view password) {
    std::optional<std::string> line = ppp_secrets_line(user, password);
    if (!line)
        return refuse(sys_path("/tmp/ppp/chap-secrets").c_str(), "a value holds a line break");
    mkdir_p(sys_path(PPP_DIR));
    if (write_secret_file(sys_path("/tmp/ppp/pap-secrets").c_str(), *line) != 0)
        return -1;
    return write_secret_file(sys_path("/tmp/ppp/chap-secrets").c_str(), *line);
}

void ppp_demand_wait(std::string_view ifname, std::string_view ifkey, std::string_view addr_key,
                     std::string_view mask_key, std::string_view gw_key) {
    // Looked up anew on each try: start_pppoecd empties its interface key before the launch, so
    // the name may appear only while this loop is waiting.
    auto name = [&] { return ifkey.empty() ? std::string(ifname) : nvram_safe_get(ifkey); };
    // Six tries, one second apart. Running out of tries is not an error here; the steps below go
    // on with whatever name is known then.
    for (int i = 0; i < 6; i++) {
        if (ifconfig(name(), IFUP) == 0)
            break;
        sleep(1);
    }
    std::string dev = name();
    // The link's addresses may show a moment after it is up: up to four tries a second apart.
    auto read_address = [&](std::string (*get)(std::string_view)) {
        std::string v;
        for (int i = 0; i < 4; i++) {
            v = get(dev);
            if (!v.empty())
                break;
            // The getter returns only an empty text, so errno is set by hand to give the log line
            // a reason. After four empty tries an empty address is stored.
            errno = EADDRNOTAVAIL;
            kx_logerrno("ppp", dev);
            sleep(1);
        }
        return v;
    };
    nvram_set(addr_key, read_address(get_ipaddr));
    // A PPP link has a single peer, so the address stands alone under a full mask and the peer's
    // address serves as the gateway.
    nvram_set(mask_key, "255.255.255.255");
    nvram_set(gw_key, read_address(get_dstaddr));
    // Runs last because the address, mask and gateway it may need have just been stored.
    start_wan_done(dev);
}

// --- file text -----------------------------------------------------------------------------------

std::optional<std::string> ppp_quoted(std::string_view value, char quote) {
    // Wraps a value for a PPP file and puts a backslash before the quote character and before
    // backslashes: a"b becomes "a\"b". Line ends and NUL cannot be written inside one quoted word,
    // so they make the whole value unusable.
    std::string out(1, quote);
    for (char c : value) {
        if (c == '\n' || c == '\r' || c == '\0')
            return std::nullopt;
        if (c == quote || c == '\\')
            out += '\\';
        out += c;
    }
    out += quote;
    return out;
}

std::optional<std::string> ppp_word(std::string_view value) {
    // An empty value is not bare and comes out as a pair of quotes, so the option before it still
    // has an argument. A name like my-isp stays as it is; one with a space gets quotes.
    bool bare = !value.empty();
    for (char c : value)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-@:/+=,", c)))
            bare = false;
    return bare ? std::optional<std::string>(value) : ppp_quoted(value);
}

std::optional<std::string> ppp_secrets_line(std::string_view user, std::string_view password) {
    auto u = ppp_quoted(user, '"'), p = ppp_quoted(password, '"');
    if (!u || !p)
        return std::nullopt;
    // The four fields are client, server, secret and allowed addresses; the asterisks accept any
    // server and any address. User bob with password pw gives "bob" * "pw" *.
    return fmt::format("{} * {} *\n", *u, *p);
}

// Builds the options for a plain or a dual start. The dual form never dials on demand, whatever
// the setting says, because start_pppoe_dual has no wait for such a link.
std::optional<std::string> pppoe_options_text(std::string_view nic, bool dual) {
    if (!valid_ifname(nic))
        return std::nullopt;
    bool demand = !dual && nvram_matchi("ppp_demand", 1);
    std::string o;
    // On-demand dialling expects a connect command; "true" does nothing and succeeds, as PPPoE has
    // no line to dial.
    if (demand)
        o += "connect true\n";
    o += "plugin /usr/lib/rp-pppoe.so";
    std::string svc = nvram_safe_get("pppoe_service"), uniq = nvram_safe_get("pppoe_host_uniq");
    // The service name and host-uniq go on the plugin's own line, so the line break is added only
    // after both. ppp_word quotes them when needed and prevents them from adding options.
    if (!svc.empty()) {
        auto w = ppp_word(svc);
        if (!w)
            return std::nullopt;
        o += " rp_pppoe_service " + *w;
    }
    if (!uniq.empty()) {
        auto w = ppp_word(uniq);
        if (!w)
            return std::nullopt;
        o += " host-uniq " + *w;
    }
    o += "\n";
    o += fmt::format("nic-{}\n", nic);
    if (nvram_matchi("ppp_compression", 1))
        o += "mppc\n";
    else
        o += "noccp\nnomppc\n";
    o += "noipdefault\nnoauth\ndefaultroute\nnoaccomp\nnobsdcomp\nnodeflate\nnopcomp\n";
    std::string mppe = nvram_safe_get("ppp_mppe");
    // The setting is copied into the file unquoted, which is why it must pass the word check. A
    // refused value is logged and encryption is switched off, but the start goes on.
    if (!mppe.empty() && mppe_options_ok(mppe)) {
        o += mppe + "\n";
    } else {
        if (!mppe.empty())
            kx_loginfo("ppp", "ppp_mppe is not a list of encryption options: nomppe\n");
        o += "nomppe\n";
    }
    if (nvram_matchi("ppp_mlppp", 1))
        o += "mp\n";
    // Quoting happens after the cut, so the cut cannot separate a backslash from the character it
    // protects.
    auto user = ppp_quoted(cut79(nvram_safe_get("ppp_username")));
    auto pass = ppp_quoted(cut79(nvram_safe_get("ppp_passwd")));
    if (!user || !pass)
        return std::nullopt;
    o += "usepeerdns\n";
    o += "user " + *user + "\n";
    o += "password " + *pass + "\n";
    o += nvram_matchi("ppp_asyncmap", 1) ? "asyncmap 0\n" : "default-asyncmap\n";
    // With the general MTU setting off, the two PPPoE values apply independently; with it on,
    // wan_mtu is used for both directions. Values of zero or less write no line.
    if (!nvram_matchi("mtu_enable", 1)) {
        int mtu = nvram_geti("pppoe_ppp_mtu"), mru = nvram_geti("pppoe_ppp_mru");
        if (mtu > 0)
            o += fmt::format("mtu {}\n", mtu);
        if (mru > 0)
            o += fmt::format("mru {}\n", mru);
    } else if (int mtu = nvram_geti("wan_mtu"); mtu > 0) {
        o += fmt::format("mtu {}\nmru {}\n", mtu, mtu);
    }
    if (nvram_matchi("ppp_debug", 1))
        o += "debug\n";
    if (demand) {
        // The setting is in minutes and pppd wants seconds: 5 gives idle 300 and an echo interval
        // of 600. Echoes twice as far apart as the idle limit do not come up before the link goes
        // idle.
        int idle = nvram_geti("ppp_idletime") * 60;
        // The pair of addresses is a placeholder, since the interface must have addresses before
        // the first dial; the accept options let the peer replace them.
        o += fmt::format("demand\nidle {}\n10.112.112.112:10.112.112.113\nlcp-echo-interval {}\n"
                         "lcp-echo-failure 10\nlcp-echo-adaptive\nipcp-accept-remote\nipcp-accept-local\nktune\n",
                         idle, idle * 2);
    } else {
        // A permanent link sends an echo every 3 seconds and gives up after 20 without an answer,
        // about a minute, and persist then dials again.
        o += "persist\nlcp-echo-interval 3\nlcp-echo-failure 20\nlcp-echo-adaptive\n";
    }
    if (nvram_matchi("ipv6_enable", 1)) {
        if (dual) {
            o += "ipv6 ,\n";
        } else {
            o += "+ipv6\n";
            if (demand)
                o += "ipv6 ,::123\n";
        }
    }
    return o;
}

std::optional<std::string> pptp_options_text(std::string_view server, std::string_view user) {
    // the server and the local address end up in a command line that pppd runs through a shell
    if (!(valid_hostname(server) || valid_ipv4(server)))
        return std::nullopt;
    // Only the user name is written here; the password comes from the secrets files, which
    // start_pptp_link writes itself.
    auto u = ppp_quoted(user);
    if (!u)
        return std::nullopt;
    std::string o = "defaultroute\nusepeerdns\n";
    // Opens a single-quoted command that the synchronous branch below closes in both cases.
    // Options added in between belong to the pptp program, those after the quote to pppd.
    o += fmt::format("pty 'pptp {}", server);
    // The port's address is not known before its lease (the DHCP client start empties it): the
    // tunnel then binds to no address of its own rather than not start at all.
    std::string local = nvram_safe_get("wan_ipaddr");
    if (valid_ipv4(local) && local != "0.0.0.0")
        o += fmt::format(" --localbind {}", local);
    o += " --nolaunchpppd";
    if (nvram_matchi("pptp_reorder", 0))
        o += " --nobuffer";
    // Synchronous mode has to be set on both sides of the pty, once for pptp inside the quotes and
    // once for pppd after them.
    if (nvram_matchi("pptp_synchronous", 1))
        o += " --sync'\nsync\n";
    else
        o += "'\n";
    o += "user " + *u + "\n";
    if (nvram_matchi("mtu_enable", 1))
        o += fmt::format("mtu {}\n", nvram_geti("wan_mtu"));
    if (nvram_matchi("ppp_demand", 1))
        o += fmt::format("idle {}\ndemand\npersist\n10.64.64.64:10.112.112.112\nipcp-accept-remote\n"
                         "ipcp-accept-local\nconnect true\nnoipdefault\nktune\n",
                         nvram_geti("ppp_idletime") * 60);
    if (nvram_matchi("pptp_encrypt", 0))
        o += "nomppe\nnoccp\n";
    else
        o += "mppe required,stateless\n";
    // With echoes every 3 seconds and 20 failures allowed, a dead tunnel is noticed after about a
    // minute.
    o += "default-asyncmap\nnopcomp\nnoaccomp\nnovj\nnobsdcomp\nnodeflate\nlcp-echo-failure 20\n"
         "lcp-echo-interval 3\nlcp-echo-adaptive\nnoipdefault\nlock\nnoauth\n";
    // the administrator's own options, as typed
    o += nvram_safe_get("pptp_extraoptions");
    return o;
}

std::optional<std::string> l2tp_options_text() {
    // The password is not part of this text; start_l2tp puts it into the secrets files.
    auto u = ppp_quoted(nvram_safe_get("ppp_username"));
    if (!u)
        return std::nullopt;
    std::string o;
    // Both conditions must hold, so an enabled setting with no usable size leaves pppd's default.
    if (int mtu = nvram_geti("wan_mtu"); nvram_matchi("mtu_enable", 1) && mtu > 0)
        o += fmt::format("mtu {}\nmru {}\n", mtu, mtu);
    o += "defaultroute\nusepeerdns\n";
    o += "user " + *u + "\n";
    if (nvram_matchi("ppp_demand", 1))
        o += fmt::format("idle {}\nipcp-accept-remote\nipcp-accept-local\nnoipdefault\nconnect true\nktune\n",
                         nvram_geti("ppp_idletime") * 60);
    o += "default-asyncmap\ncrtscts\nnopcomp\nrefuse-eap\nnoaccomp\n";
    // MPPE takes its keys from the MS-CHAP exchange, so asking for encryption also requires
    // MS-CHAP v2.
    if (nvram_matchi("l2tp_encrypt", 0))
        o += "nomppe\nnoccp\n";
    else
        o += "mppe required,stateless\nrequire-mschap-v2\n";
    // Twelve missed echoes 30 seconds apart make six minutes before the tunnel counts as dead, far
    // longer than for PPPoE or PPTP here.
    o += "novj\nnobsdcomp\nnodeflate\nlcp-echo-failure 12\nlcp-echo-interval 30\nlcp-echo-adaptive\nlock\nnoauth\n";
    if (nvram_matchi("ipv6_enable", 1))
        o += "+ipv6\n";
    return o;
}

// Needs l2tp_server_ip to be filled: in the static case static_tunnel_underlay does that just
// before, and without a valid address no configuration is produced.
std::optional<std::string> xl2tpd_conf_text() {
    std::string server = nvram_safe_get("l2tp_server_name"), ip = nvram_safe_get("l2tp_server_ip");
    std::string user = nvram_safe_get("ppp_username");
    // one value per line: the section name a host name, the peer an address, the name one line
    if (!(valid_hostname(server) || valid_ipv4(server)) || !valid_ipv4(ip) || !valid_line(user))
        return std::nullopt;
    auto yn = [](const char *key) { return nvram_matchi(key, 0) ? "no" : "yes"; };
    // The section is named after the server setting, and start_l2tp later sends "c" with that same
    // name to open the tunnel. Changing one without the other leaves the command without a
    // matching section.
    return fmt::format("[global]\nport = 1701\ndebug avp = no\ndebug network = no\ndebug packet = no\n"
                       "debug state = no\ndebug tunnel = no\n[lac {}]\nlns = {}\nrequire chap = {}\n"
                       "refuse pap = {}\nredial = yes\nredial timeout = 15\nrequire authentication = {}\n"
                       "name = {}\npppoptfile = {}\nlength bit = yes\n",
                       server, ip, yn("l2tp_req_chap"), yn("l2tp_ref_pap"), yn("l2tp_req_auth"), user,
                       sys_path(L2TP_OPTIONS));
}

// Builds the arguments for instance 0 or 1, whose settings end in nothing or in "_1". The MTU and
// the redial period are shared by both instances.
std::vector<std::string> pppoecd_command(int n, std::string_view ifname) {
    std::string sfx = n ? "_1" : "";
    // An idle time of 0 is passed when the instance does not dial on demand; otherwise the minutes
    // become seconds, so 10 gives 600.
    int idle = nvram_matchi("ppp_demand" + sfx, 1) ? nvram_geti("ppp_idletime") * 60 : 0;
    std::string mtu = std::to_string(nvram_geti("wan_mtu"));
    // start_pppoecd recognises the password as the word after "-p" and hides it in its log, so the
    // two must stay next to each other. The "-N" value is the redial period in whole fives less
    // one: a period of 30 gives 5.
    std::vector<std::string> v = {"pppoecd", std::string(ifname), "-u", cut79(nvram_safe_get("ppp_username" + sfx)),
                                  "-p", cut79(nvram_safe_get("ppp_passwd" + sfx)), "-r", mtu, "-t", mtu,
                                  "-i", std::to_string(idle), "-I", "10", "-T", "20", "-P", std::to_string(n),
                                  "-N", std::to_string(nvram_geti("ppp_redialperiod") / 5 - 1),
                                  "-C", "disconnected_pppoe"};
    if (n == 0)
        v.push_back("-R");
    // An empty service or concentrator name leaves out the option together with its value, so no
    // switch is left to swallow the next word.
    if (std::string s = nvram_safe_get("ppp_service" + sfx); !s.empty())
        v.insert(v.end(), {"-s", s});
    if (std::string a = nvram_safe_get("ppp_ac" + sfx); !a.empty())
        v.insert(v.end(), {"-a", a});
    if (nvram_matchi("ppp_static", 1))
        v.insert(v.end(), {"-L", nvram_safe_get("ppp_static_ip")});
    v.push_back("-k");
    return v;
}

// --- PPPoE ---------------------------------------------------------------------------------------

int start_pppoe_link(int redial) {
    mkdir_p(sys_path(PPP_DIR));
    std::string nic = pppoe_nic();
    // The options are written before any daemon is stopped, so a refused value returns -1 with the
    // running pppd still in place.
    if (write_options(sys_path(PPPOE_OPTIONS).c_str(), pppoe_options_text(nic, false)) != 0)
        return -1;
    ppp_link_hooks();
    unlink(sys_path("/tmp/ppp/log").c_str());
    unlink(sys_path("/tmp/ppp/connect-log").c_str());
    unlink(sys_path("/tmp/ppp/set-pppoepid").c_str());
    stop_dhcpc();
    // Beyond pptp itself this drops the old tunnel's server route and link file, so the new
    // session does not start from the state of another method.
    stop_pptp();
    stop_process("pppd", "PPP daemon");
    start_pppmodules();
    log_eval_va("pppd", "file", sys_path(PPPOE_OPTIONS));
    // On demand the placeholder link is announced right away and a pending start action forces the
    // first dial; a permanent link gets the redial service instead.
    if (nvram_matchi("ppp_demand", 1)) {
        ppp_demand_wait("ppp0", {}, "wan_ipaddr", "wan_netmask", "wan_gateway");
        force_dial_if({"start_pppoe"}, true);
    } else if (redial != 1) {
        start_redial();
    }
    return 0;
}

// First stage of the two-network start: it sets up the second network, which pppoe_options_text
// knows nothing about. With DHCP it returns 0 before any PPP work, so success here does not mean
// the session is up.
int start_pppoe_dual_link(int redial) {
    set_tvnicfrom();
    if (nvram_matchi("pptp_use_dhcp", 1)) {
        // the DHCP hook continues with the PPP stage once the second network has its lease
        nvram_set("wan_get_dns", "");
        start_dhcpc(wan_port(), {}, {});
        return 0;
    }
    std::string ifname = getSTA();
    if (ifname.empty())
        ifname = nvram_safe_get("wan_iface");
    std::string gw = nvram_safe_get("pptp_wan_gateway_static");
    ifconfig(ifname, IFUP, nvram_safe_get("wan_ipaddr_static"), nvram_safe_get("wan_netmask_static"));
    resolv_rewrite();
    // The DNS servers get host routes through the second network's gateway, so they stay reachable
    // there when the default route moves to PPP.
    for (const std::string &d : get_dns_list())
        host_route(true, ifname, d, gw);
    // The default route through the second network is removed, so that the PPP session can supply
    // it.
    if (valid_ipv4(gw))
        route_del(ifname, 0, "0.0.0.0", gw, "0.0.0.0");
    call_routine("start_firewall");
    return start_pppoe_dual(redial);
}

// Second stage, reached from the static branch above or after a lease. It keeps a live session in
// the DHCP case and otherwise stops each PPP method before it writes new options.
int start_pppoe_dual(int redial) {
    // A renewed lease of the second network must not tear down a PPPoE session that is up: it
    // does not depend on that network's address.
    if (nvram_matchi("pptp_use_dhcp", 1) && ppp_tunnel_up("pppoe_dual")) {
        kx_loginfo("pppoe_dual", "PPPoE link is up, kept\n");
        return 0;
    }
    stop_pppoe();
    stop_pptp();
    stop_l2tp();
    stop_pppoe_dual();
    // stop_pppoe above may have cleared or removed the interface on a VDSL line, so the static
    // address is set again here.
    if (nvram_matchi("pptp_use_dhcp", 0))
        ifconfig(wan_port(), IFUP, nvram_safe_get("wan_ipaddr_static"), nvram_safe_get("wan_netmask_static"));
    std::string wan = nvram_safe_get("wan_ifname");
    // The dual start runs PPPoE directly on the WAN interface, so VLANs made by pppoe_nic for the
    // plain start are cleared.
    remove_vlan(wan + ".0008");
    remove_vlan(wan + ".0007");
    mkdir_p(sys_path(PPP_DIR));
    if (write_options(sys_path(PPPOE_OPTIONS).c_str(), pppoe_options_text(wan, true)) != 0)
        return -1;
    ppp_link_hooks();
    unlink(sys_path("/tmp/ppp/log").c_str());
    unlink(sys_path("/tmp/ppp/connect-log").c_str());
    unlink(sys_path("/tmp/ppp/set-pppoepid").c_str());
    stop_dhcpc();
    stop_pptp();
    stop_process("pppd", "daemon");
    start_pppmodules();
    log_eval_va("pppd", "file", sys_path(PPPOE_OPTIONS));
    if (redial != 1)
        start_redial();
    start_wan_done(nvram_safe_get("pppoe_ifname"));
    return 0;
}

int stop_pppoe() {
    // The link file goes first, so that ppp_tunnel_up stops reporting a session that is about to
    // end.
    unlink(sys_path("/tmp/ppp/link").c_str());
    stop_process("pppd", "pppoe process");
    // On a VDSL line the interface is a VLAN made for the session; it is taken down and then
    // deleted. The name test keeps a malformed setting out of both calls.
    if (nvram_matchi("wan_vdsl", 1)) {
        std::string iface = nvram_safe_get("wan_iface");
        if (valid_ifname(iface)) {
            ifconfig(iface, 0);
            eval_va("vconfig", "rem", iface);
        }
    }
    return 0;
}

int stop_pppoe_dual() {
    // Leaves the interfaces alone, unlike stop_pppoe, since the second network still uses its
    // port.
    unlink(sys_path("/tmp/ppp/link").c_str());
    stop_process("pppd", "pppoe daemon");
    return 0;
}

// --- PPTP ----------------------------------------------------------------------------------------

int write_pptp_options(std::string_view server, std::string_view user) {
    ppp_link_hooks();
    // The old file is removed because symlink fails on an existing name. Messages written under
    // this name then go to /dev/null.
    unlink(sys_path("/tmp/ppp/connect-errors").c_str());
    symlink("/dev/null", sys_path("/tmp/ppp/connect-errors").c_str());
    return write_options(sys_path(PPTP_OPTIONS).c_str(), pptp_options_text(server, user));
}

// Gets an address on the port, finds the server, then starts pppd with the pptp program as its
// line. A redial skips the modules and secrets and relies on the files of the first start.
int start_pptp_link(int redial) {
    set_tvnicfrom();
    stop_dhcpc();
    stop_pppoe();
    call_routine("stop_vpn_modules");
    std::string user = cut79(nvram_safe_get("ppp_username"));
    std::string pass = cut79(nvram_safe_get("ppp_passwd"));
    bool over_dhcp = nvram_matchi("pptp_use_dhcp", 1);
    if (redial != 1) {
        start_pppmodules();
        insmod("gre pptp");
        // over DHCP the file is written again after the wait, with the server the lease resolved
        if (write_pptp_options(nvram_safe_get("pptp_server_name"), user) != 0 && !over_dhcp)
            return -1;
        if (write_ppp_secrets(user, pass) != 0)
            return -1;
        if (writeprocsys("net/ipv4/ip_forward", "1") != 0)
            kx_logerrno("pptp", "/proc/sys/net/ipv4/ip_forward");
    }
    std::string ifname = wan_port();
    nvram_set("pptp_ifname", ifname);
    if (over_dhcp) {
        nvram_set("wan_get_dns", "");
        // Cleared before the client starts, since a 1 from an earlier lease would end the wait
        // below at once.
        nvram_safe_unset("dhcpc_done");
        start_dhcpc(ifname, {}, {});
        // Waits up to 60 seconds for the DHCP hook to set the flag. Running out is not a failure,
        // and the start goes on with the stored server.
        for (int i = 0; i < 60 && !nvram_matchi("dhcpc_done", 1); i++)
            sleep(1);
        stop_dhcpc();
        // Without a lease the start goes on with the server address the store holds (the name
        // when it holds none), so that pppd and the redial watchdog run and a later lease can
        // still bring the tunnel up.
        std::string server = nvram_safe_get("pptp_server_ip");
        if (!valid_ipv4(server) || server == "0.0.0.0")
            server = nvram_safe_get("pptp_server_name");
        // Written also on a redial, because the server or the local address may have changed with
        // the lease; pptp_options_text reads the local address at this point.
        if (write_pptp_options(server, user) != 0)
            return -1;
    } else {
        // Resolves the server and leaves only its host route, which has to be in place before pppd
        // adds the tunnel's default route.
        static_tunnel_underlay(ifname, nvram_safe_get("pptp_wan_gateway"), "pptp_server_name", "pptp_server_ip");
    }
    log_eval_va("pppd", "file", sys_path(PPTP_OPTIONS));
    if (nvram_matchi("ppp_demand", 1)) {
        // A start asked for by action dials immediately; otherwise the listen program is started
        // on the LAN interface and the dial waits for it.
        std::string action = nvram_safe_get("action_service");
        if (action == "start_pptp" || action == "start_l2tp")
            force_dial_if({"start_pptp", "start_l2tp"}, false);
        else
            start_listen();
    } else if (redial != 1) {
        start_redial();
    }
    // wland is stopped before the firewall is rebuilt and started after it, so it does not run
    // while the rules are being replaced.
    call_routine("stop_wland");
    call_routine("stop_firewall");
    call_routine("start_firewall");
    call_routine("start_wland");
    return 0;
}

// Also called by the PPPoE, L2TP and mobile starts. As it ends pppd whatever started it, it must
// run before the new daemon is launched, never after.
int stop_pptp() {
    std::string ip = nvram_safe_get("pptp_server_ip");
    // The mask is the one static_tunnel_underlay used, so this removes exactly the host route to
    // the server and leaves wider routes alone.
    if (valid_ipv4(ip))
        route_del(nvram_safe_get("wan_ifname"), 0, ip, "", "255.255.255.255");
    unlink(sys_path("/tmp/ppp/link").c_str());
    stop_process("pppd", "daemon");
    stop_process("pptp", "daemon");
    stop_process("listen", "activity daemon");
    return 0;
}

// --- L2TP ----------------------------------------------------------------------------------------

int start_l2tp(int redial) {
    // A renewed lease on the physical WAN must not drop a tunnel that is up.
    if (redial == 0 && nvram_matchi("l2tp_use_dhcp", 1) && ppp_tunnel_up("l2tp")) {
        kx_loginfo("l2tp", "L2TP tunnel is up, kept\n");
        return 0;
    }
    std::string ifname = wan_port();
    // All three methods are cleared, because each stop covers its own daemons, routes and VLAN,
    // and a leftover pppd would share the link file with the new one.
    stop_pppoe();
    stop_pptp();
    stop_l2tp();
    insmod("n_hdlc");
    // Must come before the configuration text is built, as it stores the l2tp_server_ip that
    // xl2tpd_conf_text requires.
    if (nvram_matchi("l2tp_use_dhcp", 0))
        static_tunnel_underlay(ifname, nvram_safe_get("l2tp_wan_gateway"), "l2tp_server_name", "l2tp_server_ip");
    // A redial reuses the modules, configuration, options and secrets of the first start, so a
    // changed setting takes effect only with a full start.
    if (redial != 1) {
        start_pppmodules();
        insmod("ipv6 udp_tunnel ip6_udp_tunnel l2tp_core l2tp_netlink l2tp_ppp");
        mkdir_p(sys_path(PPP_DIR));
        mkdir_p(sys_path("/var/run/xl2tpd"));
        mkdir_p(sys_path("/tmp/xl2tpd"));
        ppp_link_hooks();
        unlink(sys_path("/tmp/ppp/connect-errors").c_str());
        symlink("/dev/null", sys_path("/tmp/ppp/connect-errors").c_str());
        std::optional<std::string> conf = xl2tpd_conf_text();
        if (!conf)
            return refuse(sys_path(XL2TPD_CONF).c_str(), "server, address or user name unusable");
        if (write_file_excl(sys_path(XL2TPD_CONF), *conf, 0600) != 0) {
            kx_logerrno("l2tp", sys_path(XL2TPD_CONF));
            return -1;
        }
        if (write_options(sys_path(L2TP_OPTIONS).c_str(), l2tp_options_text()) != 0)
            return -1;
        if (!nvram_matchi("ppp_demand", 1))
            start_redial();
        if (write_ppp_secrets(cut79(nvram_safe_get("ppp_username")), cut79(nvram_safe_get("ppp_passwd"))) != 0)
            return -1;
        writeprocsys("net/ipv4/ip_forward", "1");
    }
    log_eval_va("xl2tpd");
    // xl2tpd creates its control pipe after it starts; a command sent at once could find no
    // reader, and l2tp_control does not retry.
    sleep(1);
    if (nvram_matchi("ppp_demand", 1)) {
        if (nvram_match("action_service", "start_l2tp"))
            force_dial_if({"start_l2tp"}, false);
        else
            start_listen();
    } else {
        // Tells xl2tpd to open the section of this name. The result is not used, so a failed
        // command shows only in the log.
        l2tp_control("c " + nvram_safe_get("l2tp_server_name"));
    }
    return 0;
}

// Entries without arguments: the boot form may keep a tunnel that is up when the port uses DHCP,
// while the redial form always tears it down and builds it again.
int start_l2tp_boot() { return start_l2tp(0); }
int start_l2tp_redial() { return start_l2tp(1); }

int stop_l2tp() {
    // Read before the daemons stop and used to undo the server's host route from the static setup.
    std::string ip = nvram_safe_get("l2tp_server_ip");
    if (valid_ipv4(ip))
        route_del(nvram_safe_get("wan_ifname"), 0, ip, "", "255.255.255.255");
    unlink(sys_path("/tmp/ppp/link").c_str());
    stop_process("pppd", "daemon");
    stop_process("xl2tpd", "daemon");
    stop_process("listen", "connectivity listener");
    return 0;
}

// --- the two-instance PPPoE client -----------------------------------------------------------------

int start_pppoecd(int n) {
    if (n != 0 && n != 1)
        return -1;
    std::string sfx = n ? "_1" : "";
    std::string ifname = wan_port();
    // Emptied so that ppp_demand_wait cannot take the interface name of the previous session for
    // the new one.
    nvram_nset("", "pppoe_ifname{}", n);
    std::vector<std::string> cmd = pppoecd_command(n, ifname);
    mkdir_p(sys_path(PPP_DIR));
    link_to_rc(sys_path("/tmp/ppp/ip-up"));
    link_to_rc(sys_path("/tmp/ppp/ip-down"));
    link_to_rc(sys_path("/tmp/ppp/set-pppoepid"));
    unlink(sys_path("/tmp/ppp/log").c_str());
    unlink(sys_path("/tmp/ppp/options.pppoe").c_str());
    unlink(sys_path("/tmp/ppp/connect-errors").c_str());
    start_pppmodules();
    argv_t argv;
    // The plain words are copied into typed arguments so that one of them can be marked secret;
    // the program still receives the same words in the same order.
    for (size_t i = 0; i < cmd.size(); i++) {
        // the password word ("-p <password>") is hidden in the log
        if (i > 0 && cmd[i - 1] == "-p")
            argv.emplace_back(secret_arg{cmd[i]});
        else
            argv.emplace_back(cmd[i]);
    }
    pid_t pid = -1;
    _log_evalpid(argv, nullptr, 0, &pid);
    if (nvram_matchi("ppp_demand" + sfx, 1)) {
        std::string key = fmt::format("pppoe_ifname{}", n);
        // The interface is passed as a key and not as a name, because it is not known yet and is
        // read again on each try.
        ppp_demand_wait({}, key, "wan_ipaddr" + sfx, "wan_netmask" + sfx, "wan_gateway" + sfx);
        force_dial_if({"start_pppoe", "start_pppoe_1"}, true);
    }
    return 0;
}

int stop_pppoecd_instance(int n) {
    if (n != 0 && n != 1)
        return -1;
    std::string pid = nvram_nget("pppoe_pid{}", n);
    // Nine digits at most keep the number within an int. A value of 0 would signal this program's
    // own process group and 1 is init, so only larger ids are used.
    if (valid_number(pid) && pid.size() < 10 && std::atoi(pid.c_str()) > 1)
        kill(std::atoi(pid.c_str()), SIGTERM);
    // Each instance has its own link file, so stopping one does not mark the other as down.
    unlink(sys_path(n ? "/tmp/ppp/link_1" : "/tmp/ppp/link").c_str());
    nvram_safe_unset(fmt::format("pppoe_ifname{}", n));
    nvram_set(n ? "wan_get_dns_1" : "wan_get_dns", "");
    return 0;
}

int disconnected_pppoe_main(int argc, char **argv) {
    // Only the exact words "0" and "1" are accepted, which lets the next line take the digit
    // straight from the first character. Anything else ends with 0 and does nothing.
    if (argc < 2 || (std::string_view(argv[1]) != "0" && std::string_view(argv[1]) != "1"))
        return 0;
    int n = argv[1][0] - '0';
    // Restarts only an on-demand instance, and only while no action is pending, so it does not
    // interfere with a start or stop already under way.
    if (nvram_matchi(n ? "ppp_demand_1" : "ppp_demand", 1) && nvram_match("action_service", "")) {
        stop_pppoecd_instance(n);
        start_pppoecd(n);
        // The restart may bring other DNS servers, so the resolver file is rewritten before the
        // name services are restarted.
        resolv_rewrite();
        call_routine("restart_dnsmasq");
        call_routine("stop_smartdns");
        call_routine("start_smartdns");
        call_routine("stop_unbound");
        call_routine("start_unbound");
    }
    return 0;
}

// --- kernel modules --------------------------------------------------------------------------------

int start_pppmodules() {
    // The order follows the dependencies: slhc and ppp_generic come before the line drivers, and
    // pppox before pppoe.
    insmod("zlib_inflate zlib_deflate slhc crc-ccitt ppp_generic bsd_comp ppp_deflate ppp_async ppp_synctty "
           "ppp_mppe pppox pppoe");
    return 0;
}

int stop_pppmodules() {
    // Goes from users to providers, as a module still in use cannot be removed: pppoe leaves
    // before pppox, and ppp_generic after the drivers built on it. The zlib modules stay loaded.
    rmmod("pppoe pppox ppp_mppe ppp_synctty ppp_async ppp_deflate bsd_comp ppp_generic slhc crc-ccitt");
    return 0;
}
