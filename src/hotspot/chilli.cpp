// The hotspot gateway. The interface scripts that the daemon runs when its tunnel comes up and goes
// down open the hotspot's interface and translate its network; every name and address in them is
// checked first (the scripts run as root through the shell). The configurations hold the RADIUS
// and portal secrets: they, the local user list and the scripts are created private.
#include "hotspot/chilli.h"

#include "boot/build_settings.h"
#include "core/daemon.h"
#include "core/service_table.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "services/cron.h"
#include "wireless/wireless.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

// With no argument this is the directory itself; with a name, a slash and the name are added, so
// dir("ip-up.sh") ends in /tmp/chilli/ip-up.sh. The writers, the configuration text and
// stop_chilli all build their paths here, which keeps them in agreement.
std::string dir(std::string_view file = {}) {
    return sys_path("/tmp/chilli") + (file.empty() ? "" : "/" + std::string(file));
}

bool hosted() { return nvram_match("hotss_enable", "1"); }

// Counts as 0 while logging is switched off, whatever log_level still holds.
int log_level() { return nvram_match("log_enable", "1") ? nvram_geti("log_level") : 0; }
// Accepts are logged only from level 2 and drops from level 1, the same thresholds as
// fw_verdicts::for_log_level. At level 1 the scripts therefore use plain ACCEPT next to logdrop.
std::string accept_target() { return log_level() <= 1 ? "ACCEPT" : "logaccept"; }
std::string drop_target() { return log_level() < 1 ? "DROP" : "logdrop"; }

// The hotspot interface, when it is a name the scripts can carry.
std::string hotspot_if() {
    // The mode decides which key is read. start_chilli fills an empty key before it builds the
    // scripts, so the empty result is for a name that fails the check; callers then leave out the
    // rules or the option that need it.
    std::string i = nvram_safe_get(hosted() ? "hotss_interface" : "chilli_interface");
    if (valid_ifname(i))
        return i;
    kx_logerror("chilli", "\"{}\" is not an interface name: no rules for it\n", valid_line(i) ? i : "?");
    return {};
}

// The translation of the hotspot network: -D or -I.
std::string nat_rule(const char *op) {
    // With no WAN there is no address to translate to, so the rule is MASQUERADE and names no
    // outgoing interface. $NET and $MASK stay as text here and are expanded by the shell when the
    // script runs.
    if (nvram_match("wan_proto", "disabled"))
        return fmt::format("iptables -t nat {} POSTROUTING -s $NET/$MASK -j MASQUERADE\n", op);
    // The WAN interface and address are fixed in the script at the time it is written, unlike $NET
    // and $MASK. If either is not valid the result is empty and the script carries no translation
    // rule.
    std::string wan = safe_get_wan_face(), addr = get_wan_ipaddr();
    if (!valid_ifname(wan) || !valid_ipv4(addr))
        return {};
    return fmt::format("iptables -t nat {} POSTROUTING -o {} -s $NET/$MASK -j SNAT --to-source={}\n", op, wan, addr);
}

// The same text serves -D and -I, so a deletion names exactly the rule that was inserted. $DEV is
// left for the shell to expand when the daemon runs the script.
std::string accept_rules(const char *op) {
    std::string a = accept_target();
    return fmt::format("iptables {0} INPUT -i $DEV -j {1}\niptables {0} FORWARD -i $DEV -j {1}\n"
                       "iptables {0} FORWARD -o $DEV -j {1}\n",
                       op, a);
}

// Drops INPUT packets that arrive on the interface with a source outside the hotspot network. br0
// is exempt, because there the rule would also hit hosts of other networks on that bridge. An
// empty name gives no rule, since "-i" without a value would break the command.
std::string drop_rule(const std::string &i, const char *op) {
    if (i.empty() || i == "br0" || !nvram_match("chilli_enable", "1"))
        return {};
    return fmt::format("iptables -t filter {} INPUT -i {} ! -s $NET/$MASK -j {}\n", op, i, drop_target());
}

