// IPv6 services. Every value that enters a daemon's configuration is checked by type first:
// addresses from the store or from the ISP's DHCPv6 answers could otherwise end a quoted string or
// add a statement to the file.
#include "network/ipv6.h"

#include "core/daemon.h"
#include "core/service_table.h"
#include "network/dns.h"
#include "network/wan.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace {
// Turns nvram settings and the DHCPv6 client's answers into configurations for dhcp6c, dhcp6s and
// radvd, and starts and stops those daemons, the kernel modules and the 6in4 tunnel. The parts
// share their state through nvram: start_dhcp6c clears the learned prefix, router address and DNS
// keys, dhcp6c_state_main fills them again from the LAN interface and the client's environment,
// and dhcp6s_config and radvd_config read them. When a learned value changes, the hook rewrites
// the resolver files and restarts the LAN-side daemons, because they get a new configuration only
// at their start.
constexpr const char *TAG = "ipv6";

// "" stands for an unusable name, and callers test for it: start_dhcp6s then does not start, and
// the tunnel functions skip their LAN address steps.
std::string lan_ifname() {
    std::string lan = nvram_safe_get("lan_ifname");
    return valid_ifname(lan) ? lan : std::string();
}

// The interface whose router advertisements are accepted.
std::string ra_ifname() {
    // With the WAN disabled, advertisements can come only from a router on the LAN side. The name
    // becomes part of a /proc/sys path, so an invalid one yields "" and the callers skip the
    // write.
    std::string i = nvram_match("wan_proto", "disabled") ? nvram_safe_get("lan_ifname") : safe_get_wan_face();
    return valid_ifname(i) ? i : std::string();
}

// The words of a list that are IPv6 addresses; the others are logged and dropped.
std::string ipv6_words(std::string_view list, std::string_view what) {
    std::string out;
    for (std::string_view w : split_words(list)) {
        if (!valid_ipv6(w)) {
            kx_loginfo(TAG, "invalid {} \"{}\": skipped\n", what, w);
            continue;
        }
        if (!out.empty())
            out += ' ';
        out += w;
    }
    return out;
}

// The even length matters because hex_pairs takes two digits at a time and would drop a last
// single one. Empty is refused too, which leaves dhcp6c_config to tell an unset key from a
// malformed one.
bool hex_string(std::string_view v) {
    return !v.empty() && v.size() % 2 == 0 && v.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// "61:62" for "ab" (each character as two hexadecimal digits) or, for a hexadecimal string, its
// digits in pairs.
std::string hex_pairs(std::string_view v) {
    std::string out;
    // The colon goes before each pair but the first: "0a1b" gives "0a", then "0a:1b".
    for (size_t i = 0; i + 1 < v.size(); i += 2)
        out += fmt::format("{}{}", out.empty() ? "" : ":", v.substr(i, 2));
    return out;
}

// Each byte brings its own leading colon, so the result can follow a length field directly: "ab"
// gives ":61:62", and an empty text adds nothing.
std::string char_bytes(std::string_view v) {
    std::string out;
    // Taken as unsigned, a byte from 0x80 up prints as two digits instead of a negative number.
    for (unsigned char c : v)
        out += fmt::format(":{:02X}", c);
    return out;
}

void write_duid(const char *path, std::string_view mac) {
    std::string file = sys_path(path);
    // The old file goes before the MAC is looked at, so a missing MAC leaves no file rather than
    // the DUID of an earlier address.
    unlink(file.c_str());
    std::string bytes = duid_file_bytes(mac);
    if (bytes.empty()) {
        kx_loginfo(TAG, "no DUID written to {}: no MAC address\n", file);
        return;
    }
    if (write_file_excl(file, bytes, 0644) != 0)
        kx_logerrno(TAG, file.c_str());
}
}   // namespace

// --- values ------------------------------------------------------------------------------------

int ipv6_pf_len() {
    // The fallback also covers 0, and it keeps the length inside the 0..128 that ipv6_masked
    // accepts.
    int len = nvram_geti("ipv6_pf_len");
    return len >= 1 && len <= 128 ? len : 64;
}

