// Interfaces, bridges and addresses through ioctl and sysfs.
#include "platform/netif.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/mac.h"
#include "platform/procfs.h"
#include "platform/valid.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_bridge.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// One control socket for the whole run.
int ctl_socket() {
    // The function-local static opens the socket on first use and keeps it for the life of the
    // process. It carries no traffic and serves only as a handle for the interface ioctls;
    // SOCK_CLOEXEC keeps it out of programs started by exec. A failed open is kept too, so later
    // ioctls then fail on descriptor -1.
    static int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd;
}

// Clears the whole request before copying the name, which supplies the terminating NUL and drops
// whatever an earlier ioctl left in the union. Callers reusing an ifreq for another kind of
// request call this again first.
bool fill_ifreq(ifreq &ifr, std::string_view name) {
    std::memset(&ifr, 0, sizeof ifr);
    // IFNAMSIZ is 16 and includes the NUL, so a 15-character name fits and a 16-character one is
    // refused rather than cut short to some other interface's name.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    return true;
}

// On success the answer is in the same ifr. Its value fields share one union, so the caller must
// read the member that belongs to req.
int ifr_ioctl(std::string_view name, unsigned long req, ifreq &ifr) {
    if (!fill_ifreq(ifr, name))
        return -1;
    return ioctl(ctl_socket(), req, &ifr);
}

bool set_inet(sockaddr &sa, std::string_view text) {
    auto a = ipv4_to_u32(text);
    if (!a)
        return false;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(*a);
    std::memcpy(&sa, &sin, sizeof sin);
    return true;
}

std::string inet_text(const sockaddr &sa) {
    sockaddr_in sin;
    std::memcpy(&sin, &sa, sizeof sin);
    return inet_text(sin.sin_addr);
}

// The name becomes a path component, so callers check it with valid_ifname before they build a
// path here.
std::string sysnet(std::string_view ifname, std::string_view leaf) {
    return fmt::format("/sys/class/net/{}/{}", ifname, leaf);
}

}   // namespace

// The steps run in order and stop at the first failure, without undoing earlier ones: -1 can mean
// that the flags changed but the address did not. The given flags replace the old set; add_ifflags
// is the call that keeps it.
int ifconfig(std::string_view name, int flags, std::string_view addr, std::string_view netmask) {
    ifreq ifr;
    if (!fill_ifreq(ifr, name))
        return -1;
    if (ioctl(ctl_socket(), SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    ifr.ifr_flags = static_cast<short>(flags);
    if (ioctl(ctl_socket(), SIOCSIFFLAGS, &ifr) < 0)
        return -1;
    if (!addr.empty()) {
        if (!fill_ifreq(ifr, name) || !set_inet(ifr.ifr_addr, addr) || ioctl(ctl_socket(), SIOCSIFADDR, &ifr) < 0)
            return -1;
    }
    if (!netmask.empty()) {
        if (!fill_ifreq(ifr, name) || !set_inet(ifr.ifr_netmask, netmask) ||
            ioctl(ctl_socket(), SIOCSIFNETMASK, &ifr) < 0)
            return -1;
    }
    return 0;
}

bool ifexists(std::string_view name) { return ifindex(name) > 0; }

bool netif_privileged() {
    // Opening the raw socket is the whole test: the kernel refuses it to an unprivileged process.
    // Nothing is sent through it.
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int ifindex(std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ)
        return 0;
    // A string_view need not end in a NUL, which if_nametoindex requires, hence the copy.
    std::string n(name);
    return static_cast<int>(if_nametoindex(n.c_str()));
}

bool isbridge(std::string_view name) { return valid_ifname(name) && d_exists(sysnet(name, "bridge")); }

// A bridge port has a sysfs link to its bridge, and the last component of the link's target is the
// bridge's name: a target ending in "/br0" yields "br0". An interface outside any bridge has no
// such link and gives "".
std::string getBridge(std::string_view ifname) {
    if (!valid_ifname(ifname))
        return {};
    char target[256];
    std::string link = sysnet(ifname, "brport/bridge");
    // readlink does not terminate its result, so one byte is held back for the NUL.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    target[n] = 0;
    const char *slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

std::vector<std::string> getIfNames(std::string_view prefix) {
    std::vector<std::string> names;
    struct if_nameindex *list = if_nameindex();
    if (!list)
        return names;
    // The list ends with an entry whose index is 0 and whose name is null.
    for (struct if_nameindex *i = list; i->if_index != 0 && i->if_name; i++) {
        std::string_view n = i->if_name;
        // substr clips to the name's length, so a name shorter than the prefix simply compares
        // unequal. The match is on the prefix alone: "eth1" also selects "eth10".
        if (n.substr(0, prefix.size()) == prefix)
            names.emplace_back(n);
    }
    if_freenameindex(list);
    return names;
}

std::string getIfList(std::string_view prefix) {
    std::string out;
    for (const std::string &n : getIfNames(prefix)) {
        if (!out.empty())
            out += ' ';
        out += n;
    }
    return out;
}

std::string getIfLists() { return getIfList({}); }

std::string get_hwaddr(std::string_view ifname) {
    ifreq ifr;
    if (ifr_ioctl(ifname, SIOCGIFHWADDR, ifr) < 0)
        return {};
    // Only Ethernet-type addresses are formatted as a MAC; the loopback interface, for one,
    // reports another type and gives "".
    if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return {};
    return ether_etoa(reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data));
}

int set_hwaddr(std::string_view ifname, std::string_view mac) {
    unsigned char b[6];
    ifreq ifr;
    if (!ether_atoe(mac, b) || !fill_ifreq(ifr, ifname))
        return -1;
    // The kernel checks this family against the device's type, so it must be set along with the
    // six address bytes.
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, b, sizeof b);
    return ioctl(ctl_socket(), SIOCSIFHWADDR, &ifr) < 0 ? -1 : 0;
}

int getMTU(std::string_view ifname) {
    ifreq ifr;
    return ifr_ioctl(ifname, SIOCGIFMTU, ifr) < 0 ? -1 : ifr.ifr_mtu;
}

int setMTU(std::string_view ifname, int mtu) {
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname))
        return -1;
    ifr.ifr_mtu = mtu;
    return ioctl(ctl_socket(), SIOCSIFMTU, &ifr) < 0 ? -1 : 0;
}

