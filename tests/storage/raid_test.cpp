// RAID: the btrfs mount options.
#include "storage/storage.h"

#include <gtest/gtest.h>

namespace {

// Turns a stored compression name and level into a btrfs mount option: gzip becomes zlib, level 0
// adds no suffix, and a malformed level is dropped.
TEST(Raid, BtrfsCompressionIsTheKernelsOption) {
    EXPECT_EQ(btrfs_compress_option("lzo", "0"), "compress=lzo");
    EXPECT_EQ(btrfs_compress_option("zstd", "0"), "compress=zstd");
    EXPECT_EQ(btrfs_compress_option("zstd", "3"), "compress=zstd:3");
    EXPECT_EQ(btrfs_compress_option("gzip", "9"), "compress=zlib:9");
    EXPECT_EQ(btrfs_compress_option("gzip", "9,device=/dev/x"), "compress=zlib");
    EXPECT_EQ(btrfs_compress_option("none", "1"), "");
}

}   // namespace
