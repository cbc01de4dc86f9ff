// The wifidog portal: one configuration file from the wd_* keys and a rule that lets the portal
// interface reach the authentication server. Its file holds the server's password: private.
#include "core/daemon.h"
#include "hotspot/portals.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/valid.h"

namespace {

// "<Option> <value>\n": a value with a line break would add directives (or close the block it is in)
std::string line(std::string_view option, const std::string &value) {
    // The option is dropped together with its value, so no bare directive is left in the file.
    if (!valid_line(value)) {
        kx_logerror("wifidog", "{} left out: not a single line\n", option);
        return {};
    }
    return fmt::format("{} {}\n", option, value);
}

// Returns the setting unchecked; the single-line check happens in line(), so a value placed in the
// text by another route needs its own.
std::string key(const char *k) { return nvram_safe_get(k); }

}   // namespace

std::string wifidog_config() {
    // Falls back to the router's name, so the gateway is identified even when wd_gwid is empty.
    std::string gwid = key("wd_gwid");
    if (gwid.empty())
        gwid = key("router_name");
    std::string out = line("GatewayID", gwid);
    // With the WAN disabled there is no WAN interface to ask for, so the configured one is used.
    out += line("ExternalInterface", nvram_match("wan_proto", "disabled") ? key("wd_extiface") : safe_get_wan_face());
    out += line("GatewayInterface", key("wd_iface")) + line("GatewayPort", key("wd_gwport")) +
           line("HTTPDMaxConn", key("wd_httpdcon")) + line("HTTPDName", key("wd_httpdname")) +
           line("CheckInterval", key("wd_interval")) + line("ClientTimeout", key("wd_timeout")) +
           line("TrustedMACList", key("wd_maclist"));
    if (!nvram_empty("wd_messagefile"))
        out += line("HtmlMessageFile", key("wd_messagefile"));
    // Everything up to the closing brace after Path belongs to this block, so server options must
    // be added before it.
    out += "AuthServer {\n" + line("Hostname", key("wd_hostname")) +
           line("SSLAvailable", nvram_match("wd_sslavailable", "1") ? "yes" : "no") +
           line("SSLPort", key("wd_sslport")) + line("HTTPPort", key("wd_httpport"));
    // Credentials are written only when authentication is switched on; stale ones in nvram stay
    // out of the file.
    if (nvram_match("wd_auth", "1")) {
        if (!nvram_empty("wd_realm"))
            out += line("HTTPDRealm", key("wd_realm"));
        out += line("HTTPDUserName", key("wd_username")) + line("HTTPDPassword", key("wd_password"));
    }
    out += line("Path", key("wd_path")) + "}\n";
    // The user's rules replace the whole default set, and are appended as they stand because they
    // may span several lines.
    std::string rules = key("wd_config");
    if (!rules.empty())
        return out + rules;
    // Without user rules, unknown users get only DNS and DHCP ports, and locked users are blocked
    // altogether.
    return out + "FirewallRuleSet validating-users {\nFirewallRule allow to 0.0.0.0/0\n}\n"
                 "FirewallRuleSet known-users {\nFirewallRule allow to 0.0.0.0/0\n}\n"
                 "FirewallRuleSet unknown-users {\nFirewallRule allow udp port 53\nFirewallRule allow tcp port 53\n"
                 "FirewallRule allow udp port 67\nFirewallRule allow tcp port 67\n}\n"
                 "FirewallRuleSet locked-users {\nFirewallRule block to 0.0.0.0/0\n}\n";
}

int start_wifidog() {
    if (!nvram_match("wd_enable", "1"))
        return 0;
    insmod("ipt_mark ipt_mac xt_mark xt_mac");
    // the directory holds the file with the server's password: not readable by others
    mkdir_p(sys_path("/tmp/wifidog"), 0700);
    std::string conf = sys_path("/tmp/wifidog/wifidog.conf");
    // The same path is written and passed to -c, and mode 0600 keeps the password readable by the
    // owner only.
    int status =
        start_daemon({.name = "wifidog", .files = {{conf, wifidog_config(), 0600}}, .argv = {"wifidog", "-c", conf}});
    std::string iface = key("wd_iface"), host = key("wd_hostname");
    // Both values become iptables arguments, so the rule is skipped unless the interface and the
    // host pass their checks.
    if (valid_ifname(iface) && (valid_ipv4(host) || valid_hostname(host))) {
        // Deleting first keeps repeated starts from piling up copies; it is silent because on a
        // first start there is nothing to delete.
        eval_va_silence("iptables", "-D", "FORWARD", "-i", iface, "-d", host, "-j", "ACCEPT");
        // Inserted at the head of FORWARD, so it is matched before the rules already there.
        eval_va("iptables", "-I", "FORWARD", "-i", iface, "-d", host, "-j", "ACCEPT");
    }
    // This is the daemon's status; a failed iptables call does not change it.
    return status;
}

int stop_wifidog() {
    stop_process("wifidog", "daemon");
    return 0;
}
