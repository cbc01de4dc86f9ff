// The steering masks of the network hotplug event and where they are written.
#include "network/bridges.h"

#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Checks the processor mask as hex text and its writing into a device's queue files. Each
// processor is one bit, so 4 give f; 0 or 1 give an empty mask, and counts above 32 stay at
// ffffffff.
TEST(HotplugSteering, MaskOfAllOnlineProcessors) {
    const std::pair<int, const char *> rows[] = {{0, ""},          {1, ""},          {2, "3"},        {4, "f"},
                                                 {31, "7fffffff"}, {32, "ffffffff"}, {64, "ffffffff"}};
    for (auto [cpus, mask] : rows)
        EXPECT_EQ(steering_mask(cpus), mask) << cpus;
}

TEST(HotplugSteering, WritesTheQueuesThatExist) {
    char tmpl[] = "/tmp/steering.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    for (const char *q : {"rx-0/rps_cpus", "rx-1/rps_cpus", "tx-0/xps_cpus"}) {
        std::string path = dir + "/queues/" + q;
        mkdir_p(path.substr(0, path.rfind('/')));
        write_file(path, "0");
    }
    // The result counts the files written, here two rx and one tx, found under a temporary
    // directory that plays the device's own.
    EXPECT_EQ(write_steering(dir, "f"), 3);
    EXPECT_EQ(read_file(dir + "/queues/rx-1/rps_cpus"), "f");
    EXPECT_EQ(read_file(dir + "/queues/tx-0/xps_cpus"), "f");
    EXPECT_FALSE(f_exists(dir + "/queues/tx-1/xps_cpus"));   // files are written, never made
    std::filesystem::remove_all(dir);
}

}   // namespace
