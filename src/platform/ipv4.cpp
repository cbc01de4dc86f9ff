// IPv4 address arithmetic.
#include "platform/ipv4.h"

#include "platform/valid.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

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
    // (by hand: the general formatter is not linked into every caller of the address helpers)
    std::string out;
    // Takes the octets from the highest down. Three digits fit the buffer, and to_chars writes no
    // terminator, so the end it returns bounds the append. A shift of 0 marks the last octet,
    // which gets no dot.
    for (int shift = 24; shift >= 0; shift -= 8) {
        char buf[4];
        auto r = std::to_chars(buf, buf + sizeof buf, (a >> shift) & 255u);
        out.append(buf, r.ptr);
        if (shift)
            out += '.';
    }
    return out;
}

std::string inet_text(in_addr addr) { return u32_to_ipv4(ntohl(addr.s_addr)); }

namespace {
int prefix_of(uint32_t m) {
    uint32_t host = ~m;   // the host part: ones from the right only
    if ((host & (host + 1)) != 0)
        return -1;
    int n = 0;
    while (n < 32 && (m & (0x80000000U >> n)))
        n++;
    return n;
}
}   // namespace

int netmask_prefix(std::string_view mask) {
    auto m = ipv4_to_u32(mask);
    return m ? prefix_of(*m) : -1;
}

int netmask_prefix(in_addr mask) { return prefix_of(ntohl(mask.s_addr)); }

// Lengths outside 0..32 are clamped, and both ends avoid a shift by 32, which is undefined.
uint32_t prefix_to_mask(int bits) {
    if (bits <= 0)
        return 0;
    return bits >= 32 ? 0xffffffffU : 0xffffffffU << (32 - bits);
}

int getmask(std::string_view netmask) {
    int bits = netmask_prefix(netmask);
    return bits < 0 ? 0 : bits;
}

std::string get_broadcast(std::string_view addr, std::string_view netmask) {
    auto a = ipv4_to_u32(addr), m = ipv4_to_u32(netmask);
    // Parsing alone would let a mask with gaps through; the prefix test refuses it.
    if (!a || !m || netmask_prefix(netmask) < 0)
        return {};
    return u32_to_ipv4((*a & *m) | ~*m);
}

std::string get_network(std::string_view addr, std::string_view netmask) {
    auto a = ipv4_to_u32(addr), m = ipv4_to_u32(netmask);
    if (!a || !m || netmask_prefix(netmask) < 0)
        return {};
    return u32_to_ipv4(*a & *m);
}

int get_single_ip(std::string_view addr, int octet) {
    auto a = ipv4_to_u32(addr);
    if (!a || octet < 0 || octet > 3)
        return -1;
    // Octet 0 is the leftmost: it is shifted down by 24 bits, octet 3 by none.
    return static_cast<int>((*a >> (8 * (3 - octet))) & 255u);
}

std::string get_complete_ip(std::string_view start, std::string_view end) {
    auto s = ipv4_to_u32(start);
    if (!s)
        return {};
    if (end.find('.') != std::string_view::npos)
        return ipv4_to_u32(end) ? std::string(end) : std::string();
    if (!valid_range(end, 0, 255))
        return {};
    int last = 0;
    std::from_chars(end.data(), end.data() + end.size(), last);
    return u32_to_ipv4((*s & 0xffffff00u) | static_cast<uint32_t>(last));
}

std::string getIPFromName(std::string_view name) {
    // A dotted address returns here without a resolver call, which may block.
    if (valid_ipv4(name))
        return std::string(name);
    if (!valid_hostname(name))
        return "0.0.0.0";
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid. The socket type
    // keeps the resolver from listing an address once per type; the first result is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    std::string n(name);
    if (getaddrinfo(n.c_str(), nullptr, &hints, &res) != 0 || !res)
        return "0.0.0.0";
    std::string out = inet_text(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr);
    freeaddrinfo(res);
    return out;
}

int inet_cidr_to_addr(std::string_view cidr, in_addr *addr, in_addr *netmask) {
    size_t slash = cidr.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 >= cidr.size())
        return -EINVAL;
    std::string_view p = cidr.substr(slash + 1);
    int bits = -1;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), bits);
    if (ec != std::errc() || end != p.data() + p.size() || bits < 0 || bits > 32)
        return -EINVAL;
    // Both parts are checked before either output is written, so a failure leaves the caller's
    // values as they were.
    auto a = ipv4_to_u32(cidr.substr(0, slash));
    if (!a)
        return -EINVAL;
    addr->s_addr = htonl(*a);
    netmask->s_addr = htonl(prefix_to_mask(bits));
    return 0;
}

std::string inet_addr_to_cidr(in_addr addr, in_addr netmask) {
    int bits = netmask_prefix(netmask);
    // A mask with gaps is written as "/0", since it has no prefix length.
    return inet_text(addr) + "/" + std::to_string(bits < 0 ? 0 : bits);
}

in_addr inet_netaddr_of(in_addr addr, in_addr netmask) {
    in_addr r;
    r.s_addr = addr.s_addr & netmask.s_addr;
    return r;
}

in_addr inet_bcastaddr_of(in_addr net, in_addr netmask) {
    in_addr r;
    r.s_addr = net.s_addr | ~netmask.s_addr;
    return r;
}
