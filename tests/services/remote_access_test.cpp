// The key files of the SSH server.
#include "platform/files.h"
#include "platform/nvram.h"
#include "services/remote_access.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Writes an nvram value to a file in a fresh temporary directory and checks the content, the mode
// and what happens to a symbolic link at the path.
TEST(WriteKeyFile, NewlineAddedOnceSecretModeLinkNotFollowed) {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/keyfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, path = dir + "/key", target = dir + "/target";
    nvram_clear();

    EXPECT_EQ(write_key_file("k", path), -1) << "an empty key writes nothing";
    EXPECT_FALSE(f_exists(path));

    for (const char *value : {"line one\nline two", "line one\nline two\n"}) {
        nvram_set("k", value);
        ASSERT_EQ(write_key_file("k", path), 0);
        EXPECT_EQ(read_file(path), "line one\nline two\n") << value;
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // a link planted at the path is replaced, its target left alone
    unlink(path.c_str());
    // The target's text differs from the key, so a write that went through the link would show in
    // it.
    write_file(target, "theirs\n", 0644);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(write_key_file("k", path), 0);
    EXPECT_EQ(read_file(target), "theirs\n");
    EXPECT_EQ(read_file(path), "line one\nline two\n");
    std::system(("rm -rf " + dir).c_str());
}

}   // namespace
