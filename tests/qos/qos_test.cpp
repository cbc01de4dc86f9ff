// The entry lists of the qos service (`svqos_macs`, `svqos_ips`, `svqos_devs`) and the rule text of
// the classification: the diversion with negated interfaces, the hooks and marks of the entries.
#include "qos/qos.h"

#include "platform/nvram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An entry as "who n0 n1 n2 n3 svc" for comparing whole parses.
std::vector<std::string> flat(const std::vector<qos_client> &v) {
    std::vector<std::string> out;
    for (const qos_client &c : v)
        out.push_back(c.who + " " + std::to_string(c.n[0]) + " " + std::to_string(c.n[1]) + " " +
                      std::to_string(c.n[2]) + " " + std::to_string(c.n[3]) + (c.svc.empty() ? "" : " " + c.svc));
    return out;
}

struct list_case {
    const char *list;
    std::vector<std::string> want;
};

TEST(QosEntries, Macs) {
    const list_case cases[] = {
        // MAC up down name lanrate prio; the name is not kept
        {"00:11:22:33:44:55 100 200 pc 0 10 |", {"00:11:22:33:44:55 100 200 0 10"}},
        // no spaces around the separators, and the last entry without one
        {"00:11:22:33:44:55 1 2 a 3 4|00:11:22:33:44:66 5 6 b 7 8",
         {"00:11:22:33:44:55 1 2 3 4", "00:11:22:33:44:66 5 6 7 8"}},
        // bad values are skipped, the entries around them kept
        {"00:11:22:33:44:55 1 2 x;y 0 10 | 00:11:22:33:44:66 1 2 ok 0 10 |", {"00:11:22:33:44:66 1 2 0 10"}},
        {"00:11:22:33:44 1 2 a 0 10 | 00:11:22:33:44:55 -1 2 a 0 10 | 00:11:22:33:44:55 1234567890 2 a 0 10", {}},
        // a field too many or too few: the entry does not reach into its neighbour's fields
        {"00:11:22:33:44:55 1 2 a 0 10 7 | 00:11:22:33:44:66 1 2 a 0 | 00:11:22:33:44:77 9 9 c 9 9",
         {"00:11:22:33:44:77 9 9 9 9"}},
        {" | |  |", {}},
        {"", {}},
    };
    for (const list_case &c : cases)
        EXPECT_EQ(flat(parse_qos_macs(c.list)), c.want) << c.list;
}

TEST(QosEntries, Addresses) {
    const list_case cases[] = {
        {"192.168.1.50 300 400 0 10 | 10.0.0.0/24 1 2 3 4 |", {"192.168.1.50 300 400 0 10", "10.0.0.0/24 1 2 3 4"}},
        {"192.168.1.300 1 2 3 4 | 10.0.0.0/33 1 2 3 4 | 1.2.3.4;reboot 1 2 3 4 | 1.2.3.4 1 2 3", {}},
        {"1.2.3.4 1 2 3 4 5|1.2.3.5 1 2 3 x|1.2.3.6 6 7 8 9", {"1.2.3.6 6 7 8 9"}},
    };
    for (const list_case &c : cases)
        EXPECT_EQ(flat(parse_qos_ips(c.list)), c.want) << c.list;
}

TEST(QosEntries, Interfaces) {
    const list_case cases[] = {
        // a separator right after the numbers: no single service ("none"); the end of the list: none given
        {"br0 100 200 0 20 | eth0 100 200 0 20 http |", {"br0 100 200 0 20 none", "eth0 100 200 0 20 http"}},
        {"eth0 1 2 3 4", {"eth0 1 2 3 4"}},
        {"eth0 1 2 3 4|wlan0 5 6 7 8", {"eth0 1 2 3 4 none", "wlan0 5 6 7 8"}},
        {"eth0;ls 1 2 3 4 | abcdefghijklmnopq 1 2 3 4 | eth0 1 2 3 4 a;b | eth0 1 2 3 4 http x | eth1 1 2 3 |", {}},
    };
    for (const list_case &c : cases)
        EXPECT_EQ(flat(parse_qos_devs(c.list)), c.want) << c.list;
}

