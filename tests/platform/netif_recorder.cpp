// A second implementation of platform/netif.h and platform/route.h that only records its calls.
#include "platform/netif_recorder.h"

#include "platform/netif.h"
#include "platform/route.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace {

// Keeps one model of network interfaces and one list of text lines for the whole process. A call
// that changes an interface writes its line through record before it looks the name up with find,
// so a call that fails is listed too. The queries read the model and write no line. Bridges and
// their ports sit in the same list and are linked from both sides, by name. A test starts with
// reset and add_interface, runs the code under test, then reads the calls or searches them with
// missing_in_order.
struct iface {
    std::string name, mac, addr, mask, bridge;   // bridge: the bridge that holds it
    int flags = 0, mtu = 1500, txq = 1000;
    bool is_bridge = false;
    std::vector<std::string> ports;
};

iface make_iface(std::string_view name, std::string_view mac = {}) {
    iface i;
    i.name = name;
    i.mac = mac;
    return i;
}

struct state {
    std::vector<iface> ifs;
    std::vector<std::string> calls;
};

// The state is built on first use, so it does not depend on the order in which static objects are
// initialised. It starts with "lo", the same as after reset.
state &st() {
    static state s = [] {
        state n;
        n.ifs.push_back(make_iface("lo"));
        return n;
    }();
    return s;
}

// The pointer goes into the vector, so adding or removing an interface can leave it dangling. Look
// the name up again after such a change.
iface *find(std::string_view name) {
    for (iface &i : st().ifs)
        if (i.name == name)
            return &i;
    return nullptr;
}

std::string flags_text(int flags) {
    if (flags == IFUP)
        return "up";
    if (flags == 0)
        return "down";
    return fmt::format("{:#x}", flags);
}

// Joins the name and the arguments with single blanks, so record("setMTU", "eth0", 1400) gives
// "setMTU eth0 1400". An empty argument still adds its blank.
template <typename... A>
void record(std::string_view fn, const A &...args) {
    std::string line(fn);
    ((line += ' ', line += fmt::format("{}", args)), ...);
    st().calls.push_back(std::move(line));
}

}   // namespace

namespace netif_recorder {

void reset() {
    st().calls.clear();
    st().ifs.clear();
    st().ifs.push_back(make_iface("lo"));
}

// A name that already exists keeps its entry, and the MAC address given here is then ignored.
void add_interface(std::string_view name, std::string_view mac) {
    if (!find(name))
        st().ifs.push_back(make_iface(name, mac));
}

const std::vector<std::string> &calls() { return st().calls; }

// Compares the whole second word, so asking for "br0" does not return the calls on "br0.1". Lines
// without an argument are passed over.
std::vector<std::string> calls_on(std::string_view ifname) {
    std::vector<std::string> out;
    for (const std::string &c : st().calls) {
        size_t a = c.find(' ');
        if (a == std::string::npos)
            continue;
        size_t b = c.find(' ', a + 1);
        if (c.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1) == ifname)
            out.push_back(c);
    }
    return out;
}

// Other calls may stand between the expected ones. With calls a, x, b the list a, b is found, but
// b, a is not, since the search for a starts after b.
std::string missing_in_order(const std::vector<std::string> &calls, const std::vector<std::string> &expected) {
    auto at = calls.begin();
    for (const std::string &e : expected) {
        at = std::find(at, calls.end(), e);
        if (at == calls.end())
            return fmt::format("\"{}\" not found after the steps before it; the calls were:\n  {}\n", e,
                               fmt::join(calls, "\n  "));
        // Stepping past the match makes a line that is expected twice need two separate calls.
        ++at;
    }
    return {};
}

}   // namespace netif_recorder

// --- interfaces ----------------------------------------------------------------------------------

bool netif_privileged() { return true; }

int ifconfig(std::string_view name, int flags, std::string_view addr, std::string_view netmask) {
    // (the address and netmask appear only when given, as in the call)
    std::string line = fmt::format("{} {}", name, flags_text(flags));
    for (std::string_view a : {addr, netmask})
        if (!a.empty())
            line += fmt::format(" {}", a);
    // The line already holds the name, flags and addresses, so it goes in as one argument; passing
    // an empty address separately would leave a stray blank in the text.
    record("ifconfig", line);
    iface *i = find(name);
    if (!i)
        return -1;
    i->flags = flags;
    if (!addr.empty()) {
        i->addr = addr == "0.0.0.0" ? "" : std::string(addr);
        if (i->addr.empty())
            i->mask.clear();
    }
    // A netmask is kept just when the interface has an address, either from this call or from an
    // earlier one.
    if (!netmask.empty() && !i->addr.empty())
        i->mask = netmask;
    return 0;
}

