// The validating recursive resolver: /tmp/unbound.conf and the daemon. Beside a DNS-answering
// dnsmasq (or SmartDNS) it listens on port 7053 and dnsmasq forwards to it; otherwise it takes
// port 53 itself.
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
#include "services/dns.h"
#include "services/dnsmasq.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

// Writes the resolver's configuration from the settings, the processor count and a hosts file, and
// runs the daemon on it. start_unbound passes the text from unbound_config to start_daemon,
// together with a preparation step that fills the hosts file and makes /etc/unbound writable.
// unbound_port is the single source of the port: the configuration listens on it, and
// unbound_misplaced checks through /proc that the running process really holds it. The /proc
// helpers match the process's socket inodes against the kernel's UDP tables.
constexpr const char *CONF = "/tmp/unbound.conf";

// Compares the second field of each mount line, the mount point, as a whole: a mount on /etc does
// not count as one on /etc/unbound.
bool mounted_at(std::string_view target) {
    std::string mounts = read_file("/proc/self/mounts");
    for (std::string_view line : split_words(mounts, "\n")) {
        std::vector<std::string_view> fields = split_words(line, " ");
        if (fields.size() > 1 && fields[1] == target)
            return true;
    }
    return false;
}

// The socket inodes ("123" of "socket:[123]") among the open descriptors of a process.
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> out;
    std::string dir = fmt::format("/proc/{}/fd", pid);
    DIR *d = opendir(dir.c_str());
    // A process that has ended, or whose descriptors cannot be read, yields an empty set.
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        char target[64];
        // readlinkat adds no terminating zero, so the view below takes its length from n. Entries
        // that are not links, such as "." and "..", fail here and are skipped.
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        if (n <= 0)
            continue;
        std::string_view t(target, static_cast<size_t>(n));
        // For "socket:[123]", 12 characters long, this takes 3 characters from position 8: "123".
        if (t.rfind("socket:[", 0) == 0 && t.back() == ']')
            out.emplace(t.substr(8, t.size() - 9));
    }
    closedir(d);
    return out;
}

// A running process of that name has a UDP socket bound to the port (IPv4 or IPv6).
bool holds_udp_port(std::string_view name, int port) {
    std::set<std::string> inodes;
    for (pid_t pid : pidsof(name))
        inodes.merge(socket_inodes(pid));
    // Without sockets nothing can match, so the kernel tables are not read.
    if (inodes.empty())
        return false;
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::string text = read_file(table);
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
        for (std::string_view line : split_words(text, "\n")) {
            std::vector<std::string_view> f = split_words(line, " ");
            if (f.size() < 10)
                continue;
            // The address is hexadecimal, "00000000:1B8D" for port 7053. The header's
            // "local_address" has no colon and drops out here.
            size_t colon = f[1].rfind(':');
            if (colon == std::string_view::npos)
                continue;
            std::string hex(f[1].substr(colon + 1));
            if (std::strtol(hex.c_str(), nullptr, 16) == port && inodes.count(std::string(f[9])))
                return true;
        }
    }
    return false;
}

}   // namespace

// True when a daemon running on the generated configuration should not be running at all, or does
// not hold the port the settings now call for. With recursive_dns off the answer comes without a
// search through /proc.
bool unbound_misplaced() {
    // a user's own configuration on flash chooses its own port
    const std::string conf_file = sys_path(CONF);
    if (pidof("unbound") < 1 || daemon_config_path("unbound", "unbound.conf", conf_file) != conf_file)
        return false;
    return !nvram_matchi("recursive_dns", 1) || !holds_udp_port("unbound", unbound_port());
}

// Port 53 is taken only when neither dnsmasq nor SmartDNS answers there. smartdns_config names
// 7053 literally as its upstream.
int unbound_port() { return dnsmasq_answers_dns() || nvram_matchi("smartdns", 1) ? 7053 : 53; }

