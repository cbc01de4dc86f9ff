// IPv4 address arithmetic and the firewall mark layout.
#include "platform/inet.h"

#include "platform/netif.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

namespace {
int leading_ones(uint32_t mask_host) {
    int n = 0;
    while (n < 32 && (mask_host & (0x80000000U >> n)))
        n++;
    return n;
}
}   // namespace

int inet_cidr_to_addr(std::string_view cidr, in_addr *addr, in_addr *netmask) {
    size_t slash = cidr.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 >= cidr.size())
        return -EINVAL;
    std::string a(cidr.substr(0, slash));
    std::string_view p = cidr.substr(slash + 1);
    int bits = -1;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), bits);
    // The end test refuses trailing text such as "24x"; a negative number does parse and falls to
    // the range test.
    if (ec != std::errc() || end != p.data() + p.size() || bits < 0 || bits > 32)
        return -EINVAL;
    in_addr parsed{};
    // Parsed into a local first, so the caller's address and netmask stay untouched on any
    // failure.
    if (inet_pton(AF_INET, a.c_str(), &parsed) != 1)
        return -EINVAL;
    *addr = parsed;
    // Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined. Prefix 24
    // shifts by 8 and gives 0xffffff00.
    netmask->s_addr = htonl(bits == 0 ? 0U : 0xffffffffU << (32 - bits));
    return 0;
}

std::string inet_addr_to_cidr(in_addr addr, in_addr netmask) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return fmt::format("{}/{}", buf, leading_ones(ntohl(netmask.s_addr)));
}

in_addr inet_netaddr_of(in_addr addr, in_addr netmask) {
    in_addr r;
    r.s_addr = addr.s_addr & netmask.s_addr;
    return r;
}

// The bitwise operations work in network order without conversion. Any address of the network will
// do as net, since the host bits are all set anyway.
in_addr inet_bcastaddr_of(in_addr net, in_addr netmask) {
    in_addr r;
    r.s_addr = net.s_addr | ~netmask.s_addr;
    return r;
}

int getmask(std::string_view netmask) {
    std::string m(netmask);
    in_addr a{};
    if (inet_pton(AF_INET, m.c_str(), &a) != 1)
        return 0;
    return leading_ones(ntohl(a.s_addr));
}

std::string get_ipfrominterface(std::string_view ifname) {
    std::string ip = get_ipaddr(ifname), mask = get_netmask(ifname);
    if (ip.empty())
        return "0.0.0.0/0";
    return fmt::format("{}/{}", ip, getmask(mask));
}

std::string get_NFServiceMark(std::string_view service, unsigned long mark) {
    struct field {
        const char *name;
        int offset, bits;
    };
    static constexpr field fields[] = {{"FORWARD", 0, 1}, {"HOTSPOT", 8, 1}, {"QOS", 13, 10}};
    for (const field &f : fields) {
        if (service != f.name)
            continue;
        // A field of n bits holds marks below 2^n: 0 and 1 for the one-bit fields, up to 1023 for
        // "QOS".
        if (mark >= (1UL << f.bits))
            return "0xffffffff/0xffffffff";
        // For "QOS" and mark 5 the mask is 0x3ff << 13, so the result is "0xa000/0x7fe000".
        uint32_t mask = ((1U << f.bits) - 1) << f.offset;
        return fmt::format("{:#x}/{:#x}", static_cast<uint32_t>(mark) << f.offset, mask);
    }
    return fmt::format("{:#x}/0xffffffff", static_cast<uint32_t>(mark));
}
