// The router's DHCP and DNS server: /tmp/dnsmasq.conf from the configuration, the daemon's start and
// stop, the resolver files and the commands restart_dns and dns_clear_resolv.
//
// Every value that lands in the line-oriented configuration (interface names, addresses, host and
// domain names, some of them learned from the WAN's DHCP server) is checked by type first: a newline
// in one would add a line of its own ("dhcp-script=", "conf-file=" ...). A bad value is dropped with
// a log line.
#include "services/dnsmasq.h"
#include "services/dns.h"
#include "services/smartdns.h"
#include "services/unbound.h"

#include "core/daemon.h"
#include "network/lan.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/runner.h"
#include "platform/system.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/wireless.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *CONF = "/tmp/dnsmasq.conf";
constexpr const char *LEASE_SCRIPT = "/etc/lease_update.sh";
constexpr const char *JFFS_LEASES = "/jffs/dnsmasq.leases";
constexpr const char *TMP_LEASES = "/tmp/dnsmasq.leases";

void drop(std::string_view what, std::string_view value) {
    kx_loginfo("dnsmasq", "ignoring {} \"{}\": not a valid value\n", what, std::string(value.substr(0, 64)));
}

// The value of a key when it is a valid interface name (logged and "" otherwise).
std::string ifname_key(std::string_view key) {
    std::string v = nvram_safe_get(key);
    if (v.empty() || valid_ifname(v))
        return v;
    drop(key, v);
    return {};
}

std::string ipv4_key(std::string_view key) {
    std::string v = nvram_safe_get(key);
    if (v.empty() || valid_ipv4(v))
        return v;
    drop(key, v);
    return {};
}

bool address_set(std::string_view addr) { return !addr.empty() && addr != "0.0.0.0" && valid_ipv4(addr); }

// The items of a comma- or blank-separated user list that pass the check.
std::vector<std::string> checked_list(std::string_view key, bool (*check)(std::string_view)) {
    std::vector<std::string> out;
    std::string value = nvram_safe_get(key);
    for (std::string_view w : split_words(value, ", \t\r\n")) {
        if (check(w))
            out.emplace_back(w);
        else
            drop(key, w);
    }
    return out;
}

bool valid_listen_address(std::string_view a) { return valid_ipv4(a) || valid_ipv6(a); }

// Interfaces other than the WAN face and the LAN that carry an address of their own.
std::vector<std::string> other_interfaces(const std::string &lan_ifname) {
    std::vector<std::string> out;
    std::string wanface = safe_get_wan_face();
    std::string all = getIfLists();
    for (std::string_view ifn : split_words(all)) {
        if (ifn == wanface || ifn == lan_ifname || !valid_ifname(ifn))
            continue;
        if (address_set(nvram_nget("{}_ipaddr", ifn)))
            out.emplace_back(ifn);
    }
    return out;
}

void add_unique(std::vector<std::string> &list, std::string v) {
    for (const std::string &o : list)
        if (o == v)
            return;
    list.push_back(std::move(v));
}

std::string join(const std::vector<std::string> &list, std::string_view sep) {
    std::string out;
    for (const std::string &s : list) {
        if (!out.empty())
            out += sep;
        out += s;
    }
    return out;
}