bool has_line(const std::string &text, const std::string &line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The mangle rules of a classification with one entry of each kind.
std::string mangle_of(bool lan_mode, bool bridged) {
    nvram_set("eth0_bridged", bridged ? "1" : "0");
    qos_conf q;
    q.lan_mode = lan_mode;
    q.wan = q.wan_name = "eth1";
    q.svcs = parse_services("http tcp 80 20 |");
    q.macs = parse_qos_macs("00:11:22:33:44:55 100 200 pc 0 10 |");
    q.ips = parse_qos_ips("192.168.1.50 300 400 0 10 |");
    q.devs = parse_qos_devs("eth0 100 200 0 20 |");
    rule_writer w;
    qos_sinks s;
    s.m4 = &w.mangle();
    qos_classify(q, s);
    return w.text();
}

TEST(QosRules, DiversionNegatesInterfacesAsSeparateWords) {
    std::string lan = mangle_of(true, false);
    EXPECT_TRUE(has_line(lan, "-A INPUT -i eth1 -j IMQ --todev 0"));
    EXPECT_TRUE(has_line(lan, "-A INPUT ! -i eth1 -j IMQ --todev 1")) << lan;
    EXPECT_TRUE(has_line(lan, "-A FORWARD ! -i eth1 ! -o eth1 -j IMQ --todev 1"));
    EXPECT_TRUE(has_line(lan, "-A FORWARD -i eth0 -j IMQ --todev 0"));
    EXPECT_EQ(lan.find("!eth"), std::string::npos);
    std::string wan = mangle_of(false, false);
    EXPECT_TRUE(has_line(wan, "-A FORWARD -i eth1 -j IMQ --todev 0"));
    EXPECT_EQ(wan.find("--todev 1"), std::string::npos);
}

TEST(QosRules, HooksAndMarksOfTheEntries) {
    std::string m = mangle_of(false, false);
    // the chains hang first in the mangle paths
    EXPECT_TRUE(has_line(m, "-I PREROUTING -j FILTER_IN"));
    EXPECT_TRUE(has_line(m, "-I POSTROUTING -j FILTER_OUT"));
    // MAC entry: block 210, its service and default classes (express is 213)
    EXPECT_TRUE(has_line(m, "-A FILTER_IN -m mac --mac-source 00:11:22:33:44:55 -p tcp -m tcp --dport 80 -m mark "
                            "--mark 0x0/0x7fe000 -j MARK --set-mark 0x1aa000/0x7fe000"));
    EXPECT_TRUE(has_line(m, "-A FILTER_IN -m mac --mac-source 00:11:22:33:44:55 -m mark --mark 0x0/0x7fe000 -j MARK "
                            "--set-mark 0x1aa000/0x7fe000"));
    // address entry: block 220, both directions in both chains
    for (const char *l : {"-A FILTER_OUT -s 192.168.1.50", "-A FILTER_OUT -d 192.168.1.50",
                          "-A FILTER_IN -s 192.168.1.50", "-A FILTER_IN -d 192.168.1.50"})
        EXPECT_TRUE(has_line(m, std::string(l) + " -m mark --mark 0x0/0x7fe000 -j MARK --set-mark 0x1be000/0x7fe000"))
            << l;
    // interface entry without a service: its chains, hooked by the interface, marked into block 230
    EXPECT_TRUE(has_line(m, "-A FILTER_IN -i eth0 -j FILTER_eth0_IN"));
    EXPECT_TRUE(has_line(m, "-A FILTER_OUT -o eth0 -j FILTER_eth0_OUT"));
    EXPECT_TRUE(has_line(m, "-A FILTER_eth0_IN -m mark --mark 0x0/0x7fe000 -j MARK --set-mark 0x1d2000/0x7fe000"));
    EXPECT_TRUE(has_line(m, "-A FILTER_eth0_OUT -j RETURN"));
    // the service class of the level, and the classes chosen by mark on the way out
    EXPECT_TRUE(has_line(m, "-A SVQOS_SVCS -p tcp -m tcp --sport 80 -j MARK --set-mark 0x28000/0x7fe000"));
    EXPECT_TRUE(has_line(m, "-A FILTER_OUT -m mark --mark 0x1aa000/0x7fe000 -j CLASSIFY --set-class 1:213"));
    // a bridged port is matched by its physical device
    std::string br = mangle_of(false, true);
    EXPECT_TRUE(has_line(br, "-A FILTER_IN -m physdev --physdev-in eth0 -j FILTER_eth0_IN"));
    EXPECT_TRUE(has_line(br, "-A FILTER_OUT -m physdev --physdev-is-bridged --physdev-out eth0 -j FILTER_eth0_OUT"));
    nvram_unset("eth0_bridged");
}

TEST(QosRules, IPv6TextDeletesWhatAnEarlierRunLeft) {
    std::string mangle = "*mangle\n:FILTER_IN - [0:0]\n-A PREROUTING -j FILTER_IN\nCOMMIT\n";
    std::string present = "-P PREROUTING ACCEPT\n-A PREROUTING -j FILTER_IN\n";
    EXPECT_EQ(qos_ipv6_restore_text(mangle, {"-I PREROUTING -j FILTER_IN", "-A INPUT -j X"}, present),
              "*mangle\n:FILTER_IN - [0:0]\n-D PREROUTING -j FILTER_IN\n-A PREROUTING -j FILTER_IN\nCOMMIT\n");
    EXPECT_EQ(qos_ipv6_restore_text(mangle, {"-I PREROUTING -j FILTER_IN"}, ""), mangle);
}

}   // namespace
