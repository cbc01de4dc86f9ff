// Option, secrets and configuration files of the PPP links, the pppoecd command line, and the
// hostile values that must not add options.
#include "network/ppp.h"
#include "platform/nvram.h"

#include "platform/files.h"
#include "platform/runner.h"
#include "platform/words.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Starts from an empty nvram with one login, so the expected texts show the defaults plus whatever
// the test sets.
class PppFiles : public ::testing::Test {
protected:
    void SetUp() override {
        nvram_clear();
        nvram_set("ppp_username", "alice");
        nvram_set("ppp_passwd", "s3cret");
    }
    // Adds to what is already set. A second call within a test keeps the earlier keys, so a test
    // has to switch off by name what it no longer wants.
    static void set(std::initializer_list<std::pair<const char *, const char *>> kv) {
        for (auto &[k, v] : kv)
            nvram_set(k, v);
    }
};

TEST_F(PppFiles, PppoeAlwaysOnFileLineByLine) {
    set({{"pppoe_service", "isp1"}, {"pppoe_host_uniq", "0a0b"}, {"pppoe_ppp_mtu", "1480"}, {"pppoe_ppp_mru", "0"}});
    // With mtu_enable unset the pppoe_ppp_* values count: 1480 gives an mtu line, while an mru of
    // 0 gives none. Without ppp_demand the file ends in "persist" and the short echo interval.
    EXPECT_EQ(pppoe_options_text("vlan2", false).value(),
              "plugin /usr/lib/rp-pppoe.so rp_pppoe_service isp1 host-uniq 0a0b\n"
              "nic-vlan2\n"
              "noccp\nnomppc\n"
              "noipdefault\nnoauth\ndefaultroute\nnoaccomp\nnobsdcomp\nnodeflate\nnopcomp\n"
              "nomppe\n"
              "usepeerdns\nuser 'alice'\npassword 's3cret'\n"
              "default-asyncmap\n"
              "mtu 1480\n"
              "persist\nlcp-echo-interval 3\nlcp-echo-failure 20\nlcp-echo-adaptive\n");
}

TEST_F(PppFiles, PppoeOnDemandWithIpv6AndOptions) {
    set({{"ppp_demand", "1"}, {"ppp_idletime", "5"}, {"ipv6_enable", "1"}, {"ppp_compression", "1"},
         {"ppp_mppe", "require-mppe-128"}, {"ppp_mlppp", "1"}, {"ppp_asyncmap", "1"}, {"mtu_enable", "1"},
         {"wan_mtu", "1492"}, {"ppp_debug", "1"}});
    // Dial on demand replaces "persist" with its own group. The idle time is set in minutes and
    // written in seconds, 5 * 60 = 300, and the address pair gives the interface something to use
    // before the link is up. mtu_enable writes wan_mtu as both mtu and mru.
    EXPECT_EQ(pppoe_options_text("eth1", false).value(),
              "connect true\n"
              "plugin /usr/lib/rp-pppoe.so\n"
              "nic-eth1\n"
              "mppc\n"
              "noipdefault\nnoauth\ndefaultroute\nnoaccomp\nnobsdcomp\nnodeflate\nnopcomp\n"
              "require-mppe-128\nmp\n"
              "usepeerdns\nuser 'alice'\npassword 's3cret'\n"
              "asyncmap 0\n"
              "mtu 1492\nmru 1492\n"
              "debug\n"
              "demand\nidle 300\n10.112.112.112:10.112.112.113\nlcp-echo-interval 600\nlcp-echo-failure 10\n"
              "lcp-echo-adaptive\nipcp-accept-remote\nipcp-accept-local\nktune\n"
              "+ipv6\nipv6 ,::123\n");
}