std::string duid_file_bytes(std::string_view mac) {
    unsigned b[6];
    // Catches text after the sixth byte: with anything left over sscanf returns 7 instead of 6,
    // and the MAC is refused.
    char end;
    std::string m(mac);
    if (std::sscanf(m.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &end) != 6)
        return {};
    // Counts the 4 type bytes and the 6 MAC bytes but not itself, so the result is 12 bytes long.
    uint16_t len = 10;
    std::string out(reinterpret_cast<const char *>(&len), 2);
    // The explicit size is needed because the literal starts with a zero byte; without it the
    // string would end there and be empty.
    out += std::string("\x00\x03\x00\x01", 4);
    for (unsigned x : b)
        out += static_cast<char>(x);
    return out;
}

std::string ipv6_masked(std::string_view addr, int len) {
    in6_addr a{};
    // A text with a prefix length such as "2001:db8::1/64" is accepted; what follows the slash is
    // ignored in favour of len.
    std::string t(addr.substr(0, addr.find('/')));
    if (inet_pton(AF_INET6, t.c_str(), &a) != 1 || len < 0 || len > 128)
        return {};
    // Clears bit by bit from len to the end, the highest bit of a byte counting first. With len
    // 60, bits 60 to 63 are the low half of byte 7, so 2001:db8:0:1f::1 becomes 2001:db8:0:10::.
    // With len 128 nothing is cleared.
    for (int bit = len; bit < 128; bit++)
        a.s6_addr[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, buf, sizeof buf) ? buf : "";
}

std::string dhcp6c_config(std::string_view wan_face) {
    // Opens the interface block, which stays open for the optional raw options below; the "}};"
    // before id-assoc closes it. Doubled braces are fmt's escape for a single one.
    std::string c = fmt::format("interface {} {{\n send ia-pd 0;\n send rapid-commit;\n request domain-name-servers;\n"
                                " script \"{}\";\n",
                                wan_face, "/sbin/dhcp6c-state");
    if (nvram_match("wan_proto", "dhcp_auth")) {
        c += "send raw-option 6 00:0b:00:11:00:17:00:18;\n";
        // These two values are expected as hexadecimal digits already and are sent as they are. An
        // empty value is passed over silently, a malformed one is logged, and the rest of the
        // configuration is still made.
        for (auto [key, opt] : {std::pair{"dhcp6c_authentication", 11}, std::pair{"dhcp6c_clientid", 1}}) {
            std::string v = nvram_safe_get(key);
            if (hex_string(v))
                c += fmt::format("send raw-option {} {};\n", opt, hex_pairs(v));
            else if (!v.empty())
                kx_loginfo(TAG, "{} is no hexadecimal string: not sent\n", key);
        }
        // Unlike the two values above, the classes are plain text and are converted character by
        // character. Each needs a length field of two bytes, hence the limit of 0x10000: 300
        // characters give 01:2C.
        std::string vc = nvram_safe_get("dhcp6c_vendorclass"), uc = nvram_safe_get("dhcp6c_userclass");
        if (!vc.empty() && vc.size() < 0x10000)
            c += fmt::format("send raw-option 16 00:00:04:0e:{:02X}:{:02X}{};\n", vc.size() >> 8, vc.size() & 0xff,
                             char_bytes(vc));
        if (!uc.empty() && uc.size() < 0x10000)
            c += fmt::format("send raw-option 15 {:02X}:{:02X}{};\n", uc.size() >> 8, uc.size() & 0xff, char_bytes(uc));
    }
    // sla-len is the number of bits between the delegated prefix and the /64 of the LAN: a /56
    // gives 8, a /60 gives 4. Read directly instead of through ipv6_pf_len, since a length above
    // 64 would make the difference negative; such values give 0.
    int pf = nvram_geti("ipv6_pf_len");
    int sla = pf >= 1 && pf <= 64 ? 64 - pf : 0;
    c += fmt::format("}};\nid-assoc pd 0 {{\n prefix-interface {} {{\n  sla-id 0;\n  sla-len {};\n }};\n}};\n"
                     "id-assoc na 0 {{ }};\n",
                     lan_ifname(), sla);
    return c;
}

