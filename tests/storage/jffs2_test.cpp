// The flash partition lookup.
#include "storage/storage.h"

#include <gtest/gtest.h>

namespace {

// Finds a partition's number by its whole name in a partition table text: "korvex" gives 3, not
// the 4 of "korvex2".
TEST(Flash, PartitionIndexByName) {
    const char *mtd = "dev:    size   erasesize  name\nmtd0: 00040000 00010000 \"boot\"\n"
                      "mtd3: 00600000 00010000 \"korvex\"\nmtd4: 00600000 00010000 \"korvex2\"\n";
    EXPECT_EQ(mtd_index(mtd, "korvex"), 3);
    EXPECT_EQ(mtd_index(mtd, "boot"), 0);
    // A mere prefix is no match.
    EXPECT_EQ(mtd_index(mtd, "korv"), -1);
    EXPECT_EQ(mtd_index("", "korvex"), -1);
}

}   // namespace