// The second argument overrules ppp_demand: the link stays up with "persist". IPv6 also changes,
// to a bare "ipv6 ," without "+ipv6".
TEST_F(PppFiles, PppoeDualNeverDialsOnDemand) {
    set({{"ppp_demand", "1"}, {"ppp_idletime", "5"}, {"ipv6_enable", "1"}});
    std::string o = pppoe_options_text("eth1", true).value();
    EXPECT_EQ(o.find("connect true"), std::string::npos);
    EXPECT_EQ(o.find("demand"), std::string::npos);
    EXPECT_NE(o.find("persist\nlcp-echo-interval 3\nlcp-echo-failure 20\nlcp-echo-adaptive\nipv6 ,\n"),
              std::string::npos);
    EXPECT_EQ(o.find("+ipv6"), std::string::npos);
}

TEST_F(PppFiles, MtuLines) {
    // With mtu_enable at 1 only wan_mtu counts. If that is 0, no line is written at all, and 1480
    // and 1470 are not used instead.
    struct {
        const char *mtu_enable, *wan_mtu, *ppp_mtu, *ppp_mru, *want;
    } cases[] = {
        {"0", "1400", "1480", "1470", "mtu 1480\nmru 1470\n"},
        {"0", "1400", "", "", ""},
        {"1", "1400", "1480", "1470", "mtu 1400\nmru 1400\n"},
        {"1", "0", "1480", "1470", ""},
    };
    for (auto &c : cases) {
        set({{"mtu_enable", c.mtu_enable}, {"wan_mtu", c.wan_mtu}, {"pppoe_ppp_mtu", c.ppp_mtu},
             {"pppoe_ppp_mru", c.ppp_mru}});
        std::string o = pppoe_options_text("eth1", false).value();
        // 17 is the length of "default-asyncmap\n", so the slice starts right after it and ends
        // before "persist". It holds just the MTU lines because ppp_asyncmap, ppp_debug and
        // ppp_demand are unset here.
        size_t from = o.find("default-asyncmap\n") + 17, to = o.find("persist\n");
        EXPECT_EQ(o.substr(from, to - from), c.want) << c.mtu_enable << " " << c.wan_mtu;
    }
}

TEST_F(PppFiles, PptpPtyLineAndGroups) {
    set({{"wan_ipaddr", "192.168.5.2"}, {"pptp_reorder", "0"}, {"pptp_synchronous", "1"}, {"pptp_encrypt", "0"},
         {"pptp_extraoptions", "refuse-eap\n"}});
    // Reordering switched off becomes --nobuffer, and synchronous mode shows up twice, as --sync
    // for the pptp program and as "sync" for pppd. The extra options come last, as given.
    EXPECT_EQ(pptp_options_text("vpn.example.net", "alice").value(),
              "defaultroute\nusepeerdns\n"
              "pty 'pptp vpn.example.net --localbind 192.168.5.2 --nolaunchpppd --nobuffer --sync'\nsync\n"
              "user 'alice'\n"
              "nomppe\nnoccp\n"
              "default-asyncmap\nnopcomp\nnoaccomp\nnovj\nnobsdcomp\nnodeflate\nlcp-echo-failure 20\n"
              "lcp-echo-interval 3\nlcp-echo-adaptive\nnoipdefault\nlock\nnoauth\n"
              "refuse-eap\n");
    set({{"pptp_reorder", "1"}, {"pptp_synchronous", "0"}, {"pptp_encrypt", "1"}, {"ppp_demand", "1"},
         {"ppp_idletime", "2"}, {"mtu_enable", "1"}, {"wan_mtu", "1400"}, {"pptp_extraoptions", ""}});
    // wan_ipaddr is still set from the first half, hence the same --localbind. The idle time is 2
    // * 60 = 120, and the MTU setting gives an mtu line that is followed directly by "idle", with
    // no mru line between them.
    std::string o = pptp_options_text("10.0.0.1", "alice").value();
    EXPECT_NE(o.find("pty 'pptp 10.0.0.1 --localbind 192.168.5.2 --nolaunchpppd'\nuser 'alice'\nmtu 1400\n"
                     "idle 120\ndemand\npersist\n10.64.64.64:10.112.112.112\nipcp-accept-remote\n"
                     "ipcp-accept-local\nconnect true\nnoipdefault\nktune\nmppe required,stateless\n"),
              std::string::npos)
        << o;
}