bool ifexists(std::string_view name) { return find(name) != nullptr; }
bool isbridge(std::string_view name) {
    const iface *i = find(name);
    return i && i->is_bridge;
}
std::string getBridge(std::string_view ifname) {
    const iface *i = find(ifname);
    return i ? i->bridge : std::string();
}
std::vector<std::string> getIfNames(std::string_view prefix) {
    std::vector<std::string> out;
    for (const iface &i : st().ifs)
        if (std::string_view(i.name).starts_with(prefix))
            out.push_back(i.name);
    return out;
}
std::string getIfList(std::string_view prefix) { return fmt::format("{}", fmt::join(getIfNames(prefix), " ")); }
std::string getIfLists() { return getIfList({}); }

std::string get_hwaddr(std::string_view ifname) {
    const iface *i = find(ifname);
    return i ? i->mac : std::string();
}
int set_hwaddr(std::string_view ifname, std::string_view mac) {
    record("set_hwaddr", ifname, mac);
    iface *i = find(ifname);
    if (!i)
        return -1;
    i->mac = mac;
    return 0;
}
int getMTU(std::string_view ifname) {
    const iface *i = find(ifname);
    return i ? i->mtu : -1;
}
int setMTU(std::string_view ifname, int mtu) {
    record("setMTU", ifname, mtu);
    iface *i = find(ifname);
    if (!i)
        return -1;
    i->mtu = mtu;
    return 0;
}
int getTXQ(std::string_view ifname) {
    const iface *i = find(ifname);
    return i ? i->txq : -1;
}
int setTXQ(std::string_view ifname, int qlen) {
    record("setTXQ", ifname, qlen);
    iface *i = find(ifname);
    if (!i)
        return -1;
    i->txq = qlen;
    return 0;
}
std::string get_ipaddr(std::string_view ifname) {
    const iface *i = find(ifname);
    return i ? i->addr : std::string();
}
std::string get_netmask(std::string_view ifname) {
    const iface *i = find(ifname);
    return i ? i->mask : std::string();
}
// The index is the position in the list plus one, which leaves 0 to mean that there is no such
// interface. Removing an interface moves the later ones down.
int ifindex(std::string_view ifname) {
    auto &ifs = st().ifs;
    for (size_t n = 0; n < ifs.size(); n++)
        if (ifs[n].name == ifname)
            return static_cast<int>(n) + 1;
    return 0;
}

std::string get_ipfrominterface(std::string_view ifname) {
    const iface *i = find(ifname);
    if (!i || i->addr.empty())
        return "0.0.0.0/0";
    in_addr m{};
    int bits = inet_pton(AF_INET, i->mask.c_str(), &m) == 1 ? __builtin_popcount(m.s_addr) : 32;
    return fmt::format("{}/{}", i->addr, bits);
}
std::string getifaddr(std::string_view ifname, int family) {
    const iface *i = find(ifname);
    return i && family == AF_INET ? i->addr : std::string();
}
// (the model has no point-to-point peers and no VLAN interfaces)
std::string get_dstaddr(std::string_view) { return {}; }
bool isvlan(std::string_view) { return false; }

// Flags are added to those already set, unlike in ifconfig, which replaces them all.
int add_ifflags(std::string_view ifname, int flags) {
    record("add_ifflags", ifname, fmt::format("{:#x}", flags));
    iface *i = find(ifname);
    if (!i)
        return -1;
    i->flags |= flags;
    return 0;
}
int set_promisc(std::string_view ifname) {
    record("set_promisc", ifname);
    iface *i = find(ifname);
    if (!i)
        return -1;
    i->flags |= 0x100;   // IFF_PROMISC
    return 0;
}
int ifalias_set(std::string_view alias, std::string_view addr, std::string_view netmask) {
    record("ifalias_set", alias, addr, netmask);
    // An alias is an ordinary entry in the model, created on first use; setting it again
    // overwrites its address and mask.
    iface *i = find(alias);
    if (!i) {
        st().ifs.push_back(make_iface(alias));
        // The pointer is taken after the push, which may have moved the whole vector.
        i = &st().ifs.back();
    }
    i->flags = IFUP;
    i->addr = addr;
    i->mask = netmask;
    return 0;
}
int ifalias_del(std::string_view alias) {
    record("ifalias_del", alias);
    if (!find(alias))
        return -1;
    std::erase_if(st().ifs, [&](const iface &i) { return i.name == alias; });
    return 0;
}

