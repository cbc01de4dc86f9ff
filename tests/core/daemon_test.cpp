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

// Reaps the daemon when it ends so that it does not linger as a zombie child of the test. A child
// the script was forking when it was killed still carries its name until it runs `sleep`: wait for
// that one to change its name or end too.
void reap(pid_t pid) {
    waitpid(pid, nullptr, 0);
}
void wait_gone(const std::string &name) {
    for (int i = 0; i < 200 && pidof(name) > 0; i++)
        msleep(5);
}

int syslog_lines_containing(const std::string &text) {
    std::string log = read_file("/sandbox/syslog.log");
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

// Logging is asynchronous: waits (up to 10 s) until that many lines with the text have been written.
void wait_for_syslog(const std::string &text, int count = 1) {
    for (int i = 0; i < 1000 && syslog_lines_containing(text) < count; i++)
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
    wait_gone("stubborn-daemon");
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

// --- start_daemon --------------------------------------------------------------------------------

// A daemon like the real ones: its start command forks it into the background and returns, and it
// never forks again (a shell loop would, and show a second process of the name now and then). Each
// start appends the configuration it was given to <dir>/started; SIGHUP appends "hup" to <dir>/hups.
// A second argument makes the start command exit with that status instead.
struct test_daemon {
    std::string dir = temp_dir();
    std::string path = dir + "/sdtest-daemon", started = dir + "/started", hups = dir + "/hups";
    std::string ready = dir + "/ready";
    std::string conf = dir + "/etc/sdtest.conf";   // below a directory the start makes
    test_daemon() {
        write_file(path,
                   "#!/usr/bin/python3\n"
                   "import os, signal, sys, time\n"
                   // the handlers are in place before the daemon can be found (a reload may follow
                   // at once): the child inherits them
                   "signal.signal(signal.SIGHUP, lambda *a: open('" + hups + "', 'a').write('hup\\n'))\n"
                   "signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))\n"
                   "open('" + started + "', 'a').write(open(sys.argv[1]).read())\n"
                   "if len(sys.argv) > 2:\n    sys.exit(int(sys.argv[2]))\n"
                   "if os.fork():\n    os._exit(0)\n"
                   // (a signal that comes while the new process is still setting itself up after
                   // the fork is lost: the marker says it is past that)
                   "open('" + ready + "', 'w').close()\n"
                   "while True:\n    time.sleep(1)\n",
                   0755);
    }
    daemon_start spec(std::string text) const {
        return {.name = "sdtest-daemon", .desc = "start test daemon", .files = {{conf, std::move(text)}},
                .argv = {path, conf}};
    }
    // Waits until a SIGHUP has been seen or 10 s have passed (a loaded machine is slow to run it).
    std::string wait_hups() const {
        // (the file exists before the daemon's line is in it: wait for the line)
        for (int i = 0; i < 1000 && read_file(hups).find('\n') == std::string::npos; i++)
            msleep(10);
        return read_file(hups);
    }
    // Waits until the daemon is ready for signals (up to 10 s).
    void wait_ready() const {
        for (int i = 0; i < 1000 && !f_exists(ready); i++)
            msleep(10);
    }
    ~test_daemon() { stop_process("sdtest-daemon", "start test daemon"); }
};

TEST(StartDaemon, WritesTheFilesThenReplacesTheRunningDaemon) {
    test_daemon t;
    std::string secret = t.dir + "/secret";
    write_file(secret, "old", 0644);
    daemon_start d = t.spec("one\n");
    d.files.push_back({secret, "key", 0600});
    EXPECT_EQ(start_daemon(d), 0);
    pid_t first = pidof("sdtest-daemon");
    ASSERT_GT(first, 0);
    EXPECT_EQ(read_file(t.started), "one\n");
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a secret file left readable is made anew at its mode";
    EXPECT_EQ(read_file(secret), "key");

    EXPECT_EQ(start_daemon(t.spec("two\n")), 0);
    pid_t second = pidof("sdtest-daemon");
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(pidsof("sdtest-daemon").size(), 1u) << "one instance: the old daemon was stopped";
    EXPECT_NE(kill(first, 0), 0);
    EXPECT_EQ(read_file(t.started), "one\ntwo\n");
    if (f_exists("/sandbox/syslog.log")) {
        wait_for_syslog("start test daemon successfully stopped");
        wait_for_syslog("sdtest-daemon successfully started", 2);
        EXPECT_EQ(syslog_lines_containing("sdtest-daemon successfully started"), 2);
    }
}

// A file that cannot be written leaves the running daemon as it is: stopping it would leave the
// service with no daemon at all. A command that fails is logged with its status.
TEST(StartDaemon, FailuresAreLoggedAndKeepTheRunningDaemon) {
    test_daemon t;
    ASSERT_EQ(start_daemon(t.spec("one\n")), 0);
    pid_t running = pidof("sdtest-daemon");
    ASSERT_GT(running, 0);

    std::string blocked = t.dir + "/blocked.conf";
    mkdir(blocked.c_str(), 0755);   // a directory where a file belongs
    daemon_start d = t.spec("two\n");
    d.files.push_back({blocked, "x"});
    bool prepared = false;
    d.prepare = [&] { prepared = true; };
    EXPECT_EQ(start_daemon(d), -1);
    EXPECT_FALSE(prepared);
    EXPECT_EQ(pidof("sdtest-daemon"), running);
    EXPECT_EQ(read_file(t.started), "one\n");

    daemon_start failing = t.spec("three\n");
    failing.argv.push_back("3");   // the start command exits 3
    EXPECT_EQ(start_daemon(failing), 3);
    if (f_exists("/sandbox/syslog.log")) {
        wait_for_syslog("sdtest-daemon failed to start (status 3)");
        EXPECT_EQ(syslog_lines_containing("daemon.err sdtest-daemon: " + blocked + ": Is a directory"), 1);
    }
}

int own_stops = 0;
int own_stop() {
    own_stops++;
    return stop_process("sdtest-daemon", "start test daemon");
}

TEST(StartDaemon, ReloadOrStartAndTheServicesOwnStop) {
    test_daemon t;
    std::string seen;
    daemon_start d = t.spec("one\n");
    d.reload = true;
    d.prepare = [&] { seen += read_file(t.conf); };   // the new file is in place when it runs
    EXPECT_EQ(start_daemon(d), 0);
    pid_t running = pidof("sdtest-daemon");
    ASSERT_GT(running, 0);
    t.wait_ready();
    d.files[0].text = "two\n";
    EXPECT_EQ(start_daemon(d), 0);
    EXPECT_EQ(t.wait_hups(), "hup\n");
    EXPECT_EQ(pidof("sdtest-daemon"), running) << "reloaded, not restarted";
    EXPECT_EQ(read_file(t.started), "one\n");
    EXPECT_EQ(seen, "one\ntwo\n");

    daemon_start own = t.spec("three\n");
    own.stop = own_stop;
    EXPECT_EQ(start_daemon(own), 0);
    EXPECT_EQ(own_stops, 1);
    EXPECT_NE(pidof("sdtest-daemon"), running);
    EXPECT_EQ(read_file(t.started), "one\nthree\n");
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
