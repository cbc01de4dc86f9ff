// The routing suite. `wk_mode` names the protocols; each gets its daemon's file under /tmp (or the
// text the administrator stored in its place) and its daemon on the watchdog's command line. Values
// from the store enter the files only after a check by type: a line break in a name would add a
// directive of its own, and a network is always written as address/prefix length, the form the
// daemons accept.
#include "services/zebra.h"

#include "core/daemon.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/wireless.h"

#include <cstdio>
#include <set>

namespace {

// Turns stored settings into configuration files for the routing daemons and starts those daemons
// under one watchdog. start_zebra() maps each protocol word to a generator, writes that text
// beside zebra's own and adds the daemon to the watchdog's arguments. A generator returns the
// stored text instead when the daemon's _copt flag is "1". start_quagga_writememory() closes the
// circle: it reads the files of the daemons in this list back into the store and sets or clears
// that flag.
const char *const suite_daemons[] = {"zebra", "ospfd", "ospf6d", "bgpd", "ripd"};

bool usable_addr(std::string_view a) { return !a.empty() && a != "0.0.0.0" && valid_ipv4(a); }

std::string conf_path(std::string_view daemon) { return sys_path(fmt::format("/tmp/{}.conf", daemon)); }

// The WAN interface when the configuration has one.
std::string wan_face() {
    // An empty result means no WAN, whether it is disabled or its name fails the check; the
    // callers test for that before writing a line.
    if (nvram_match("wan_proto", "disabled"))
        return {};
    std::string face = safe_get_wan_face();
    return valid_ifname(face) ? face : std::string{};
}

// " network a.b.c.d/n": nothing (logged) for a mask that is not a contiguous one.
std::string network_of(std::string_view addr, std::string_view mask, std::string_view fmt_tail) {
    int len = netmask_prefix(mask);
    if (len < 0) {
        kx_logerror("zebra", "{}/{}: not a network, left out\n", addr, mask);
        return {};
    }
    return fmt::format(" network {}/{}{}\n", addr, len, fmt_tail);
}

struct ospf_if {
    std::string name, addr, mask;
};

// The interfaces OSPF runs on, each once: unbridged interfaces with their own address and the WAN
// interface first, then the bridges (br0 with the LAN address).
std::vector<ospf_if> ospf_interfaces() {
    // The WAN address is read from wan_ipaddr and not from a key named after the interface, so
    // both walks below compare each name with the WAN interface.
    std::string wan = wan_face(), wan_ip = nvram_safe_get("wan_ipaddr");
    std::string a = getIfList() + " " + getIfList("ppp") + " " + getIfList("tun"), b = getIfList("br");
    std::set<std::string, std::less<>> seen;
    std::vector<ospf_if> out;
    for (auto w : split_words(b))
        seen.emplace(w);   // the bridges are met in the second walk
    for (auto w : split_words(a)) {
        std::string name(w);
        if (name == "etherip0" || seen.contains(name) || !valid_ifname(name))
            continue;
        // Marked before the address is looked at: an interface without a usable address is not
        // examined again when another list repeats it.
        seen.insert(name);
        // A WAN interface without a usable address falls through to the next test and can still
        // enter with an address of its own if it is unbridged.
        if (name == wan && usable_addr(wan_ip))
            out.push_back({name, wan_ip, nvram_safe_get("wan_netmask")});
        else if (nvram_nmatch("0", "{}_bridged", name) && usable_addr(nvram_nget("{}_ipaddr", name)))
            out.push_back({name, nvram_nget("{}_ipaddr", name), nvram_nget("{}_netmask", name)});
    }
    for (auto w : split_words(b)) {
        std::string name(w);
        if (!valid_ifname(name))
            continue;
        ospf_if i{name, nvram_nget("{}_ipaddr", name), nvram_nget("{}_netmask", name)};
        // br0 is tested before the WAN, so it takes the LAN address even if the WAN runs on it.
        // Any other bridge starts from its own _ipaddr and _netmask keys.
        if (name == "br0")
            i = {name, nvram_safe_get("lan_ipaddr"), nvram_safe_get("lan_netmask")};
        else if (name == wan)
            i = {name, wan_ip, nvram_safe_get("wan_netmask")};
        if (usable_addr(i.addr))
            out.push_back(i);
    }
    return out;
}

// While this is true the generators ignore the individual settings, so a changed LAN address, for
// example, does not reach a stored ospfd text.
bool stored(std::string_view daemon) { return nvram_nmatch("1", "{}_copt", daemon); }

// The RIP and BGP configurations are skipped when the RIP versions are all off and no stored
// configuration replaces the generated one.
bool rip_off() {
    for (const char *k : {"dr_lan_tx", "dr_lan_rx", "dr_wan_tx", "dr_wan_rx"})
        if (!nvram_match(k, "0"))
            return false;
    // This reads zebra's flag, not ripd's or bgpd's. A save that finds zebra's file sets it, and
    // from then on four zeros no longer hold the two protocols back.
    return !nvram_match("zebra_copt", "1");
}

// Gives an empty string when logging is off, so it can be appended unconditionally.
std::string log_line(std::string_view file) {
    return nvram_match("zebra_log", "1") ? fmt::format("!\nlog file {}\n", sys_path(file)) : std::string{};
}

}   // namespace