std::string dhcp6s_config() {
    std::string lan = lan_ifname();
    std::string c = "option refreshtime 900;\n";
    // With dnsmasq enabled the LAN clients are sent to the router's own IPv6 address, otherwise
    // straight to the servers learned from the ISP. When neither yields a valid address the option
    // is left out.
    if (nvram_matchi("dnsmasq_enable", 1)) {
        std::string own = getifaddr(lan, AF_INET6);
        if (valid_ipv6(own))
            c += fmt::format("option domain-name-servers {};\n", own);
    } else {
        std::string dns = ipv6_words(nvram_safe_get("ipv6_get_dns"), "IPv6 DNS server");
        if (!dns.empty())
            c += fmt::format("option domain-name-servers {};\n", dns);
    }
    std::string domain = nvram_safe_get("ipv6_get_domain");
    if (valid_hostname(domain))
        c += fmt::format("option domain-name \"{}\";\n", domain);
    else if (!domain.empty())
        kx_loginfo(TAG, "invalid DHCPv6 domain \"{}\": not handed out\n", domain);
    c += fmt::format("\ninterface {} {{\n", lan);
    std::string prefix = nvram_safe_get("ipv6_prefix");
    // The range is made by appending to the prefix text, which works only when it ends in "::":
    // "2001:db8:0:10::" gives 2001:db8:0:10::1000 to 2001:db8:0:10::ffff. The pool stands outside
    // the interface block, so each branch closes that block itself.
    if (nvram_matchi("dhcp6s_seq_ips", 1) && valid_ipv6(prefix) && prefix.ends_with("::"))
        c += fmt::format("\tallow rapid-commit;\n\taddress-pool pool1 30 86400;\n}};\npool pool1 {{\n"
                         " \t range {}1000 to {}ffff;\n}};\n",
                         prefix, prefix);
    else
        c += "\tallow rapid-commit;\n};\n";
    // Copied verbatim at the top level, after the interface block has been closed.
    std::string hosts = nvram_safe_get("dhcp6s_hosts");
    if (!hosts.empty())
        c += fmt::format("\n{}\n", hosts);
    return c;
}

int radvd_link_mtu() {
    // An explicit ipv6_mtu is taken without any deduction; the WAN MTU, or 1500 without a usable
    // one, is the fallback.
    std::string own = nvram_safe_get("ipv6_mtu");
    int mtu;
    if (valid_number(own))
        mtu = std::atoi(own.c_str());
    else {
        std::string wan = nvram_safe_get("wan_mtu");
        mtu = valid_number(wan) && std::atoi(wan.c_str()) > 0 ? std::atoi(wan.c_str()) : 1500;
        // 20 bytes is the size of the IPv4 header that carrying IPv6 inside IPv4 adds: a WAN MTU
        // of 1500 gives 1480.
        if (!nvram_match("ipv6_typ", "ipv6native"))
            mtu -= 20;
    }
    // Checked after the deduction, so a WAN MTU of 1290 gives 1270 and therefore 0.
    return mtu >= 1280 && mtu <= 65535 ? mtu : 0;
}

std::string radvd_config() {
    // True when dhcp6s has addresses to give, from its pool or its host entries. The managed flag
    // is then on and AdvAutonomous off, so that clients ask DHCPv6 instead of forming an address
    // from the prefix.
    bool managed =
        nvram_matchi("dhcp6s_enable", 1) && (nvram_matchi("dhcp6s_seq_ips", 1) || !nvram_empty("dhcp6s_hosts"));
    bool to4 = nvram_match("ipv6_typ", "ipv6to4");
    std::string prefix = nvram_safe_get("ipv6_prefix");
    if (to4)
        prefix = "0:0:0:1::";
    else if (!valid_ipv6(prefix)) {
        if (!prefix.empty())
            kx_loginfo(TAG, "invalid ipv6_prefix \"{}\": advertising ::\n", prefix);
        // For ::/64 radvd advertises the prefixes it finds on the interface itself, which also
        // serves the time before a prefix has been learned.
        prefix = "::";
    }
    // The lifetimes are short so that a replaced prefix soon fades: a host that no longer hears it
    // stops preferring it after 20 seconds and drops it after 30. Advertisements at most 10
    // seconds apart keep a current prefix alive.
    std::string c = fmt::format("interface {}\n{{\n IgnoreIfMissing on;\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n"
                                " MaxRtrAdvInterval 10;\n AdvHomeAgentFlag off;\n AdvManagedFlag {};\n"
                                " AdvOtherConfigFlag on;\n AdvLinkMTU {};\n prefix {}/64 \n {{\n  AdvOnLink on;\n"
                                "  AdvAutonomous {};\n  AdvValidLifetime 30;\n  AdvPreferredLifetime 20;\n",
                                lan_ifname(), managed ? "on" : "off", radvd_link_mtu(), prefix, managed ? "off" : "on");
    // Belongs inside the prefix block, so it has to be added before the " };" that closes it.
    std::string wan = safe_get_wan_face();
    if (to4 && valid_ifname(wan))
        c += fmt::format("  Base6to4Interface {};\n", wan);
    c += " };\n";
    std::string dns = ipv6_words(nvram_safe_get("ipv6_get_dns"), "IPv6 DNS server");
    if (!dns.empty())
        c += fmt::format(" RDNSS {}{{}};\n", dns + " ");
    c += "};\n";
    return c;
}

