// The PPPoE server's connection list and peer database as its hooks keep them: lines go by exact
// fields, the hooks' arguments are data.
#include "platform/files.h"
#include "platform/paths.h"
#include "vpn/vpn.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Calls the hooks' main functions in-process with a built argument vector and compares the files
// they leave behind. The connection list, the uptime list and the peer database are removed before
// each test, and every step then works on what the previous one left, so the order of the calls
// matters. The pointers refer into args, which is a by-value parameter and lives until the hook
// returns.
int run(int (*main_fn)(int, char **), std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // As for a real main, the vector ends in a null pointer that the count leaves out.
    argv.push_back(nullptr);
    return main_fn(static_cast<int>(args.size()), argv.data());
}

class PppoeLists : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *f : {"/tmp/pppoe_connected", "/tmp/pppoe_uptime", "/tmp/pppoe_peer.db"})
            unlink(sys_path(f).c_str());
    }
};

TEST_F(PppoeLists, ConnectionsGoByExactPid) {
    const std::string list = sys_path("/tmp/pppoe_connected");
    EXPECT_EQ(run(addpppoeconnected_main, {"addpppoeconnected", "123", "ppp1", "10.0.0.3", "bob"}), 0);
    EXPECT_EQ(run(addpppoeconnected_main, {"addpppoeconnected", "12", "ppp0", "10.0.0.2", ".*"}), 0);
    EXPECT_EQ(read_file(list), "123\tppp1\t10.0.0.3\tbob\n12\tppp0\t10.0.0.2\t.*\n");
    write_file(sys_path("/tmp/pppoe_uptime"), "100\tbob\n200\t.*\n");
    // The pid 12 is a prefix of 123, and .* would match every name if taken as a pattern; just the
    // exact pid and name may go, in both files.
    EXPECT_EQ(run(delpppoeconnected_main, {"delpppoeconnected", "12", ".*"}), 0);
    EXPECT_EQ(read_file(list), "123\tppp1\t10.0.0.3\tbob\n");
    EXPECT_EQ(read_file(sys_path("/tmp/pppoe_uptime")), "100\tbob\n");

    // arguments that would add a line or a field are refused
    EXPECT_NE(run(addpppoeconnected_main, {"addpppoeconnected", "7", "ppp2", "10.0.0.4", "eve\n99\tppp9"}), 0);
    EXPECT_NE(run(addpppoeconnected_main, {"addpppoeconnected", "7; reboot", "ppp2", "10.0.0.4", "eve"}), 0);
    EXPECT_NE(run(addpppoeconnected_main, {"addpppoeconnected", "7", "ppp2"}), 0);
    EXPECT_EQ(read_file(list), "123\tppp1\t10.0.0.3\tbob\n");
}

TEST_F(PppoeLists, PeerCountersReplaceTheSamePeerOnly) {
    const std::string db = sys_path("/tmp/pppoe_peer.db");
    EXPECT_EQ(run(addpppoetime_main, {"addpppoetime", "bobby", "10", "20", "30"}), 0);
    EXPECT_EQ(run(addpppoetime_main, {"addpppoetime", "bob", "1", "2", "3"}), 0);
    EXPECT_EQ(run(addpppoetime_main, {"addpppoetime", "bob", "4", "5", "6"}), 0);
    // The second call for bob replaced his counters, while bobby, who shares the prefix, keeps his
    // line. The name is written last, after the three numbers.
    EXPECT_EQ(read_file(db), "10\t\t20\t\t30\t\tbobby\n4\t\t5\t\t6\t\tbob\n");
    EXPECT_NE(run(addpppoetime_main, {"addpppoetime", "bob", "4", "$(reboot)", "6"}), 0);
    EXPECT_EQ(read_file(db), "10\t\t20\t\t30\t\tbobby\n4\t\t5\t\t6\t\tbob\n");
}

}   // namespace