std::string zebra_config() {
    std::string text = nvram_safe_get("zebra_conf");
    std::string log = fmt::format("log file {}\n", sys_path("/var/log/zebra.log"));
    // The saved text already holds the line after a write-memory: it is not added a second time, so
    // that start and save in turn do not grow the configuration.
    if (nvram_match("zebra_copt", "1") && nvram_match("zebra_log", "1") && !text.starts_with(log))
        text = log + text;
    return text;
}

std::string ospfd_config() {
    if (stored("ospfd"))
        return nvram_safe_get("ospfd_conf");
    // Collected once because the list is used twice: for the interface sections before "router
    // ospf" and for the network lines after it, which belong to that section.
    std::vector<ospf_if> ifs = ospf_interfaces();
    std::string out, lan = nvram_safe_get("lan_ipaddr");
    for (const auto &i : ifs)
        out += fmt::format("interface {}\n", i.name);
    out += "router ospf\n passive-interface lo\n passive-interface br0:0\n";
    if (valid_ipv4(lan))
        out += fmt::format(" ospf router-id {}\n", lan);
    out += " redistribute kernel metric-type 1\n redistribute connected metric-type 1\n"
           " redistribute static metric-type 1\n";
    // An interface whose mask is refused keeps its section above and only loses its network line.
    for (const auto &i : ifs)
        out += network_of(i.addr, i.mask, " area 0.0.0.0");
    out += nvram_match("ospfd_default_route", "1") ? " default-information originate\n"
                                                   : " no default-information originate\n";
    std::string name = nvram_safe_get("router_name");
    // The name is copied into a line of its own, so a value that is no host name is left out
    // instead of being written.
    if (valid_hostname(name))
        out += fmt::format("hostname {}\n", name);
    out += log_line("/var/log/ospf.log");
    out += "!\nline vty\n!\n";
    return out;
}

