// What the platform reports about the WAN and the router's addresses.
#include "platform/wan.h"
#include "platform/paths.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/route.h"
#include "platform/utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {
bool is_ppp_proto(std::string_view proto) {
    return proto == "pppoe" || proto == "pptp" || proto == "pppoe_dual" || proto == "l2tp" || proto == "heartbeat";
}

// The wireless interfaces in their modes: radios wlan<n> and the virtual interfaces of each.
std::string find_wireless_mode(std::initializer_list<std::string_view> modes) {
    // Numbers without nvram keys are skipped rather than ending the search, so a gap between
    // radios does no harm.
    for (int radio = 0; radio < 8; radio++) {
        std::string dev = fmt::format("wlan{}", radio);
        if (!nvram_exists(dev + "_mode") && !nvram_exists(dev + "_vifs"))
            continue;
        std::vector<std::string> ifs{dev};
        std::string vifs = nvram_safe_get(dev + "_vifs");   // the words point into it
        for (std::string_view v : split_words(vifs))
            ifs.emplace_back(v);
        // Interface order decides, not the order of modes: the radio itself comes before its
        // virtual interfaces, and the first one in any of the wanted modes is returned.
        for (const std::string &i : ifs) {
            std::string mode = nvram_safe_get(i + "_mode");
            for (std::string_view m : modes)
                if (mode == m)
                    return i;
        }
    }
    return {};
}
}   // namespace

std::string safe_get_wan_face() {
    std::string proto = nvram_safe_get("wan_proto");
    if (is_ppp_proto(proto))
        return "ppp0";
    if (proto == "3g")
        return nvram_match("3gdata", "qmi") ? "wwan0" : "ppp0";
    if (proto == "iphone")
        return "iph0";
    // A wireless client interface takes precedence over wan_ifname, but only after the protocols
    // with a fixed interface name have been ruled out.
    std::string sta = getSTA();
    if (!sta.empty())
        return sta;
    return nvram_safe_get("wan_ifname");
}

std::string get_wan_ipaddr() {
    std::string proto = nvram_safe_get("wan_proto");
    std::string addr;
    if (proto == "pptp")
        addr = nvram_safe_get("pptp_get_ip");
    else if (proto == "l2tp")
        addr = nvram_safe_get("l2tp_get_ip");
    else
        addr = nvram_safe_get("wan_ipaddr");
    return addr.empty() ? "0.0.0.0" : addr;
}

bool wanactive(std::string_view addr) { return !addr.empty() && addr != "0.0.0.0" && valid_ipv4(addr); }

std::string getSTA() { return find_wireless_mode({"sta", "wet", "apsta", "apstawet", "wdssta", "wdssta_mtik"}); }

std::string getWET() { return find_wireless_mode({"wet", "apstawet"}); }

std::string get_wdev(int radio) { return fmt::format("wlan{}", radio); }

bool check_wan_link(int num) {
    std::string wan = nvram_safe_get(num ? "wan_ifname2" : "wan_ifname");
    // Without a usable name there is no link to test, so it counts as up. The check also keeps a
    // slash out of the path built below.
    if (!valid_ifname(wan))
        return true;
    std::string carrier = read_line(fmt::format("/sys/class/net/{}/carrier", wan));
    // Only an explicit "0" means link down; an empty text counts as up.
    return carrier != "0";
}

// Fills out only when it returns true; on a malformed address the array is left untouched.
bool ether_atoe(std::string_view mac, unsigned char out[6]) {
    if (!valid_mac(mac))
        return false;
    for (int i = 0; i < 6; i++) {
        // Each byte takes three characters with its colon, so byte 2 starts at character 6.
        // Copying two digits makes strtoul stop there.
        std::string byte(mac.substr(static_cast<size_t>(i) * 3, 2));
        out[i] = static_cast<unsigned char>(std::strtoul(byte.c_str(), nullptr, 16));
    }
    return true;
}

std::string mac_add(std::string_view mac, int n) {
    unsigned char b[6];
    if (!ether_atoe(mac, b))
        return {};
    unsigned long long v = 0;
    for (unsigned char c : b)
        v = (v << 8) | c;
    // A negative n is sign-extended and wraps as unsigned, so adding it subtracts; the mask keeps
    // 48 bits. 00:11:22:33:44:FF plus 1 carries to 00:11:22:33:45:00, and FF:FF:FF:FF:FF:FF plus 1
    // wraps to all zeros.
    v = (v + static_cast<unsigned long long>(static_cast<long long>(n))) & 0xFFFFFFFFFFFFULL;
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", (v >> 40) & 0xFF, (v >> 32) & 0xFF,
                       (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

std::string getSystemMac() {
    std::string mac = nvram_safe_get("et0macaddr");
    if (valid_mac(mac)) {
        // Upper case matches the form mac_add() produces. The fallback below is returned as
        // get_hwaddr gives it.
        for (char &c : mac)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return mac;
    }
    std::string lan = nvram_safe_get("lan_ifname");
    mac = get_hwaddr(lan.empty() ? "br0" : lan);
    return mac;
}

std::string getRouterBrand() { return nvram_safe_get("router_name"); }

std::string getifaddr(std::string_view ifname, int family) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::string out;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // The list has an entry per address, and ifa_addr may be null for an interface without
        // one, so it is tested before the family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != family || ifname != i->ifa_name)
            continue;
        char buf[INET6_ADDRSTRLEN];
        const void *a = family == AF_INET6
                            ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr)
                            : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr);
        // Link-local IPv6 addresses are passed over, so an interface that has no other IPv6
        // address yields "".
        if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(static_cast<const in6_addr *>(a)))
            continue;
        if (inet_ntop(family, a, buf, sizeof buf)) {
            out = buf;
            break;
        }
    }
    freeifaddrs(list);
    return out;
}