// --- bridges -------------------------------------------------------------------------------------

int br_add_bridge(std::string_view br) {
    record("br_add_bridge", br);
    if (find(br))
        return -1;
    iface b = make_iface(br);
    b.is_bridge = true;
    st().ifs.push_back(std::move(b));
    return 0;
}
int br_del_bridge(std::string_view br) {
    record("br_del_bridge", br);
    iface *b = find(br);
    // A bridge that still has ports is not removed, so teardown code has to call br_del_interface
    // for each port first.
    if (!b || !b->is_bridge || !b->ports.empty())
        return -1;
    std::erase_if(st().ifs, [&](const iface &i) { return i.name == br; });
    return 0;
}
int br_add_interface(std::string_view br, std::string_view ifname) {
    record("br_add_interface", br, ifname);
    iface *b = find(br), *i = find(ifname);
    // A port belongs to one bridge at most. Adding it again fails, even to the same bridge, until
    // br_del_interface clears its link.
    if (!b || !b->is_bridge || !i || !i->bridge.empty())
        return -1;
    i->bridge = br;
    b->ports.emplace_back(ifname);
    return 0;
}
int br_del_interface(std::string_view br, std::string_view ifname) {
    record("br_del_interface", br, ifname);
    iface *b = find(br), *i = find(ifname);
    if (!b || !i || i->bridge != br)
        return -1;
    i->bridge.clear();
    std::erase(b->ports, std::string(ifname));
    return 0;
}
// This setter and the bridge and port setters after it keep no value. They record the call and
// fail just when no interface has the bridge's name; the port is not looked up.
int br_set_stp_state(std::string_view br, int on) {
    record("br_set_stp_state", br, on);
    return find(br) ? 0 : -1;
}
int br_set_bridge_prio(std::string_view br, std::string_view prio) {
    record("br_set_bridge_prio", br, prio);
    return find(br) ? 0 : -1;
}
int br_set_bridge_forward_delay(std::string_view br, int seconds) {
    record("br_set_bridge_forward_delay", br, seconds);
    return find(br) ? 0 : -1;
}
int br_set_bridge_max_age(std::string_view br, int seconds) {
    record("br_set_bridge_max_age", br, seconds);
    return find(br) ? 0 : -1;
}
int br_set_port_prio(std::string_view br, std::string_view port, std::string_view prio) {
    record("br_set_port_prio", br, port, prio);
    return find(br) ? 0 : -1;
}
int br_set_path_cost(std::string_view br, std::string_view port, std::string_view cost) {
    record("br_set_path_cost", br, port, cost);
    return find(br) ? 0 : -1;
}
int br_set_port_hairpin(std::string_view br, std::string_view port, int on) {
    record("br_set_port_hairpin", br, port, on);
    return find(br) ? 0 : -1;
}
int br_set_port_stp(std::string_view br, std::string_view port, int on) {
    record("br_set_port_stp", br, port, on);
    return find(br) ? 0 : -1;
}
std::vector<std::string> br_ports(std::string_view br) {
    const iface *b = find(br);
    return b ? b->ports : std::vector<std::string>{};
}

// --- routes --------------------------------------------------------------------------------------

int route_add(std::string_view ifname, int metric, std::string_view dst, std::string_view gateway,
              std::string_view netmask) {
    // A "-" stands in for an empty interface or gateway, so the later words keep their places in
    // the line and calls_on still finds the interface as the second word.
    record("route_add", ifname.empty() ? "-" : ifname, metric, dst, gateway.empty() ? "-" : gateway, netmask);
    return 0;
}
int route_del(std::string_view ifname, int metric, std::string_view dst, std::string_view gateway,
              std::string_view netmask) {
    record("route_del", ifname.empty() ? "-" : ifname, metric, dst, gateway.empty() ? "-" : gateway, netmask);
    return 0;
}
// (the recorder keeps no routing table: none to delete)
int route_del_defaults(std::string_view ifname) {
    record("route_del_defaults", ifname);
    return 0;
}