std::string ospf6d_config() {
    if (stored("ospf6d"))
        return nvram_safe_get("ospf6d_conf");
    std::string out = "!\n!\n!\n!\n", lan = nvram_safe_get("lan_ifname"), wan = wan_face();
    if (valid_ifname(lan))
        out += fmt::format("interface {}\n!\n", lan);
    if (!wan.empty())
        out += fmt::format("interface {}\n", wan);
    for (int n = 0; n < getdevicecount(); n++) {
        if (nvram_nmatch("1", "wlan{}_br1_enable", n))
            out += "!\n! 'Subnet' WDS bridge\ninterface br1\n";
        if (nvram_nmatch("ap", "wlan{}_mode", n)) {
            // The WDS links of a radio are numbered from 1 to 10, and they are looked at only when
            // the radio is in mode "ap".
            for (int k = 1; k <= 10; k++) {
                if (!nvram_nmatch("1", "wlan{}_wds{}_enable", n, k))
                    continue;
                std::string desc = nvram_nget("wlan{}_wds{}_desc", n, k), ifn = nvram_nget("wlan{}_wds{}_if", n, k);
                std::string cost = nvram_nget("wlan{}_wds{}_ospf", n, k);
                // The description is checked as well as the name: it lands behind a "!" comment
                // mark, and a line break in it would end the comment and start a directive.
                if (!valid_ifname(ifn) || !valid_line(desc)) {
                    kx_logerror("zebra", "WDS link {} of wlan{}: no interface name, left out\n", k, n);
                    continue;
                }
                out += fmt::format("!\n! WDS: {}\ninterface {}\n", desc, ifn);
                if (valid_number(cost) && nvram_ngeti("wlan{}_wds{}_ospf", n, k) > 0)
                    out += fmt::format(" ip ospf cost {}\n", cost);
            }
        }
        out += "!\n";
    }
    out += "router ospf6\n redistribute kernel\n redistribute connected\n redistribute static\n";
    for (int k = 1; k <= 10; k++) {
        std::string ifn = nvram_nget("wl_wds{}_if", k);
        if (nvram_ngeti("wl_wds{}_ospf", k) < 0 && valid_ifname(ifn))
            out += fmt::format(" passive-interface {}\n", ifn);
    }
    out += log_line("/var/log/ospf6.log");
    out += "!\nline vty\n!\n";
    return out;
}

std::string bgpd_config() {
    if (stored("bgpd"))
        return nvram_safe_get("bgpd_conf");
    std::string as = nvram_safe_get("routing_bgp_as"), peer = nvram_safe_get("routing_bgp_neighbor_ip");
    std::string peer_as = nvram_safe_get("routing_bgp_neighbor_as"), lan = nvram_safe_get("lan_ipaddr");
    // Every later line depends on the "router bgp" section, which cannot be opened without a
    // number, so the whole text stays empty.
    if (!valid_number(as)) {
        kx_logerror("zebra", "routing_bgp_as \"{}\" is not an AS number\n", as);
        return {};
    }
    std::string out = fmt::format("router bgp {}\n", as), wan = wan_face(), wan_ip = nvram_safe_get("wan_ipaddr");
    if (usable_addr(lan))
        out += " " + network_of(lan, nvram_safe_get("lan_netmask"), "");
    if (!wan.empty() && usable_addr(wan_ip))
        out += " " + network_of(wan_ip, nvram_safe_get("wan_netmask"), "");
    // A bad neighbour is logged and costs only its own line; the networks above are kept.
    if (valid_ipv4(peer) && valid_number(peer_as))
        out += fmt::format("neighbor {} remote-as {}\n", peer, peer_as);
    else
        kx_logerror("zebra", "BGP neighbour \"{}\" AS \"{}\": not an address and AS number\n", peer, peer_as);
    out += "access-list all permit any\n";
    return out;
}

