// The switch command parser.
#include "tools/tools.h"
#include <gtest/gtest.h>

#include <utility>

namespace {

// Feeds hand-built argument vectors to the switch command parser and compares the request and the
// generated usage text with the command table. The count passed leaves out the closing nullptr but
// includes the program name, so 4 stands for one command and two values.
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
    // A leading zero means octal: 010 is command 8, not 10.
    EXPECT_EQ(rtkswitch_parse(2, a4).cmd, 8);
    std::string u = rtkswitch_usage();
    // Searching backwards from position 0 can only match at the start, so the usage text must
    // begin with this string.
    EXPECT_EQ(u.rfind("Usage:\n  rtkswitch 0  \t\t##( INIT_SWITCH )##\n", 0), 0u) << u;
    EXPECT_NE(u.find("  rtkswitch 7 \t[arg1] [arg2] ##( SET_REG )##\n"), std::string::npos);
    EXPECT_NE(u.find("  rtkswitch 10 \t\t##( GET_LANPORTS_LINK_STATUS )##\n"), std::string::npos);
    EXPECT_NE(u.find("  rtkswitch 6 \t[arg1] \t##( GET_REG )##\n"), std::string::npos);
}

}   // namespace
