// The nodogsplash portal: one configuration file from the ND_* keys (defaults applied to unset or
// empty ones) and the daemon.
#include "core/daemon.h"
#include "hotspot/portals.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "services/dns.h"

namespace {

// Turns the ND_* settings into the nodogsplash configuration text, writes it under /tmp and starts
// or stops the daemon. Most settings pass through value(), which stores a non-empty default back
// in nvram when the key is unset or empty, so building the text also changes the settings. A value
// that is not a single line is logged and comes back empty. start_splashd() builds the text,
// writes it and then launches the daemon, while stop_splashd() only stops the process.
std::string value(const char *key, std::string_view def = {}) {
    std::string v = nvram_safe_get(key);
    if (v.empty() && !def.empty()) {
        nvram_set(key, def);
        v = def;
    }
    if (!valid_line(v)) {
        kx_logerror("nodogsplash", "{} left out: not a single line\n", key);
        return {};
    }
    return v;
}

}   // namespace

// The order of the appends matters: the preauthenticated-users block is opened first and stays
// open while the extra ports are added, and the plain options follow once the rule sets are
// closed.
std::string splashd_config() {
    std::string out = "#\n";
    out += fmt::format("GatewayInterface\t{}\n", value("ND_ifname", nvram_safe_get("lan_ifname")));
    out += "FirewallRuleSet authenticated-users {\n\tFirewallRule allow all\n}\n"
           "FirewallRuleSet preauthenticated-users {\n\tFirewallRule allow udp port 53\n"
           "\tFirewallRule allow tcp port 53\n";
    std::string ports = nvram_safe_get("ND_ExcludePorts");
    for (auto p : split_words(ports)) {
        // A bad port costs only itself. With "8080 abc", rules for 8080 are written and abc is
        // logged.
        if (!valid_port(p)) {
            kx_logerror("nodogsplash", "\"{}\" in ND_ExcludePorts is not a port\n", valid_line(p) ? p : "?");
            continue;
        }
        // Each port yields a TCP and a UDP rule, since {0} uses the same argument twice.
        out += fmt::format("\tFirewallRule allow tcp port {0}\n\tFirewallRule allow udp port {0}\n", p);
    }
    // The first brace closes preauthenticated-users, so no port rule may be added to it after this
    // point.
    out += "}\nFirewallRuleSet users-to-router {\n\tFirewallRule allow udp port 53\n\tFirewallRule allow tcp port 53\n"
           "\tFirewallRule allow udp port 67\n\tFirewallRule allow tcp port 22\n\tFirewallRule allow tcp port 80\n"
           "\tFirewallRule allow tcp port 443\n}\n";
    out += fmt::format("GatewayName\t{}\n", value("ND_GatewayName"));
    std::string addr = value("ND_GatewayAddr", "0.0.0.0");
    if (addr != "0.0.0.0")
        out += fmt::format("GatewayAddress\t{}\n", addr);
    std::string range = value("ND_GatewayIPRange"), mask = value("ND_GatewayIPRange_mask");
    if (!range.empty() && range != "0.0.0.0" && !mask.empty())
        out += fmt::format("GatewayIPRange\t{}/{}\n", range, mask);
    out += fmt::format("WebRoot\t{}\n", value("ND_DocumentRoot"));
    out += fmt::format("StatusPage\t{}\n", value("ND_StatusPage", "status.html"));
    out += fmt::format("SplashPage\t{}\n", value("ND_SplashPage", "splash.html"));
    std::string home = value("ND_HomePage");
    // A home page alone does not redirect anyone; ND_ForcedRedirect must be "1" as well.
    if (!home.empty() && nvram_match("ND_ForcedRedirect", "1"))
        out += fmt::format("RedirectURL\t{}\n", home);
    out += fmt::format("GatewayPort\t{}\nMaxClients\t{}\nPreAuthIdleTimeout\t{}\nAuthIdleTimeout\t{}\n"
                       "CheckInterval\t{}\nTrafficControl yes\nDownloadLimit\t{}\nUploadLimit\t{}\n",
                       value("ND_GatewayPort", "2050"), value("ND_MaxClients", "250"),
                       value("ND_PreAuthIdleTimeout", "30"), value("ND_LoginTimeout", "120"),
                       value("ND_CheckInterval", "600"), value("ND_dl", "0"), value("ND_ul", "0"));
    std::string macs = value("ND_MACWhiteList");
    if (!macs.empty())
        out += fmt::format("AllowedMACList\t{}\n", macs);
    return out;
}

int start_splashd() {
    if (!nvram_match("ND_enable", "1"))
        return 0;
    insmod("ifb ipt_mark ipt_mac xt_mark xt_mac");
    std::string conf = sys_path("/tmp/nodogsplash.conf");
    // a file that cannot be written is logged; the daemon starts with the one it finds
    write_daemon_files("nodogsplash", {{conf, splashd_config()}});
    // the user's own file on flash when there is one, else the file just written (the lookup's
    // fallback under /tmp/nodogsplash/ is a file nothing writes)
    int status = eval_va("nodogsplash", "-c", daemon_config_path("nodogsplash", "nodogsplash.conf", conf));
    // The launch status goes to the log only; the caller gets 0 either way.
    kx_logstart("nodogsplash", status);
    return 0;
}

// ND_enable is not consulted, so a daemon started before the portal was switched off is still
// stopped.
int stop_splashd() {
    stop_process("nodogsplash", "nodogsplash daemon");
    return 0;
}
