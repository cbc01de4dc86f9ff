// The value checks: where hostile configuration values stop.
#include "platform/valid.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row per check: each good value must pass and each bad one must fail. The name labels
// failures, since a function pointer would not tell which check it was.
struct check_case {
    bool (*check)(std::string_view);
    const char *name;
    std::vector<std::string> good, bad;
};

TEST(Valid, EachCheckByType) {
    // The explicit length keeps the zero byte and the b; built from the bare literal, the string
    // would end after the a.
    const std::string nul("a\0b", 3);
    const check_case cases[] = {
        {valid_ifname, "ifname", {"eth0", "br0", "vlan1.7", "wlan0_1", "a-b", "123456789012345"},
         {"", ".", "..", "1234567890123456", "eth 0", "eth0;", "../x", "eth/0", "e\n"}},
        {valid_ipv4, "ipv4", {"0.0.0.0", "192.168.1.1", "255.255.255.255"},
         {"", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4 ", "a.b.c.d", "::1", "01.2.3.4"}},
        {valid_ipv6, "ipv6", {"::1", "2001:db8::1", "fe80::1:2:3:4"}, {"", "1.2.3.4", "2001:db8::g", "::1 x"}},
        {valid_hostname, "hostname", {"router", "a.b.c", "x-1.lan", std::string(63, 'a')},
         {"", ".lan", "a..b", "-a", "a-", "a_b", "a b", std::string(64, 'a'), "a;rm"}},
        {valid_port, "port", {"1", "53", "65535"}, {"", "0", "65536", "123456", "-1", "8o", " 53"}},
        {valid_mac, "mac", {"00:11:22:33:44:55", "aA:bB:cC:dD:eE:fF"},
         {"", "00:11:22:33:44", "00-11-22-33-44-55", "00:11:22:33:44:5g", "001122334455"}},
        {valid_number, "number", {"0", "42", "000123"}, {"", "-1", "1.5", "12a", std::string(19, '1')}},
        {valid_line, "line", {"", "any text; at all"}, {"a\nb", "a\rb", nul}},
        {valid_netmask, "netmask", {"255.255.255.0", "0.0.0.0", "255.255.255.255", "255.240.0.0"},
         {"255.0.255.0", "0.0.0.255", "255.255.255", "", "10.0.0.1", "24"}},
        {valid_prefix_len, "prefix length", {"0", "8", "32"}, {"", "33", "-1", "024", "2x", "100"}},
        {valid_ipv4_net, "ipv4 net", {"10.0.0.0", "10.0.0.0/8", "0.0.0.0/0", "1.2.3.4/32"},
         {"", "10.0.0.0/", "10.0.0.0/33", "10.0.0/8", "/8", "10.0.0.0/8/8", "10.0.0.0/x"}},
    };
    for (const check_case &c : cases) {
        for (const std::string &v : c.good)
            EXPECT_TRUE(c.check(v)) << c.name << ": " << v;
        for (const std::string &v : c.bad)
            EXPECT_FALSE(c.check(v)) << c.name << ": " << v;
    }
}

TEST(Valid, RangeIsInclusiveAndDecimalOnly) {
    EXPECT_TRUE(valid_range("1", 1, 254));
    EXPECT_TRUE(valid_range("254", 1, 254));
    EXPECT_FALSE(valid_range("0", 1, 254));
    EXPECT_FALSE(valid_range("255", 1, 254));
    // Read as hexadecimal this would be 16, inside the range, so the notation itself is what gets
    // refused.
    EXPECT_FALSE(valid_range("0x10", 0, 100));
    // Cut to 32 bits the value would be 1410065407, which lies inside the range, so a wrapped
    // conversion would wrongly pass.
    EXPECT_FALSE(valid_range("9999999999", 0, 2147483647));   // too long to be a number of the range
}

}  // namespace