// --- services ----------------------------------------------------------------------------------

int start_ipv6() {
    if (nvram_matchi("ipv6_enable", 0))
        return 0;
    insmod("ipv6 tunnel4 ip_tunnel sit xfrm_algo esp6 ah6 mip6 tunnel6 ip6_tunnel xfrm6_mode_beet xfrm6_mode_ro "
           "xfrm6_mode_transport xfrm6_mode_tunnel xfrm6_tunnel xfrm_ipcomp ipcomp6");
    if (std::string i = ra_ifname(); !i.empty())
        writeprocsysnet(fmt::format("ipv6/conf/{}/accept_ra", i), "2");
    kx_loginfo(TAG, "successfully started\n");
    return 0;
}

int stop_ipv6() {
    // Modules that use others are named before them, and ipv6 comes last because the rest build on
    // it.
    rmmod("ipcomp6 xfrm6_tunnel xfrm6_mode_tunnel xfrm6_mode_transport xfrm6_mode xfrm6_mode_beet ip6_tunnel tunnel6 "
          "mip6 ah6 esp6 ipv6");
    if (std::string i = ra_ifname(); !i.empty())
        writeprocsysnet(fmt::format("ipv6/conf/{}/accept_ra", i), "1");
    kx_loginfo(TAG, "successfully stopped\n");
    return 0;
}

int start_dhcp6c() {
    if (!nvram_matchi("ipv6_enable", 1) || !nvram_match("ipv6_typ", "ipv6pd"))
        return 0;
    // Forgets what an earlier lease taught, so that no old prefix is advertised while the client
    // waits for an answer. This stands after the type check because with other types ipv6_prefix
    // is not learned here.
    for (const char *key : {"ipv6_prefix", "ipv6_rtr_addr", "ipv6_get_dns"})
        nvram_unset(key);
    std::string mac = get_base_hwaddr();
    write_duid("/var/dhcp6c_duid", mac.empty() ? nvram_safe_get("et0macaddr_safe") : mac);
    std::string wan = safe_get_wan_face();
    if (!valid_ifname(wan)) {
        kx_loginfo("dhcp6c", "no WAN interface: not started\n");
        return 0;
    }
    // the generated configuration and the user's both go where the client is told to read
    std::string text;
    // A custom setup without a dhcp6c_conf key leaves the text empty; further down no file is then
    // handed to start_daemon, though the client is still pointed at the same path.
    if (!nvram_matchi("dhcp6c_custom", 1))
        text = dhcp6c_config(wan);
    else if (nvram_exists("dhcp6c_conf"))
        text = nvram_safe_get("dhcp6c_conf");
    // Maps packet priority to the VLAN priority on the way out: packets with the default priority
    // 0 leave with 6, those with priority 1 leave with 0.
    if (nvram_match("wan_priority", "1") && isvlan(wan)) {
        // the WAN marks of the IPv6 rule set are the firewall's (loaded with the rest of it)
        eval_va("vconfig", "set_egress_map", wan, "0", "6");
        eval_va("vconfig", "set_egress_map", wan, "1", "0");
    }
    argv_t argv{"dhcp6c"};
    if (nvram_match("dhcp6c_norelease", "1"))
        argv.emplace_back("-n");
    for (std::string w : {std::string("-c"), sys_path(DHCP6C_CONF), std::string("-T"), std::string("LL"), wan})
        argv.push_back(std::move(w));
    daemon_start d{.name = "dhcp6c", .argv = argv};
    if (!text.empty() || !nvram_matchi("dhcp6c_custom", 1))
        d.files = {{sys_path(DHCP6C_CONF), text}};
    return start_daemon(d) == 0 ? 0 : 1;
}

