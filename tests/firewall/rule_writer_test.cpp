// The rule writer: tables in the order opened, declarations ahead of the rules whenever they come,
// checked lines, the deferred block.
#include "firewall/rule_writer.h"
#include "platform/runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

TEST(RuleWriter, TablesInTheOrderOpenedEachCommitted) {
    rule_writer w;
    w.mangle().forward("-p tcp -j ACCEPT");
    w.nat();
    w.filter().input("-i lo -j {}", w.accept);
    // a table opened later (a module of its own) comes last; a name opened again is the same table
    w.table("raw").prerouting("-j NOTRACK");
    w.table("mangle").postrouting("-j RETURN");
    EXPECT_EQ(w.text(), "*mangle\n-A FORWARD -p tcp -j ACCEPT\n-A POSTROUTING -j RETURN\nCOMMIT\n"
                        "*nat\nCOMMIT\n"
                        "*filter\n-A INPUT -i lo -j ACCEPT\nCOMMIT\n"
                        "*raw\n-A PREROUTING -j NOTRACK\nCOMMIT\n");
}

// A module that adds its chain after the frame's rules are written: the declaration still comes
// before every rule of the table, so the real iptables-restore takes the jump to it.
TEST(RuleWriter, LateDeclarationsGoAheadOfTheRules) {
    rule_writer w(fw_verdicts::for_log_level(1));
    rule_table &f = w.filter();
    for (const char *builtin : {"INPUT", "FORWARD", "OUTPUT"})
        f.declare(builtin, "ACCEPT");
    f.separator();
    f.forward("-j shaper_in");
    f.declare("shaper_in");
    f.declare("shaper_in");   // twice: iptables-restore refuses a chain declared again
    f.chain("shaper_in -p udp -j {}", w.drop);
    f.declare("logdrop");
    f.chain("logdrop -j DROP");
    // names iptables refuses, and a policy other than ACCEPT, DROP or "-", are left out
    for (const char *bad : {"", "-j", "! x", "a b", "a\nb", "abcdefghijklmnopqrstuvwxyz123"})
        f.declare(bad);
    f.declare("INPUT", "REJECT");
    const std::string expected = "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n\n"
                                 ":shaper_in - [0:0]\n:logdrop - [0:0]\n"
                                 "-A FORWARD -j shaper_in\n-A shaper_in -p udp -j logdrop\n-A logdrop -j DROP\n"
                                 "COMMIT\n";
    ASSERT_EQ(w.text(), expected);
    if (geteuid() != 0)
        GTEST_SKIP() << "iptables-restore needs the sandbox";
    eval_opts o;
    o.input = expected.c_str();
    EXPECT_EQ(_evalpid(argv_t{"iptables-restore", "--test"}, o), 0);
}

TEST(RuleWriter, IncompleteLinesDroppedDeferredWrittenOnce) {
    rule_writer w;
    rule_table &f = w.filter();
    f.forward("-i {} -j ACCEPT", "");             // an empty interface would match every one
    f.forward("-o eth1 -j {}", "");
    f.raw("-A FORWARD -d 10.0.0.1 -j");
    w.defer("-A FORWARD -i {} -d 10.0.0.5 -j ACCEPT\n", "");
    w.defer("-A FORWARD -i eth1 -d 10.0.0.5 -j {}\n", w.accept);
    w.defer("-I INPUT -p tcp -d 192.168.1.1 --dport 22 -j {}\n", w.accept);
    EXPECT_EQ(f.rules(), "");
    EXPECT_EQ(w.deferred(), "-A FORWARD -i eth1 -d 10.0.0.5 -j ACCEPT\n-I INPUT -p tcp -d 192.168.1.1 --dport 22 -j ACCEPT\n");
    f.forward("-j upnp");
    w.write_deferred();
    w.write_deferred();   // nothing left the second time
    f.forward("-j DROP");
    EXPECT_EQ(f.rules(), "-A FORWARD -j upnp\n"
                         "-A FORWARD -i eth1 -d 10.0.0.5 -j ACCEPT\n-I INPUT -p tcp -d 192.168.1.1 --dport 22 -j ACCEPT\n\n"
                         "-A FORWARD -j DROP\n");
    EXPECT_EQ(w.deferred(), "");
}

}   // namespace
