/*
 * Checks the service table, the usage listing, the start decision and the lookup of routines by
 * name. The table tests compare services() with a text copy in the source tree, and the listing
 * tests capture what service_dispatch prints when no service is named. The decision and dispatch
 * tests build their own service_entry values from the fake_ routines, pass them to service_run
 * through run() and read the effect from shared counters. Counters and nvram keys carry over from
 * one step to the next, so the order of steps inside those tests matters.
 */
#include "core/service_table.h"
#include "network/lan.h"
#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/proc.h"
#include "platform/runner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The expected table: one line per service, its name and its routines in table order.
std::vector<std::pair<std::string, std::set<std::string>>> expected_table() {
    // If the text file cannot be opened the loop never runs and the result is empty, which the
    // size check in the table test then reports.
    std::ifstream in(std::string(SM_TEST_SOURCE) + "/core/service_table.txt");
    std::vector<std::pair<std::string, std::set<std::string>>> rows;
    std::string name, roles;
    // Words are read in pairs across any whitespace, so a role list must have no blanks and no
    // name may lack one; a missing list would take the next name as roles and shift the rest.
    while (in >> name >> roles) {
        std::set<std::string> r;
        std::stringstream ss(roles);
        for (std::string role; std::getline(ss, role, ',');)
            r.insert(role);
        rows.emplace_back(name, r);
    }
    return rows;
}

// Runs the dispatcher with argc 1 and returns what it prints. gtest allows one stdout capture at a
// time, so a caller must not hold one already.
std::string usage_listing() {
    char prog[] = "service";
    char *argv[] = {prog, nullptr};
    testing::internal::CaptureStdout();
    int ret = service_dispatch(1, argv);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, -1);
    return out;
}

TEST(ServiceTable, EntriesMatchTheTableInOrderAndRoutinesStayWithinIt) {
    auto rows = expected_table();
    // Fatal on purpose: the loop below indexes the table by the row number, so both sizes must
    // agree first.
    ASSERT_EQ(rows.size(), SERVICE_COUNT);
    auto table = services();
    ASSERT_EQ(table.size(), SERVICE_COUNT);
    for (size_t i = 0; i < rows.size(); i++) {
        const service_entry &e = table[i];
        const auto &[name, roles] = rows[i];
        EXPECT_EQ(e.name, name) << "entry " << i + 1;
        std::map<std::string, bool> present = {{"start", e.start}, {"stop", e.stop},       {"restart", e.restart},
                                                {"deps", e.deps},   {"proc", e.proc},       {"main", e.main}};
        // The check runs one way: a routine in the entry must be listed in the text, while a
        // listed role may be absent from the entry.
        for (const auto &[role, has] : present) {
            if (has) {
                EXPECT_TRUE(roles.count(role)) << name << " has a " << role << " routine the table lacks";
            }
        }
    }
}

TEST(ServiceTable, DependencyListsAreTheFourteenServices) {
    std::set<std::string> with_deps;
    for (const service_entry &e : services())
        if (e.deps)
            with_deps.insert(e.name);
    // Comparing whole sets catches a list that was added as well as one that was lost.
    EXPECT_EQ(with_deps, (std::set<std::string>{"dlna", "ftpsrv", "mactelnetd", "notifier", "snmp", "sshd", "syslog",
                                                "telnetd", "tor", "transmission", "ttraff", "vncrepeater",
                                                "vpn_modules", "wol"}));
    EXPECT_STREQ(find_service("syslog")->deps(), "syslogd_enable syslogd_rem_ip klogd_enable");
    EXPECT_EQ(find_service("vpn_modules")->proc, nullptr);
}

TEST(UsageListing, HeaderLabelsAndTabWidths) {
    std::string out = usage_listing();
    // rfind with position 0 can match nowhere but at the start, so a result of 0 means the output
    // begins with this header.
    EXPECT_EQ(out.rfind("service servicename start|stop|restart|main args... [-f]\noptions:\n"
                        "-f : force start of service, no matter if neccessary\nList of services:\n",
                        0),
              0u);
    // 3 characters: three tabs; 15: two; 16: one
    EXPECT_NE(out.find("\temf\t\t\t[start] [stop] [restart] (emulated) \n"), std::string::npos);
    // With tab stops of 8 the name starts in column 8 and the labels in column 32. Here 15
    // characters end at column 23, so one tab reaches 24 and the second 32.
    EXPECT_NE(out.find("\trun_rc_shutdown\t\t[start] [stop] [restart] (emulated) \n"), std::string::npos);
    EXPECT_NE(out.find("\tdns_clear_resolv\t[start] [stop] [restart] (emulated) \n"), std::string::npos);
    EXPECT_NE(out.find("\nList of main routines:\n"), std::string::npos);
}

