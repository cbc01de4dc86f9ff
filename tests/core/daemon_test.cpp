#include "core/daemon.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/proc.h"
#include "platform/runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

std::string temp_dir() {
    char tmpl[] = "/tmp/daemon-test.XXXXXX";
    return mkdtemp(tmpl);
}

// A daemon under a name of its own: a script that exits on SIGTERM after a delay, or ignores it.
pid_t start_daemon(const std::string &dir, const std::string &name, const std::string &on_term) {
    std::string path = dir + "/" + name;
    std::string ready = path + ".ready";
    write_file(path, "#!/bin/sh\ntrap '" + on_term + "' TERM\necho > " + ready + "\nwhile :; do sleep 0.05; done\n", 0755);
    pid_t pid = eval_bg({path});
    for (int i = 0; i < 300 && !f_exists(ready); i++)
        msleep(10);
    return pid;
}

// Reaps the daemon when it ends so that it does not linger as a zombie child of the test.
void reap(pid_t pid) { waitpid(pid, nullptr, 0); }

int syslog_lines_containing(const std::string &text) {
    std::string log = read_file("/sandbox/syslog.log");
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

// Logging is asynchronous: waits (up to 3 s) until a line with the text has been written.
void wait_for_syslog(const std::string &text) {
    for (int i = 0; i < 300 && syslog_lines_containing(text) == 0; i++)
        msleep(10);
}

TEST(StopProcess, NotRunningReturnsZero) { EXPECT_EQ(stop_process("no-such-daemon", "nothing"), 0); }

TEST(StopProcess, PoliteStopAndForcedStop) {
    std::string dir = temp_dir();
    pid_t polite = start_daemon(dir, "polite-daemon", "sleep 0.3; exit 0");
    ASSERT_GT(pidof("polite-daemon"), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_process_timeout("polite-daemon", "polite test daemon", 2), 1);
    auto took = std::chrono::steady_clock::now() - t0;
    reap(polite);
    EXPECT_LT(took, std::chrono::milliseconds(1900)) << "no SIGKILL wait for a daemon that ends";

    pid_t stubborn = start_daemon(dir, "stubborn-daemon", "");
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_process_timeout("stubborn-daemon", "stubborn test daemon", 1), 1);
    took = std::chrono::steady_clock::now() - t0;
    reap(stubborn);
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::milliseconds(1800));
    EXPECT_EQ(pidof("stubborn-daemon"), -1);
    if (f_exists("/sandbox/syslog.log")) {
        // the last line logged; the listener writes in order, so the others are there before it
        wait_for_syslog("stubborn test daemon successfully stopped");
        EXPECT_EQ(syslog_lines_containing("stubborn test daemon hanging, send SIGKILL"), 1);
        EXPECT_EQ(syslog_lines_containing("stubborn test daemon successfully stopped"), 1);
        EXPECT_EQ(syslog_lines_containing("polite test daemon hanging"), 0);
    }
}

TEST(ReloadProcess, SignalsOnlyARunningDaemon) {
    EXPECT_EQ(reload_process("no-such-daemon"), -1);
    std::string dir = temp_dir();
    std::string flag = dir + "/hup";
    std::string ready = dir + "/ready";
    write_file(dir + "/hup-daemon",
               "#!/bin/sh\ntrap 'echo hup > " + flag + "' HUP\necho > " + ready + "\nwhile :; do sleep 0.05; done\n", 0755);
    pid_t pid = eval_bg({dir + "/hup-daemon"});
    for (int i = 0; i < 300 && !f_exists(ready); i++)
        msleep(10);
    EXPECT_EQ(reload_process("hup-daemon"), 0);
    for (int i = 0; i < 100 && !f_exists(flag); i++)
        msleep(10);
    EXPECT_TRUE(f_exists(flag));
    kill(pid, SIGKILL);
    reap(pid);
}

TEST(Scripts, NumberedAndSuffixPatterns) {
    std::string dir = temp_dir(), log = dir + "/ran";
    auto script = [&](const std::string &name, mode_t mode) {
        write_file(dir + "/" + name, "#!/bin/sh\necho " + name + " >> " + log + "\n", mode);
        chmod((dir + "/" + name).c_str(), mode);
    };
    script("S10foo", 0755);
    script("S05first", 0755);
    script("S1foo", 0755);
    script("S100foo", 0755);
    script("S10", 0755);
    script("S20bar", 0644);
    script("K05x", 0755);
    script("a.startup", 0644);   // a suffix match runs without the permission check (and fails here)
    script("b.startup", 0755);
    EXPECT_EQ(run_scripts_in_dir(dir, "S**"), 0);
    EXPECT_EQ(read_file(log), "S05first\nS10foo\n");
    unlink(log.c_str());
    run_scripts_in_dir(dir, "K**");
    EXPECT_EQ(read_file(log), "K05x\n");
    unlink(log.c_str());
    run_scripts_in_dir(dir, ".startup");
    EXPECT_EQ(read_file(log), "b.startup\n");
    EXPECT_EQ(run_scripts_in_dir(dir + "/missing", ".startup"), 0);
}

TEST(Scripts, ScriptFromAKey) {
    nvram_set("rc_startup", "echo one\r\necho two\r\n");
    unlink("/tmp/.rc_startup");
    symlink("/tmp/planted-target", "/tmp/.rc_startup");
    write_nvram_script("rc_startup");
    struct stat st;
    ASSERT_EQ(lstat("/tmp/.rc_startup", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a planted link is replaced, not followed";
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(f_exists("/tmp/planted-target"));
    EXPECT_EQ(read_file("/tmp/.rc_startup"), "#!/bin/sh\necho one\necho two\n");
    nvram_set("rc_startup", "#!/bin/bash\necho x\n");
    write_nvram_script("rc_startup");
    EXPECT_EQ(read_file("/tmp/.rc_startup"), "#!/bin/bash\necho x\n");
    nvram_set("rc_startup", "");
    write_nvram_script("rc_startup");
    EXPECT_EQ(read_file("/tmp/.rc_startup"), "#!/bin/bash\necho x\n") << "an empty key leaves the file";
}

}   // namespace

namespace {
TEST(Modules, OnlyLoadedModulesAreUnloadedInListOrder) {
    const char *proc = "nf_nat_pptp 16384 0 - Live 0x0\ncrc_ccitt 16384 1 ppp_async, Live 0x0\nnf_conntrack_pptp 1 0 - Live\n";
    EXPECT_EQ(loaded_modules_of("nf_conntrack_pptp nf_nat_pptp ip_nat_pptp crc-ccitt pptp", proc),
              (std::vector<std::string>{"nf_conntrack_pptp", "nf_nat_pptp", "crc-ccitt"}));
    EXPECT_TRUE(loaded_modules_of("nf_nat_pptp", "").empty()) << "no module support: nothing to unload";
}
}   // namespace
