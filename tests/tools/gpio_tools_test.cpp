// The LED tracking step.
#include "tools/tools.h"
#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(LedTracking, SteadyAboveRangeBlinkingBelow) {
    int state = 0;
    EXPECT_EQ(ledtracking_step(70, 60, 1, state), 100);   // 50 ms
    EXPECT_EQ(state, 1);
    EXPECT_EQ(ledtracking_step(70, 60, 1, state), 100);
    EXPECT_EQ(state, 1);
    state = 0;
    EXPECT_EQ(ledtracking_step(10, 60, 1, state), 1000);   // at the minimum: slowest blink
    EXPECT_EQ(state, 1);
    EXPECT_EQ(ledtracking_step(30, 60, 1, state), 1000 - 20 * 875 / 50);
    EXPECT_EQ(state, 0);
    // values from the command line at the ends of an int: a delay within the blink range, no overflow
    for (auto [snr, max] : {std::pair{2147483646, 2147483647}, {2147483647, -2147483647 - 1}, {-2147483647 - 1, 60}}) {
        int d = ledtracking_step(snr, max, 1, state);
        EXPECT_TRUE(d == 100 || (d >= 125 && d <= 1000)) << snr << " " << max << ": " << d;
    }
}

}   // namespace