int stop_dhcp6c() {
    stop_process_timeout("dhcp6c", "daemon", 3);
    return 0;
}

int dhcp6c_state_main(int, char **) {
    // the client runs its script with an environment of its own making, without a search path: the
    // daemons restarted below live in the sbin directories
    if (!getenv("PATH"))
        setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    bool changed = false;
    // Writes a key only when its value differs and unsets it for an empty one. A renewal with the
    // same answers thus leaves `changed` false and the daemons undisturbed.
    auto update = [&](const char *key, const std::string &value) {
        if (nvram_safe_get(key) == value)
            return;
        if (value.empty())
            nvram_unset(key);
        else
            nvram_set(key, value);
        changed = true;
    };
    // A std::string must not be built from a null pointer, so an unset variable reads as "".
    auto env = [](const char *name) { return std::string(getenv(name) ? getenv(name) : ""); };
    std::string lan = lan_ifname();
    // The delegated prefix is taken from the address on the LAN interface, not from the
    // environment: 2001:db8:0:10::1 with length 64 gives 2001:db8:0:10::. Without an address
    // ipv6_rtr_addr is unset, while ipv6_prefix keeps its value.
    std::string addr = lan.empty() ? std::string() : getifaddr(lan, AF_INET6);
    update("ipv6_rtr_addr", valid_ipv6(addr) ? addr : std::string());
    if (std::string prefix = ipv6_masked(addr, ipv6_pf_len()); !prefix.empty())
        update("ipv6_prefix", prefix);
    update("ipv6_get_dns", ipv6_words(env("new_domain_name_servers"), "DHCPv6 DNS server"));
    std::string domain, domains = env("new_domain_name"), sips = env("new_sip_name");
    for (std::string_view w : split_words(domains))
        if (valid_hostname(w)) {
            domain = w;   // the first valid one: dhcp6s and dnsmasq take one domain
            break;
        }
    update("ipv6_get_domain", domain);
    // Unlike the domain, every valid SIP name is kept, joined by single blanks.
    std::string sip;
    for (std::string_view w : split_words(sips))
        if (valid_hostname(w))
            sip += (sip.empty() ? "" : " ") + std::string(w);
    update("ipv6_get_sip_name", sip);
    update("ipv6_get_sip_servers", ipv6_words(env("new_sip_servers"), "DHCPv6 SIP server"));
    // radvd_config and dhcp6s_config read nvram when their daemon is started, so the restart is
    // what carries the new prefix, DNS servers and domain to the LAN.
    if (changed) {
        dns_to_resolv();
        stop_radvd();
        start_radvd();
        call_routine("stop_smartdns");
        call_routine("start_smartdns");
        stop_dhcp6s();
        start_dhcp6s();
    }
    return 0;
}

int start_dhcp6s() {
    if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("dhcp6s_enable", 1))
        return 0;
    std::string lan = lan_ifname();
    write_duid("/var/dhcp6s_duid", nvram_safe_get("lan_hwaddr"));
    if (lan.empty()) {
        kx_loginfo("dhcp6s", "invalid lan_ifname: not started\n");
        return 0;
    }
    daemon_start d{.name = "dhcp6s", .argv = {"dhcp6s", "-c", sys_path(DHCP6S_CONF), lan}};
    // A custom setup without dhcp6s_conf hands over no file, yet the daemon is still started with
    // the same -c path.
    if (!nvram_matchi("dhcp6s_custom", 1))
        d.files = {{sys_path(DHCP6S_CONF), dhcp6s_config()}};
    else if (nvram_exists("dhcp6s_conf"))
        d.files = {{sys_path(DHCP6S_CONF), nvram_safe_get("dhcp6s_conf")}};
    return start_daemon(d) == 0 ? 0 : 1;
}

int stop_dhcp6s() {
    stop_process_timeout("dhcp6s", "daemon", 3);
    return 0;
}

