// The user's hook scripts as services: the scripts kept in the keys rc_startup, rc_shutdown and
// rc_usb.
#include "boot/boot.h"
#include "platform/files.h"
#include "platform/nvram.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

namespace {

std::string temp_dir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/rc-scripts-test.XXXXXX";
    return mkdtemp(tmpl);
}

TEST(Scripts, UsbScriptGetsReasonAndDeviceThenTheyAreUnset) {
    std::string dir = temp_dir();
    nvram_set("rc_usb", "echo \"$1 $2\" > " + dir + "/args\n");
    nvram_set("usb_reason", "blockdev_add");
    // The blank shows that the device arrives as one argument: split, $2 would be only /mnt/my.
    nvram_set("usb_dev", "/mnt/my disk");
    start_run_rc_usb();
    EXPECT_EQ(read_file(dir + "/args"), "blockdev_add /mnt/my disk\n");
    EXPECT_FALSE(nvram_exists("usb_reason"));
    EXPECT_FALSE(nvram_exists("usb_dev"));
    // Second round with no script at all: the reason must still be cleared, or a later run would
    // see a stale one.
    nvram_unset("rc_usb");
    unlink("/tmp/.rc_usb");
    nvram_set("usb_reason", "x");
    start_run_rc_usb();
    EXPECT_FALSE(nvram_exists("usb_reason"));
}

TEST(Scripts, AFileLeftWithTheKeyEmptyIsRemovedNotRun) {
    std::string dir = temp_dir(), ran = dir + "/ran";
    for (const char *key : {"rc_startup", "rc_shutdown", "rc_usb"}) {
        std::string path = std::string("/tmp/.") + key;
        nvram_unset(key);
        // Puts an executable script where the service keeps its own, with the key unset. Had it
        // been run, it would have left a line in the ran file.
        write_file_excl(path, "#!/bin/sh\necho planted >> " + ran + "\n", 0755);
        if (std::string(key) == "rc_startup")
            start_run_rc_startup();
        else if (std::string(key) == "rc_shutdown")
            start_run_rc_shutdown();
        else
            start_run_rc_usb();
        EXPECT_FALSE(f_exists(path)) << key;
    }
    // All three planted scripts write to the same file, so this one check after the loop covers
    // them together.
    EXPECT_FALSE(f_exists(ran));
}

}   // namespace