// Rows of each shape as they must read, written out rather than rebuilt from the table.
TEST(UsageListing, LiteralRows) {
    std::string out = usage_listing();
    size_t split = out.find("\nList of main routines:\n");
    ASSERT_NE(split, std::string::npos);
    // The newline at split stays with the services, so the last row still ends in one. The main
    // part starts at its heading, whose own newline precedes its first row.
    std::string svc_part = out.substr(0, split + 1), main_part = out.substr(split + 1);
    for (const char *row : {
             "\tdnsmasq\t\t\t[start] [stop] [restart] (native) \n",     // native restart
             "\tlan\t\t\t[start] [stop] [restart] (emulated) \n",       // start and stop
             "\tfirewall\t\t[start] [stop] [restart] (emulated) \n",
             "\tvpn_modules\t\t[start] [stop] [restart] (emulated) \n",
             "\twan_boot\t\t[start] \n",                                  // start only
             "\twan\t\t\t[stop] \n",                                     // stop only
             "\tpppoe\t\t\t[stop] \n",
         })
        EXPECT_NE(svc_part.find(std::string("\n") + row), std::string::npos) << row;
    for (const char *row : {"\tdhcpc\t\t\t[main]\n", "\tipup\t\t\t[main]\n", "\tget_wanface\t\t[main]\n",
                            "\tsetuserpasswd\t\t[main]\n"})
        EXPECT_NE(main_part.find(std::string("\n") + row), std::string::npos) << row;
    // a service with only a main routine is not among the services
    EXPECT_EQ(svc_part.find("\tipfmt\t"), std::string::npos);
}

TEST(UsageListing, ListsEveryEntryWithItsRoutinesInTableOrder) {
    std::string out = usage_listing();
    size_t split = out.find("\nList of main routines:\n");
    ASSERT_NE(split, std::string::npos);
    std::string svc_part = out.substr(0, split), main_part = out.substr(split);
    size_t last_svc = 0, last_main = 0;
    for (const service_entry &e : services()) {
        // The tabs on both sides keep a name from matching inside a longer one: "wan" must not be
        // found in the wan_boot row.
        std::string tabbed = std::string("\t") + e.name + "\t";
        if (e.start || e.stop) {
            // A native restart wins over the emulated one, and the emulated one needs both start
            // and stop. Start alone gives just "[start] ".
            std::string label = std::string(e.start ? "[start] " : "") + (e.stop ? "[stop] " : "") +
                                (e.restart ? "[restart] (native) " : e.start && e.stop ? "[restart] (emulated) " : "");
            size_t at = svc_part.find(tabbed);
            ASSERT_NE(at, std::string::npos) << e.name;
            EXPECT_GT(at, last_svc) << e.name << " out of order";
            last_svc = at;
            size_t eol = svc_part.find('\n', at);
            EXPECT_EQ(svc_part.substr(eol - label.size(), label.size()), label) << e.name;
        } else {
            EXPECT_EQ(svc_part.find(tabbed), std::string::npos) << e.name;
        }
        size_t at = main_part.find(tabbed);
        if (e.main) {
            ASSERT_NE(at, std::string::npos) << e.name;
            EXPECT_GT(at, last_main);
            last_main = at;
        } else {
            EXPECT_EQ(at, std::string::npos) << e.name;
        }
    }
}

// A service with a key list and a process, to follow the start decision.
int starts = 0, stops = 0, restarts = 0;
// Returns the new count, which is not 0. The start tests still expect 0 from service_run, so a
// routine's result must not leak out as the command's.
int fake_start() { return ++starts; }
int fake_stop() { return ++stops; }
int fake_restart() { return ++restarts; }
const char *fake_deps() { return "fake_a fake_b"; }
const char *fake_proc() { return "no-such-process-here"; }
const char *fake_running_proc() { return "fake-daemon"; }
int fake_argc = -1;
std::vector<std::string> fake_argv;
int fake_main(int argc, char **argv) {
    fake_argc = argc;
    // Copied into strings because the pointers refer to the words held by run(), which are gone
    // once it returns.
    fake_argv.assign(argv, argv + argc);
    return 42;
}