int start_radvd() {
    // Stopping here lets a caller use this function to apply a changed setting: with radvd or IPv6
    // switched off, a running daemon goes away.
    if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("radvd_enable", 1))
        return stop_radvd();
    // Router advertisements announce this machine as a router, so it has to forward IPv6 for its
    // clients.
    writeprocsysnet("ipv6/conf/all/forwarding", "1");
    std::string text = nvram_matchi("radvd_custom", 1) ? nvram_safe_get("radvd_conf") : radvd_config();
    daemon_start d{.name = "radvd",
                   .files = {{sys_path(RADVD_CONF), text}},
                   .argv = {"radvd", "-C", sys_path(RADVD_CONF), "-p", sys_path("/var/run/radvd.pid")},
                   .reload = true};
    int st = start_daemon(d);
    if (st == 0 && pidof("radvd") > 0)
        kx_loginfo("radvd", "config reloaded\n");
    return st == 0 ? 0 : 1;
}

int stop_radvd() {
    stop_process_timeout("radvd", "daemon", 3);
    unlink(sys_path("/var/run/radvd.pid").c_str());
    return 0;
}

// No stop comes first: start_radvd stops the daemon itself when it is disabled, and otherwise
// passes the reload flag to start_daemon.
int restart_radvd() { return start_radvd(); }

// --- tunnels -----------------------------------------------------------------------------------

void stop_ipv6_tunnel(std::string_view wan_ifname) {
    std::string typ = nvram_safe_get("ipv6_typ");
    // The 6rd and 6to4 tunnels carry the WAN interface's name, the 6in4 tunnel the fixed name
    // ip6tun. Flushing with scope global removes the routable LAN addresses and keeps the
    // link-local one.
    if ((typ == "ipv6rd" || typ == "ipv6to4") && valid_ifname(wan_ifname))
        eval_va("ip", "tunnel", "del", wan_ifname);
    if (typ == "ipv6in4")
        eval_va("ip", "tunnel", "del", "ip6tun");
    if ((typ == "ipv6rd" || typ == "ipv6to4") && !lan_ifname().empty())
        eval_va("ip", "-6", "addr", "flush", "dev", lan_ifname(), "scope", "global");
}

void start_6in4_tunnel(std::string_view wan_ifname) {
    std::string own = nvram_safe_get("ipv6_mtu"), wan_mtu = nvram_safe_get("wan_mtu");
    // The 20 bytes for the outer IPv4 header come off the WAN value alone: a wan_mtu of 1492 gives
    // 1472, while an ipv6_mtu of 1400 stays 1400.
    int mtu = valid_number(own)
                  ? std::atoi(own.c_str())
                  : (valid_number(wan_mtu) && std::atoi(wan_mtu.c_str()) > 0 ? std::atoi(wan_mtu.c_str()) : 1500) - 20;
    // Comes before the address checks, so when an end point is missing the old tunnel is gone too.
    // It also frees the name ip6tun for the add below.
    stop_ipv6_tunnel(wan_ifname);
    std::string local = get_wan_ipaddr(), remote = nvram_safe_get("ipv6_tun_end_ipv4");
    if (!valid_ipv4(local) || !valid_ipv4(remote) || remote == "0.0.0.0") {
        kx_loginfo(TAG, "6in4 tunnel: no WAN address or broker end point: not made\n");
        return;
    }
    eval_va("ip", "tunnel", "add", "ip6tun", "mode", "sit", "ttl", "64", "local", local, "remote", remote);
    eval_va("ip", "link", "set", "ip6tun", "mtu", std::to_string(mtu));
    eval_va("ip", "link", "set", "ip6tun", "up");
    std::string client = nvram_safe_get("ipv6_tun_client_addr"), pref = nvram_safe_get("ipv6_tun_client_addr_pref");
    if (valid_ipv6(client) && valid_range(pref, 1, 128))
        eval_va("ip", "-6", "addr", "add", fmt::format("{}/{}", client, pref), "dev", "ip6tun");
    std::string prefix = nvram_safe_get("ipv6_prefix"), lan = lan_ifname();
    if (valid_ipv6(prefix) && !lan.empty())
        eval_va("ip", "-6", "addr", "add", fmt::format("{}/{}", prefix, ipv6_pf_len()), "dev", lan);
    // 2000::/3 is the global unicast range, so link-local and private IPv6 traffic does not take
    // this route.
    eval_va("ip", "-6", "route", "add", "2000::/3", "dev", "ip6tun");
}