TEST_F(PppFiles, PptpServerAndAddressMustNotReachTheShell) {
    set({{"wan_ipaddr", "192.168.5.2"}});
    // pppd runs the pty command through a shell, so a server name with a semicolon or a blank
    // yields no text at all.
    EXPECT_FALSE(pptp_options_text("vpn.example.net;reboot", "alice"));
    EXPECT_FALSE(pptp_options_text("a b", "alice"));
    // an address that is not one (or none yet, before the lease) binds the tunnel to no address
    for (const char *local : {"1.2.3.4' ; reboot '", "", "0.0.0.0"}) {
        set({{"wan_ipaddr", local}});
        std::string o = pptp_options_text("vpn.example.net", "alice").value();
        // The match runs from the start of the pty line to the user line, so a leftover
        // --localbind or a stray word would break it.
        EXPECT_NE(o.find("\npty 'pptp vpn.example.net --nolaunchpppd'\nuser 'alice'\n"), std::string::npos) << o;
    }
}

TEST_F(PppFiles, Xl2tpdConfigurationExactly) {
    set({{"l2tp_server_name", "lns.example.net"}, {"l2tp_server_ip", "198.51.100.7"}, {"l2tp_req_chap", "0"},
         {"l2tp_ref_pap", "1"}});
    // The server name is the section title and the address its lns value. The two flags are
    // independent: l2tp_req_chap at 0 writes "no", l2tp_ref_pap at 1 writes "yes".
    EXPECT_EQ(xl2tpd_conf_text().value(),
              "[global]\nport = 1701\ndebug avp = no\ndebug network = no\ndebug packet = no\n"
              "debug state = no\ndebug tunnel = no\n[lac lns.example.net]\nlns = 198.51.100.7\n"
              "require chap = no\nrefuse pap = yes\nredial = yes\nredial timeout = 15\n"
              "require authentication = yes\nname = alice\npppoptfile = /tmp/ppp/options.l2tp\nlength bit = yes\n");
    set({{"l2tp_server_name", "lns.example.net\n[lac evil]"}});
    // A line break in the name would open a section of its own, so the whole text is refused.
    EXPECT_FALSE(xl2tpd_conf_text());
    set({{"l2tp_server_name", "lns.example.net"}, {"ppp_username", "alice\nredial = no"}});
    // The server name is valid again here, so it is the user name that causes the refusal.
    EXPECT_FALSE(xl2tpd_conf_text());
}

TEST_F(PppFiles, L2tpOptions) {
    set({{"mtu_enable", "1"}, {"wan_mtu", "1400"}, {"l2tp_encrypt", "1"}, {"ipv6_enable", "1"}});
    // Encryption asks for MS-CHAP v2 as well, because MPPE takes its keys from that login. Unlike
    // PPTP, this text has an mru line next to the mtu line.
    EXPECT_EQ(l2tp_options_text().value(),
              "mtu 1400\nmru 1400\ndefaultroute\nusepeerdns\nuser 'alice'\n"
              "default-asyncmap\ncrtscts\nnopcomp\nrefuse-eap\nnoaccomp\n"
              "mppe required,stateless\nrequire-mschap-v2\n"
              "novj\nnobsdcomp\nnodeflate\nlcp-echo-failure 12\nlcp-echo-interval 30\nlcp-echo-adaptive\nlock\nnoauth\n"
              "+ipv6\n");
    set({{"mtu_enable", "0"}, {"l2tp_encrypt", "0"}, {"ipv6_enable", "0"}, {"ppp_demand", "1"}, {"ppp_idletime", "1"}});
    std::string o = l2tp_options_text().value();
    // Checking from the first character also proves that the MTU lines are gone once mtu_enable is
    // 0.
    EXPECT_TRUE(o.starts_with("defaultroute\nusepeerdns\nuser 'alice'\nidle 60\nipcp-accept-remote\n"
                              "ipcp-accept-local\nnoipdefault\nconnect true\nktune\n"))
        << o;
    EXPECT_NE(o.find("noaccomp\nnomppe\nnoccp\nnovj\n"), std::string::npos);
}

