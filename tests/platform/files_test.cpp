// Files and directories at fixed paths in world-writable places: what another user planted there is
// never written into, followed or trusted.
#include "platform/files.h"
#include "platform/runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

constexpr uid_t NOBODY = 65534;

// A sticky, world-writable directory like /tmp, private to the test.
std::string shared_dir() {
    char tmpl[] = "/tmp/files-test.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 01777);
    return dir;
}

struct stat stat_of(const std::string &path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

TEST(Files, WritesReplaceAFilePlantedByAnotherUser) {
    std::string dir = shared_dir(), path = dir + "/dnsmasq.conf";
    for (bool append : {false, true}) {
        write_file(path, "planted\n", 0666);
        ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0);
        int fd = open(path.c_str(), O_RDONLY);   // the planter keeps the old file open
        ASSERT_EQ(append ? append_file(path, "ours\n") : write_file(path, "ours\n"), 0);
        EXPECT_EQ(read_file(path), "ours\n");
        EXPECT_EQ(stat_of(path).st_uid, geteuid());
        char buf[16] = {};
        EXPECT_EQ(read(fd, buf, sizeof buf - 1), 8) << "the planted file itself is left alone";
        close(fd);
        unlink(path.c_str());
    }
    rmdir(dir.c_str());
}

TEST(Files, WritesNeverGoThroughALinkOrIntoAFifo) {
    std::string dir = shared_dir(), target = dir + "/precious", path = dir + "/hosts";
    write_file(target, "keep\n", 0600);
    // a hard link: another name of a file of ours
    ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(write_file(path, "new\n"), 0);
    EXPECT_EQ(read_file(target), "keep\n");
    EXPECT_EQ(read_file(path), "new\n");
    unlink(path.c_str());
    // a symbolic link
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(append_file(path, "more\n"), -1);
    EXPECT_EQ(read_file(target), "keep\n");
    unlink(path.c_str());
    // a FIFO nobody reads: refused at once, no hang
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    EXPECT_EQ(write_file(path, "x\n"), -1);
    unlink(path.c_str());
    unlink(target.c_str());
    rmdir(dir.c_str());
}

TEST(Files, DirectoriesOfAnotherUserAreMovedAsideNotUsed) {
    std::string dir = shared_dir(), ppp = dir + "/ppp";
    // another user's directory where ours belongs
    ASSERT_EQ(mkdir(ppp.c_str(), 0777), 0);
    ASSERT_EQ(chown(ppp.c_str(), NOBODY, NOBODY), 0);
    EXPECT_EQ(mkdir_p(ppp + "/peers", 0700), 0);
    EXPECT_EQ(stat_of(ppp).st_uid, geteuid());
    EXPECT_TRUE(S_ISDIR(stat_of(ppp + "/peers").st_mode));
    std::string aside = ppp + ".untrusted-" + std::to_string(getpid());
    EXPECT_EQ(stat_of(aside).st_uid, NOBODY);
    // another user's link to a directory of root's
    std::string other = dir + "/elsewhere", fwd = dir + "/dhcp-fwd";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(symlink(other.c_str(), fwd.c_str()), 0);
    ASSERT_EQ(lchown(fwd.c_str(), NOBODY, NOBODY), 0);
    EXPECT_EQ(mkdir_p(fwd, 0700), 0);
    EXPECT_TRUE(S_ISDIR(stat_of(fwd).st_mode)) << "a real directory now, not the link";
    EXPECT_EQ(stat_of(other).st_mode & 07777, 0755u);
    // a directory of ours is kept as it is
    EXPECT_EQ(mkdir_p(ppp, 0700), 0);
    EXPECT_TRUE(S_ISDIR(stat_of(ppp + "/peers").st_mode));
    std::string cleanup = "rm -rf " + sh_quote(dir);
    kx_system(cleanup);
}

TEST(Files, LinksAreMadeInOneStepAndOnlyOurFilesAreTrusted) {
    std::string dir = shared_dir(), hook = dir + "/dhcpc";
    write_file(hook, "planted\n", 0755);
    EXPECT_EQ(link_into_place("/sbin/rc", hook), 0);
    char buf[64] = {};
    EXPECT_EQ(readlink(hook.c_str(), buf, sizeof buf - 1), 8);
    EXPECT_STREQ(buf, "/sbin/rc");
    unlink(hook.c_str());
    ASSERT_EQ(mkdir(hook.c_str(), 0777), 0);   // a directory planted where the link goes
    EXPECT_EQ(link_into_place("/sbin/rc", hook), -1);
    rmdir(hook.c_str());

    std::string f = dir + "/script";
    write_file(f, "x", 0700);
    EXPECT_TRUE(own_file(f));
    chmod(f.c_str(), 0722);
    EXPECT_FALSE(own_file(f)) << "writable by others";
    chmod(f.c_str(), 0700);
    ASSERT_EQ(chown(f.c_str(), NOBODY, NOBODY), 0);
    EXPECT_FALSE(own_file(f)) << "another user's";
    unlink(f.c_str());
    write_file(f, "x", 0700);
    std::string l = dir + "/link";
    symlink(f.c_str(), l.c_str());
    EXPECT_FALSE(own_file(l)) << "a link";
    EXPECT_FALSE(own_file(dir + "/missing"));
    unlink(l.c_str());
    unlink(f.c_str());
    rmdir(dir.c_str());
}

}   // namespace
