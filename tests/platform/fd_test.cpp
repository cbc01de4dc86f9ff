// The descriptor guard: one owner, one close.
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace {

static_assert(!std::is_copy_constructible_v<unique_fd> && !std::is_copy_assignable_v<unique_fd>,
              "a copy would close the descriptor twice");
static_assert(std::is_nothrow_move_constructible_v<unique_fd>);

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhateverOwnsIt) {
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        unique_fd a(raw);
        unique_fd b(std::move(a));   // b owns it now; a's end must not close it
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        unique_fd c;
        c = std::move(b);
        EXPECT_TRUE(is_open(raw));
        c = std::move(c);   // assigning to itself keeps it
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ResetAndRelease) {
    int first = open("/dev/null", O_RDONLY | O_CLOEXEC), second = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    unique_fd g(first);
    g.reset(second);   // the old one is closed, the new one kept
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));
    EXPECT_EQ(g.release(), second);
    EXPECT_FALSE(g);
    EXPECT_TRUE(is_open(second));   // released: the caller closes it
    close(second);
    unique_fd failed(-1);   // a failed open is held without harm
    EXPECT_FALSE(failed);
}

}  // namespace