TEST_F(PppFiles, PppoecdCommandLines) {
    set({{"wan_mtu", "1492"}, {"ppp_redialperiod", "30"}, {"ppp_demand", "1"}, {"ppp_idletime", "3"},
         {"ppp_service", "svc"}, {"ppp_ac", "ac1"}, {"ppp_static", "1"}, {"ppp_static_ip", "10.1.1.1"},
         {"ppp_username_1", "bob"}, {"ppp_passwd_1", "pw1"}});
    // Link 0 uses the keys without a suffix. Its idle time is 3 * 60 = 180 seconds, and service
    // and concentrator are passed with -s and -a.
    std::vector<std::string> want0 = {"pppoecd", "vlan2", "-u", "alice", "-p", "s3cret", "-r", "1492", "-t", "1492",
                                      "-i", "180", "-I", "10", "-T", "20", "-P", "0", "-N", "5",
                                      "-C", "disconnected_pppoe", "-R", "-s", "svc", "-a", "ac1", "-L", "10.1.1.1",
                                      "-k"};
    EXPECT_EQ(pppoecd_command(0, "vlan2"), want0);
    // Link 1 takes its login from the "_1" keys. It has an idle time of 0 although ppp_demand is
    // set, and no -R, -s or -a; MTU and static address are the same as for link 0.
    std::vector<std::string> want1 = {"pppoecd", "vlan2", "-u", "bob", "-p", "pw1", "-r", "1492", "-t", "1492",
                                      "-i", "0", "-I", "10", "-T", "20", "-P", "1", "-N", "5",
                                      "-C", "disconnected_pppoe", "-L", "10.1.1.1", "-k"};
    EXPECT_EQ(pppoecd_command(1, "vlan2"), want1);
}

// A quote, backslash or line break in a user name or password must not add options or secrets.
TEST_F(PppFiles, HostileCredentials) {
    // A null in the second column means refused. Quotes and backslashes get a backslash in front,
    // so "x' plugin evil.so '" stays one word up to the closing quote; a line break is not escaped
    // but rejects the value.
    struct {
        const char *value, *quoted;
    } cases[] = {
        {"plain", "'plain'"},
        {"it's", "'it\\'s'"},
        {"back\\slash", "'back\\\\slash'"},
        {"x' plugin evil.so '", "'x\\' plugin evil.so \\''"},
        {"a\nnoauth", nullptr},
        {"a\rb", nullptr},
    };
    for (auto &c : cases) {
        auto q = ppp_quoted(c.value);
        if (c.quoted)
            EXPECT_EQ(q.value(), c.quoted);
        else
            EXPECT_FALSE(q) << c.value;
    }
    // The secrets file uses double quotes, so here it is the double quote that needs the
    // backslash.
    EXPECT_EQ(ppp_secrets_line("al\"ice", "p\\w").value(), "\"al\\\"ice\" * \"p\\\\w\" *\n");
    // Everything after the break would be read as an entry of its own, for bob.
    EXPECT_FALSE(ppp_secrets_line("alice", "pw\nbob * pw *"));
    nvram_set("ppp_passwd", "pw\nplugin /tmp/evil.so");
    // One bad credential means no option text at all, not a text without the password.
    EXPECT_FALSE(pppoe_options_text("eth1", false));
    nvram_set("ppp_passwd", "ok");
    nvram_set("pppoe_service", "svc name");
    // A service name with a blank is quoted to stay one argument; a plain one such as isp1 is
    // written bare. The password was made valid again first, or there would be no text to search.
    EXPECT_NE(pppoe_options_text("eth1", false)->find(" rp_pppoe_service 'svc name'\n"), std::string::npos);
    // the encryption setting: its own options only, the others as "nomppe"
    for (auto [mppe, written] : {std::pair{"nomppe\nplugin /tmp/evil.so", "nomppe"},
                                 {"nomppe connect /tmp/evil.sh", "nomppe"},
                                 {"mppe required,stateless", "mppe required,stateless"},
                                 {"require-mppe-128 nomppe-stateful", "require-mppe-128 nomppe-stateful"},
                                 {"mppe required,/tmp/evil", "nomppe"},
                                 {"required", "nomppe"}}) {
        nvram_set("ppp_mppe", mppe);
        std::string text = pppoe_options_text("eth1", false).value();
        EXPECT_EQ(text.find("evil"), std::string::npos) << mppe;
        // The line breaks on both sides make this a match of the whole line, so nothing may follow
        // the accepted setting.
        EXPECT_NE(text.find("\n" + std::string(written) + "\n"), std::string::npos) << mppe;
    }
    // The interface name becomes part of the "nic-" line, so it is checked too.
    EXPECT_FALSE(pppoe_options_text("eth1;x", false));
}

