// The kernel's IP virtual server: virtual services on the WAN or LAN address (or any address) that
// distribute connections over real servers, then the connection-synchronisation daemon. Every
// field is checked before it reaches ipvsadm or iptables; an entry with a protocol the balancer
// does not know is refused.
#include "core/daemon.h"
#include "network/wan_face.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "services/aux_daemons.h"

#include <algorithm>
#include <cctype>
#include <strings.h>

namespace {

// All fields stay text because they go into command arguments as they are; addr may also be the
// word "wan" or "lan", and port "0" stands for a service on every port.
struct service {
    std::string name, addr, port, sched, proto;
};

// The entries of `ipvs` up to the first incomplete one.
std::vector<service> services() {
    std::vector<service> out;
    std::string list = nvram_safe_get("ipvs");
    for (auto e : split_words(list)) {
        service s{getentrybyidx(e, 0), getentrybyidx(e, 1), getentrybyidx(e, 2), getentrybyidx(e, 3),
                  getentrybyidx(e, 4)};
        // One missing field ends the list instead of skipping the entry: if the second of three
        // entries has no scheduler, only the first is returned.
        if (s.name.empty() || s.addr.empty() || s.port.empty() || s.sched.empty() || s.proto.empty())
            break;
        out.push_back(s);
    }
    return out;
}

// Words match in any letter case, and other text comes back unchanged and unchecked, so callers
// validate the result.
std::string resolve(const std::string &addr) {
    if (strcasecmp(addr.c_str(), "wan") == 0)
        return get_wan_ipaddr();
    if (strcasecmp(addr.c_str(), "lan") == 0)
        return nvram_safe_get("lan_ipaddr");
    return addr;
}

// The scheduler name is appended to a module name and insmod takes a blank-separated list, so only
// lower-case letters pass: "wlc" does, while "rr ip_ftp" or an empty name does not.
bool word(std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::islower(c); });
}

// Both passes of start_ipvs call this, so a refused service is logged again for each real server
// that names it.
bool usable(const service &s) {
    if (s.proto != "tcp" && s.proto != "udp" && s.proto != "sip") {
        kx_logerror("ipvs", "{}: protocol \"{}\" is not tcp, udp or sip: refused\n", s.name, s.proto);
        return false;
    }
    // The address is checked after resolving, so a "wan" service is refused while the WAN has no
    // valid IPv4 address.
    if (!valid_ipv4(resolve(s.addr)) || !(s.port == "0" || valid_port(s.port)) || !word(s.sched)) {
        kx_logerror("ipvs", "{}: not an address, port and scheduler: refused\n", s.name);
        return false;
    }
    return true;
}

// The service selector of a virtual service: its real servers are attached with the same one.
const char *selector(const service &s) { return s.proto == "tcp" ? "-t" : "-u"; }

}   // namespace

// Virtual services are added before real servers, since ipvsadm attaches a server only to an
// existing service; the synchronisation daemon comes last.
int start_ipvs() {
    if (nvram_empty("ipvs") || nvram_empty("ipvstarget"))
        return 0;
    std::vector<service> all = services();
    bool any = false;
    for (size_t i = 0; i < all.size(); i++) {
        const service &s = all[i];
        if (i == 0)
            insmod("libcrc32c ipv6 ip_vs ip_ftp ip_pe_sip");
        if (!usable(s))
            continue;
        any = true;
        insmod("ip_vs_" + s.sched);
        std::string addr = resolve(s.addr), vs = addr + ":" + s.port;
        // Only the word "wan" opens the firewall, not the same address written out; port 0 names
        // no single port to open.
        if (strcasecmp(s.addr.c_str(), "wan") == 0 && s.port != "0") {
            std::string proto = s.proto == "tcp" ? "tcp" : "udp";
            // Deleting first keeps a repeated start from stacking duplicate rules; it is silent
            // because the first start has nothing to delete.
            eval_va_silence("iptables", "-D", "INPUT", "-p", proto, "--dport", s.port, "-d", addr + "/32", "-j",
                            "ACCEPT");
            eval_va("iptables", "-I", "INPUT", "-p", proto, "--dport", s.port, "-d", addr + "/32", "-j", "ACCEPT");
        }
        if (s.proto == "sip") {
            insmod("nf_conntrack_sip ip_vs_pe_sip");
            // SIP is balanced over UDP, and its persistence engine keeps packets of one Call-ID on
            // the same real server.
            eval_va("ipvsadm", "-A", "-u", vs, "-p", "60", "-M", "0.0.0.0", "-o", "--pe", "sip", "-s", s.sched);
        } else {
            argv_t argv{"ipvsadm", "-A", selector(s), vs, "-s", s.sched};
            // The kernel accepts a port 0 service only when it is persistent.
            if (s.port == "0")
                argv.emplace_back("-p");
            _evalpid(argv);
        }
    }
    std::string targets = nvram_safe_get("ipvstarget");
    for (auto e : split_words(targets)) {
        std::string name = getentrybyidx(e, 0), addr = getentrybyidx(e, 1), port = getentrybyidx(e, 2);
        std::string weight = getentrybyidx(e, 3), mode = getentrybyidx(e, 4);
        // Weight is missing from this test because it is optional.
        if (name.empty() || addr.empty() || port.empty() || mode.empty())
            break;
        // The first service of that name wins, so a later duplicate gets no real servers.
        auto s = std::find_if(all.begin(), all.end(), [&](const service &v) { return v.name == name; });
        if (s == all.end() || !usable(*s))
            continue;
        if (!valid_ipv4(addr) || !(port == "0" || valid_port(port)) || !(weight.empty() || valid_number(weight))) {
            kx_logerror("ipvs", "real server {}:{} of {}: not an address, port and weight\n", addr, port, name);
            continue;
        }
        // Selector and address:port must repeat those of the "-A" call, or ipvsadm finds no
        // service. Mode "1" is masquerading, anything else direct routing.
        argv_t argv{"ipvsadm",
                    "-a",
                    selector(*s),
                    resolve(s->addr) + ":" + s->port,
                    "-r",
                    addr + ":" + port,
                    mode == "1" ? "-m" : "-g"};
        if (!weight.empty()) {
            argv.emplace_back("-w");
            argv.emplace_back(weight);
        }
        _evalpid(argv);
    }
    if (!any)
        return 0;
    std::string role = nvram_default_get("ipvs_role", "master"), lan = nvram_safe_get("lan_ifname");
    // The virtual services stay in place when this check fails; only synchronisation is skipped.
    if ((role != "master" && role != "backup") || !valid_ifname(lan)) {
        kx_logerror("ipvs", "ipvs_role \"{}\" or LAN interface unusable: no sync daemon\n",
                    valid_line(role) ? role : "?");
        return 0;
    }
    return start_daemon({.name = "ipvsadm",
                         .desc = "ipvs daemon",
                         .argv = {"ipvsadm", "--start-daemon", role, "--mcast-interface", lan}});
}

int stop_ipvs() {
    stop_process("ipvsadm", "ipvs daemon");
    return 0;
}
