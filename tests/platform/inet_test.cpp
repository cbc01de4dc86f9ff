// Address helpers and firewall marks.
#include "platform/inet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <utility>

namespace {

// Checks the conversions between text and binary: CIDR text to an address and mask in network byte
// order and back, dotted masks to prefix lengths, and a service name with an index to a
// "mark/mask" string. Refused CIDR text gives -22, refused marks all ones.
TEST(Inet, CidrAndMasks) {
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

TEST(Inet, ServiceMarks) {
    EXPECT_EQ(get_NFServiceMark("FORWARD", 1), "0x1/0x1");
    EXPECT_EQ(get_NFServiceMark("HOTSPOT", 1), "0x100/0x100");
    // Index 10 is shifted left by 13, so 10 * 0x2000 = 0x14000 under a mask of ten bits; 1024
    // would need an eleventh.
    EXPECT_EQ(get_NFServiceMark("QOS", 10), "0x14000/0x7fe000");
    EXPECT_EQ(get_NFServiceMark("QOS", 1024), "0xffffffff/0xffffffff");
    EXPECT_EQ(get_NFServiceMark("FORWARD", 2), "0xffffffff/0xffffffff");
}

}   // namespace