int getTXQ(std::string_view ifname) {
    ifreq ifr;
    return ifr_ioctl(ifname, SIOCGIFTXQLEN, ifr) < 0 ? -1 : ifr.ifr_qlen;
}

int setTXQ(std::string_view ifname, int qlen) {
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname))
        return -1;
    ifr.ifr_qlen = qlen;
    return ioctl(ctl_socket(), SIOCSIFTXQLEN, &ifr) < 0 ? -1 : 0;
}

std::string get_ipaddr(std::string_view ifname) {
    ifreq ifr;
    if (ifr_ioctl(ifname, SIOCGIFADDR, ifr) < 0)
        return {};
    return inet_text(ifr.ifr_addr);
}

std::string get_netmask(std::string_view ifname) {
    ifreq ifr;
    if (ifr_ioctl(ifname, SIOCGIFNETMASK, ifr) < 0)
        return {};
    return inet_text(ifr.ifr_netmask);
}

std::string get_ipfrominterface(std::string_view ifname) {
    std::string ip = get_ipaddr(ifname), mask = get_netmask(ifname);
    if (ip.empty())
        return "0.0.0.0/0";
    return fmt::format("{}/{}", ip, getmask(mask));
}

std::string getifaddr(std::string_view ifname, int family) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::string out;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // The list has one entry per address, so an interface can appear several times and in
        // several families; entries without an address carry a null pointer, which must be tested
        // before the family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != family || ifname != i->ifa_name)
            continue;
        char buf[INET6_ADDRSTRLEN];
        const void *a = family == AF_INET6
                            ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr)
                            : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr);
        // A link-local address (fe80::/10) is passed over and the search goes on, so an interface
        // with no other IPv6 address gives "".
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

std::string get_dstaddr(std::string_view ifname) {
    ifreq ifr;
    if (!valid_ifname(ifname) || ifr_ioctl(ifname, SIOCGIFDSTADDR, ifr) < 0)
        return {};
    sockaddr_in sin;
    std::memcpy(&sin, &ifr.ifr_dstaddr, sizeof sin);
    // An all-zero peer address counts as none.
    return sin.sin_addr.s_addr != 0 ? inet_text(sin.sin_addr) : std::string();
}

int add_ifflags(std::string_view ifname, int flags) {
    ifreq ifr;
    if (!valid_ifname(ifname) || ifr_ioctl(ifname, SIOCGIFFLAGS, ifr) != 0)
        return -1;
    // Flags already set survive: 0x1003 with IFF_PROMISC (0x100) becomes 0x1103.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | flags);
    return ioctl(ctl_socket(), SIOCSIFFLAGS, &ifr) == 0 ? 0 : -1;
}

int set_promisc(std::string_view ifname) { return add_ifflags(ifname, IFF_PROMISC); }

// An alias is made by setting its address (its flags cannot be read before it exists).
int ifalias_set(std::string_view alias, std::string_view addr, std::string_view netmask) {
    ifreq ifr;
    if (!fill_ifreq(ifr, alias) || !set_inet(ifr.ifr_addr, addr) || ioctl(ctl_socket(), SIOCSIFADDR, &ifr) < 0)
        return -1;
    // As in ifconfig, the mask comes after the address, which would otherwise reset it. The
    // request is refilled because address and mask share the union.
    if (!fill_ifreq(ifr, alias) || !set_inet(ifr.ifr_netmask, netmask) ||
        ioctl(ctl_socket(), SIOCSIFNETMASK, &ifr) < 0)
        return -1;
    if (ifr_ioctl(alias, SIOCGIFFLAGS, ifr) < 0)
        return -1;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return ioctl(ctl_socket(), SIOCSIFFLAGS, &ifr) < 0 ? -1 : 0;
}

