// Processes by name: the kernel's command name (cut at 15 characters) or the name the process was
// started as, never a process that has ended and waits to be reaped.
#include "platform/files.h"
#include "platform/proc.h"

#include "emulated.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

// A child that runs /bin/sleep under the given first argument; with exit_now it ends at once and
// stays a zombie until reaped.
pid_t child(const char *argv0, bool exit_now) {
    pid_t pid = fork();
    if (pid == 0) {
        if (exit_now)
            _exit(0);
        execl("/bin/sleep", argv0, "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

bool has(const std::vector<pid_t> &v, pid_t p) { return std::find(v.begin(), v.end(), p) != v.end(); }

void wait_zombie(pid_t pid) {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);   // ended, not reaped
}

// Until the child runs /bin/sleep (its kernel name changes with the exec).
void wait_exec(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    for (int i = 0; i < 500 && read_file(path) != "sleep\n"; i++)
        usleep(10000);
}

TEST(Pidsof, CommandNameStartNameAndZombies) {
    pid_t by_comm = child("sleep", false), by_argv0 = child("/opt/napper-of-the-test", false),
          zombie = child("sleep", true);
    wait_zombie(zombie);
    for (pid_t p : {by_comm, by_argv0})
        wait_exec(p);
    std::vector<pid_t> sleeps = pidsof("sleep");
    EXPECT_TRUE(has(sleeps, by_comm));
    EXPECT_TRUE(has(sleeps, by_argv0)) << "its kernel name is sleep";
    EXPECT_FALSE(has(sleeps, zombie)) << "an ended process is not running";
    // (under qemu-user the child's first argument is the emulator's, not the one it was given)
    if (!under_emulator()) {
        EXPECT_TRUE(has(pidsof("napper-of-the-test"), by_argv0)) << "the name it was started as";
    }
    EXPECT_FALSE(has(pidsof("napper-of-the-test"), by_comm));
    EXPECT_FALSE(has(pidsof("sleep"), getpid()));
    EXPECT_TRUE(pidsof("").empty());
    for (pid_t p : {by_comm, by_argv0})
        kill(p, SIGKILL);
    for (pid_t p : {by_comm, by_argv0, zombie})
        waitpid(p, nullptr, 0);
    EXPECT_FALSE(has(pidsof("sleep"), by_comm));
}

}   // namespace
