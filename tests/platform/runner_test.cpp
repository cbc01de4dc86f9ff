// The command runner and the shell quoting helper: what reaches the child, what reaches the log, and
// where its output goes.
#include "platform/files.h"
#include "platform/proc.h"
#include "platform/runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// mkdtemp fills in the X's of the array and creates the directory, and the returned string copies
// the name before the array goes away. The caller must unlink its files before rmdir, which
// removes only empty directories.
std::string temp_dir() {
    char tmpl[] = "/tmp/runner-test.XXXXXX";
    return mkdtemp(tmpl);
}

// Values that would change a shell line if pasted in unquoted.
const std::vector<std::string> hostile_values = {
    "",          "plain",       "two words", "it's",    "a\"b",     "$(touch /tmp/pwned)", "`id`",
    "a;b|c&d",   "line\nbreak", "back\\sl",  "*",       "-n",       "'''",                 "tab\there",
    "$HOME ${x}", "!event",     "~root",     "#hash",   "a\x01\x7f" "b",
};

TEST(Runner, ArgumentsReachTheChildWordForWordWithoutAShell) {
    for (const std::string &v : hostile_values) {
        int status = 0;
        // printf reuses its format for each remaining argument, so "two words" gives "two
        // words|x|", where a split value would give "two|words|x|". The closing x shows that an
        // empty value still arrives as an argument of its own: "|x|".
        std::string out = eval_output({"printf", "%s|", v, "x"}, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, v + "|x|") << "value: " << v;
    }
    EXPECT_FALSE(f_exists("/tmp/pwned"));
}

TEST(Runner, QuotedValuesRoundTripThroughTheShell) {
    std::string dir = temp_dir(), file = dir + "/out";
    for (const std::string &v : hostile_values) {
        // The redirection truncates the file on each pass, so the read below sees this value
        // alone.
        ASSERT_EQ(kx_system("printf %s " + sh_quote(v) + " > " + sh_quote(file)), 0) << "value: " << v;
        EXPECT_EQ(read_file(file), v) << "value: " << v;
    }
    EXPECT_FALSE(f_exists("/tmp/pwned"));
    unlink(file.c_str());
    rmdir(dir.c_str());
}

TEST(Runner, ExitStatusesAndCommandsThatCannotStart) {
    EXPECT_EQ(eval_va("true"), 0);
    EXPECT_EQ(eval_va("sh", "-c", "exit 7"), 7);
    // $$ is the shell's own process id, so the child dies by a signal. That is reported as 128
    // plus the signal number, here 143 for SIGTERM.
    EXPECT_EQ(eval_va("sh", "-c", "kill -TERM $$"), 128 + 15);
    // a command that is nowhere is not spawned (so the emulator's spawn, which cannot report a
    // failed exec, is not asked either)
    EXPECT_EQ(eval_va("no-such-command-anywhere"), -1);
    EXPECT_EQ(eval_va("/no/such/dir/cmd"), -1);
    // Starts at 0 so that the -1 expected below must come from the call.
    int status = 0;
    EXPECT_EQ(eval_output({"no-such-command-anywhere"}, &status), "");
    EXPECT_EQ(status, -1);
    EXPECT_EQ(_evalpid({}), -1);
}

// PATH and the working directory belong to the whole process, so both are saved here and put back
// for the tests that follow. The script's exit status 3 shows that it was the command found.
TEST(Runner, CommandSearchFollowsThePath) {
    std::string dir = temp_dir(), old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    write_file(dir + "/here-cmd", "#!/bin/sh\nexit 3\n", 0755);
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    // a directory that does not exist is passed over; an empty entry is the current directory
    setenv("PATH", ("/no/such/dir:" + dir).c_str(), 1);
    EXPECT_EQ(eval_va("here-cmd"), 3);
    setenv("PATH", "/no/such/dir::/bin", 1);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(eval_va("here-cmd"), 3);
    EXPECT_EQ(eval_va("sh", "-c", "exit 4"), 4);
    ASSERT_EQ(chdir(old_cwd), 0);
    // PATH is unchanged since the last hit, so failing here proves that the empty entry follows
    // the working directory.
    EXPECT_EQ(eval_va("here-cmd"), -1);
    setenv("PATH", old_path.c_str(), 1);
    unlink((dir + "/here-cmd").c_str());
    rmdir(dir.c_str());
}

TEST(Runner, OutputFileTakesStdoutAndStderrTruncatingOrAppending) {
    // A leading ">" in the output name asks for appending, while a bare name truncates.
    std::string dir = temp_dir(), file = dir + "/out", append = ">" + file;
    EXPECT_EQ(_evalpid({"sh", "-c", "echo one; echo two >&2"}, file.c_str(), 0, nullptr), 0);
    EXPECT_EQ(read_file(file), "one\ntwo\n");
    EXPECT_EQ(_evalpid({"echo", "three"}, append.c_str(), 0, nullptr), 0);
    EXPECT_EQ(read_file(file), "one\ntwo\nthree\n");
    EXPECT_EQ(_evalpid({"echo", "four"}, file.c_str(), 0, nullptr), 0);
    EXPECT_EQ(read_file(file), "four\n");
    unlink(file.c_str());
    rmdir(dir.c_str());
}

TEST(Runner, OutputFileDoesNotFollowAPlantedLink) {
    std::string dir = temp_dir(), target = dir + "/precious", link = dir + "/out", append = ">" + link;
    write_file(target, "keep\n", 0600);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // A symbolic link as the output file makes the call return -1 in both modes, and the file it
    // points to keeps its content.
    EXPECT_EQ(_evalpid({"echo", "overwritten"}, link.c_str(), 0, nullptr), -1);
    EXPECT_EQ(_evalpid({"echo", "appended"}, append.c_str(), 0, nullptr), -1);
    EXPECT_EQ(read_file(target), "keep\n");
    unlink(link.c_str());
    unlink(target.c_str());
    rmdir(dir.c_str());
}

TEST(Runner, TimeoutEndsAHangingChild) {
    eval_opts o;
    o.timeout = 1;
    auto t0 = std::chrono::steady_clock::now();
    int status = _evalpid({"sleep", "30"}, o);
    EXPECT_NE(status, 0);
    // The bound lies far below the child's 30 seconds but leaves a slow machine room beyond the
    // timeout of 1.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Runner, SecretsReachTheChildButNotTheLog) {
    eval_opts o;
    o.log = true;
    std::string dir = temp_dir(), file = dir + "/out";
    // The option holds a pointer into the string's buffer, so the string must stay alive and
    // unchanged until the call returns.
    o.output = file.c_str();
    EXPECT_EQ(_evalpid({"echo", "user", secret_arg{"hunter2-secret"}}, o), 0);
    EXPECT_EQ(read_file(file), "user hunter2-secret\n");
    if (f_exists("/sandbox/syslog.log")) {
        // The listener writes asynchronously: wait for the logged line before looking for the secret.
        std::string log;
        // At most 100 waits of 20 ms, about two seconds. If the line never comes, the first check
        // below fails, which matters because the search for the secret would pass on an empty log.
        for (int i = 0; i < 100 && log.find("run: echo user") == std::string::npos; i++) {
            msleep(20);
            log = read_file("/sandbox/syslog.log");
        }
        EXPECT_NE(log.find("run: echo user ***"), std::string::npos);
        EXPECT_EQ(log.find("hunter2-secret"), std::string::npos);
    }
    unlink(file.c_str());
    rmdir(dir.c_str());
}

}   // namespace