// Calls service_run as a command line would, with words holding the service name, the method and
// the arguments. {"fake", "start", "-f"} gives argc 4, method "start" and force set. Force is
// taken from the third word alone, and fewer than two words make at(1) throw.
int run(const service_entry &e, std::vector<std::string> words) {
    std::vector<char *> argv;
    static char prog[] = "service";
    argv.push_back(prog);
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return service_run(e, words.at(1), words.size() > 2 && words[2] == "-f", static_cast<int>(argv.size() - 1),
                       argv.data());
}

TEST(StartDecision, KeysAndProcessDecide) {
    char tmpl[] = "/tmp/start-decision.XXXXXX";
    std::string daemon = std::string(mkdtemp(tmpl)) + "/fake-daemon";
    // The script loops for ever so that a process of this name exists until the test kills it.
    write_file(daemon, "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755);
    pid_t pid = eval_bg({daemon});
    // The child may not show up under its name at once, so this polls up to 100 times before going
    // on.
    for (int i = 0; i < 100 && pidof("fake-daemon") < 0; i++)
        msleep(10);
    // The fields are positional: name, start, deps, proc, stop, main, restart.
    service_entry running{"fake", fake_start, fake_deps, fake_running_proc, fake_stop, nullptr, nullptr};
    // Drops any record left for these keys, so that the first start below has nothing to compare
    // with.
    nvram_delstates(fake_deps());
    starts = 0;
    nvram_set("fake_a", "1");
    EXPECT_EQ(run(running, {"fake", "start"}), 0);
    EXPECT_EQ(starts, 1) << "no record yet: start";
    // A skipped start still counts as success: the result is 0 although the counter stays at 1.
    EXPECT_EQ(run(running, {"fake", "start"}), 0);
    EXPECT_EQ(starts, 1) << "nothing changed and the process runs: no start";
    // (where "-f" counts is the command line's business: tests/core/test_multicall.py)
    EXPECT_EQ(run(running, {"fake", "start", "-f"}), 0);
    EXPECT_EQ(starts, 2) << "forced";
    nvram_set("fake_b", "2");
    run(running, {"fake", "start"});
    EXPECT_EQ(starts, 3) << "a key changed";
    nvram_delstates(fake_deps());
    run(running, {"fake", "start"});
    EXPECT_EQ(starts, 4) << "record forgotten";

    // Same keys and values as the last start, so the missing process is the one reason left to
    // start again.
    service_entry gone{"fake", fake_start, fake_deps, fake_proc, fake_stop, nullptr, nullptr};
    run(gone, {"fake", "start"});
    EXPECT_EQ(starts, 5) << "process gone";

    service_entry no_deps{"fake", fake_start, nullptr, fake_proc, fake_stop, nullptr, nullptr};
    run(no_deps, {"fake", "start"});
    run(no_deps, {"fake", "start"});
    EXPECT_EQ(starts, 7) << "no key list: always start";
    // The script never ends by itself, and waitpid then collects it so that no zombie is left
    // behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(Dispatch, MethodsRestartAndMainVector) {
    service_entry emulated{"fake", fake_start, nullptr, nullptr, fake_stop, nullptr, nullptr};
    starts = stops = restarts = 0;
    EXPECT_EQ(run(emulated, {"fake", "restart"}), 0);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(starts, 1);
    // With a restart routine of its own the entry must not go through stop and start, hence stops
    // still being 1 afterwards.
    service_entry native{"fake", fake_start, nullptr, nullptr, fake_stop, nullptr, fake_restart};
    EXPECT_EQ(run(native, {"fake", "restart"}), 0);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(stops, 1);
    service_entry start_only{"fake", fake_start, nullptr, nullptr, nullptr, nullptr, nullptr};
    // Restart can be emulated only with both start and stop, so a service with start alone refuses
    // it.
    EXPECT_EQ(run(start_only, {"fake", "restart"}), -1);
    EXPECT_EQ(run(start_only, {"fake", "stop"}), -1);
    EXPECT_EQ(run(start_only, {"fake", "-f"}), -1);
    EXPECT_EQ(run(start_only, {"fake", "main"}), -1);

    service_entry with_main{"ipfmt", nullptr, nullptr, nullptr, nullptr, fake_main, nullptr};
    // The main routine gets its own vector: "service ipfmt main a b" becomes "ipfmt a b", and its
    // result 42 is passed through.
    EXPECT_EQ(run(with_main, {"ipfmt", "main", "a", "b"}), 42);
    EXPECT_EQ(fake_argc, 3);
    EXPECT_EQ(fake_argv, (std::vector<std::string>{"ipfmt", "a", "b"}));
    // After "main" the "-f" is an ordinary argument and must reach the routine.
    EXPECT_EQ(run(with_main, {"ipfmt", "main", "-f"}), 42);
    EXPECT_EQ(fake_argv, (std::vector<std::string>{"ipfmt", "-f"}));
}

TEST(Dispatch, UnknownServiceAndShortCommandLines) {
    char prog[] = "service", name[] = "no_such_service", method[] = "start";
    char *argv[] = {prog, name, method, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(service_dispatch(3, argv), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "method no_such_service not found\n");
    char dhcpc[] = "dhcpc";
    char *argv2[] = {prog, dhcpc, method, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(service_dispatch(3, argv2), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "missing method: nothing on stderr";
    char *argv3[] = {prog, dhcpc, nullptr};
    testing::internal::CaptureStdout();
    // A service without a method prints the usage listing, just as an empty command line does.
    EXPECT_EQ(service_dispatch(2, argv3), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("List of services:"), std::string::npos);
}

TEST(CallRoutine, ReachesTheTableRoutineByItsFullName) {
    EXPECT_EQ(table_routine("start_lan"), &start_lan);
    EXPECT_EQ(table_routine("stop_lan"), &stop_lan);
    EXPECT_EQ(table_routine("restart_lan"), nullptr) << "lan has no restart routine";
    // 0 stands for a known service without that routine, -1 for a name that cannot be resolved at
    // all.
    EXPECT_EQ(call_routine("restart_lan"), 0) << "a routine the entry lacks is skipped";
    EXPECT_EQ(call_routine("stop_conntrack"), 0);
    for (const char *bad : {"start_no_such_service", "stop_", "lan", "main_lan", "start__lan", ""})
        EXPECT_EQ(call_routine(bad), -1) << bad;
}

// A misspelt name in a call between services would be skipped like an absent routine: every name a
// source file passes to call_routine (or to the boot's step) must be one of the table.
TEST(CallRoutine, EveryNameTheSourcesUseIsATableRoutine) {
    namespace fs = std::filesystem;
    // Matches calls whose sole argument is a string literal; names held in variables are not seen.
    // The star also lets an empty name match, so it is reported rather than passed over.
    const std::regex call(R"re((?:call_routine|step)\("([A-Za-z0-9_]*)"\))re");
    int names = 0;
    for (const auto &f : fs::recursive_directory_iterator(fs::path(SM_TEST_SOURCE) / ".." / "src")) {
        if (f.path().extension() != ".cpp")
            continue;
        std::ifstream in(f.path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
            std::string name = (*m)[1];
            bool known = false;
            // Asks whether the service exists, not whether it has that routine, since call_routine
            // skips an absent one.
            for (std::string_view prefix : {"start_", "stop_", "restart_"})
                if (name.starts_with(prefix) && find_service(std::string_view(name).substr(prefix.size())))
                    known = true;
            EXPECT_TRUE(known) << f.path().filename().string() << ": " << name;
            names++;
        }
    }
    // Guards against a pattern or path that finds next to nothing, which would let the loop pass
    // without checking.
    EXPECT_GT(names, 100);
}

TEST(Multicall, InvocationNamesReachTheirRoutines) {
    // An empty target means the program was called under a dispatcher name. The directory part
    // plays no role in the other cases.
    EXPECT_EQ(multicall_target("/sbin/service"), "");
    EXPECT_EQ(multicall_target("/sbin/rc"), "");
    EXPECT_EQ(multicall_target("/tmp/dhcpc"), "dhcpc");
    EXPECT_EQ(multicall_target("/tmp/ppp/ip-up"), "ipup");
    EXPECT_EQ(multicall_target("ip-down"), "ipdown");
    EXPECT_EQ(multicall_target("get_wanface"), "get_wanface");
}

}   // namespace
