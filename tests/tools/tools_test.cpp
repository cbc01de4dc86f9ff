// Address helpers, firewall marks, the LED tracking step and the switch command parser.
#include "firewall/marks.h"
#include "platform/ipv4.h"
#include "tools/tools.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <utility>

namespace {

// Checks address and mask conversions, firewall marks, the LED delay calculation and the switch
// argument parser by calling each directly with literal input. The conversions return a status and
// fill in_addr values in network byte order, which is why the mask goes through ntohl before it is
// compared. The LED step keeps its on/off state in an int owned by the caller, so the order of its
// calls matters.
TEST(Inet, CidrAndMasks) {
    in_addr a{}, m{};
    ASSERT_EQ(inet_cidr_to_addr("192.168.1.77/24", &a, &m), 0);
    EXPECT_EQ(inet_addr_to_cidr(a, m), "192.168.1.77/24");
    EXPECT_EQ(ntohl(m.s_addr), 0xffffff00u);
    // A missing prefix, one above 32, a short address, an empty part and trailing characters all
    // give -22, which is -EINVAL on Linux.
    for (const char *bad : {"192.168.1.77", "192.168.1.77/33", "1.2.3/8", "/8", "1.2.3.4/", "1.2.3.4/2x"})
        EXPECT_EQ(inet_cidr_to_addr(bad, &a, &m), -22) << bad;
    // Prefix 0 is an edge case: it must give an empty mask, while shifting a 32-bit value by 32 is
    // undefined in C++.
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
    // The number is shifted to bit 13: 10 * 0x2000 = 0x14000. The mask 0x7fe000 covers ten bits,
    // so 1023 is the largest that fits and 1024 gives the all-ones pair.
    EXPECT_EQ(get_NFServiceMark("QOS", 10), "0x14000/0x7fe000");
    EXPECT_EQ(get_NFServiceMark("QOS", 1024), "0xffffffff/0xffffffff");
    EXPECT_EQ(get_NFServiceMark("FORWARD", 2), "0xffffffff/0xffffffff");
}

TEST(LedTracking, SteadyAboveRangeBlinkingBelow) {
    int state = 0;
    EXPECT_EQ(ledtracking_step(70, 60, 1, state), 100);   // 50 ms
    EXPECT_EQ(state, 1);
    EXPECT_EQ(ledtracking_step(70, 60, 1, state), 100);
    EXPECT_EQ(state, 1);
    state = 0;
    EXPECT_EQ(ledtracking_step(10, 60, 1, state), 1000);   // at the minimum: slowest blink
    EXPECT_EQ(state, 1);
    // The value 30 lies 20 above the minimum of 10 in a range of 50, and the delay runs from 1000
    // down to 125, so 20 * 875 / 50 = 350 is taken off, leaving 650.
    EXPECT_EQ(ledtracking_step(30, 60, 1, state), 1000 - 20 * 875 / 50);
    // A blinking step flips the state, here from 1 back to 0; the steady case above leaves it at
    // 1.
    EXPECT_EQ(state, 0);
    // values from the command line at the ends of an int: a delay within the blink range, no overflow
    for (auto [snr, max] : {std::pair{2147483646, 2147483647}, {2147483647, -2147483647 - 1}, {-2147483647 - 1, 60}}) {
        int d = ledtracking_step(snr, max, 1, state);
        EXPECT_TRUE(d == 100 || (d >= 125 && d <= 1000)) << snr << " " << max << ": " << d;
    }
}

TEST(RtkSwitch, ParsesNumbersAndRejectsOutOfTable) {
    char prog[] = "rtkswitch", c7[] = "7", hex[] = "0x10", five[] = "5", neg[] = "-1", twenty[] = "20", oct[] = "010";
    char *a1[] = {prog, c7, hex, five, nullptr};
    rtk_request r = rtkswitch_parse(4, a1);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.cmd, 7);
    EXPECT_EQ(r.values[0], 16);
    EXPECT_EQ(r.values[1], 5);
    EXPECT_EQ(rtk_commands[r.cmd].args, 2);
    char *a2[] = {prog, neg, nullptr};
    EXPECT_FALSE(rtkswitch_parse(2, a2).valid);
    char *a3[] = {prog, twenty, nullptr};
    EXPECT_FALSE(rtkswitch_parse(2, a3).valid);
    char *a4[] = {prog, oct, nullptr};
    EXPECT_EQ(rtkswitch_parse(2, a4).cmd, 8);
    std::string u = rtkswitch_usage();
    EXPECT_EQ(u.rfind("Usage:\n  rtkswitch 0  \t\t##( INIT_SWITCH )##\n", 0), 0u) << u;
    EXPECT_NE(u.find("  rtkswitch 7 \t[arg1] [arg2] ##( SET_REG )##\n"), std::string::npos);
    EXPECT_NE(u.find("  rtkswitch 10 \t\t##( GET_LANPORTS_LINK_STATUS )##\n"), std::string::npos);
    EXPECT_NE(u.find("  rtkswitch 6 \t[arg1] \t##( GET_REG )##\n"), std::string::npos);
}

}   // namespace
