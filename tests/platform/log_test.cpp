#include "platform/files.h"
#include "platform/log.h"
#include "platform/proc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

std::string syslog_text() { return read_file("/sandbox/syslog.log"); }

// Logging is asynchronous: waits (up to 3 s) until the log holds the text.
bool wait_for_syslog(const std::string &text) {
    for (int i = 0; i < 300; i++) {
        if (syslog_text().find(text) != std::string::npos)
            return true;
        msleep(10);
    }
    return false;
}

// What can be read from the descriptor without waiting for more.
std::string drain(int fd) {
    std::string out;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Runs the logging with standard error on the descriptor, restoring it afterwards.
template <typename F>
void with_stderr(int fd, F &&f) {
    int saved = dup(2);
    ASSERT_GE(saved, 0);
    dup2(fd, 2);
    f();
    dup2(saved, 2);
    close(saved);
}

// A failure goes to the log at error priority in every case, and to standard error only when a
// person can read it there: a terminal, not the pipe or file of an init or hotplug run.
TEST(LogError, LogAlwaysStandardErrorOnlyOnATerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);

    with_stderr(tty, [] {
        errno = ENOENT;
        kx_logerrno("logtest", "/tmp/no-such-file");
    });
    with_stderr(pipe_fds[1], [] { kx_logerror("logtest", "second failure {}\n", 2); });

    std::string on_tty = drain(master), on_pipe = drain(pipe_fds[0]);
    EXPECT_NE(on_tty.find("logtest: /tmp/no-such-file: No such file or directory"), std::string::npos) << on_tty;
    EXPECT_EQ(on_tty.find("second failure"), std::string::npos);
    EXPECT_EQ(on_pipe, "");
    if (f_exists("/sandbox/syslog.log")) {
        ASSERT_TRUE(wait_for_syslog("logtest: second failure 2"));
        std::string log = syslog_text();
        EXPECT_NE(log.find("daemon.err logtest: /tmp/no-such-file: No such file or directory\n"), std::string::npos);
        EXPECT_NE(log.find("daemon.err logtest: second failure 2\n"), std::string::npos);
    }
    for (int fd : {master, tty, pipe_fds[0], pipe_fds[1]})
        close(fd);
}

}   // namespace