// The interface line: which interfaces (or, with the PPTP server, which addresses) dnsmasq serves.
// The names are collected and joined, so that every name is separated by one ",": a LAN that is not
// served leaves no empty item, and the first extra DHCP interface never runs into the one before.
std::string listen_line(const std::vector<mdhcpd_entry> &extra) {
    bool serves_lan = dnsmasq_serves_lan();
    std::string lan_ifname = ifname_key("lan_ifname");
    std::string lan_ipaddr = ipv4_key("lan_ipaddr");
    bool pptpd = nvram_matchi("pptpd_enable", 1);
    bool ipv6 = nvram_matchi("ipv6_enable", 1);
    std::vector<std::string> items;
    std::string head;

    if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
        head = "interface=";
        std::string hs = ifname_key(nvram_matchi("hotss_enable", 1) ? "hotss_interface" : "chilli_interface");
        if (!hs.empty())
            add_unique(items, hs);
        if (serves_lan && !lan_ifname.empty() && hs != lan_ifname)
            add_unique(items, lan_ifname);
    } else if (pptpd) {
        head = "listen-address=";
        items.emplace_back("127.0.0.1");
        if (serves_lan) {
            if (!lan_ipaddr.empty())
                add_unique(items, lan_ipaddr);
            if (ipv6 && !lan_ifname.empty()) {
                std::string a6 = getifaddr(lan_ifname, 10);
                if (!a6.empty())
                    add_unique(items, a6);
            }
        }
        for (const std::string &ifn : other_interfaces(lan_ifname))
            add_unique(items, nvram_nget("{}_ipaddr", ifn));
        if (nvram_exists("dnsmasq_addlisten"))
            for (std::string &a : checked_list("dnsmasq_addlisten", valid_listen_address))
                add_unique(items, std::move(a));
    } else {
        head = "interface=";
        if (serves_lan && !lan_ifname.empty())
            add_unique(items, lan_ifname);
        for (const std::string &ifn : other_interfaces(lan_ifname))
            add_unique(items, ifn);
        for (const char *key : {"dnsmasq_addif", "dnsmasq_addifvpn"})
            if (nvram_exists(key))
                for (std::string &a : checked_list(key, valid_ifname))
                    add_unique(items, std::move(a));
    }

    for (const mdhcpd_entry &e : extra) {
        if (e.state == "Off" || !e.has_net)
            continue;
        if (pptpd) {
            add_unique(items, nvram_nget("{}_ipaddr", e.ifname));
            if (ipv6) {
                std::string a6 = getifaddr(e.ifname, 10);
                if (!a6.empty())
                    add_unique(items, a6);
            }
        } else {
            add_unique(items, e.ifname);
        }
    }
    // Nothing to serve: loopback only, rather than no line at all (which would serve every
    // interface, the WAN's too).
    if (items.empty())
        items.emplace_back(head == "interface=" ? "lo" : "127.0.0.1");
    return head + join(items, ",") + "\n";
}

std::string domain_line() {
    std::string domain;
    const char *key = nullptr;
    if (nvram_match("dhcp_domain", "wan")) {
        key = nvram_empty("wan_domain") ? "wan_get_domain" : "wan_domain";
    } else {
        key = "lan_domain";
    }
    domain = nvram_safe_get(key);
    if (domain.empty())
        return {};
    if (!valid_hostname(domain)) {
        drop(key, domain);
        return {};
    }
    return fmt::format("domain={}\n", domain);
}