TEST_F(PppFiles, LongCredentialsAreCutTo79) {
    std::string u(100, 'u');
    nvram_set("ppp_username", u);
    // The closing quote directly after the 79th character proves the cut; a longer name would not
    // match.
    EXPECT_NE(pppoe_options_text("eth1", false)->find("user '" + std::string(79, 'u') + "'\n"), std::string::npos);
}

// An empty total counts as 0, and a null or partly numeric addend adds nothing, so "12abc" is not
// taken as 12. The second case crosses the 32-bit limit: 4294967295 + 4294967297 = 8589934592.
TEST(PppCounters, SumsStayExactBeyond32Bits) {
    EXPECT_EQ(add_byte_count("", "100"), "100");
    EXPECT_EQ(add_byte_count("4294967295", "4294967297"), "8589934592");
    EXPECT_EQ(add_byte_count("8589934592", nullptr), "8589934592");
    EXPECT_EQ(add_byte_count("10", "12abc"), "10");
}

// A real address wins and drops the domain. With none, a domain from the list selects "sm-server"
// and is kept, and any other domain leads to the fallback address with no domain.
TEST(Heartbeat, ServerChoice) {
    struct {
        const char *ip, *domain, *server, *dom;
    } cases[] = {
        {"10.9.9.9", "nsw.example", "10.9.9.9", ""},
        {"0.0.0.0", "nsw.example", "sm-server", "nsw.example"},
        {"", "vic.example", "sm-server", "vic.example"},
        {"0.0.0.0", "elsewhere.example", "192.0.2.1", ""},
    };
    for (auto &c : cases) {
        hb_server s = hb_choose_server(c.ip, c.domain, "192.0.2.1", "nsw.example vic.example");
        EXPECT_EQ(s.server, c.server);
        EXPECT_EQ(s.domain, c.dom);
    }
}

TEST_F(PppFiles, BpaloginConfiguration) {
    EXPECT_EQ(bpalogin_conf_text({"sm-server", "nsw.example"}).value(),
              "username alice\npassword s3cret\nauthserver sm-server\nauthdomain nsw.example\nlocalport 5050\n"
              "logging syslog\ndebuglevel 2\nminheartbeatinterval 60\nmaxheartbeatinterval 420\n"
              "connectedprog hb_connect\ndisconnectedprog hb_disconnect\n");
    // An empty domain leaves out the line instead of writing an authdomain without a value.
    EXPECT_EQ(bpalogin_conf_text({"192.0.2.1", ""})->find("authdomain"), std::string::npos);
    nvram_set("ppp_passwd", "x\nconnectedprog /tmp/evil");
    // The values stand unquoted, one setting per line, so a line break in the password would add a
    // setting and the text is refused.
    EXPECT_FALSE(bpalogin_conf_text({"192.0.2.1", ""}));
}

}   // namespace

