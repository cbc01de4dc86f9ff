// Multicast DNS: avahi-daemon announces the router under its name, optionally reflects between the
// LAN segments, and publishes the file server when there is one.
#include "services/mdns.h"

#include "core/daemon.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "services/dns.h"

#include <unistd.h>

namespace {

constexpr const char *SMB_SERVICE = "/tmp/avahi/services/smb.service";

// The text starts right after the opening parenthesis because an XML declaration must be the very
// first thing in its file. avahi puts the host name in place of %h, as replace-wildcards asks.
constexpr const char *SMB_SERVICE_TEXT = R"(<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name replace-wildcards="yes">SAMBA on %h</name>
  <service>
    <type>_smb._tcp</type>
    <port>445</port>
  </service>
</service-group>
)";

// A name of the file's key=value syntax: a host or domain name, or nothing (logged) otherwise.
std::string name_of(std::string_view key) {
    std::string v = nvram_safe_get(key);
    // An empty value passes without a log entry, so an unset key yields a bare "host-name=" line.
    if (v.empty() || valid_hostname(v))
        return v;
    kx_logerror("avahi-daemon", "{} is not a host name: \"{}\"; left out\n", key, v);
    return {};
}

}   // namespace

// Builds the whole text in memory and writes nothing itself; start_mdns hands the result to
// start_daemon.
std::string mdns_config() {
    std::string out =
        fmt::format("[server]\nhost-name={}\ndomain-name={}\nuse-ipv4=yes\nuse-ipv6={}\n"
                    "check-response-ttl=no\nuse-iff-running=no\n#deny-interfaces=\n",
                    name_of("router_name"), name_of("mdns_domain"), nvram_matchi("ipv6_enable", 1) ? "yes" : "no");
    std::vector<std::string> ifs;
    // Held in a variable because the loop takes its words as views, which need the string to
    // outlive them.
    std::string listed = nvram_safe_get("mdns_interfaces");
    for (std::string_view w : split_words(listed)) {
        if (valid_ifname(w))
            ifs.emplace_back(w);
        else
            kx_logerror("avahi-daemon", "mdns_interfaces: \"{}\" is not an interface name; left out\n", w);
    }
    // Names "br0 eth1" give "allow-interfaces=br0,eth1". With no valid name the line is omitted,
    // and avahi chooses the interfaces itself.
    if (!ifs.empty())
        out += fmt::format("allow-interfaces={}\n", fmt::join(ifs, ","));
    std::string lan_ip = nvram_safe_get("lan_ipaddr");
    // The address only lands in a line commented out with #, but a line break in it would end that
    // comment.
    if (!valid_ipv4(lan_ip))
        lan_ip.clear();
    out += fmt::format("\n[wide-area]\nenable-wide-area=yes\n\n[publish]\npublish-addresses=yes\npublish-hinfo=yes\n"
                       "publish-workstation=yes\npublish-domain=yes\n#publish-dns-servers={}\n"
                       "#publish-resolv-conf-dns-servers=yes\n\n[reflector]\nenable-reflector={}\n#reflect-ipv=no\n\n"
                       "[rlimits]\n#rlimit-as=\nrlimit-core=0\nrlimit-data=4194304\nrlimit-fsize=0\nrlimit-nofile=30\n"
                       "rlimit-stack=4194304\nrlimit-nproc=3\n",
                       lan_ip, nvram_matchi("mdns_reflector", 1) ? "yes" : "no");
    return out;
}

// Doubles as the handler for a changed setting: with mdns_enable other than 1 it stops the daemon,
// which is why restart_mdns needs no stop of its own.
int start_mdns() {
    if (!nvram_matchi("mdns_enable", 1))
        return stop_mdns();
    for (const char *d : {"/tmp/avahi", "/tmp/avahi/services", "/tmp/var/run/avahi-daemon"})
        mkdir_p(sys_path(d), 0744);
    std::string conf = sys_path("/tmp/mdns.conf");
    std::vector<daemon_file> files{{conf, mdns_config()}};
    // With samba off, a service file from an earlier start has to go, or avahi would still
    // announce the share.
    if (nvram_matchi("samba3_enable", 1))
        files.push_back({sys_path(SMB_SERVICE), SMB_SERVICE_TEXT});
    else
        unlink(sys_path(SMB_SERVICE).c_str());
    // The list holds its own copy of conf, so moving it away leaves conf usable for the command
    // line.
    start_daemon({.name = "avahi-daemon",
                  .desc = "avahi-daemon",
                  .files = std::move(files),
                  .argv = {"avahi-daemon", "-D", "-f", daemon_config_path("mdns", "mdns.conf", conf), "--no-drop-root"},
                  .reload = true});
    return 0;
}

int restart_mdns() { return start_mdns(); }

int stop_mdns() {
    stop_process("avahi-daemon", "avahi-daemon");
    unlink(sys_path(SMB_SERVICE).c_str());
    return 0;
}