// The DHCP part: lease storage, pools, options and static hosts.
void dhcp_part(std::string &out, const std::vector<mdhcpd_entry> &extra, bool static_changed, bool dns_off) {
    bool lan_dhcp = dnsmasq_serves_dhcp();
    std::string lan_ifname = ifname_key("lan_ifname");
    std::string lan_ipaddr = ipv4_key("lan_ipaddr");
    std::string lan_netmask = ipv4_key("lan_netmask");
    if (lan_dhcp && (lan_ifname.empty() || lan_ipaddr.empty() || lan_netmask.empty())) {
        kx_loginfo("dnsmasq", "no DHCP on the LAN: lan_ifname, lan_ipaddr or lan_netmask missing\n");
        lan_dhcp = false;
    }
    std::vector<static_lease> leases = get_static_leases();

    if (nvram_matchi("dhcpd_usenvram", 1)) {
        out += "leasefile-ro\n";
        out += fmt::format("dhcp-script={}\n", sys_path(LEASE_SCRIPT));
    } else {
        out += fmt::format("dhcp-leasefile={}\n", sys_path(dnsmasq_jffs_leases() ? JFFS_LEASES : TMP_LEASES));
    }

    long lease_max = lan_dhcp ? nvram_geti("dhcp_num") + nvram_geti("static_leasenum") : 0;
    for (const mdhcpd_entry &e : extra)
        if (e.state == "On" && e.has_net)
            lease_max += std::atol(e.count.c_str());
    out += fmt::format("dhcp-lease-max={}\n", lease_max);

    if (lan_dhcp)
        out += fmt::format("dhcp-option={},3,{}\n", lan_ifname, lan_ipaddr);
    for (const mdhcpd_entry &e : extra)
        if (e.state == "On" && e.has_net)
            out += fmt::format("dhcp-option={},3,{}\n", e.ifname, nvram_nget("{}_ipaddr", e.ifname));

    std::string wins = ipv4_key("wan_wins");
    if (!wins.empty() && wins != "0.0.0.0")
        out += fmt::format("dhcp-option=44,{}\n", wins);

    if (dns_off) {
        out += "port=0\n";
        if (nvram_matchi("recursive_dns", 1) || nvram_matchi("smartdns", 1)) {
            if (!lan_ipaddr.empty())
                out += fmt::format("dhcp-option=6,{}\n", lan_ipaddr);
        } else {
            std::vector<std::string> dns = get_dns_list();
            if (!dns.empty()) {
                out += "dhcp-option=6";
                for (const std::string &d : dns)
                    out += "," + d;
                out += "\n";
            }
        }
    }
    if (nvram_matchi("auth_dnsmasq", 1))
        out += "dhcp-authoritative\n";

    if (lan_dhcp) {
        std::string from, to;
        std::string start = nvram_safe_get("dhcp_start");
        std::string lease = nvram_safe_get("dhcp_lease");
        if (!valid_number(lease))
            lease = "1440";
        if (dhcp_pool_range(start, nvram_geti("dhcp_num"), from, to))
            out += fmt::format("dhcp-range={},{},{},{},{}m\n", lan_ifname, from, to, lan_netmask, lease);
        else
            kx_loginfo("dnsmasq", "no LAN pool: dhcp_start \"{}\" or dhcp_num \"{}\" is not valid\n",
                       start.substr(0, 64), nvram_safe_get("dhcp_num").substr(0, 16));
    }
    for (const mdhcpd_entry &e : extra) {
        if (e.state != "On" || !e.has_net)
            continue;
        std::string ip = nvram_nget("{}_ipaddr", e.ifname), mask = nvram_nget("{}_netmask", e.ifname);
        // the pool starts at e.start within the interface's network
        std::string first = get_complete_ip(get_network(ip, mask), e.start);
        std::string from, to;
        if (dhcp_pool_range(first, std::atol(e.count.c_str()), from, to))
            out += fmt::format("dhcp-range={},{},{},{},{}m\n", e.ifname, from, to, mask, e.lease);
    }

    bool first_host = true;
    for (const static_lease &l : leases) {
        out += fmt::format("dhcp-host={},{},{},{}\n", l.mac, l.name, l.ip,
                           l.minutes.empty() ? std::string("infinite") : l.minutes + "m");
        if (static_changed)
            nvram_safe_unset(fmt::format("dnsmasq_lease_{}", l.ip));
        if (!nvram_matchi("recursive_dns", 1)) {
            if (first_host)
                write_hosts();
            first_host = false;
            add_host(l.name, l.ip, 1);
        }
    }
}

// Stops the daemon; 1 when one was running. dnsmasq ends within milliseconds of SIGTERM, and it is
// restarted on every WAN-up: waiting in steps of 2 ms (up to 200 ms) keeps the DNS gap short; one
// that is still there then gets the usual timed stop, ending in SIGKILL.
int stop_daemon() {
    if (pidof("dnsmasq") < 1)
        return 0;
    killall("dnsmasq", SIGTERM);
    for (int i = 0; i < 100 && pidof("dnsmasq") > 0; i++)
        msleep(2);
    if (!stop_process("dnsmasq", "daemon"))
        kx_loginfo("dnsmasq", "daemon successfully stopped\n");
    return 1;
}

