// The share list: stored JSON read into checked users and shares.
#include "storage/shares/shares.h"

#include <gtest/gtest.h>

namespace {

// Parses JSON lists of users, shares and media folders, and checks that a bad entry is skipped
// without losing the good ones around it. Text that is not a usable list gives an empty result.
TEST(Shares, UsersAndSharesAreReadAndHostileEntriesSkipped) {
    auto users = parse_share_users(R"([{"user":"alice","pass":"p w:1","type":3},{"user":"bob","pass":"x","type":2},
        {"user":"eve\nroot","pass":"x","type":1},{"user":"-o","pass":"x","type":1},{"user":"alice","pass":"dup","type":1},
        {"user":"mal","pass":"a\nb","type":1},"not an object"])");
    // Five of seven entries go: two bad names, a repeated name, a password with a newline and a
    // plain string. Of the two alices the first stays.
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].name, "alice");
    EXPECT_EQ(users[0].password, "p w:1");
    EXPECT_EQ(users[0].flags, SHARE_USER_SMB | SHARE_USER_FTP);
    EXPECT_EQ(users[1].flags, SHARE_USER_FTP);

    auto shares = parse_shares(R"([
        {"mp":"/tmp/mnt/sda1","subdir":"/music","label":"music","perms":"rw","public":1,"users":["alice","x\ny"]},
        {"mp":"/tmp/mnt/sda1","subdir":"","label":"all","perms":"weird"},
        {"mp":"/tmp/mnt/sda1","subdir":"../../etc","label":"etc"},
        {"mp":"relative","subdir":"","label":"rel"},
        {"mp":"/tmp/mnt/sda1","subdir":"x","label":"a]\n[global"},
        {"mp":"/tmp/mnt/sda1","subdir":"x","label":"../up"}])");
    // Parent steps, a relative mount point and labels with a newline or slash drop the whole
    // share.
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_EQ(shares[0].access, "rw");
    EXPECT_TRUE(shares[0].is_public);
    // A bad user name is removed from the list, but the share stays.
    EXPECT_EQ(shares[0].users, std::vector<std::string>{"alice"});
    EXPECT_EQ(shares[1].access, "ro");   // anything but "rw" shares read-only
    EXPECT_EQ(share_path(shares[0].mountpoint, shares[0].subdir), "/tmp/mnt/sda1/music");
    EXPECT_EQ(share_path(shares[1].mountpoint, shares[1].subdir), "/tmp/mnt/sda1");

    auto media = parse_media_shares(R"([{"mp":"/tmp/mnt/sda1","subdir":"v","types":15},{"mp":"/a,b","types":1}])");
    ASSERT_EQ(media.size(), 1u);
    // Type 15 comes back as just these three flags; the path with a comma is dropped.
    EXPECT_EQ(media[0].flags, MEDIA_AUDIO | MEDIA_VIDEO | MEDIA_PICTURES);
}

TEST(Shares, BrokenOrEmptyListsGiveNothing) {
    // Includes a valid object where a list is expected.
    for (const char *text : {"", "   ", "{", "{\"user\":\"a\"}", "[1,2", "[]"}) {
        EXPECT_TRUE(parse_share_users(text).empty()) << text;
        EXPECT_TRUE(parse_shares(text).empty()) << text;
    }
}

}   // namespace
