// The filtering web proxy, optionally transparent for the LAN's web traffic. Each redirection
// rule is deleted before it is inserted, so that a restart leaves it once; the stop deletes them.
#include "core/daemon.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "services/proxies.h"

namespace {

// The nat PREROUTING rules of the transparent mode, in the order they are inserted (the last one
// ends up first in the chain): the LAN's web traffic to the proxy, except the router's own web
// interface, an excluded source and isolated interfaces. (The nat table takes no DROP rule: a
// packet is only kept from the redirection here, never filtered.)
std::vector<argv_t> transparent_rules() {
    std::string lan = nvram_safe_get("lan_ipaddr"), mask = nvram_safe_get("lan_netmask");
    std::string port = nvram_safe_get("http_lanport"), wan = get_wan_ipaddr();
    if (!valid_ipv4(lan) || !valid_netmask(mask)) {
        kx_logerror("privoxy", "no LAN address and netmask: no transparent redirection\n");
        return {};
    }
    if (!valid_port(port))
        port = "80";
    if (!valid_ipv4(wan))
        wan = "0.0.0.0";
    std::vector<argv_t> rules{
        {"-p", "tcp", "!", "-d", wan, "--dport", "80", "-j", "DNAT", "--to", lan + ":8118"},
        {"-p", "tcp", "-s", lan + "/" + mask, "-d", lan, "--dport", port, "-j", "ACCEPT"},
    };
    std::string exclude = nvram_safe_get("privoxy_transp_exclude");
    if (!exclude.empty()) {
        if (valid_ipv4(exclude) || valid_ipv4_net(exclude))
            rules.push_back({"-p", "tcp", "-s", exclude, "--dport", "80", "-j", "ACCEPT"});
        else
            kx_logerror("privoxy", "privoxy_transp_exclude \"{}\" is no address or network\n",
                        valid_line(exclude) ? exclude : "?");
    }
    std::string wan_if = safe_get_wan_face(), lan_if = nvram_safe_get("lan_ifname");
    for (const auto &ifname : getIfNames()) {
        if (ifname == wan_if || ifname == lan_if || !nvram_nmatch("1", "{}_isolation", ifname))
            continue;
        std::string own = nvram_nget("{}_ipaddr", ifname);
        rules.push_back({"-i", ifname, "-d", lan + "/" + mask, "-j", "RETURN"});
        if (valid_ipv4(own))
            rules.push_back({"-i", ifname, "-d", own, "-j", "RETURN"});
    }
    return rules;
}

void apply_rules(const std::vector<argv_t> &rules, bool add) {
    for (const auto &r : rules) {
        argv_t del{"iptables", "-t", "nat", "-D", "PREROUTING"};
        del.insert(del.end(), r.begin(), r.end());
        _evalpid(del, {.silence = true});
        if (add) {
            argv_t ins{"iptables", "-t", "nat", "-I", "PREROUTING"};
            ins.insert(ins.end(), r.begin(), r.end());
            _evalpid(ins);
        }
    }
}

// The proxy drops its rights to the user nobody where it is configured to: make sure it exists.
void ensure_nobody() {
    std::string passwd = read_file("/etc/passwd");
    if (passwd.find("\nnobody:") == std::string::npos && !passwd.starts_with("nobody:"))
        append_file("/etc/passwd", "nobody:*:65534:65534:nobody:/var:/bin/false\n");
}

}   // namespace

std::string privoxy_config(bool own_user_action) {
    if (nvram_match("privoxy_advanced", "1") && !nvram_empty("privoxy_conf"))
        return nvram_safe_get("privoxy_conf");
    std::string lan = nvram_safe_get("lan_ipaddr");
    return fmt::format("confdir /etc/privoxy\nlogdir {}\nactionsfile match-all.action\nactionsfile default.action\n"
                       "actionsfile {}\nfilterfile default.filter\nfilterfile user.filter\nlogfile logfile\n"
                       "listen-address  {}:8118\ntoggle  1\nenable-remote-toggle  0\nenable-remote-http-toggle  0\n"
                       "enable-edit-actions 0\ntolerate-pipelining 1\nbuffer-limit 4096\n"
                       "accept-intercepted-requests {}\nsplit-large-forms 0\nsocket-timeout 60\n"
                       "max-client-connections {}\nhandle-as-empty-doc-returns-ok 1\n",
                       sys_path("/var/log/privoxy"), own_user_action ? sys_path("/tmp/user.action") : "user.action",
                       valid_ipv4(lan) ? lan : "127.0.0.1", nvram_match("privoxy_transp_enable", "1") ? 1 : 0,
                       nvram_geti("privoxy_maxclient"));
}

int start_privoxy() {
    if (!nvram_match("privoxy_enable", "1"))
        return 0;
    ensure_nobody();
    // the log directory is the proxy's own (it runs as root here): not open to every user
    mkdir_p(sys_path("/var/log/privoxy"), 0755);
    if (nvram_match("privoxy_transp_enable", "1"))
        apply_rules(transparent_rules(), true);
    std::string whitel = nvram_safe_get("privoxy_whitel");
    std::vector<daemon_file> files;
    if (!whitel.empty())
        files.push_back(
            {sys_path("/tmp/user.action"), read_file("/etc/privoxy/user.action") + "{ -block }\n" + whitel});
    std::string conf = sys_path("/tmp/privoxy.conf");
    files.push_back({conf, privoxy_config(!whitel.empty())});
    return start_daemon({.name = "privoxy", .files = files, .argv = {"privoxy", conf}});
}

int stop_privoxy() {
    apply_rules(transparent_rules(), false);
    stop_process("privoxy", "daemon");
    return 0;
}
