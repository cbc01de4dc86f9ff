// The QoS library: the service list, the service matches and marks, the tc text of the tree, and
// the reading of tc's failure report.
#include "qos/lib/qos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> flat(const std::vector<qos_service> &v) {
    std::vector<std::string> out;
    for (const qos_service &s : v)
        out.push_back(s.name + " " + s.proto + " " + s.ports + " " + std::to_string(s.level));
    return out;
}

TEST(QosServices, Parse) {
    const struct {
        const char *list;
        std::vector<std::string> want;
    } cases[] = {
        {"http tcp 80 20 | dns both 53 10 |", {"http tcp 80 20", "dns both 53 10"}},
        // ports rewritten in decimal; a range is kept as a range; no separator at the end
        {"a udp 0080 30|b tcp 6881:6889 40", {"a udp 80 30", "b tcp 6881:6889 40"}},
        // ports matter to the port protocols only
        {"skype l7 0:0 10 |", {"skype l7 0:0 10"}},
        // bad values skipped, neighbours kept: port range reversed or too high, level, fields, name
        {"a tcp 6889:6881 10 | b tcp 99999 10 | c tcp 80 1024 | d tcp 80 | e tcp 80 10 x | f;g tcp 80 10 | ok tcp 1 10",
         {"ok tcp 1 10"}},
        {"| |", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(flat(parse_services(c.list)), c.want) << c.list;
}

TEST(QosServices, MatchesPerProtocol) {
    using v = std::vector<std::string>;
    EXPECT_EQ(service_matches({"http", "tcp", "80", 20}), (v{"-p tcp -m tcp --dport 80", "-p tcp -m tcp --sport 80"}));
    EXPECT_EQ(service_matches({"dns", "both", "53", 10}), (v{"-p udp -m udp --dport 53", "-p udp -m udp --sport 53",
                                                             "-p tcp -m tcp --dport 53", "-p tcp -m tcp --sport 53"}));
    EXPECT_EQ(service_matches({"skype", "l7", "0:0", 10}), (v{"-m layer7 --l7proto skype"}));
    EXPECT_EQ(
        service_matches({"BitTorrent", "p2p", "0:0", 40}),
        (v{"-p tcp -m ipp2p --bit", "-m length --length 0:550 -m layer7 --l7proto bt", "-m layer7 --l7proto bt2"}));
    EXPECT_EQ(service_matches({"nosuch", "p2p", "0:0", 40}), v{});
}

TEST(QosMarks, ClassesAndMarks) {
    // the class number in the QOS bits of the mark
    EXPECT_EQ(qos_nfmark(0), "0x0/0x7fe000");
    EXPECT_EQ(qos_nfmark(213), "0x1aa000/0x7fe000");
    EXPECT_EQ(get_tcfmark(213, 1), "0x1aa000");
    EXPECT_EQ(get_tcfmark(213, 2), "0x7fe000");
    // levels 100, 10, 20, 30, 40 are B+1 .. B+5 of a block; base 0 is the level class itself
    EXPECT_EQ(qos_class_of(210, 100), 211);
    EXPECT_EQ(qos_class_of(210, 40), 215);
    EXPECT_EQ(qos_class_of(0, 40), 40);
    EXPECT_EQ(qos_class_of(210, 7), 213);

    rule_writer w;
    add_client_mac_srvfilter(w.mangle(), nullptr, {"http", "tcp", "80", 100}, 210, "00:11:22:33:44:55");
    EXPECT_EQ(w.mangle().rules(),
              "-A FILTER_IN -m mac --mac-source 00:11:22:33:44:55 -p tcp -m tcp --dport 80 -m mark --mark 0x0/0x7fe000 "
              "-j MARK --set-mark 0x1a6000/0x7fe000\n"
              "-A FILTER_IN -m mac --mac-source 00:11:22:33:44:55 -p tcp -m tcp --sport 80 -m mark --mark 0x0/0x7fe000 "
              "-j MARK --set-mark 0x1a6000/0x7fe000\n");
}

bool has(const tc_batch &b, const std::string &text) {
    for (const tc_batch::line &l : b.lines())
        if (l.text == text)
            return true;
    return false;
}

TEST(QosTree, TextOfTheTree) {
    qos_tree t;
    t.uplink = 4000;
    t.downlink = 8000;
    t.wandev = "eth1";
    t.aqd = "fq_codel";
    t.to_imq0 = {"eth1", "bad;name"};
    tc_batch b;
    init_qos(b, t);
    ASSERT_EQ(b.devices().size(), 2u);
    // the old root goes first, so a second start rebuilds
    EXPECT_EQ(b.lines().front().text, "qdisc del dev eth1 root");
    EXPECT_TRUE(has(b, "class add dev imq0 parent 1: classid 1:1 htb rate 8000kbit ceil 8000kbit"));
    EXPECT_TRUE(has(b, "class add dev eth1 parent 1:1 classid 1:100 htb rate 1200kbit ceil 4000kbit prio 0 mtu 1500"));
    // a leaf the kernel may lack carries its fallback
    bool leaf = false;
    for (const tc_batch::line &l : b.lines())
        if (l.text == "qdisc add dev eth1 parent 1:10 handle a: fq_codel")
            leaf = l.alt == "qdisc add dev eth1 parent 1:10 handle a: pfifo limit 100";
    EXPECT_TRUE(leaf);
    EXPECT_TRUE(has(b, "filter add dev eth1 parent ffff: protocol all prio 1 u32 match u32 0 0 action mirred egress "
                       "redirect dev imq0"));
    EXPECT_EQ(b.text().find("bad;name"), std::string::npos);

    // a client block: its rate capped by the link, 0 meaning the whole link
    add_client_classes(b, 210, 5000, 0, 0, 0);
    EXPECT_TRUE(has(b, "class add dev eth1 parent 1:1 classid 1:210 htb rate 4000kbit ceil 4000kbit"));
    EXPECT_TRUE(has(b, "class add dev imq0 parent 1:1 classid 1:210 htb rate 8000kbit ceil 8000kbit"));
    EXPECT_TRUE(
        has(b, "filter add dev imq0 protocol ip parent 1: prio 20 u32 match mark 0x1aa000 0x7fe000 flowid 1:213"));

    // the HFSC form falls back to the HTB one
    t.type = "hfsc";
    tc_batch h;
    init_qos(h, t);
    EXPECT_EQ(h.lines()[1].text, "qdisc add dev eth1 root handle 1: hfsc default 30");
    EXPECT_EQ(h.lines()[1].alt, "qdisc add dev eth1 root handle 1: htb default 30");
}

TEST(QosTree, FailedLinesOfTheBatch) {
    EXPECT_EQ(tc_batch::failed_lines("Error: Specified qdisc kind is unknown.\nCommand failed -:7\n"
                                     "RTNETLINK answers: x\nCommand failed -:12\n"),
              (std::vector<int>{7, 12}));
    EXPECT_EQ(tc_batch::failed_lines("Command failed -:\nCommand failed -:0\n"), std::vector<int>{});
}

}   // namespace