// Either the four USB keys together say that storage is automounted as jffs, or jffs_mounted alone
// is enough.
bool hooks_enabled() {
    return (nvram_match("usb_enable", "1") && nvram_match("usb_storage", "1") && nvram_match("usb_automnt", "1") &&
            nvram_match("usb_mntpoint", "jffs")) ||
           nvram_match("jffs_mounted", "1");
}

// "key value" when the value is set and one line; an option without its value is not one the
// daemon takes, and a line break would start an option of its own.
std::string opt(std::string_view name, const std::string &value) {
    // An unset value leaves the option out silently, while a value with a line break is also
    // logged. The log names the option and not the value, which may be a secret.
    if (value.empty())
        return {};
    if (!valid_line(value)) {
        kx_logerror("chilli", "{} left out: not a single line\n", name);
        return {};
    }
    return fmt::format("{} {}\n", name, value);
}

bool set_addr(const std::string &a) { return !a.empty() && a != "0.0.0.0"; }

// Sources are tried in order and the first that yields an address wins: in free mode the hotspot's
// own chilli_dns1, then wan_get_dns, then wan_dns, and last sv_localdns with altdns1.
std::string dns_lines(bool free_mode) {
    std::string dns1 = nvram_safe_get("chilli_dns1"), local = nvram_safe_get("sv_localdns");
    if (free_mode && set_addr(dns1) && valid_ipv4(dns1))
        return opt("dns1", dns1) + (set_addr(local) && valid_ipv4(local) ? opt("dns2", local) : "");
    for (const char *key : {"wan_get_dns", "wan_dns"}) {
        std::string list = nvram_safe_get(key);
        std::vector<std::string> words;
        for (auto w : split_words(list))
            if (valid_ipv4(w) && words.size() < 2)
                words.emplace_back(w);
        if (!words.empty())
            return opt("dns1", words[0]) + (words.size() > 1 ? opt("dns2", words[1]) : "");
    }
    std::string alt = nvram_safe_get("altdns1");
    return (valid_ipv4(local) ? opt("dns1", local) : "") + (valid_ipv4(alt) ? opt("dns2", alt) : "");
}

std::string hook_lines(bool hooks) {
    if (!hooks)
        return {};
    return fmt::format("conup {}\ncondown {}\n", sys_path("/jffs/etc/chilli/con-up.sh"),
                       sys_path("/jffs/etc/chilli/con-down.sh"));
}

std::string script_lines() { return fmt::format("ipup {}\nipdown {}\n", dir("ip-up.sh"), dir("ip-down.sh")); }

