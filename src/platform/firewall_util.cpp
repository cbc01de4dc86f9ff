// Platform tests and address helpers the firewall and traffic shaping rely on.
#include "platform/firewall_util.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <bit>
#include <charconv>

bool has_gateway() {
    std::string mode = nvram_safe_get("wk_mode");
    // An empty `wk_mode` counts as gateway mode; `olsrd_gateway` is looked at in "olsr" mode
    // alone, so a leftover value has no effect in the other modes.
    if (mode.empty() || mode == "gateway")
        return true;
    return mode == "olsr" && nvram_matchi("olsrd_gateway", 1);
}

// With `block_multicast` 0 and two listed interfaces whose key is 1 the result is 3. Interfaces
// can make it positive even while `block_multicast` is 1.
int doMultiCast() {
    int n = nvram_matchi("block_multicast", 0) ? 1 : 0;
    for (const std::string &name : getIfNames())
        if (nvram_matchi(name + "_multicast", 1))
            n++;
    return n;
}

std::optional<uint32_t> ipv4_to_u32(std::string_view addr) {
    if (addr.empty() || addr.size() > 15)
        return std::nullopt;
    std::string a(addr);
    in_addr in{};
    if (inet_pton(AF_INET, a.c_str(), &in) != 1)
        return std::nullopt;
    return ntohl(in.s_addr);
}

std::string u32_to_ipv4(uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

bool sv_valid_ipaddr(std::string_view text) { return ipv4_to_u32(text).has_value(); }

bool sv_valid_range(std::string_view text, int low, int high) {
    // Nine characters at most keep the value within an int (999999999 fits), so the conversion
    // below cannot overflow and its result needs no check.
    if (!valid_number(text) || text.size() > 9)
        return false;
    int v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v >= low && v <= high;
}

std::string get_complete_ip(std::string_view start, std::string_view end) {
    auto s = ipv4_to_u32(start);
    if (!s)
        return {};
    if (end.find('.') != std::string_view::npos)
        return ipv4_to_u32(end) ? std::string(end) : std::string();
    if (!sv_valid_range(end, 0, 255))
        return {};
    int last = 0;
    std::from_chars(end.data(), end.data() + end.size(), last);
    return u32_to_ipv4((*s & 0xffffff00u) | static_cast<uint32_t>(last));
}

namespace {
// An alias is made by setting its address (its flags cannot be read before it exists).
int alias_ioctl(std::string_view alias, unsigned long req, std::string_view addr, int flags = 0) {
    // The name must leave room for its terminating zero: the copy below brings none and relies on
    // the zeroed ifreq.
    if (alias.empty() || alias.size() >= IFNAMSIZ)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, alias.data(), alias.size());
    int rc = 0;
    if (req == SIOCSIFFLAGS) {
        // The current flags are read first so that the new ones are added to them; when the read
        // fails nothing is written.
        rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | flags);
        if (rc == 0)
            rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
    } else {
        auto a = ipv4_to_u32(addr);
        if (!a) {
            close(fd);
            return -1;
        }
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(*a);
        std::memcpy(req == SIOCSIFNETMASK ? &ifr.ifr_netmask : &ifr.ifr_addr, &sin, sizeof sin);
        rc = ioctl(fd, req, &ifr);
    }
    close(fd);
    return rc < 0 ? -1 : 0;
}
}   // namespace

int ifalias_set(std::string_view alias, std::string_view addr, std::string_view netmask) {
    // The order matters: setting the address creates the alias, and only then can it take a
    // netmask and be brought up.
    if (alias_ioctl(alias, SIOCSIFADDR, addr) < 0 || alias_ioctl(alias, SIOCSIFNETMASK, netmask) < 0)
        return -1;
    return alias_ioctl(alias, SIOCSIFFLAGS, {}, IFF_UP);
}

int ifalias_del(std::string_view alias) { return alias_ioctl(alias, SIOCSIFADDR, "0.0.0.0"); }

void insmod_missing(std::string_view modules, const std::string &sys_module, const std::string &proc_modules) {
    if (!f_exists(proc_modules))
        return;
    // The result of insmod is not looked at, so one module that fails does not keep the later ones
    // from being tried.
    for (std::string_view m : split_words(modules))
        if (valid_ifname(m) && !d_exists(sys_module + "/" + std::string(m)))
            insmod(m);
}