int ifalias_del(std::string_view alias) {
    ifreq ifr;
    if (!fill_ifreq(ifr, alias) || !set_inet(ifr.ifr_addr, "0.0.0.0"))
        return -1;
    return ioctl(ctl_socket(), SIOCSIFADDR, &ifr) < 0 ? -1 : 0;
}

bool isvlan(std::string_view ifname) {
    if (!valid_ifname(ifname))
        return false;
    return f_exists(fmt::format("/proc/net/vlan/{}", ifname));
}

// --- bridges -------------------------------------------------------------------------------------

int br_add_bridge(std::string_view br) {
    if (!valid_ifname(br))
        return -1;
    std::string b(br);
    // This ioctl takes the bare bridge name rather than an ifreq, so a NUL-terminated copy is
    // passed.
    return ioctl(ctl_socket(), SIOCBRADDBR, b.c_str()) < 0 ? -1 : 0;
}

int br_del_bridge(std::string_view br) {
    if (!valid_ifname(br))
        return -1;
    std::string b(br);
    // Linux refuses to delete a bridge that is still up, so take it down first, for instance with
    // ifconfig and flags 0.
    return ioctl(ctl_socket(), SIOCBRDELBR, b.c_str()) < 0 ? -1 : 0;
}

// The request names the bridge and identifies the port by index, so the port is looked up first
// and an absent one ends the call before the bridge is touched.
static int br_port_ioctl(std::string_view br, std::string_view ifname, unsigned long req) {
    int idx = ifindex(ifname);
    if (idx <= 0)
        return -1;
    ifreq ifr;
    if (!fill_ifreq(ifr, br))
        return -1;
    ifr.ifr_ifindex = idx;
    return ioctl(ctl_socket(), req, &ifr) < 0 ? -1 : 0;
}

int br_add_interface(std::string_view br, std::string_view ifname) { return br_port_ioctl(br, ifname, SIOCBRADDIF); }

int br_del_interface(std::string_view br, std::string_view ifname) { return br_port_ioctl(br, ifname, SIOCBRDELIF); }

// Here ifname is the bridge for "bridge/" leaves and the port for "brport/" leaves; the latter
// exist only while the interface is in a bridge.
static int br_write(std::string_view ifname, std::string_view leaf, std::string_view value) {
    if (!valid_ifname(ifname))
        return -1;
    return writeproc(sysnet(ifname, leaf), value);
}

int br_set_stp_state(std::string_view br, int on) { return br_write(br, "bridge/stp_state", on ? "1" : "0"); }

int br_set_bridge_prio(std::string_view br, std::string_view prio) {
    if (!valid_number(prio))
        return -1;
    return br_write(br, "bridge/priority", prio);
}

// The bridge's times are kept in hundredths of a second.
int br_set_bridge_forward_delay(std::string_view br, int seconds) {
    // A delay of 15 seconds is written as "1500".
    return br_write(br, "bridge/forward_delay", std::to_string(seconds * 100));
}

int br_set_bridge_max_age(std::string_view br, int seconds) {
    return br_write(br, "bridge/max_age", std::to_string(seconds * 100));
}

int br_set_port_prio(std::string_view br, std::string_view port, std::string_view prio) {
    if (!valid_number(prio))
        return -1;
    // The path needs only the port, since an interface belongs to at most one bridge. The port
    // must already have been added to it.
    return br_write(port, "brport/priority", prio);
}

int br_set_path_cost(std::string_view br, std::string_view port, std::string_view cost) {
    if (!valid_number(cost))
        return -1;
    return br_write(port, "brport/path_cost", cost);
}

int br_set_port_hairpin(std::string_view br, std::string_view port, int on) {
    // Hairpin mode lets a frame leave through the port it arrived on.
    return br_write(port, "brport/hairpin_mode", on ? "1" : "0");
}

// A port that takes no part in the spanning tree is kept out of it by guarding against BPDUs.
int br_set_port_stp(std::string_view br, std::string_view port, int on) {
    // The value is inverted: on = 0 writes "1", which turns the guard on.
    return br_write(port, "brport/bpdu_guard", on ? "0" : "1");
}

// Asks each interface for its bridge and keeps the matches, in the order getIfNames gives. br must
// not be empty, because getBridge answers "" for interfaces outside any bridge and those would
// match.
std::vector<std::string> br_ports(std::string_view br) {
    std::vector<std::string> ports;
    for (const std::string &n : getIfNames())
        if (getBridge(n) == br)
            ports.push_back(n);
    return ports;
}
