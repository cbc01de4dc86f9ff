// MAC addresses.
#include "platform/mac.h"

#include <gtest/gtest.h>

namespace {

// Checks that MAC text is parsed in either letter case but needs six two-digit groups joined by
// colons, and that it is written in upper case. Adding to an address treats it as one 48-bit
// number, and bad text gives an empty result.
TEST(Mac, ParseAndFormat) {
    unsigned char b[6];
    ASSERT_TRUE(ether_atoe("00:1a:2B:3c:4D:ff", b));
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 0x1a);
    EXPECT_EQ(b[5], 0xff);
    EXPECT_EQ(ether_etoa(b), "00:1A:2B:3C:4D:FF");
    for (const char *bad : {"", "001a2b3c4dff", "00:1a:2b:3c:4d", "00:1a:2b:3c:4d:fg", "00-1a-2b-3c-4d-ff",
                            "00:1a:2b:3c:4d:ff:", " 0:1a:2b:3c:4d:ff"})
        EXPECT_FALSE(ether_atoe(bad, b)) << bad;
}

TEST(Mac, ArithmeticCarriesOverAllBytes) {
    struct {
        const char *mac;
        int n;
        const char *out;
    } cases[] = {
        {"00:11:22:33:44:55", 0, "00:11:22:33:44:55"},  {"00:11:22:33:44:fe", 1, "00:11:22:33:44:FF"},
        {"00:11:22:33:44:ff", 1, "00:11:22:33:45:00"},  {"00:11:22:ff:ff:ff", 2, "00:11:23:00:00:01"},
        {"ff:ff:ff:ff:ff:ff", 1, "00:00:00:00:00:00"},  {"00:00:00:00:00:00", -1, "FF:FF:FF:FF:FF:FF"},
        {"00:11:22:33:44:00", -1, "00:11:22:33:43:FF"}, {"not a mac", 1, ""},
    };
    // For 00:11:22:ff:ff:ff plus 2, the first step carries through three bytes to
    // 00:11:23:00:00:00 and the second gives the final 01. Both ends of the range wrap round.
    for (const auto &c : cases)
        EXPECT_EQ(mac_add(c.mac, c.n), c.out) << c.mac << " + " << c.n;
    EXPECT_EQ(MAC_SUB("00:11:22:33:44:00"), "00:11:22:33:43:FF");
    EXPECT_EQ(MAC_SUB("001122334400"), "");
}

}  // namespace