std::string ripd_config() {
    if (stored("ripd"))
        return nvram_safe_get("ripd_conf");
    // One record for each interface RIP runs on, with its send and receive settings as stored: "1"
    // or "2" is a version, "0" switches that direction off.
    struct side {
        std::string ifname, tx, rx;
    };
    std::vector<side> sides;
    std::string lan = nvram_safe_get("lan_ifname"), wan = wan_face();
    if (valid_ifname(lan))
        sides.push_back({lan, nvram_safe_get("dr_lan_tx"), nvram_safe_get("dr_lan_rx")});
    // When LAN and WAN are the same interface it is listed once, with the LAN's settings.
    if (!wan.empty() && wan != lan)
        sides.push_back({wan, nvram_safe_get("dr_wan_tx"), nvram_safe_get("dr_wan_rx")});
    // Any other value, "0" included, writes no version line and leaves the daemon's default.
    auto version = [](const std::string &v) { return v == "1" || v == "2"; };
    std::string out = "router rip\n";
    for (const auto &s : sides)
        out += fmt::format("  network {}\n", s.ifname);
    out += "redistribute connected\n";
    for (const auto &s : sides) {
        out += fmt::format("interface {}\n", s.ifname);
        if (version(s.tx))
            out += fmt::format("  ip rip send version {}\n", s.tx);
        if (version(s.rx))
            out += fmt::format("  ip rip receive version {}\n", s.rx);
    }
    // The interface sections have left the router section, so it is entered a second time for the
    // distribute lists.
    out += "router rip\n";
    // With the LAN on br0, tx "2" and rx "0", the section above got "ip rip send version 2" and
    // this loop adds "distribute-list private in  br0". The list denies everything, so routes are
    // announced there but none are learnt.
    for (const auto &s : sides) {
        if (s.tx == "0")
            out += fmt::format("  distribute-list private out {}\n", s.ifname);
        if (s.rx == "0")
            out += fmt::format("  distribute-list private in  {}\n", s.ifname);
    }
    out += "access-list private deny any\n";
    return out;
}

int start_zebra() {
    // one "%s" reaches the watchdog: its template for restarting a daemon
    argv_t argv{"watchquagga", "-dz", "-r", "%s -d", "zebra"};
    // Ties a word of wk_mode to the daemon and its generator. The function is called only for a
    // word that was found, so the other protocols log nothing.
    struct proto {
        const char *word, *daemon;
        std::string (*config)();
    } const protos[] = {
        {"ospf", "ospfd", ospfd_config},
        {"ospf6", "ospf6d", ospf6d_config},
        {"bgp", "bgpd", bgpd_config},
        {"router", "ripd", ripd_config},
    };
    // Remembers the length of the fixed part, so that a longer vector later means at least one
    // protocol was accepted.
    size_t base = argv.size();
    std::string mode = nvram_safe_get("wk_mode");
    for (auto word : split_words(mode)) {
        for (const auto &p : protos) {
            if (word != p.word)
                continue;
            if ((word == "router" || word == "bgp") && rip_off()) {
                if (word == "router")
                    fputs("zebra disabled.\n", stderr);
                continue;
            }
            // zebra's file is written along with each protocol's, because the protocol daemons
            // work through zebra.
            if (!write_daemon_files(
                    "zebra", {{conf_path("zebra"), zebra_config(), 0600}, {conf_path(p.daemon), p.config(), 0600}}))
                continue;
            // Added only after both files are written. With wk_mode "ospf" the command ends in
            // "zebra ospfd".
            argv.emplace_back(p.daemon);
        }
    }
    if (argv.size() == base)
        return 0;
    return start_daemon({.name = "watchquagga", .argv = argv, .stop = stop_zebra});
}

int stop_zebra() {
    // The watchdog goes first; otherwise it could restart a daemon that has just been stopped.
    for (const char *d : {"watchquagga", "zebra", "ripd", "ospfd", "ospf6d", "bgpd"})
        stop_process(d, "daemon");
    return 0;
}

int start_quagga_writememory() {
    for (const char *d : suite_daemons) {
        std::string text, path = conf_path(d);
        // a configuration is a few kilobytes; anything far larger is not one
        if (f_exists(path) && read_file_max(path, text, 256 * 1024)) {
            nvram_nset(text, "{}_conf", d);
            nvram_nset("1", "{}_copt", d);
        } else {
            // With no readable file the flag is cleared and the stored text removed, so the next
            // start generates the configuration from the settings again.
            nvram_nset("0", "{}_copt", d);
            nvram_safe_unset(fmt::format("{}_conf", d));
        }
    }
    // Committed once after the loop, so all daemons' texts and flags go out together.
    nvram_async_commit();
    return 0;
}