int get_single_ip(std::string_view addr, int octet) {
    if (!valid_ipv4(addr) || octet < 0 || octet > 3)
        return -1;
    std::vector<std::string_view> parts = split_words(addr, ".");
    return std::atoi(std::string(parts[static_cast<size_t>(octet)]).c_str());
}

std::vector<std::string> get_dns_list() {
    std::vector<std::string> out;
    // Servers from wan_dns come before those from wan_get_dns, and a repeated one keeps its first
    // place.
    for (const char *key : {"wan_dns", "wan_get_dns"}) {
        std::string list = nvram_safe_get(key);   // the words point into it
        for (std::string_view d : split_words(list, " ,")) {
            if (!valid_ipv4(d) || d == "0.0.0.0")
                continue;
            bool dup = false;
            for (const std::string &o : out)
                dup = dup || o == d;
            if (!dup)
                out.emplace_back(d);
        }
    }
    return out;
}

// The two names are handled separately: an empty or invalid one leaves that kernel setting as it
// is.
void set_host_domain_name(std::string_view host, std::string_view domain) {
    if (!host.empty() && valid_hostname(host))
        sethostname(host.data(), host.size());
    if (!domain.empty() && valid_hostname(domain))
        setdomainname(domain.data(), domain.size());
}

// --- WAN helpers ---------------------------------------------------------------------------------

bool check_action() {
    std::string action = read_line(sys_path("/tmp/action"));
    // Trailing blanks are stripped first, so a file holding only white space counts as no action.
    while (!action.empty() && std::isspace(static_cast<unsigned char>(action.back())))
        action.pop_back();
    return !action.empty();
}

std::string getIPFromName(std::string_view name) {
    if (valid_ipv4(name))
        return std::string(name);
    if (!valid_hostname(name))
        return "0.0.0.0";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    std::string n(name);
    if (getaddrinfo(n.c_str(), nullptr, &hints, &res) != 0 || !res)
        return "0.0.0.0";
    char buf[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, buf, sizeof buf);
    freeaddrinfo(res);
    return buf;
}

namespace {
bool parse_v4(std::string_view text, uint32_t &out) {
    if (!valid_ipv4(text))
        return false;
    in_addr a{};
    std::string t(text);
    inet_pton(AF_INET, t.c_str(), &a);
    out = ntohl(a.s_addr);
    return true;
}

std::string v4_text(uint32_t host_order) {
    in_addr a{};
    a.s_addr = htonl(host_order);
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}
}   // namespace

bool valid_netmask(std::string_view mask) {
    uint32_t m;
    if (!parse_v4(mask, m))
        return false;
    uint32_t host = ~m;   // the host part: ones from the right only
    return (host & (host + 1)) == 0;
}

std::string get_broadcast(std::string_view addr, std::string_view netmask) {
    uint32_t a, m;
    if (!parse_v4(addr, a) || !valid_netmask(netmask) || !parse_v4(netmask, m))
        return {};
    return v4_text((a & m) | ~m);
}

std::string get_network(std::string_view addr, std::string_view netmask) {
    uint32_t a, m;
    if (!parse_v4(addr, a) || !valid_netmask(netmask) || !parse_v4(netmask, m))
        return {};
    return v4_text(a & m);
}

bool isvlan(std::string_view ifname) {
    if (!valid_ifname(ifname))
        return false;
    return f_exists(fmt::format("/proc/net/vlan/{}", ifname));
}

int route_del_defaults(std::string_view ifname) {
    if (!valid_ifname(ifname))
        return 0;
    // /proc/net/route: Iface Destination Gateway Flags RefCnt Use Metric Mask ... (hex, host order
    // of the kernel's network-order words)
    std::string table = read_file("/proc/net/route");
    int deleted = 0;
    // The table was read whole beforehand, so deleting routes does not disturb this walk.
    for (std::string_view line : split_words(table, "\n")) {
        std::vector<std::string_view> f = split_words(line, " \t");
        // A default route has both destination and mask zero. The size test protects the index of
        // the mask column, and the heading line drops out on its destination text.
        if (f.size() < 8 || f[0] != ifname || f[1] != "00000000" || f[7] != "00000000")
            continue;
        uint32_t gw_net = static_cast<uint32_t>(std::strtoul(std::string(f[2]).c_str(), nullptr, 16));
        in_addr gw{};
        gw.s_addr = gw_net;   // the file shows the word as the kernel holds it
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &gw, buf, sizeof buf);
        int metric = std::atoi(std::string(f[6]).c_str());
        // Gateway and metric are passed along so that the deletion names this very route; only
        // successful deletions are counted.
        if (route_del(ifname, metric, "0.0.0.0", buf, "0.0.0.0") == 0)
            deleted++;
    }
    return deleted;
}

long long system_uptime() {
    // The keyword struct is needed because the function sysinfo hides the type of the same name.
    struct sysinfo si {};
    if (sysinfo(&si) != 0)
        return 0;
    return static_cast<long long>(si.uptime);
}