// Writes a fixed file when it is missing or differs from the built-in text.
void install_fixed(const char *path, std::string_view text, mode_t mode) {
    if (read_file(path) != text)
        write_file_excl(path, text, mode);
    chmod(path, mode);
}

}   // namespace

// --- shared with the resolvers ---------------------------------------------------------------

bool dnsmasq_serves_lan() { return !nvram_matchi("dhcpfwd_enable", 1) || nvram_matchi("dns_crypt", 1); }

bool dnsmasq_serves_dhcp() {
    return getWET().empty() && nvram_match("lan_proto", "dhcp") && !nvram_matchi("dhcpfwd_enable", 1);
}

bool dnsmasq_jffs_leases() {
    if (!jffs_mounted() || !nvram_matchi("dhcpd_usejffs", 1))
        return false;
    int fd = open(sys_path(JFFS_LEASES).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

std::vector<static_lease> get_static_leases() {
    std::vector<static_lease> out;
    long num = nvram_geti("static_leasenum");
    if (num <= 0)
        return out;
    std::string list = nvram_safe_get("static_leases");
    std::vector<std::string_view> words = split_words(list, " \t\r\n");
    // the count may claim more entries than the list holds: those are empty and skipped
    long n = std::min<long>(num, static_cast<long>(words.size()));
    for (long i = 0; i < n; i++) {
        std::string_view w = words[static_cast<size_t>(i)];
        static_lease l{getentrybyidx_d(w, 0, "="), getentrybyidx_d(w, 1, "="), getentrybyidx_d(w, 2, "="),
                       getentrybyidx_d(w, 3, "=")};
        if (l.mac.empty() || l.name.empty() || l.ip.empty())
            continue;
        if (!valid_mac(l.mac) || !valid_hostname(l.name) || !valid_ipv4(l.ip) ||
            !(l.minutes.empty() || valid_number(l.minutes))) {
            drop("static lease", w);
            continue;
        }
        out.push_back(std::move(l));
    }
    return out;
}

std::vector<mdhcpd_entry> get_mdhcpd_entries() {
    std::vector<mdhcpd_entry> out;
    if (!nvram_exists("mdhcpd_count"))
        return out;
    long num = nvram_geti("mdhcpd_count");
    std::string list = nvram_safe_get("mdhcpd");
    std::vector<std::string_view> words = split_words(list, " \t\r\n");
    long n = std::min<long>(num, static_cast<long>(words.size()));
    for (long i = 0; i < n; i++) {
        std::string_view w = words[static_cast<size_t>(i)];
        mdhcpd_entry e{getentrybyidx(w, 0), getentrybyidx(w, 1), getentrybyidx(w, 2), getentrybyidx(w, 3),
                       getentrybyidx(w, 4)};
        if (e.lease.empty())
            e.lease = "3660";
        if (!valid_ifname(e.ifname) || !valid_number(e.start) || !valid_number(e.count) || !valid_number(e.lease) ||
            std::atol(e.start.c_str()) > 254) {
            if (e.state == "fwd" && valid_ifname(e.ifname)) {
                out.push_back(std::move(e));   // a forwarded interface needs no pool
                continue;
            }
            drop("DHCP interface entry", w);
            continue;
        }
        e.has_net = address_set(nvram_nget("{}_ipaddr", e.ifname)) && valid_ipv4(nvram_nget("{}_netmask", e.ifname));
        out.push_back(std::move(e));
    }
    return out;
}

bool dhcp_pool_range(std::string_view first, long count, std::string &from, std::string &to) {
    auto start = ipv4_to_u32(first);
    if (!start || count <= 0)
        return false;
    // 64-bit arithmetic: the last address may pass 255.255.255.255, which a 32-bit long cannot show
    uint64_t a = *start;
    uint64_t b = a + static_cast<uint64_t>(count) - 1;
    if (b > 0xffffffffULL)
        return false;
    from = u32_to_ipv4(static_cast<uint32_t>(a));
    to = u32_to_ipv4(static_cast<uint32_t>(b));
    return true;
}

std::string daemon_config_path(std::string_view service, std::string_view name, const std::string &generated) {
    std::string path = getdefaultconfig(service, name);
    return path.starts_with(sys_path("/jffs/")) ? path : generated;
}

// --- the configuration -----------------------------------------------------------------------

std::string dnsmasq_config(bool static_changed) {
    std::vector<mdhcpd_entry> extra = get_mdhcpd_entries();
    std::string out = listen_line(extra);
    out += fmt::format("resolv-file={}\n", sys_path(RESOLV_DNSMASQ));
    if (nvram_matchi("dnsmasq_strict", 1))
        out += "strict-order\n";

    bool smartdns = nvram_matchi("smartdns", 1);
    if (smartdns) {
        nvram_seti("dns_crypt", 0);
        out += "server=127.0.0.1#6053\nno-resolv\n";
    }
    if (nvram_matchi("dns_crypt", 1)) {
        nvram_seti("recursive_dns", 0);
        out += "server=127.0.0.1#30\nno-resolv\n";
    }
    if (nvram_matchi("recursive_dns", 1) && !smartdns)
        out += "server=127.0.0.1#7053\nno-resolv\n";
    if (nvram_match("tor_enable", "1") && !smartdns) {
        std::string lan_ipaddr = ipv4_key("lan_ipaddr");
        if (!lan_ipaddr.empty())
            out += fmt::format("server={}#5353\n", lan_ipaddr);
    }

    out += domain_line();

    // DNS off: "port=0" whatever the DHCP part holds, so that a resolver that took port 53 in
    // dnsmasq's place never finds it taken.
    bool dns_off = nvram_match("dns_dnsmasq", "0");
    if (dnsmasq_serves_dhcp() || nvram_geti("mdhcpd_count") > 0)
        dhcp_part(out, extra, static_changed, dns_off);
    else if (dns_off)
        out += "port=0\n";

    out += fmt::format("bogus-priv\nconf-file={}\nclear-on-reload\n", sys_path("/etc/rfc6761.conf"));
    if (nvram_matchi("dnssec", 1)) {
        out += fmt::format("conf-file={}\ndnssec\n", sys_path("/etc/trust-anchors.conf"));
        if (!nvram_matchi("ntp_enable", 1))
            out += "dnssec-no-timecheck\n";
        out += nvram_matchi("dnssec_cu", 1) ? "dnssec-check-unsigned\n" : "dnssec-check-unsigned=no\n";
    }
    if (nvram_matchi("dnssec_proxy", 1))
        out += "proxy-dnssec\n";
    if (nvram_matchi("dnsmasq_rc", 1))
        out += "dhcp-rapid-commit\n";
    if (nvram_matchi("dnsmasq_no_dns_rebind", 1))
        out += "stop-dns-rebind\n";
    if (nvram_matchi("dnsmasq_add_mac", 1))
        out += "add-mac\n";

    if (!nvram_matchi("privoxy_enable", 1)) {
        out += "dhcp-option=252,\"\\n\"\n";
    } else if (nvram_matchi("privoxy_transp_enable", 1)) {
        out += "dhcp-option=252,http://config.privoxy.org/wpad.dat\n";
    } else {
        std::string lan_ipaddr = ipv4_key("lan_ipaddr");
        out += fmt::format("dhcp-option=252,http://{}/wpad.dat\n", lan_ipaddr);
    }

    std::string options = nvram_safe_get("dnsmasq_options");
    if (smartdns && !nvram_matchi("dnssec", 1))
        out += "cache-size=0\n";
    else if (options.find("cache-size=") == std::string::npos)
        out += fmt::format("cache-size={}\n", nvram_default_geti("dnsmasq_cachesize", 1500));
    if (options.find("dns-forward-max=") == std::string::npos)
        out += fmt::format("dns-forward-max={}\n", nvram_default_geti("dnsmasq_forward_max", 150));

    if (nvram_matchi("dnsmasq_ms_telemetry", 1))
        for (std::string_view h : os_telemetry_hosts)
            out += fmt::format("server=/{}/\n", h);
    if (nvram_matchi("dnsmasq_ubnt_telemetry", 1))
        for (std::string_view h : device_telemetry_hosts)
            out += fmt::format("server=/{}/\n", h);
    if (nvram_matchi("dns_redirectdot", 1))
        out += fmt::format("address=/{}/\n", doh_canary_domain);

    if (!options.empty()) {
        out += options;
        if (options.back() != '\n')
            out += "\n";
    }
    return out;
}

// --- service routines ------------------------------------------------------------------------

int start_dnsmasq() {
    // a DHCP-serving LAN needs the server: switched on (an unset key counts as off)
    if (nvram_match("lan_proto", "dhcp") && !nvram_matchi("dnsmasq_enable", 1)) {
        nvram_seti("dnsmasq_enable", 1);
        nvram_commit();
    }
    if (!nvram_matchi("dnsmasq_enable", 1)) {
        stop_dnsmasq();
        return 0;
    }
    // Port 53 may change hands (dns_dnsmasq, smartdns or recursive_dns switched since the running
    // daemons started): whatever leaves a port is stopped before anything that takes it starts.
    // Without its DNS the new dnsmasq leaves port 53 to a resolver, so the old one, which may still
    // hold it, goes first; a SmartDNS left from before it was switched off keeps its port; an unbound
    // on the wrong port moves only through a stop and a start.
    if (!dnsmasq_answers_dns())
        stop_daemon();
    if (!nvram_matchi("smartdns", 1))
        stop_smartdns();
    bool move_unbound = unbound_misplaced();
    if (move_unbound)
        stop_unbound();
    start_smartdns();
    bool static_changed = nvram_state_change("static_leases") != 0;
    update_timezone();

    if (nvram_matchi("dns_crypt", 1)) {
        stop_process("dnscrypt-proxy", "daemon");
        eval_va("dnscrypt-proxy", "-d", "-S", "-a", "127.0.0.1:30", "-R", nvram_safe_get("dns_crypt_resolver"), "-L",
                "/etc/dnscrypt/dnscrypt-resolvers.csv");
    }

    auto prepare = [move_unbound] {
        install_fixed(sys_path("/etc/rfc6761.conf").c_str(), rfc6761_conf, 0644);
        install_fixed(sys_path("/etc/trust-anchors.conf").c_str(), trust_anchors_conf, 0644);
        install_fixed(sys_path(LEASE_SCRIPT).c_str(), lease_update_script, 0700);
        dns_to_resolv();
        if (move_unbound)
            start_unbound();   // on its port now, which the new dnsmasq leaves free
    };
    // a daemon still running (a plain start, not a restart) would keep the ports: it is replaced
    const std::string conf_file = sys_path(CONF);
    start_daemon({.name = "dnsmasq",
                  .files = {{conf_file, dnsmasq_config(static_changed)}},
                  .argv = {"dnsmasq", "-u", "root", "-g", "root", "-C",
                           daemon_config_path("dnsmasq", "dnsmasq.conf", conf_file)},
                  .log_command = false,
                  .stop = stop_daemon,
                  .prepare = prepare});
    return 0;
}

int stop_dnsmasq() {
    stop_smartdns();
    if (stop_daemon())
        unlink(sys_path(RESOLV_DNSMASQ).c_str());
    return 0;
}

int restart_dnsmasq() {
    stop_dnsmasq();
    start_dnsmasq();
    return 0;
}

int restart_dns_main(int argc, char **argv) {
    restart_dnsmasq();
    stop_smartdns();
    start_smartdns();
    return 0;
}

int start_dns_clear_resolv() {
    stop_daemon();
    if (write_file(sys_path(RESOLV_CONF), " ") != 0)
        kx_logerrno("dnsmasq", sys_path(RESOLV_CONF));
    return 0;
}