std::string unbound_config(int ncpu, const std::string &hosts_file) {
    int port = unbound_port();
    // Keeps the division of 1024 by ncpu below from dividing by zero.
    if (ncpu < 1)
        ncpu = 1;
    std::string out = "server:\nverbosity: 1\n";
    out += fmt::format("interface: 0.0.0.0@{}\n", port);
    if (nvram_match("ipv6_enable", "1"))
        out += fmt::format("interface: ::0@{}\n", port);
    // The daemon updates the trust anchor file itself, which is why start_unbound puts a writable
    // copy over /etc/unbound.
    out += "outgoing-num-tcp: 10\n"
           "incoming-num-tcp: 10\n"
           "msg-buffer-size: 8192\n"
           "msg-cache-size: 1m\n"
           "num-queries-per-thread: 30\n"
           "rrset-cache-size: 2m\n"
           "infra-cache-numhosts: 200\n"
           "username: \"\"\n"
           "pidfile: \"" + sys_path("/var/run/unbound.pid") + "\"\n"
           "root-hints: \"/etc/unbound/named.cache\"\n"
           "target-fetch-policy: \"2 1 0 0 0 0\"\n"
           "harden-short-bufsize: yes\n"
           "harden-large-queries: yes\n"
           "auto-trust-anchor-file: \"/etc/unbound/root.key\"\n"
           "key-cache-size: 100k\n"
           "neg-cache-size: 10k\n";
    out += fmt::format("num-threads: {}\n", ncpu);
    // Unbound wants slab counts that are powers of two; this finds the first one not below the
    // thread count, at least 2. Three processors give 4, five give 8.
    int slabs = 2;
    if (ncpu <= 1) {
        out += "so-reuseport: yes\n";
    } else {
        out += "so-reuseport: no\n";
        while (slabs < ncpu)
            slabs *= 2;
    }
    for (const char *k : {"msg-cache-slabs", "rrset-cache-slabs", "infra-cache-slabs", "key-cache-slabs"})
        out += fmt::format("{}: {}\n", k, slabs);
    // The range applies per thread, so 1024 is divided among them: one processor gives 974, four
    // give 256 - 50 = 206. A share of 50 or less stays whole, so the subtraction never reaches
    // zero.
    int range = 1024 / ncpu;
    if (range > 50)
        range -= 50;
    out += fmt::format("outgoing-range: {}\n", range);

    // An empty prefix is passed over silently; a malformed one is logged and gets no line.
    if (nvram_matchi("ipv6_enable", 1) && nvram_matchi("radvd_enable", 1)) {
        std::string prefix = nvram_match("ipv6_typ", "ipv6to4") ? "0:0:0:1::" : nvram_safe_get("ipv6_prefix");
        if (!prefix.empty()) {
            if (valid_ipv6(prefix))
                out += fmt::format("access-control: {}/64 allow\n", prefix);
            else
                kx_loginfo("unbound", "ignoring ipv6_prefix: not an IPv6 prefix\n");
        }
    }
    out += "access-control: 127.0.0.0/8 allow\n";
    std::string lan_ip = nvram_safe_get("lan_ipaddr"), lan_mask = nvram_safe_get("lan_netmask");
    // a netmask without a prefix length, or one of no bits (which would let the whole Internet ask),
    // gives no access-control line
    if (int bits = netmask_prefix(lan_mask); valid_ipv4(lan_ip) && bits >= 1)
        out += fmt::format("access-control: {}/{} allow\n", lan_ip, bits);
    else
        kx_loginfo("unbound", "ignoring {}: not an address: no access for the LAN\n",
                   valid_ipv4(lan_ip) ? "lan_netmask" : "lan_ipaddr");
    // On port 53, clients of the other interfaces can ask directly, so their networks need lines
    // of their own.
    if (port == 53) {
        std::string wanface = safe_get_wan_face(), lan_ifname = nvram_safe_get("lan_ifname");
        std::string all = getIfLists();
        for (std::string_view ifn : split_words(all)) {
            // The WAN's network must not be let in here, and the LAN already has its line.
            if (ifn == wanface || ifn == lan_ifname)
                continue;
            std::string ip = nvram_nget("{}_ipaddr", ifn), mask = nvram_nget("{}_netmask", ifn);
            // An interface without an address is normal and not worth a log line.
            if (ip.empty() || ip == "0.0.0.0")
                continue;
            int bits = netmask_prefix(mask);
            if (!valid_ipv4(ip) || bits < 1) {
                if (valid_ifname(ifn))
                    kx_loginfo("unbound", "ignoring {}_{}: not an address\n", ifn,
                               valid_ipv4(ip) ? "netmask" : "ipaddr");
                continue;
            }
            out += fmt::format("access-control: {}/{} allow\n", ip, bits);
        }
    }

    // the host file's names answered locally; a line that is not an address and a plain name is
    // skipped with a log line (a quote in a name would end the record)
    std::string hosts = read_file(hosts_file);
    // A view that shrinks from the front; hosts must outlive it.
    std::string_view rest = hosts;
    for (int line_no = 1; !rest.empty(); line_no++) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        // Steps over the line and its line break. The minimum covers a last line without one,
        // where size + 1 would pass the end.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        // The comment is cut only after the step above, which needs the full length.
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> w = split_words(line, " \t\r");
        if (w.empty())
            continue;
        bool name_ok = w.size() >= 2 && valid_hostname(w[1]);
        if (name_ok && valid_ipv4(w[0]))
            out += fmt::format("local-data: \"{} A {}\"\n", w[1], w[0]);
        else if (name_ok && valid_ipv6(w[0]))
            out += fmt::format("local-data: \"{} AAAA {}\"\n", w[1], w[0]);
        else
            kx_loginfo("unbound", "ignoring line {} of {}: not an address and a host name\n", line_no, hosts_file);
    }
    // These open new sections, so server options must be added above them.
    out += "python:\nremote-control:\n";
    return out;
}

int start_unbound() {
    // A start with the resolver switched off acts as a stop, which also makes restart_unbound
    // follow the setting.
    if (!nvram_matchi("recursive_dns", 1)) {
        stop_unbound();
        return 0;
    }
    update_timezone();
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    auto prepare = [] {
        // write_hosts must come before the first add_host and runs once; with no static leases
        // neither is called.
        bool first = true;
        for (const static_lease &l : get_static_leases()) {
            if (first)
                write_hosts();
            first = false;
            add_host(l.name, l.ip, 1);
        }
        // the daemon writes below /etc/unbound (the trust anchor): run it on a writable copy, once
        if (d_exists("/etc/unbound") && !mounted_at("/etc/unbound")) {
            // The copy has to exist before it is bound over the original. On later starts the
            // mount is found and this is skipped, so what the daemon wrote is kept and mounts do
            // not pile up.
            mkdir_p(sys_path("/tmp/etc"));
            eval_va("cp", "-R", "/etc/unbound", sys_path("/tmp/etc"));
            eval_va("mount", "--bind", sys_path("/tmp/etc/unbound"), "/etc/unbound");
        }
    };
    const std::string conf_file = sys_path(CONF);
    start_daemon({.name = "unbound",
                  .files = {{conf_file, unbound_config(n > 0 ? static_cast<int>(n) : 1, "/etc/hosts")}},
                  .argv = {"unbound", "-c", daemon_config_path("unbound", "unbound.conf", conf_file)},
                  .reload = true,
                  .prepare = prepare});
    return 0;
}

// The bind mount stays in place, so the next start finds the updated trust anchor.
int stop_unbound() {
    stop_process("unbound", "daemon");
    return 0;
}

int restart_unbound() { return start_unbound(); }
