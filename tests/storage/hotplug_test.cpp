// Disk hotplug: disk reports, labels and mount points.
#include "platform/nvram.h"
#include "storage/storage.h"

#include <gtest/gtest.h>

namespace {

// Checks how a disk report becomes a file system type with RAID and swap flags, and how a volume
// label becomes a mount point. A label that could lead out of the mount directory must be refused,
// and the device name used instead.
TEST(DiskReport, TypeFromTheFirstFiveLines) {
    struct row {
        const char *report;
        const char *type;
        bool raid, swap;
    };
    const row rows[] = {
        {"--- /dev/sda1\nBlock device\nExt4 file system\n  Volume name \"x\"\n", "ext4", false, false},
        {"--- /dev/sda1\nBlock device\nFAT32 file system (hints score 5 of 5)\n", "vfat", false, false},
        {"--- d\nBlock device\nexFAT file system\n", "exfat", false, false},
        {"--- d\nBlock device\nHFS Plus file system\n", "hfsplus", false, false},
        {"--- d\nBlock device\nLinux swap, version 2\n", "swap", false, true},
        {"--- d\nBlock device\nLinux MD Raid file system\n", "", true, false},
        {"--- d\nBlock device\nBlank disk/medium\n", "", false, false},
        // a sixth line is not read
        {"1\n2\n3\n4\n5\nXFS file system\n", "", false, false},
    };
    for (const row &r : rows) {
        // Both start as true, so a row expecting false also proves that the function clears them.
        bool raid = true, swap = true;
        EXPECT_EQ(disk_report_type(r.report, &raid, &swap), r.type) << r.report;
        EXPECT_EQ(raid, r.raid) << r.report;
        EXPECT_EQ(swap, r.swap) << r.report;
    }
}

TEST(DiskReport, LabelsThatCannotLeaveTheMountDirectory) {
    // Shell characters and spaces are allowed; slashes, backslashes, double quotes, newlines and a
    // leading dot or dash are not.
    for (const char *ok : {"Media", "My Disk", "$(x) `y`;z", "a.b"})
        EXPECT_TRUE(valid_volume_label(ok)) << ok;
    for (const char *bad : {"", "..", ".", ".hidden", "-o", "a/b", "../x", "a\nb", "a\"b", "a\\b"})
        EXPECT_FALSE(valid_volume_label(bad)) << bad;
    // The bad label is ignored and the path falls back to the device name.
    nvram_set("sdz1_label", "../../etc");
    EXPECT_EQ(block_mountpoint("sdz1", -1, ""), "/tmp/mnt/sdz1");
    nvram_set("sdz1_label", "Media");
    EXPECT_EQ(block_mountpoint("sdz1", -1, ""), "/tmp/mnt/Media");
    nvram_unset("sdz1_label");
    // Without a label, disc number 2 and the partition name form the directory; -1 above gave the
    // device name.
    EXPECT_EQ(block_mountpoint("sdz1", 2, "part1"), "/tmp/mnt/disc2-part1");
}

}   // namespace