// The files as the PPP daemon itself parses them (Debian's pppd, when present): an unknown option
// or a broken quote is an option error (exit status 2). Options of the firmware's own PPP build
// ("mppc", "nomppc", the "mppe <flags>" form) and its plug-in path are mapped to what the Debian daemon knows.
namespace {

// Returns an empty string when there is no usable daemon. The loop can only return the sandbox's
// copy, as it skips /usr/sbin/pppd; that path is accepted by the last line, and only if /sandbox
// does not exist.
std::string find_pppd() {
    for (const char *p : {"/sandbox/real/pppd", "/usr/sbin/pppd"})
        if (access(p, X_OK) == 0 && std::string(p) != "/usr/sbin/pppd")
            return p;
    // outside a sandbox /usr/sbin/pppd is the real one; inside it is a stand-in
    return access("/sandbox", F_OK) != 0 && access("/usr/sbin/pppd", X_OK) == 0 ? "/usr/sbin/pppd" : "";
}

std::string debian_dialect(std::string text) {
    std::string out;
    for (std::string_view line : split_words(text, "\n")) {
        // The blank in "mppe " matters: "nomppe" and "require-mppe-128" are not matched and stay
        // in the text for pppd to check.
        if (line == "mppc" || line == "nomppc" || line.starts_with("mppe "))
            continue;
        std::string l(line);
        // The replaced prefix is 27 characters long, so the service name and host-uniq after it
        // are kept and get parsed.
        if (l.starts_with("plugin /usr/lib/rp-pppoe.so"))
            l.replace(0, 27, "plugin pppoe.so");
        // The interface in the text may not exist where the tests run, while the loopback does.
        if (l.starts_with("nic-"))
            l = "nic-lo";
        out += l + "\n";
    }
    return out;
}

// Returns pppd's exit status and puts what it printed into output. The text goes through a
// temporary file, and "dryrun" makes pppd stop after the options without starting a link.
int pppd_parse(const std::string &pppd, const std::string &text, std::string *output) {
    char tmpl[] = "/tmp/pppd-opts.XXXXXX";
    int fd = mkstemp(tmpl);
    // Only the reserved name is needed, since write_file opens the file by its path.
    close(fd);
    write_file(tmpl, debian_dialect(text), 0600);
    int st = 0;
    *output = eval_output({pppd, "file", tmpl, "dryrun", "nodetach"}, &st);
    unlink(tmpl);
    return st;
}

}   // namespace

TEST_F(PppFiles, PppdParsesTheOptionFiles) {
    std::string pppd = find_pppd();
    if (pppd.empty())
        GTEST_FAIL() << "no pppd: install the ppp package (tests group of ./packages)";
    set({{"wan_ipaddr", "192.168.5.2"}, {"ppp_username", "al'i ce\\"}, {"ppp_passwd", "x' bogus-option '"},
         {"pppoe_service", "my service"}, {"ipv6_enable", "1"}, {"ppp_demand", "1"}, {"ppp_idletime", "5"},
         {"pptp_reorder", "0"}, {"pptp_synchronous", "1"}, {"mtu_enable", "1"}, {"wan_mtu", "1400"}});
    std::string out;
    for (bool dual : {false, true}) {
        // The check is for "not 2" rather than 0, because pppd may still stop for other reasons on
        // a test machine; only 2 means that it rejected an option.
        EXPECT_NE(pppd_parse(pppd, pppoe_options_text("eth0", dual).value(), &out), 2) << out;
        EXPECT_EQ(out.find("unrecognized"), std::string::npos) << out;
    }
    EXPECT_NE(pppd_parse(pppd, pptp_options_text("vpn.example.net", "al'i ce").value(), &out), 2) << out;
    // The L2TP options contain no pty line, so one is put in front to give pppd a command to talk
    // to instead of a terminal.
    EXPECT_NE(pppd_parse(pppd, "pty true\n" + l2tp_options_text().value(), &out), 2) << out;
    // the check itself sees a smuggled option
    EXPECT_EQ(pppd_parse(pppd, "pty true\nuser 'x' bogus-option ''\n", &out), 2) << out;
}
