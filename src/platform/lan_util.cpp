// Bridge settings, interface flags, netmask and MAC helpers used by the LAN and routing code.
#include "platform/lan_util.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "platform/wan.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The `bridges` entry of a bridge ("" when none names it).
std::string bridge_entry(std::string_view br) {
    std::string list = nvram_safe_get("bridges");
    for (std::string_view e : split_words(list)) {
        // Field 0 of an entry is the bridge's name; the first entry that matches wins.
        if (getentrybyidx(e, 0) == br)
            return std::string(e);
    }
    return {};
}

int entry_number(std::string_view entry, int idx, int def) {
    std::string v = getentrybyidx(entry, idx);
    // A field that is missing, not a number or longer than four characters gives the default, so
    // atoi sees only short numbers.
    if (!valid_number(v) || v.size() > 4)
        return def;
    return std::atoi(v.c_str());
}

}   // namespace

int getBridgeSTP(std::string_view br) {
    // An entry of the bridge's own decides alone: `lan_stp` is not consulted then, and an empty
    // mode in the entry counts as off.
    std::string e = bridge_entry(br);
    if (!e.empty()) {
        std::string mode = getentrybyidx(e, 1);
        return !mode.empty() && mode != "Off" ? 1 : 0;
    }
    std::string lan = nvram_safe_get("lan_ifname");
    // "br0" is taken for the LAN bridge even when `lan_ifname` names another interface.
    if (br == "br0" || (!lan.empty() && br == lan))
        return nvram_matchi("lan_stp", 1) ? 1 : 0;
    return 0;
}

int getBridgeMaxAge(std::string_view br) {
    std::string e = bridge_entry(br);
    return e.empty() ? 20 : entry_number(e, 5, 20);
}

int getBridgeForwardDelay(std::string_view br) {
    std::string e = bridge_entry(br);
    return e.empty() ? 15 : entry_number(e, 4, 15);
}

int add_ifflags(std::string_view ifname, int flags) {
    if (!valid_ifname(ifname))
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ifreq ifr{};
    // The copy has no length test here: it relies on valid_ifname to refuse names that do not fit
    // ifr_name with its terminating zero.
    std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
    int ret = -1;
    // The flags are read, extended and written back, which keeps those already set. ret stays -1
    // unless both calls succeed.
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | flags);
        ret = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0 ? 0 : -1;
    }
    close(fd);
    return ret;
}

int set_promisc(std::string_view ifname) { return add_ifflags(ifname, IFF_PROMISC); }

std::string MAC_SUB(std::string_view mac) { return mac_add(mac, -1); }

// "eth0" and then "eth1" give "eth0 eth1". The word is not looked for in the list first, so a
// repeated one appears twice.
void strspcattach(std::string &list, std::string_view word) {
    if (word.empty())
        return;
    if (!list.empty())
        list += ' ';
    list += word;
}
