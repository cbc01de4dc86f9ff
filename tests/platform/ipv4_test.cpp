// IPv4 addresses, netmasks and prefix lengths.
#include "platform/ipv4.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace {

TEST(Ipv4, NetmaskPrefixRefusesMasksWithoutOne) {
    struct {
        const char *mask;
        int prefix;
    } cases[] = {
        {"255.255.255.0", 24}, {"255.255.252.0", 22}, {"255.255.255.255", 32}, {"128.0.0.0", 1},
        {"0.0.0.0", 0},        {"255.240.0.0", 12},
        // ones that are not one run from the left name no network: refused, not counted
        {"255.0.255.0", -1},   {"0.0.0.255", -1},  {"255.255.255.254", 31}, {"254.255.255.0", -1},
        {"", -1},              {"24", -1},         {"255.255.255", -1},     {"255.255.255.00", -1},
        {"junk", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(netmask_prefix(c.mask), c.prefix) << c.mask;
        // the command's form writes 0 for a refused mask
        EXPECT_EQ(getmask(c.mask), c.prefix < 0 ? 0 : c.prefix) << c.mask;
        // An accepted mask must come back from its prefix with the same text, for example 22 to
        // 255.255.252.0. Refused masks have no prefix to convert.
        if (c.prefix >= 0) {
            EXPECT_EQ(u32_to_ipv4(prefix_to_mask(c.prefix)), c.mask) << c.prefix;
        }
    }
}

TEST(Ipv4, DottedTextAndOctets) {
    struct {
        const char *text;
        std::optional<uint32_t> value;
    } cases[] = {
        {"0.0.0.0", 0u},          {"255.255.255.255", 0xffffffffu}, {"192.168.1.1", 0xc0a80101u},
        {"10.0.0.256", {}},       {"1.2.3", {}},                    {"01.2.3.4", {}},
        {" 1.2.3.4", {}},         {"1.2.3.4 ", {}},                 {"", {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ipv4_to_u32(c.text), c.value) << c.text;
        if (c.value) {
            EXPECT_EQ(u32_to_ipv4(*c.value), c.text);
        }
    }
    EXPECT_EQ(get_single_ip("192.168.7.42", 0), 192);
    EXPECT_EQ(get_single_ip("192.168.7.42", 3), 42);
    EXPECT_EQ(get_single_ip("192.168.7.42", 4), -1);
    EXPECT_EQ(get_single_ip("192.168.7", 0), -1);
    in_addr a{};
    a.s_addr = htonl(0x0a000001u);
    EXPECT_EQ(inet_text(a), "10.0.0.1");
}

TEST(Ipv4, NetworkBroadcastAndRanges) {
    struct {
        const char *addr, *mask, *network, *broadcast;
    } cases[] = {
        {"10.1.2.3", "255.255.255.0", "10.1.2.0", "10.1.2.255"},
        {"10.1.2.3", "255.255.0.0", "10.1.0.0", "10.1.255.255"},
        {"10.1.2.3", "0.0.0.0", "0.0.0.0", "255.255.255.255"},
        {"10.1.2.3", "255.0.255.0", "", ""},
        {"10.1.2.3", "", "", ""},
        {"10.1.2", "255.255.255.0", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(get_network(c.addr, c.mask), c.network) << c.addr << " " << c.mask;
        EXPECT_EQ(get_broadcast(c.addr, c.mask), c.broadcast) << c.addr << " " << c.mask;
    }
    // A bare number replaces the last octet of the first address, a full address stands by itself,
    // and 300 does not fit an octet.
    EXPECT_EQ(get_complete_ip("10.0.0.10", "20"), "10.0.0.20");
    EXPECT_EQ(get_complete_ip("10.0.0.10", "10.0.1.5"), "10.0.1.5");
    EXPECT_EQ(get_complete_ip("10.0.0.10", "300"), "");
    EXPECT_EQ(get_complete_ip("", "20"), "");
}

TEST(Ipv4, CidrBothWays) {
    in_addr a{}, m{};
    ASSERT_EQ(inet_cidr_to_addr("192.168.1.77/20", &a, &m), 0);
    EXPECT_EQ(inet_text(m), "255.255.240.0");
    EXPECT_EQ(inet_addr_to_cidr(a, m), "192.168.1.77/20");
    EXPECT_EQ(inet_text(inet_netaddr_of(a, m)), "192.168.0.0");
    EXPECT_EQ(inet_text(inet_bcastaddr_of(inet_netaddr_of(a, m), m)), "192.168.15.255");
    for (const char *bad : {"192.168.1.77", "192.168.1.77/33", "1.2.3/8", "/8", "1.2.3.4/", "1.2.3.4/-1"})
        EXPECT_EQ(inet_cidr_to_addr(bad, &a, &m), -22) << bad;
}

TEST(Ipv4, CidrAndGetmask) {
    in_addr a{}, m{};
    ASSERT_EQ(inet_cidr_to_addr("192.168.1.77/24", &a, &m), 0);
    EXPECT_EQ(inet_addr_to_cidr(a, m), "192.168.1.77/24");
    EXPECT_EQ(ntohl(m.s_addr), 0xffffff00u);
    for (const char *bad : {"192.168.1.77", "192.168.1.77/33", "1.2.3/8", "/8", "1.2.3.4/", "1.2.3.4/2x"})
        EXPECT_EQ(inet_cidr_to_addr(bad, &a, &m), -22) << bad;
    ASSERT_EQ(inet_cidr_to_addr("0.0.0.0/0", &a, &m), 0);
    EXPECT_EQ(m.s_addr, 0u);
    EXPECT_EQ(getmask("255.255.255.0"), 24);
    EXPECT_EQ(getmask("255.255.255.255"), 32);
    EXPECT_EQ(getmask("0.0.0.0"), 0);
    EXPECT_EQ(getmask("garbage"), 0);
}

}  // namespace
