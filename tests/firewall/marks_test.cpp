// The layout of the firewall marks.
#include "firewall/marks.h"

#include <gtest/gtest.h>

namespace {

// Checks that a value is shifted into its service's bits and paired with their mask, or gives all
// ones when it does not fit.
TEST(Marks, ServiceMarks) {
    EXPECT_EQ(get_NFServiceMark("FORWARD", 1), "0x1/0x1");
    EXPECT_EQ(get_NFServiceMark("HOTSPOT", 1), "0x100/0x100");
    // 10 << 13 is 0x14000; ten mask bits hold up to 1023.
    EXPECT_EQ(get_NFServiceMark("QOS", 10), "0x14000/0x7fe000");
    EXPECT_EQ(get_NFServiceMark("QOS", 1024), "0xffffffff/0xffffffff");
    EXPECT_EQ(get_NFServiceMark("FORWARD", 2), "0xffffffff/0xffffffff");
}

}   // namespace
