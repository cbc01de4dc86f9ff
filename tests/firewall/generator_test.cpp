// The IPv4 rule set as text: fed a store, compared line by line.
#include "firewall/firewall.h"
#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/words.h"

#include "text_lines.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Position of the first line equal to the whole text given, counted from 0. The result is -1 when
// there is none, which compares as less than any real position.
int index_of(const std::string &text, const std::string &line) {
    auto ls = lines_of(text);
    for (size_t i = 0; i < ls.size(); i++)
        if (ls[i] == line)
            return static_cast<int>(i);
    return -1;
}

// Plain substring search over the whole text. It suits checks that something is absent, while
// count_lines and index_of are used for exact lines.
bool mentions(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A gateway with a DHCP WAN eth1 (10.0.0.2) and the LAN br0 (192.168.1.1/24).
class Rules : public ::testing::Test {
protected:
    // Also called by hand inside table-driven tests, to return the store to this gateway before
    // the next case.
    void SetUp() override {
        nvram_clear();
        set({{"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
             {"wan_proto", "dhcp"}, {"wan_ifname", "eth1"}, {"wan_ipaddr", "10.0.0.2"}});
    }
    // Adds to the store or overwrites; keys set earlier in the same test keep their values.
    void set(std::initializer_list<std::pair<const char *, const char *>> kv) {
        for (auto &[k, v] : kv)
            nvram_set(k, v);
    }
    // Builds the whole rule text from the current store. The builder may also write to the store,
    // as the guest0_nat and upnp_clear checks show, so a second call can start from other values
    // than the first.
    std::string build(std::vector<std::string> extra_ifs = {}) {
        fw_ctx c = fw_read_ctx();
        // Replaces the interface list of the context with a fixed one, so that the rules do not
        // depend on the machine the test runs on.
        c.ifs = {"lo", "eth1", "br0"};
        for (auto &i : extra_ifs)
            c.ifs.push_back(i);
        rule_writer w(fw_verdicts::for_log_level(c.log_level));
        build_ipv4_rules(w, c);
        return w.text();
    }
};

// --- address ranges --------------------------------------------------------------------------------

TEST(RangeToCidr, Blocks) {
    // Each block is the largest that is aligned at its first address and stays within the range.
    // For 10 to 20: 10 is aligned to 2, giving /31; 12 to 4, giving /30; at 16 five addresses are
    // left, giving /30 again; 20 stands alone as /32. Every block is followed by a blank, the last
    // one too.
    struct {
        const char *start, *end, *blocks;
    } cases[] = {
        {"192.168.1.10", "192.168.1.20", "192.168.1.10/31 192.168.1.12/30 192.168.1.16/30 192.168.1.20/32 "},
        {"10.0.0.7", "10.0.0.7", "10.0.0.7/32 "},
        {"10.0.0.6", "10.0.0.7", "10.0.0.6/31 "},
        {"10.0.0.0", "10.0.0.255", "10.0.0.0/24 "},
        {"0.0.0.0", "255.255.255.255", "0.0.0.0/0 "},
        {"10.0.0.255", "10.0.1.0", "10.0.0.255/32 10.0.1.0/32 "},
        {"10.0.0.20", "10.0.0.10", ""},   // reversed
        {"10.0.0.x", "10.0.0.10", ""},
    };
    for (auto &t : cases)
        EXPECT_EQ(range_to_cidr_list(t.start, t.end), t.blocks) << t.start << " - " << t.end;
    // a wide ragged range is not cut short (the list may be far longer than 1024 bytes)
    std::string wide = range_to_cidr_list("10.0.0.1", "10.255.255.254");
    // The first address is odd and the last has no partner within the range, so both ends must be
    // single /32 blocks; 12 and 18 are the lengths of these two texts.
    EXPECT_EQ(wide.substr(0, 12), "10.0.0.1/32 ");
    EXPECT_EQ(wide.substr(wide.size() - 18), "10.255.255.254/32 ");
}

TEST(BlockBounds, PrefixEnds) {
    // For .77 with 28 bits the blocks are 16 addresses wide, and 77 = 64 + 13 falls in 64 to 79.
    // Length 0 is the edge case where the host part takes up the full 32 bits and the block is the
    // whole address space.
    struct {
        const char *addr;
        int len;
        const char *first, *last;
    } cases[] = {
        {"192.168.1.77", 24, "192.168.1.0", "192.168.1.255"}, {"192.168.1.77", 28, "192.168.1.64", "192.168.1.79"},
        {"192.168.1.77", 32, "192.168.1.77", "192.168.1.77"}, {"192.168.1.77", 0, "0.0.0.0", "255.255.255.255"},
        {"172.31.200.1", 12, "172.16.0.0", "172.31.255.255"},
    };
    for (auto &t : cases) {
        uint32_t f, l;
        block_bounds(*ipv4_to_u32(t.addr), t.len, f, l);
        EXPECT_EQ(u32_to_ipv4(f), t.first) << t.addr << "/" << t.len;
        EXPECT_EQ(u32_to_ipv4(l), t.last) << t.addr << "/" << t.len;
    }
}

TEST(FirewallUtil, AddressHelpers) {
    EXPECT_EQ(getmask("255.255.255.0"), 24);
    // 252 is six one bits, so the count is 8 + 8 + 6 = 22. Text that is no mask gives 0, unlike
    // fw_netmask_bits, which gives -1.
    EXPECT_EQ(getmask("255.255.252.0"), 22);
    EXPECT_EQ(getmask("junk"), 0);
    // A bare number replaces the last part of the first address, while a full address is taken as
    // it is. 300 does not fit in one part, so the result is empty.
    EXPECT_EQ(get_complete_ip("10.0.0.10", "20"), "10.0.0.20");
    EXPECT_EQ(get_complete_ip("10.0.0.10", "10.0.1.5"), "10.0.1.5");
    EXPECT_EQ(get_complete_ip("10.0.0.10", "300"), "");
    // The prefix keeps its final dot, so a host number can be appended. An unusable address gives
    // a placeholder that complete_host turns into an empty result.
    EXPECT_EQ(lan_prefix_of("192.168.100.1"), "192.168.100.");
    EXPECT_EQ(lan_prefix_of(""), "xxx.xxx.xxx.");
    EXPECT_EQ(lan_prefix_of("router"), "xxx.xxx.xxx.");
    // completion keeps the whole address and refuses what is no address
    EXPECT_EQ(complete_host("192.168.100.", "254"), "192.168.100.254");
    EXPECT_EQ(complete_host("xxx.xxx.xxx.", "5"), "");
    // Text after the number must not get through, as it would become further options in the rule.
    EXPECT_EQ(complete_host("192.168.1.", "5 -j ACCEPT"), "");
}

TEST(RuleLine, MissingValues) {
    EXPECT_TRUE(rule_line_complete("-A INPUT -i eth1 -p tcp --dport 22 -j DROP"));
    EXPECT_TRUE(rule_line_complete("-A FORWARD -i eth1  -p udp -m udp -d 1.2.3.4 --dport 1:2 -j DROP"));
    EXPECT_TRUE(rule_line_complete("-A INPUT ! -i lo -s 127.0.0.0/8 -j DROP"));
    EXPECT_TRUE(rule_line_complete("*filter\n:INPUT ACCEPT [0:0]\n"));
    // An option with an empty value would take the next word, here -p, as its value, so such a
    // line must be refused.
    EXPECT_FALSE(rule_line_complete("-A INPUT -i  -p tcp --dport 22 -j DROP"));
    EXPECT_FALSE(rule_line_complete("-A INPUT -i -p tcp"));
    // The last option has no word after it, with or without a trailing blank.
    EXPECT_FALSE(rule_line_complete("-A FORWARD -o eth1 -j "));
    EXPECT_FALSE(rule_line_complete("-A FORWARD -d 10.0.0.1 -j"));
    // a block of deferred lines: each line ends in a newline, a bad one anywhere fails the block
    EXPECT_TRUE(rule_line_complete("-A FORWARD -i eth1 -j ACCEPT\n-A upnp -d 1.2.3.4 -j ACCEPT\n"));
    EXPECT_FALSE(rule_line_complete("-A FORWARD -i eth1 -j ACCEPT\n-A FORWARD -o\n-A upnp -j ACCEPT\n"));
    EXPECT_FALSE(rule_line_complete("-A FORWARD -i eth1 -j\n"));
}

// iptables reads numbers with a leading zero as octal ("010" is 8, "08" is refused): what the checks
// accept is rewritten in decimal form.
TEST(FirewallChecks, NumbersInDecimalForm) {
    // Refusal goes by value and not by length: 000065535 has nine digits and is accepted, 065536
    // has six and is over the limit. Port 0 is refused in any spelling.
    struct {
        const char *in, *out;   // out "" = refused
    } ports[] = {
        {"80", "80"}, {"080", "80"}, {"08", "8"}, {"0999", "999"}, {"000065535", "65535"}, {"0", ""},
        {"000", ""}, {"65536", ""}, {"065536", ""}, {"", ""}, {"8 0", ""}, {"+80", ""}, {"0x50", ""},
    };
    for (auto &t : ports) {
        // fw_ok_port rewrites its argument in place, hence the copy. The rewritten value is
        // compared only on success; after a refusal its content is left open.
        std::string v = t.in;
        EXPECT_EQ(fw_ok_port(v, "port"), *t.out != '\0') << t.in;
        if (*t.out) {
            EXPECT_EQ(v, t.out) << t.in;
        }
        // The variant that returns the port must agree with the check above, with an empty string
        // for a refusal.
        EXPECT_EQ(fw_decimal_port(t.in), t.out) << t.in;
    }
    // A leading zero is dropped from the prefix length but refused in the address. 033 is read as
    // 33, which is above 32, so it fails as well.
    struct {
        const char *in, *out;
    } nets[] = {
        {"10.9.0.0/16", "10.9.0.0/16"}, {"10.9.0.0/016", "10.9.0.0/16"}, {"10.0.0.0/08", "10.0.0.0/8"},
        {"10.0.0.0/00", "10.0.0.0/0"}, {"10.0.0.5", "10.0.0.5"}, {"10.0.0.0/033", ""}, {"10.0.0.0/", ""},
        {"010.0.0.0/8", ""}, {"10.0.0.0/8 -j ACCEPT", ""},
    };
    for (auto &t : nets) {
        std::string v = t.in;
        EXPECT_EQ(fw_ok_net(v, "net"), *t.out != '\0') << t.in;
        if (*t.out) {
            EXPECT_EQ(v, t.out) << t.in;
        }
    }
    // The ends are compared as decimal numbers. "010" to "9" is 10 to 9 and so reversed, though it
    // would pass if compared as text or with 010 read as octal 8.
    struct {
        const char *first, *last;
        bool ok;
    } ranges[] = {
        {"6000", "6010", true}, {"6000", "6000", true}, {"6010", "6000", false}, {"0999", "1000", true},
        {"1000", "0999", false}, {"010", "9", false}, {"1", "x", false},
    };
    for (auto &t : ranges) {
        std::string a = t.first, b = t.last;
        EXPECT_EQ(fw_ok_port_range(a, b, "range"), t.ok) << t.first << ":" << t.last;
    }
    struct {
        const char *mask;
        int bits;
    } masks[] = {
        {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"128.0.0.0", 1}, {"0.0.0.0", -1},
        {"255.0.255.0", -1},   {"", -1},               {"255.255.255.00", -1}, {"24", -1},
    };
    for (auto &t : masks)
        EXPECT_EQ(fw_netmask_bits(t.mask), t.bits) << t.mask;
}

// --- verdicts and logging chains -------------------------------------------------------------------

TEST_F(Rules, VerdictsFollowTheLogLevel) {
    // The level has no effect while log_enable is 0. Level 1 sends drops and rejects to the
    // logging chains, and from level 2 accepts go there as well.
    struct {
        const char *enable, *level, *acc, *drop, *rej;
        bool chains;
    } cases[] = {
        {"0", "2", "ACCEPT", "DROP", "REJECT --reject-with tcp-reset", false},
        {"1", "0", "ACCEPT", "DROP", "REJECT --reject-with tcp-reset", false},
        {"1", "1", "ACCEPT", "logdrop", "logreject", true},
        {"1", "2", "logaccept", "logdrop", "logreject", true},
        {"1", "3", "logaccept", "logdrop", "logreject", true},
    };
    for (auto &t : cases) {
        set({{"log_enable", t.enable}, {"log_level", t.level}});
        std::string r = build();
        // Worked out from the store the same way build() does it, so that these verdicts are the
        // ones the text was written with.
        fw_verdicts v = fw_verdicts::for_log_level(fw_read_ctx().log_level);
        EXPECT_EQ(v.accept, t.acc);
        EXPECT_EQ(v.drop, t.drop);
        EXPECT_EQ(v.reject, t.rej);
        EXPECT_EQ(mentions(r, ":logdrop - [0:0]"), t.chains) << t.enable << "/" << t.level;
        // The logging chain must end in a real drop, otherwise a logged packet would return to the
        // calling chain and go on.
        EXPECT_EQ(count_lines(r, "-A logdrop -j DROP"), t.chains ? 1 : 0);
        EXPECT_EQ(count_lines(r, "-A INPUT -j " + std::string(t.drop)), 1);
    }
}

TEST_F(Rules, WebAdminPort) {
    set({{"remote_mgt_https", "1"}, {"https_lanport", "0"}});
    // A LAN port of 0 falls back to the default of the protocol, as the empty value does for HTTP
    // below.
    EXPECT_EQ(fw_read_ctx().web_admin_port, 443);
    set({{"remote_mgt_https", "0"}, {"http_lanport", "8000"}});
    EXPECT_EQ(fw_read_ctx().web_admin_port, 8000);
    set({{"http_lanport", ""}});
    EXPECT_EQ(fw_read_ctx().web_admin_port, 80);
}

// Each run builds from an empty writer: nothing of an earlier run (its forwards, its deferred
// lines, its verdicts) is left in the next one.
TEST_F(Rules, EachRunStartsAfresh) {
    set({{"log_enable", "1"}, {"log_level", "2"}, {"forward_spec", "web:on:tcp:8080>192.168.1.10:80"}});
    std::string first = build();
    // Same store, same text: a writer that kept anything would write the forward twice here.
    EXPECT_EQ(build(), first);
    set({{"log_enable", "0"}, {"forward_spec", ""}});
    std::string r = build();
    EXPECT_FALSE(mentions(r, "192.168.1.10"));
    EXPECT_FALSE(mentions(r, "logaccept"));
    // One for each of the tables mangle, nat and filter.
    EXPECT_EQ(count_lines(r, "COMMIT"), 3);
}

// --- the shape of the file -------------------------------------------------------------------------

TEST_F(Rules, NoWanAddress) {
    set({{"wan_ipaddr", "0.0.0.0"}, {"dnsmasq_enable", "1"}, {"dns_redirect", "1"}, {"guest0_isolation", "1"},
         {"guest0_bridged", "0"}, {"forward_spec", "web:on:tcp:8080>192.168.1.10:80"}});
    std::string r = build({"guest0"});
    EXPECT_EQ(count_lines(r, "-A PREROUTING -i br0 -p udp --dport 53 -j DNAT --to 192.168.1.1"), 1);
    // Searched from *filter on because the mangle table has a FORWARD rule of its own, the MSS
    // clamp.
    EXPECT_FALSE(mentions(r.substr(r.find("*filter")), "-A FORWARD"));
    EXPECT_FALSE(mentions(r, "8080"));
    EXPECT_FALSE(mentions(r, "-A POSTROUTING"));
    EXPECT_EQ(count_lines(r, "-A INPUT -i guest0 -m state --state NEW -j DROP"), 1);
    EXPECT_EQ(count_lines(r, "-A INPUT -i guest0 -j ACCEPT"), 1);
    EXPECT_FALSE(mentions(r, "-A INPUT -j DROP"));
    // every section is complete
    EXPECT_EQ(count_lines(r, "COMMIT"), 3);
}

TEST_F(Rules, FilterDeclarationsAndBruteForce) {
    set({{"limit_ssh", "1"}, {"log_enable", "1"}, {"log_dropped", "1"}});
    std::string r = build();
    // Adding 1 asks for adjacent lines, not just for the right order. If both were missing this
    // would still fail, as 0 is not -1.
    EXPECT_EQ(index_of(r, ":grp_1 - [0:0]") + 1, index_of(r, ":advgrp_1 - [0:0]"));
    EXPECT_EQ(count_lines(r, ":advgrp_20 - [0:0]"), 1);
    EXPECT_EQ(count_lines(r, "-A logbrute -j LOG --log-prefix \"[DROP BRUTEFORCE] : \" --log-tcp-options "
                             "--log-ip-options"),
              1);
    // The brute-force chain is filled before the first INPUT accept is written.
    EXPECT_LT(index_of(r, "-A logbrute -j DROP"), index_of(r, "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT"));
}

// --- NAT and forwards ------------------------------------------------------------------------------

TEST_F(Rules, ForwardsAndSourceNat) {
    set({{"forward_spec", "web:on:tcp:8080>192.168.1.10:80 dns:on:both:53>192.168.1.11:53<10.9.0.0/16 "
                          "self:on:tcp:2222>192.168.1.1:22 old:off:tcp:1>192.168.1.12:1"},
         {"forward_port", "game:on:udp:5000:5010>20 off1:off:tcp:6000:6010>192.168.1.30"}});
    // An entry reads name, state, protocol and WAN port, then the target after ">" and an optional
    // permitted source after "<". The dns entry uses "both", so its udp and tcp rules are checked
    // one each below.
    std::string r = build();
    EXPECT_EQ(count_lines(r, "-A PREROUTING -p tcp -m tcp -d 10.0.0.2 --dport 8080 -j DNAT --to-destination "
                             "192.168.1.10:80"),
              1);
    EXPECT_EQ(count_lines(r, "-A FORWARD -p tcp -m tcp -d 192.168.1.10 --dport 80 -j ACCEPT"), 1);
    EXPECT_EQ(count_lines(r, "-A PREROUTING -p udp -m udp -s 10.9.0.0/16 -d 10.0.0.2 --dport 53 -j DNAT "
                             "--to-destination 192.168.1.11:53"),
              1);
    EXPECT_EQ(count_lines(r, "-A FORWARD -p tcp -m tcp -s 10.9.0.0/16 -d 192.168.1.11 --dport 53 -j ACCEPT"), 1);
    // a forward to the router itself opens INPUT instead
    EXPECT_EQ(count_lines(r, "-I INPUT -p tcp -m tcp -d 192.168.1.1 --dport 22 -j ACCEPT"), 1);
    EXPECT_FALSE(mentions(r, "192.168.1.12"));
    // range forward to a host number
    EXPECT_EQ(count_lines(r, "-A PREROUTING -p udp -d 10.0.0.2 --dport 5000:5010 -j DNAT --to-destination "
                             "192.168.1.20"),
              1);
    EXPECT_EQ(count_lines(r, "-A FORWARD -i eth1 -p udp -m udp -d 192.168.1.20 --dport 5000:5010 -j ACCEPT"), 1);
    // A disabled range forward still writes a rule, namely a drop, while the disabled single-port
    // entry above leaves no trace.
    EXPECT_EQ(count_lines(r, "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.30 --sport 6000:6010 -j DROP"), 1);
    EXPECT_EQ(count_lines(r, "-A POSTROUTING -s 192.168.1.1/24 -o eth1 -j SNAT --to-source 10.0.0.2"), 1);
    // the deferred rules sit before the trigger jumps, the final drop after them
    EXPECT_LT(index_of(r, "-A FORWARD -p tcp -m tcp -d 192.168.1.10 --dport 80 -j ACCEPT"),
              index_of(r, "-A FORWARD -i eth1 -o br0 -j TRIGGER --trigger-type in"));
    // The first match decides in a chain, so any accept written after the closing drop would have
    // no effect.
    EXPECT_LT(index_of(r, "-A FORWARD -i br0 -m state --state NEW -j ACCEPT"), index_of(r, "-A FORWARD -j DROP"));
}

TEST_F(Rules, LeadingZerosWrittenInDecimal) {
    // Keys go in with leading zeros and the line must come out once in plain decimal. For
    // sshd_port "022" that is 22, where an octal reading would give 2 * 8 + 2 = 18. The cases
    // cover the separate places that read a port or a prefix length.
    struct {
        std::vector<std::pair<const char *, const char *>> keys;
        const char *line;
    } cases[] = {
        {{{"forward_spec", "web:on:tcp:08080>192.168.1.10:08"}},
         "-A PREROUTING -p tcp -m tcp -d 10.0.0.2 --dport 8080 -j DNAT --to-destination 192.168.1.10:8"},
        {{{"forward_spec", "web:on:tcp:08080>192.168.1.10:08"}},
         "-A FORWARD -p tcp -m tcp -d 192.168.1.10 --dport 8 -j ACCEPT"},
        {{{"forward_spec", "dns:on:udp:053>192.168.1.11:053<10.9.0.0/016"}},
         "-A PREROUTING -p udp -m udp -s 10.9.0.0/16 -d 10.0.0.2 --dport 53 -j DNAT --to-destination 192.168.1.11:53"},
        {{{"forward_port", "g:on:udp:05000:05010>20"}},
         "-A FORWARD -i eth1 -p udp -m udp -d 192.168.1.20 --dport 5000:5010 -j ACCEPT"},
        {{{"forward_port", "g:off:tcp:0600:0610>30"}},
         "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.30 --sport 600:610 -j DROP"},
        {{{"filter_port", "tcp:0135:0139"}}, "-A FORWARD -i br0 -p tcp --dport 135:139 -j DROP"},
        {{{"port_trigger", "irc:on:tcp:06660:06669:0113:0113"}},
         "-A trigger_out -p tcp -m tcp --dport 6660:6669 -j TRIGGER --trigger-type out --trigger-proto tcp "
         "--trigger-match 6660-6669 --trigger-relate 113-113"},
        {{{"upnp_enable", "1"}, {"forward_port0", "09000>192.168.1.51:09001:tcp:on:x"}},
         "-A PREROUTING -i eth1 -p tcp -d 10.0.0.2 --dport 9000 -j DNAT --to-destination 192.168.1.51:9001"},
        {{{"remote_mgt_ssh", "1"}, {"sshd_wanport", "02222"}, {"sshd_port", "022"}, {"sshd_enable", "1"}},
         "-A PREROUTING -p tcp -d 10.0.0.2 --dport 2222 -j DNAT --to-destination 192.168.1.1:22"},
        {{{"remote_management", "1"}, {"http_wanport", "08081"}},
         "-A PREROUTING -p tcp -d 10.0.0.2 --dport 8081 -j DNAT --to-destination 192.168.1.1:80"},
        {{{"filter", "off"}, {"http_wanport", "08081"}}, "-A INPUT -p tcp -i eth1 --dport 8081 -j DROP"},
        {{{"proftpd_enable", "1"}, {"proftpd_wan", "1"}, {"proftpd_port", "021"}},
         "-A INPUT -i eth1 -p tcp --dport 21 -j ACCEPT"},
        {{{"privoxy_enable", "1"}, {"privoxy_transp_enable", "1"}, {"privoxy_transp_exclude", "192.168.1.0/024"}},
         "-A PREROUTING -p tcp -s 192.168.1.0/24 --dport 80 -j ACCEPT"},
    };
    for (auto &t : cases) {
        // Without this, settings such as filter=off or upnp_enable would stay in the store for the
        // cases that follow.
        SetUp();
        for (auto &[k, v] : t.keys)
            nvram_set(k, v);
        std::string r = build();
        EXPECT_EQ(count_lines(r, t.line), 1) << t.line;
    }
}

TEST_F(Rules, ReversedPortRangesSkipped) {
    // Each value holds a bad range and a good one, so a case shows both that the bad entry is left
    // out and that the list is read on after it. Equal ends, as in 7000:7000, are a valid range.
    struct {
        const char *key, *value, *kept;
    } cases[] = {
        {"forward_port", "r:on:tcp:6010:6000>20 ok:on:tcp:7000:7010>21",
         "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.21 --dport 7000:7010 -j ACCEPT"},
        {"forward_port", "r:off:udp:6010:6000>20 ok:off:udp:7000:7000>21",
         "-A FORWARD -i eth1  -p udp -m udp -d 192.168.1.21 --dport 7000:7000 -j DROP"},
        {"forward_port", "r:on:tcp:06010:6000>20 ok:on:tcp:7000:7010>21",
         "-A PREROUTING -p tcp -d 10.0.0.2 --dport 7000:7010 -j DNAT --to-destination 192.168.1.21"},
        {"filter_port", "both:6010:6000 udp:7000:7000", "-A FORWARD -i br0 -p udp --dport 7000:7000 -j DROP"},
        {"port_trigger", "a:on:tcp:6010:6000:113:113 b:on:tcp:6000:6010:6020:6015 ok:on:udp:7000:7010:7020:7030",
         "-A trigger_out -p udp -m udp --dport 7000:7010 -j TRIGGER --trigger-type out --trigger-proto udp "
         "--trigger-match 7000-7010 --trigger-relate 7020-7030"},
    };
    for (auto &t : cases) {
        SetUp();
        set({{t.key, t.value}});
        std::string r = build();
        EXPECT_EQ(count_lines(r, t.kept), 1) << t.value;
        // Covers the spelling with a colon and the one with a dash that triggers use. 6000:6010
        // must be absent too: it is the range turned round, and also the sound half of trigger b,
        // whose related ports 6020:6015 are reversed. The bad forwards go to host 20, the good
        // ones to 21.
        for (const char *gone : {"6010:6000", "6010-6000", "6020-6015", "6000:6010", "192.168.1.20"})
            EXPECT_FALSE(mentions(r, gone)) << t.value << ": " << gone;
    }
}

// A LAN netmask that gives no LAN network leaves the LAN rules to the router's own address: none may
// cover every address (source NAT from x/0, loopback masquerading of everything, PPTP from anyone).
TEST_F(Rules, BadLanNetmaskKeepsLanRulesNarrow) {
    // An unusable mask must act like /32, which is the router alone. The other keys switch on
    // loopback, PPTP and guest rules, the ones that would spread to every address with a prefix of
    // 0.
    struct {
        const char *mask, *bits;
    } cases[] = {
        {"255.255.255.0", "24"}, {"255.255.0.0", "16"}, {"", "32"}, {"0.0.0.0", "32"}, {"255.0.255.0", "32"},
        {"junk", "32"}, {"255.255.255.0 -j ACCEPT", "32"},
    };
    for (auto &t : cases) {
        SetUp();
        set({{"lan_netmask", t.mask}, {"block_loopback", "0"}, {"pptp_pass", "1"}, {"guest0_isolation", "1"},
             {"guest0_bridged", "0"}, {"guest0_ipaddr", "192.168.5.1"}, {"guest0_netmask", "0.0.0.0"}});
        std::string r = build({"guest0"});
        std::string net = fmt::format("192.168.1.1/{}", t.bits);
        for (const std::string &l :
             {fmt::format("-A POSTROUTING -s {} -o eth1 -j SNAT --to-source 10.0.0.2", net),
              fmt::format("-A POSTROUTING -o br0 -s {} -d {} -j MASQUERADE", net, net),
              fmt::format("-A FORWARD -o eth1 -s {} -p tcp --dport 1723 -j ACCEPT", net),
              fmt::format("-A FORWARD -o eth1 -s {} -p gre -j ACCEPT", net)})
            EXPECT_EQ(count_lines(r, l), 1) << t.mask << ": " << l;
        // the dotted-mask rules are written only with a netmask
        EXPECT_EQ(mentions(r, "-d 192.168.1.1/"  + std::string(t.mask) + " -m state"), t.bits != std::string("32"))
            << t.mask;
        // the guest's 0.0.0.0 netmask writes no rule for it
        EXPECT_FALSE(mentions(r, "192.168.5.1/")) << t.mask;
        // The added blank lets "/0 " match at the end of a line as well, without matching longer
        // prefix lengths.
        for (const std::string &l : lines_of(r))
            EXPECT_FALSE(mentions(l + " ", "/0 ") || mentions(l, "/0.0.0.0")) << t.mask << ": " << l;
    }
}

TEST_F(Rules, RangeForwardOnPppFollowsTheWanFace) {
    set({{"wan_proto", "pppoe"}, {"wan_ifname", "vlan2"}, {"pppoe_get_ip", "10.0.0.2"},
         {"forward_port", "game:on:tcp:5000:5010>20"}});
    // On PPPoE the traffic arrives on ppp0, not on the vlan2 that carries the session, so a rule
    // on vlan2 would never match the forwarded ports.
    std::string r = build();
    EXPECT_EQ(count_lines(r, "-A FORWARD -i ppp0 -p tcp -m tcp -d 192.168.1.20 --dport 5000:5010 -j ACCEPT"), 1);
}

TEST_F(Rules, HostileValuesAreSkipped) {
    set({{"forward_spec", "a:on:tcp:80;reboot>192.168.1.10:80 b:on:tcp:81>192.168.1.10 -j ACCEPT:80 "
                          "c:on:tcp:82>192.168.1.10:82<1.2.3.4/40 ok:on:tcp:83>192.168.1.10:83"},
         {"forward_port", "r:on:tcp:1:2>255 s:on:tcp:1:2>example.com t:on:tcp:3:4>192.168.1.40"},
         {"no_firewall_if", "eth9 bad\nname -j"},
         {"port_trigger", "t1:on:tcp:6000:6001:7000 t2:on:both:6000:6001:7000:7001"},
         {"sshd_port", "22 -j ACCEPT"}, {"remote_mgt_ssh", "1"}, {"sshd_wanport", "2222"}, {"sshd_enable", "1"}});
    // Good entries stand beside the bad ones, because a builder that gave up at the first bad
    // value would also pass the checks for absence.
    std::string r = build();
    EXPECT_FALSE(mentions(r, "reboot"));
    // 40 is no prefix length, so forward c is dropped as a whole. Written without its source it
    // would be open to any address.
    EXPECT_FALSE(mentions(r, "1.2.3.4"));
    // As a host number 255 gives the broadcast address of the LAN, which cannot be a forward's
    // target.
    EXPECT_FALSE(mentions(r, "192.168.1.255"));
    EXPECT_FALSE(mentions(r, "example.com"));
    // A newline within a name would begin a new line in the rule text. That name is refused while
    // eth9 beside it keeps its rule.
    EXPECT_FALSE(mentions(r, "bad"));
    // 2222 is a good port in itself, but the rule also needs the LAN port, and that one is
    // refused.
    EXPECT_FALSE(mentions(r, "2222"));
    EXPECT_EQ(count_lines(r, "-A FORWARD -p tcp -m tcp -d 192.168.1.10 --dport 83 -j ACCEPT"), 1);
    EXPECT_EQ(count_lines(r, "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.40 --dport 3:4 -j ACCEPT"), 1);
    EXPECT_EQ(count_lines(r, "-A INPUT -i eth9 -m state --state NEW -j ACCEPT"), 1);
    // the short trigger entry is skipped, "both" gives one rule per protocol
    EXPECT_FALSE(mentions(r, "--trigger-relate 7000-\n"));
    EXPECT_EQ(count_lines(r, "-A trigger_out -p udp --dport 6000:6001 -j TRIGGER --trigger-type out --trigger-proto "
                             "all --trigger-match 6000-6001 --trigger-relate 7000-7001"),
              1);
    // nothing but whole rules: every line has its values
    for (const std::string &l : lines_of(r))
        EXPECT_TRUE(rule_line_complete(l)) << l;
}

TEST_F(Rules, EmptyWanNameWidensNoRule) {
    set({{"wan_ifname", ""}, {"pptpd_enable", "1"}, {"vncr_enable", "1"}, {"snmpd_enable", "1"},
         {"block_snmp", "0"}, {"ipv6_enable", "1"}});
    std::string r = build();
    // The services enabled above are reached through the WAN interface. With no name for it their
    // rules must vanish: an empty -i would break the line, and leaving the option out would open
    // the port on all interfaces.
    for (const std::string &l : lines_of(r)) {
        EXPECT_TRUE(rule_line_complete(l)) << l;
        EXPECT_FALSE(mentions(l, "--dport 1723")) << l;
        // Protocol 41 is IPv6 carried in IPv4, the rule that ipv6_enable would bring.
        EXPECT_FALSE(mentions(l, "-p 41")) << l;
    }
}

TEST_F(Rules, RemoteManagementSources) {
    set({{"remote_management", "1"}, {"http_wanport", "8081"}, {"remote_ip_any", "0"},
         {"remote_ip", "10.5.0.10 20"}, {"remote_mgt_telnet", "1"}, {"telnet_wanport", "2323"},
         {"telnetd_enable", "1"}});
    std::string r = build();
    const char *blocks[] = {"10.5.0.10/31", "10.5.0.12/30", "10.5.0.16/30", "10.5.0.20/32"};
    // Starting at -1 makes a missing rule fail as well, since index_of then returns -1, which is
    // not greater.
    int prev = -1;
    for (const char *b : blocks) {
        int at = index_of(r, fmt::format("-A PREROUTING -p tcp -s {} -d 10.0.0.2 --dport 8081 -j DNAT "
                                         "--to-destination 192.168.1.1:80",
                                         b));
        EXPECT_GT(at, prev) << b;
        prev = at;
        EXPECT_EQ(count_lines(r, fmt::format("-A PREROUTING -p tcp -s {} -d 10.0.0.2 --dport 2323 -j DNAT "
                                             "--to-destination 192.168.1.1:23",
                                             b)),
                  1);
    }
    // The sources are limited in the nat rules; here the port is already rewritten to 80 and one
    // rule serves all blocks.
    EXPECT_EQ(count_lines(r, "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 80 -j ACCEPT"), 1);
    // open to any source
    set({{"remote_ip_any", "1"}});
    r = build();
    EXPECT_EQ(count_lines(r, "-A PREROUTING -p tcp -d 10.0.0.2 --dport 8081 -j DNAT --to-destination 192.168.1.1:80"), 1);
    // a range that is no range closes it
    set({{"remote_ip_any", "0"}, {"remote_ip", "nowhere 5"}});
    r = build();
    // An unreadable range must not fall back to any source, so the port gets no rule at all.
    EXPECT_FALSE(mentions(r, "--dport 8081"));
}

TEST_F(Rules, UpnpMappings) {
    set({{"upnp_enable", "1"}, {"forward_port0", "8000-8010>192.168.1.50:80-90:tcp:on:web"},
         {"forward_port1", "9000>192.168.1.51:9000:both:on:x"}, {"forward_port2", "9001>192.168.1.52:9001:tcp:off:x"},
         {"forward_port3", "9002>192.168.1.0:9002:tcp:on:x"}, {"forward_port4", "9003>192.168.1.255:9003:tcp:on:x"},
         {"forward_port5", "9004>192.168.1.53"}});
    // An entry reads WAN port, LAN target, protocol, state and description. When both sides are
    // ranges they pair up by position, so 8000 belongs to 80.
    std::string r = build();
    EXPECT_EQ(count_lines(r, "-A PREROUTING -i eth1 -p tcp -d 10.0.0.2 --dport 8000 -j DNAT --to-destination "
                             "192.168.1.50:80"),
              1);
    EXPECT_EQ(count_lines(r, "-A upnp -i eth1 -p tcp -m tcp -d 192.168.1.50 --dport 80 -j ACCEPT"), 1);
    EXPECT_EQ(count_lines(r, "-A upnp -i eth1 -p udp -m udp -d 192.168.1.51 --dport 9000 -j ACCEPT"), 1);
    // 9001 is switched off, 9002 and 9003 point to the network and broadcast addresses, and 9004
    // lacks its port, protocol and state.
    for (const char *gone : {"9001", "9002", "9003", "9004"})
        EXPECT_FALSE(mentions(r, gone)) << gone;

    set({{"upnp_clear", "1"}, {"forward_port999", "1>192.168.1.9:1:tcp:on:x"}});
    // With upnp_clear set the build itself deletes the stored mappings, the one in slot 999
    // included, and sets the counter to 0. It removes the flag too, so that later mappings are not
    // wiped by the next build.
    r = build();
    EXPECT_FALSE(mentions(r, "-A upnp"));
    EXPECT_FALSE(nvram_exists("forward_port0"));
    EXPECT_FALSE(nvram_exists("forward_port999"));
    EXPECT_FALSE(nvram_exists("upnp_clear"));
    EXPECT_EQ(nvram_safe_get("forward_cur"), "0");
}

TEST_F(Rules, DmzAndOneToOne) {
    set({{"dmz_enable", "1"}, {"dmz_ipaddr", "99"}, {"forward_ip", "srv:on:10.0.0.5:192.168.1.5 x:off:10.0.0.6:1.1.1.1"},
         {"forward_port", "d:off:tcp:7000:7001>99 e:off:tcp:7002:7003>98"}});
    // The DMZ host is given as 99 and completed with the LAN prefix to 192.168.1.99. The two
    // disabled range forwards differ in their host, so they show the exception for the DMZ host
    // next to the usual drop.
    std::string r = build();
    // a disabled range forward to the DMZ host writes no drop
    EXPECT_FALSE(mentions(r, "--sport 7000:7001"));
    EXPECT_EQ(count_lines(r, "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.98 --sport 7002:7003 -j DROP"), 1);
    EXPECT_EQ(count_lines(r, "-A PREROUTING -d 10.0.0.2 -j DNAT --to-destination 192.168.1.99"), 1);
    EXPECT_EQ(count_lines(r, "-A FORWARD -o br0 -d 192.168.1.99 -j ACCEPT"), 1);
    EXPECT_EQ(count_lines(r, "-A PREROUTING -i eth1 -d 10.0.0.5 -j DNAT --to-destination 192.168.1.5"), 1);
    EXPECT_EQ(count_lines(r, "-A FORWARD -i eth1 -d 192.168.1.5 -j ACCEPT"), 1);
    EXPECT_EQ(count_lines(r, "-A POSTROUTING -o eth1 -s 192.168.1.5 -j SNAT --to-source 10.0.0.5"), 1);
    EXPECT_FALSE(mentions(r, "1.1.1.1"));
    // a LAN address that gives no prefix writes no DMZ rule rather than a broken one
    set({{"lan_ipaddr", "bogus"}});
    // The host number 99 cannot be completed without a prefix, and the placeholder from
    // lan_prefix_of must not reach the text.
    r = build();
    EXPECT_FALSE(mentions(r, "xxx"));
}

TEST_F(Rules, LoopbackAndRoutedInterfaces) {
    set({{"block_loopback", "0"}, {"guest0_bridged", "0"}, {"guest0_ipaddr", "192.168.5.1"},
         {"guest0_netmask", "255.255.255.0"}, {"guest0_dns_redirect", "1"}, {"guest0_dns_ipaddr", "192.168.5.1"}});
    std::string r = build({"guest0"});
    EXPECT_EQ(count_lines(r, "-A POSTROUTING -s 192.168.5.1/24 -o eth1 -j SNAT --to-source 10.0.0.2"), 1);
    // Source and destination are the same network: a guest reaching another guest through a
    // forward. Without the masquerade the server would answer the client directly, from an address
    // the client never contacted.
    EXPECT_EQ(count_lines(r, "-A POSTROUTING -o guest0 -s 192.168.5.1/24 -d 192.168.5.1/24 -j MASQUERADE"), 1);
    EXPECT_EQ(count_lines(r, "-A POSTROUTING -o br0 -s 192.168.1.1/24 -d 192.168.1.1/24 -j MASQUERADE"), 1);
    EXPECT_EQ(count_lines(r, "-A PREROUTING -i guest0 -p tcp --dport 53 -j DNAT --to 192.168.5.1"), 1);
    // The test never sets this key; the build stores the default it applied.
    EXPECT_EQ(nvram_safe_get("guest0_nat"), "1");
}

// --- filter chains ---------------------------------------------------------------------------------

TEST_F(Rules, IsolatedGuest) {
    set({{"guest0_isolation", "1"}, {"guest0_bridged", "0"}});
    std::string r = build({"guest0"});
    // Rules are tried in order. DHCP and DNS are accepted ahead of the drop, so an isolated guest
    // can get an address and resolve names but cannot open other connections to the router or the
    // LAN.
    for (const char *l : {"-A INPUT -i guest0 -p udp --dport 67 -j ACCEPT", "-A INPUT -i guest0 -p udp --dport 53 -j ACCEPT",
                          "-A INPUT -i guest0 -p tcp --dport 53 -j ACCEPT",
                          "-A INPUT -i guest0 -m state --state NEW -j DROP",
                          "-A FORWARD -i guest0 -d 192.168.1.1/255.255.255.0 -m state --state NEW -j DROP",
                          "-A FORWARD -i br0 -o guest0 -m state --state NEW -j DROP",
                          "-A FORWARD -i guest0 -m state --state NEW -j ACCEPT"})
        EXPECT_EQ(count_lines(r, l), 1) << l;
    // The drop matches new connections only, so the general accept after it still serves those
    // already open. The other way round the drop would never be reached.
    EXPECT_LT(index_of(r, "-A INPUT -i guest0 -m state --state NEW -j DROP"), index_of(r, "-A INPUT -i guest0 -j ACCEPT"));
}

TEST_F(Rules, FilterOffIsRouterMode) {
    set({{"filter", "off"}, {"http_wanport", "8081"}, {"sshd_port", "22"}, {"filter_port", "both:1:2"},
         {"block_java", "1"}});
    std::string r = build();
    // With the filter off INPUT has no closing drop, so the router's own management ports are
    // closed towards the WAN one by one. The LAN port 80 is listed beside the WAN port 8081.
    for (const char *l : {"-A INPUT -p tcp -i eth1 --dport 8081 -j DROP", "-A INPUT -p tcp -i eth1 --dport 80 -j DROP",
                          "-A INPUT -i eth1 -p tcp --dport 22 -j DROP", "-A INPUT -p tcp -i eth1 --dport 23 -j DROP"})
        EXPECT_EQ(count_lines(r, l), 1) << l;
    EXPECT_FALSE(mentions(r, "-A INPUT -j DROP"));
    EXPECT_FALSE(mentions(r, "-A FORWARD -j DROP"));
    // The port block and the web filter belong to the filter and go with it, although their keys
    // are still set.
    EXPECT_FALSE(mentions(r, "--dport 1:2"));
    EXPECT_FALSE(mentions(r, "webstr"));
    // The jump to the access restrictions is kept even without the filter.
    EXPECT_EQ(count_lines(r, "-A FORWARD -j lan2wan"), 1);
}

TEST_F(Rules, PortBlocksAndWebFilter) {
    set({{"filter_port", "both:135:139 disable:1:2 udp:1900:1900 tcp:7"}, {"block_java", "1"}, {"block_proxy", "1"}});
    // "both" gives a tcp and a udp rule, "disable" gives none, and tcp:7 is skipped because it has
    // no end port.
    std::string r = build();
    EXPECT_EQ(count_lines(r, "-A FORWARD -i br0 -p tcp --dport 135:139 -j DROP"), 1);
    EXPECT_EQ(count_lines(r, "-A FORWARD -i br0 -p udp --dport 135:139 -j DROP"), 1);
    EXPECT_EQ(count_lines(r, "-A FORWARD -i br0 -p udp --dport 1900:1900 -j DROP"), 1);
    EXPECT_FALSE(mentions(r, "--dport 1:2"));
    EXPECT_FALSE(mentions(r, "--dport 7"));
    // The two block_ switches share a single rule, with one number standing for the pair.
    EXPECT_EQ(count_lines(r, "-A FORWARD -i br0 -o eth1 -p tcp -m webstr --content 9 -j REJECT --reject-with tcp-reset"),
              1);
}

TEST_F(Rules, RestrictionsMoveEstablished) {
    const std::string est = "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT";
    std::string r = build();
    // Without restrictions, open connections are accepted first and never walk through lan2wan.
    EXPECT_LT(index_of(r, est), index_of(r, "-A FORWARD -j lan2wan"));
    set({{"filter_rule3", "$STAT:1$NAME:kids$DENY:1$$"}});
    r = build();
    // A count of 1 shows that the rule was moved, not written a second time. It must come after
    // lan2wan, because otherwise a connection opened earlier would escape a restriction that
    // starts to apply later.
    EXPECT_EQ(count_lines(r, est), 1);
    EXPECT_GT(index_of(r, est), index_of(r, "-A FORWARD -j lan2wan"));
}

TEST_F(Rules, ServicesFromTheWan) {
    set({{"openvpn_enable", "1"}, {"openvpn_proto", "udp"}, {"openvpn_port", "1194"}, {"openvpn_tuntap", "tun"},
         {"wl0_br1_enable", "1"}, {"wl0_br1_nat", "0"}, {"proftpd_enable", "1"}, {"proftpd_wan", "1"},
         {"proftpd_port", "21"}, {"limit_ftp", "1"}, {"block_ident", "0"}});
    std::string r = build();
    // With limit_ftp set, port 21 jumps to logbrute in place of a plain accept. For br1, with its
    // NAT off, both directions out of the bridge are opened, to the LAN and to the WAN.
    for (const char *l : {"-A INPUT -i eth1 -p udp --dport 1194 -j ACCEPT", "-A INPUT -i tun2 -j ACCEPT",
                          "-A FORWARD -i tun2 -j ACCEPT", "-A INPUT -i br1 -j ACCEPT", "-A FORWARD -i br1 -o br0 -j ACCEPT",
                          "-A FORWARD -i br1 -o eth1 -j ACCEPT", "-A OUTPUT -o br1 -j ACCEPT",
                          "-A INPUT -i eth1 -p tcp --dport 21 -j logbrute", "-A INPUT -i eth1 -p tcp --dport 113 -j ACCEPT"})
        EXPECT_EQ(count_lines(r, l), 1) << l;
}

TEST_F(Rules, MangleSection) {
    set({{"filter_tos", "1"}, {"privoxy_enable", "1"}, {"wshaper_enable", "1"}});
    std::string r = build();
    auto ls = lines_of(r);
    // Fatal because the next line reads the first element.
    ASSERT_GE(ls.size(), 8u);
    EXPECT_EQ(ls[0], "*mangle");
    EXPECT_EQ(count_lines(r, "-A PREROUTING -i eth1 -j MARK --set-mark 0x100000"), 1);
    // The mark set in PREROUTING remembers that a packet came in on eth1, which POSTROUTING can no
    // longer match by interface. Both rules must use the same value.
    EXPECT_EQ(count_lines(r, "-A POSTROUTING -m mark --mark 0x100000 -j TOS --set-tos 0x00"), 1);
    EXPECT_EQ(count_lines(r, "-I OUTPUT -p tcp --sport 8118 -j IMQ --todev 0"), 1);
    EXPECT_LT(index_of(r, "-A FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"), index_of(r, "*nat"));
}

}   // namespace

namespace {
TEST(InsmodMissing, OnlyWhatIsNotLoaded) {
    // The temporary directory takes the place of the kernel's module listings, so the result does
    // not depend on what the host has loaded.
    char tmpl[] = "/tmp/fw-modules.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // other tests record at the same time: look only at these modules' lines
    auto recorded = [] {
        // Keeps the recorded commands that name an xt_test_ module, one per line and in the order
        // they were run.
        std::string mine;
        std::string log = read_file("/sandbox/record.log");
        for (std::string_view line : split_words(log, "\n"))
            if (line.find("\"xt_test_") != std::string_view::npos)
                mine.append(line).append("\n");
        return mine;
    };
    // Neither path exists yet, which counts as a kernel without module support, so nothing may be
    // loaded.
    insmod_missing("xt_test_a xt_test_b xt_test_c", dir + "/sys", dir + "/modules");   // no module support
    EXPECT_EQ(recorded(), "");
    // A directory with the module's name marks it as present. The module list created next stays
    // empty, so the directory alone must be enough to skip xt_test_b.
    mkdir_p(dir + "/sys/xt_test_b");
    write_file(dir + "/modules", "");
    insmod_missing("xt_test_a xt_test_b xt_test_c", dir + "/sys", dir + "/modules");
    // The log is not cleared between the two calls, so exactly two lines also confirm that the
    // first call added none.
    EXPECT_EQ(recorded(), "[\"insmod\",\"xt_test_a\"]\n[\"insmod\",\"xt_test_c\"]\n");
}
}   // namespace