// Operator and location: they name the hotspot in URLs and in the NAS id.
bool id_word(std::string_view v) {
    // chilli_hosted_config puts these words into a query string without encoding, so a character
    // such as & or a blank would change the URL or the line. Empty is refused too.
    return !v.empty() &&
           std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::string url_encode(std::string_view v) {
    std::string out;
    // The loop variable is unsigned because isalnum is undefined for negative values, and so that
    // a byte above 0x7f gives two hex digits. A colon becomes %3A.
    for (unsigned char c : v) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Twelve digits from the system's random source. (A key derived from the router's MAC address, which
// every client near the router sees, could be computed by anyone.)
std::string random_key() {
    unsigned char b[12];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // A short read counts as a failure, so no digit is ever made from an unfilled byte. The empty
    // result makes hosted_setup leave the stored key as it is.
    bool ok = fd >= 0 && read(fd, b, sizeof b) == (ssize_t)sizeof b;
    if (fd >= 0)
        close(fd);
    if (!ok)
        return {};
    std::string key;
    // Each byte gives one digit, for example 137 gives '7'. The length of the buffer is thus the
    // length of the key, and it must match the 12 that hosted_setup tests for.
    for (unsigned char c : b)
        key += static_cast<char>('0' + c % 10);
    return key;
}

// The payment providers the hosted service's pages use, reachable before login.
const char *const payment_ranges[] = {
    "uamallowed 198.51.100.0/24", "uamallowed 203.0.113.0/24", "uamallowed 192.0.2.0/24",
    "uamallowed 100.64.0.0/24",   "uamallowed 100.64.1.0/24",
};
const char *const payment_domains[] = {"uamdomain .pay.invalid", "uamdomain .cards.invalid",
                                       "uamdomain .wallet.invalid"};

void hosted_setup() {
    // Cron stays stopped while the configuration is prepared; start_chilli calls start_cron after
    // the write, so the two calls belong together.
    call_routine("stop_cron");
    // chilli_def_enable "0" records that this mode, not the user, switched chilli_enable on.
    // start_chilli looks for that mark to switch it off again once hosted mode is off.
    if (!nvram_match("chilli_enable", "1")) {
        nvram_set("chilli_enable", "1");
        nvram_set("chilli_def_enable", "0");
    }
    std::string op = nvram_safe_get("hotss_operatorid"), loc = nvram_safe_get("hotss_locationid");
    // The network name is set only once, so a name chosen later survives the next start. Operator
    // "shop" and location "12" give the brand followed by "-shop_12".
    if (!nvram_match("hotss_preconfig", "1")) {
        nvram_set("hotss_preconfig", "1");
        nvram_set("wl0_ssid", fmt::format("{}-{}_{}", SM_HOTSS_BRAND, op, loc));
    }
    // A stored key of the right length is kept, so the request below goes out only when a new key
    // was made. The key is committed before it is sent.
    if (nvram_safe_get("hotss_remotekey").size() != 12) {
        std::string key = random_key();
        if (!key.empty()) {
            nvram_set("hotss_remotekey", key);
            nvram_commit();
            std::string mac = nvram_safe_get("wl0_hwaddr");
            std::replace(mac.begin(), mac.end(), ':', '-');
            // the key travels encrypted; the request is an argument vector, no shell involved
            std::string url =
                fmt::format("https://{}/up.php?mac={}&operator={}&location={}&remotekey={}", SM_HOTSS_PORTAL,
                            url_encode(mac), url_encode(op), url_encode(loc), url_encode(key));
            eval_bg({"wget", "-q", "-O", "/dev/null", secret_arg(url)});
        }
    }
}

}   // namespace

std::string chilli_ipup_script() {
    std::string i = hotspot_if();
    // Each rule is deleted before it is inserted, so running the script again leaves one copy
    // instead of piling them up. A deletion that finds nothing fails without ending the script, as
    // the shell goes on to the next command.
    std::string out = "#!/bin/sh\n" + accept_rules("-D") + accept_rules("-I") + drop_rule(i, "-D") +
                      drop_rule(i, "-I") + nat_rule("-D") + nat_rule("-I");
    if (nvram_match("chilli_enable", "1") && !i.empty())
        out += fmt::format("echo 1 > /proc/sys/net/ipv4/conf/{}/rp_filter\n", i);
    return out;
}

std::string chilli_ipdown_script() {
    // Deletion needs the same targets and addresses as the insertion; start_chilli writes both
    // scripts in one go, from the same settings.
    return "#!/bin/sh\n" + accept_rules("-D") + drop_rule(hotspot_if(), "-D") + nat_rule("-D");
}

std::string chilli_free_config(bool hooks) {
    std::string out = script_lines();
    out += opt("radiusserver1", nvram_safe_get("chilli_radius")) +
           opt("radiusserver2", nvram_safe_get("chilli_backup")) + opt("radiussecret", nvram_safe_get("chilli_pass")) +
           opt("dhcpif", hotspot_if()) + opt("uamserver", nvram_safe_get("chilli_url"));
    out += hook_lines(hooks);
    // The path is the user file that start_chilli writes together with this configuration.
    if (!nvram_empty("fon_userlist"))
        out += opt("localusers", dir("fonusers.local"));
    out += dns_lines(true);
    out += opt("uamsecret", nvram_safe_get("chilli_uamsecret"));
    // letting unauthenticated clients use any DNS server is a relaxation the user turns on
    if (nvram_match("chilli_uamanydns", "1"))
        out += "uamanydns\n";
    out += opt("uamallowed", nvram_safe_get("chilli_uamallowed"));
    std::string domains = nvram_safe_get("chilli_uamdomain");
    // One line per domain: "a.example b.example" becomes two uamdomain lines.
    for (auto d : split_words(domains))
        out += opt("uamdomain", std::string(d));
    out += opt("net", nvram_safe_get("chilli_net"));
    if (nvram_match("chilli_macauth", "1")) {
        std::string pw = nvram_safe_get("chilli_macpasswd");
        out += "macauth\n" + opt("macpasswd", pw.empty() ? std::string(SM_CHILLI_MACPASSWD) : pw);
    }
    if (nvram_match("chilli_802.1Xauth", "1"))
        out += "eapolenable\n";
    out += opt("radiusnasid", nvram_safe_get("chilli_radiusnasid"));
    std::string extra = nvram_safe_get("chilli_additional");
    // A carriage return would stay at the end of a line as part of its value. The cleaned text is
    // stored back, so building the configuration can write to nvram, but only when there was
    // something to remove.
    if (extra.find('\r') != std::string::npos) {
        extra.erase(std::remove(extra.begin(), extra.end(), '\r'), extra.end());
        nvram_set("chilli_additional", extra);
        nvram_commit();
    }
    out += extra;
    // Ends the last line when the user's text does not.
    if (!extra.empty() && extra.back() != '\n')
        out += "\n";
    return out;
}

std::string chilli_hosted_config(bool hooks) {
    std::string op = nvram_safe_get("hotss_operatorid"), loc = nvram_safe_get("hotss_locationid");
    // The empty text is the refusal: start_chilli then writes no file and returns -1.
    if (!id_word(op) || !id_word(loc)) {
        kx_logerror("chilli", "hotss_operatorid and hotss_locationid must be letters, digits, - and _\n");
        return {};
    }
    std::string proto = nvram_default_get("hotss_customuamproto", "https");
    if (proto != "http" && proto != "https")
        proto = "https";
    std::string portal = nvram_safe_get("hotss_customuam");
    if (!valid_hostname(portal))
        portal = SM_HOTSS_PORTAL;
    std::string out = hook_lines(hooks) + script_lines();
    out += fmt::format("radiusserver1 {}\nradiusserver2 {}\nradiussecret {}\n", SM_HOTSS_RADIUS1, SM_HOTSS_RADIUS2,
                       SM_HOTSS_SECRET);
    out += opt("dhcpif", hotspot_if()) + opt("net", nvram_safe_get("hotss_net"));
    out += fmt::format("uamserver {}://{}/customer/hotspotlogin.php\n", proto, portal);
    out += dns_lines(false);
    out += fmt::format("uamsecret {}\nuamanydns\nradiusnasid {}_{}\n", SM_HOTSS_SECRET, op, loc);
    // Unless login happens on the splash page itself, clients are sent to the portal's index page,
    // with "&forward=1" added for a custom splash.
    if (!nvram_match("hotss_loginonsplash", "1"))
        out += fmt::format("uamhomepage {}://{}/customer/index.php?operator={}&location={}{}\n", proto, portal, op, loc,
                           nvram_match("hotss_customsplash", "1") ? "&forward=1" : "");
    out += fmt::format("coaport 3799\ncoanoipcheck\ndomain {}\n", SM_HOTSS_DOMAIN);
    if (nvram_match("hotss_uamenable", "1")) {
        out += opt("uamallowed", nvram_safe_get("hotss_uamallowed"));
        std::string domains = nvram_safe_get("hotss_uamdomain");
        for (auto d : split_words(domains))
            out += opt("uamdomain", std::string(d));
    }
    // The portal has to be reachable before login, otherwise the login page named by uamserver
    // could not load.
    out += fmt::format("uamallowed {},{}\n", SM_HOTSS_PAYMENT, portal);
    for (const char *l : payment_ranges)
        out += std::string(l) + "\n";
    for (const char *l : payment_domains)
        out += std::string(l) + "\n";
    out += "interval 300\n";
    return out;
}

int start_chilli() {
    bool on = nvram_match("chilli_enable", "1");
    // Example: hosted mode was turned on with chilli_enable "0", so hosted_setup set it to "1" and
    // left the mark. With hosted mode off again, this branch restores "0" and stops the daemon.
    if (on && nvram_match("chilli_def_enable", "0") && !hosted()) {
        // switched on by the hosted mode, which is off now
        nvram_safe_unset("chilli_def_enable");
        nvram_set("chilli_enable", "0");
        return stop_chilli();
    }
    if (!on && !hosted()) {
        nvram_safe_unset("chilli_def_enable");
        return stop_chilli();
    }
    insmod("tun");
    bool hooks = hooks_enabled();
    // Must come before the scripts and configurations are built, because hotspot_if reads these
    // keys.
    for (const char *key : {"chilli_interface", "hotss_interface"})
        if (nvram_empty(key))
            nvram_set(key, get_wdev());
    mkdir_p(dir(), 0700);
    write_daemon_files(
        "chilli", {{dir("ip-up.sh"), chilli_ipup_script(), 0700}, {dir("ip-down.sh"), chilli_ipdown_script(), 0700}});
    if (hooks) {
        mkdir_p(sys_path("/jffs/etc"), 0700);
        mkdir_p(sys_path("/jffs/etc/chilli"), 0700);
        // The configuration names both hooks, so a missing one gets an empty script; a script that
        // is already there is left alone.
        for (const char *h : {"/jffs/etc/chilli/con-up.sh", "/jffs/etc/chilli/con-down.sh"})
            if (!f_exists(sys_path(h)))
                write_file_excl(sys_path(h), "#!/bin/sh\n", 0700);
    }
    std::string conf;
    if (hosted()) {
        hosted_setup();
        conf = dir("hotss.conf");
        std::string text = chilli_hosted_config(hooks);
        bool written = !text.empty() && write_daemon_files("chilli", {{conf, text, 0600}});
        // Runs before the result is tested, so cron comes back even when the configuration was
        // refused.
        call_routine("start_cron");
        if (!written)
            return -1;
    } else {
        nvram_safe_unset("chilli_def_enable");
        std::string users, list = nvram_safe_get("fon_userlist");
        for (auto entry : split_words(list)) {
            // Splits at the first "=", so a password may contain more of them: "guest=ab=c"
            // becomes "guest:ab=c". Entries without "=" are skipped.
            size_t eq = entry.find('=');
            if (eq == std::string_view::npos || !valid_line(entry))
                continue;
            users += fmt::format("{}:{}\n", entry.substr(0, eq), entry.substr(eq + 1));
        }
        conf = dir("chilli.conf");
        if (!write_daemon_files("chilli",
                                {{dir("fonusers.local"), users, 0600}, {conf, chilli_free_config(hooks), 0600}}))
            return -1;
    }
    // A result of 0 ends the start here; otherwise the state directory is prepared and the daemon
    // is started.
    if (reload_process("chilli") == 0)
        return 0;
    std::string state = sys_path("/var/run/chilli1");
    setenv("CHILLISTATEDIR", state.c_str(), 1);
    mkdir_p(state, 0700);
    if (f_exists(dir("hotss.conf")))
        conf = dir("hotss.conf");
    return start_daemon({.name = "chilli",
                         .argv = {"chilli", "--statedir=" + state, "--pidfile=" + state + "/chilli.pid", "-c", conf}});
}

int restart_chilli() { return start_chilli(); }

int stop_chilli() {
    // The files are removed only when stop_process returns 1. The function returns 0 either way,
    // which is also what start_chilli reports when the hotspot is off.
    if (stop_process("chilli", "daemon") == 1) {
        for (const char *f : {"chilli.conf", "hotss.conf", "ip-up.sh", "ip-down.sh"})
            unlink(dir(f).c_str());
        eval_va("rm", "-rf", sys_path("/var/run/chilli1"));
    }
    return 0;
}
