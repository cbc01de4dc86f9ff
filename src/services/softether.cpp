// The SoftEther VPN components (client, server, bridge). Each runs from a writable working
// directory of links to its installed files and is handed the configuration through the suite's
// command tool; the configuration text holds the VPN's passwords, so its files are private.
#include "core/daemon.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/runner.h"
#include "services/aux_daemons.h"

#include <sys/statvfs.h>
#include <unistd.h>

namespace {

struct component {
    const char *name, *label, *key, *config, *mode;   // mode: vpncmd's selector of this program
};

// vpncmd talks to a client with /CLIENT and to a server or a bridge with /SERVER
const component client{"vpnclient", "SoftEther Client", "setherclient_enable", "/tmp/vpn_client.config", "/CLIENT"};
const component server{"vpnserver", "SoftEther Server", "setherserver_enable", "/tmp/vpn_server.config", "/SERVER"};
const component bridge{"vpnbridge", "SoftEther Bridge", "setherbridge_enable", "/tmp/vpn_bridge.config", "/SERVER"};
const component *const components[] = {&client, &server, &bridge};

const char *const libexec = "/usr/libexec/softethervpn/";

std::string flash_dir() { return sys_path("/jffs/var/softethervpn/"); }
std::string ram_dir() { return sys_path("/var/softethervpn/"); }

bool flash_has_room() {
    struct statvfs fs;
    if (statvfs(sys_path("/jffs").c_str(), &fs) != 0)
        return false;
    return (unsigned long long)fs.f_bavail * fs.f_frsize > 524288ULL;
}

void stop_component(const component &c) {
    if (pidof(c.name) > 0)
        for (const std::string &d : {flash_dir(), ram_dir()})
            if (f_exists(d + c.name))
                eval_va(d + c.name, "stop");
    stop_process(c.name, c.label);
}

// "//tmp//vpn_server.config": the tool takes a path with its slashes doubled
std::string tool_path(const std::string &path) {
    std::string out;
    for (char ch : path)
        out += ch == '/' ? std::string("//") : std::string(1, ch);
    return out;
}

}   // namespace

int start_softether() {
    bool flash = flash_has_room();
    std::string wd = flash ? flash_dir() : ram_dir();
    if (flash)
        mkdir_p(sys_path("/jffs/var"));
    mkdir_p(wd, 0700);
    for (const component *c : components)
        if (!nvram_match(c->key, "1"))
            stop_component(*c);
    insmod("tun");
    std::string config = nvram_safe_get("sether_config");
    bool any = false;
    for (const component *c : components) {
        if (!nvram_match(c->key, "1"))
            continue;
        any = true;
        if (c != &client)
            mkdir_p(ram_dir(), 0700);
        write_daemon_files("softether", {{sys_path(c->config), config, 0600}});
        for (const std::string &f : {std::string("hamcore.se2"), std::string(c->name), std::string("lang.config")})
            eval_va("ln", "-sf", libexec + f, wd + f);
        kx_logstart(c->name, eval_va(wd + c->name, "start"));
    }
    if (!any || config.empty())
        return 0;
    sleep(3);   // the programs open their management port
    for (const component *c : components)
        if (nvram_match(c->key, "1"))
            eval_va("/usr/bin/vpncmd", "localhost", c->mode, "/CMD", "ConfigSet", tool_path(sys_path(c->config)),
                    "quit");
    return 0;
}

int stop_softether() {
    stop_component(server);
    stop_component(bridge);
    stop_component(client);
    return 0;
}
