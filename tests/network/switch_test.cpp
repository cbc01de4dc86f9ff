// The switch's link strings and VDSL port lists, the VDSL mapping's switch commands and state, and
// the /proc/switch table written below a directory of our own.
#include "network/switch.h"

#include "platform/files.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/runner.h"
#include "platform/words.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Half counts as soon as manual is set, while ten and flow need slow as well: manual with ten and
// flow but no slow still gives speed 1000 with autoneg on and no flow-control words.
TEST(SwitchLink, StringFromPortFlags) {
    struct row {
        port_link_flags f;
        const char *link;
    } rows[] = {
        {{}, "autoneg on"},
        {{.flow = true}, "autoneg on"},   // flags without the manual one do nothing
        {{.manual = true}, "duplex full speed 1000 autoneg on"},
        {{.manual = true, .half = true}, "duplex half speed 1000 autoneg on"},
        {{.manual = true, .slow = true, .ten = true, .half = true}, "duplex half speed 10 autoneg off"},
        {{.manual = true, .slow = true, .flow = true}, "duplex full speed 100 autoneg off rxflow txflow"},
        {{.manual = true, .ten = true, .flow = true}, "duplex full speed 1000 autoneg on"},
    };
    for (const row &r : rows)
        EXPECT_EQ(port_link_string(r.f), r.link);
}

// The first port gains the "t" and the rest of the list is kept, so "0 7u" becomes "0t 7u". Port 8
// is the exception and loses its "u". A list starting with port 3 and an empty list both end up as
// "4t 5".
TEST(SwitchVdsl, TaggedWanList) {
    const char *rows[][2] = {{"4 5", "4t 5"},   {"4 5u", "4t 5u"}, {"0 5", "0t 5"},  {"0 5u", "0t 5u"},
                             {"1 5", "1t 5"},   {"4 8", "4t 8"},   {"4 8u", "4t 8"}, {"0 8", "0t 8"},
                             {"0 7u", "0t 7u"}, {"3 5", "4t 5"},   {"", "4t 5"}};
    for (auto &r : rows)
        EXPECT_EQ(vdsl_tagged_list(r[0]), r[1]) << r[0];
}

// These run the switch tools: the recording stand-ins of the sandbox only.
class SwitchRecords : public ::testing::Test {
protected:
    // Byte offset into the record log up to which lines have been seen; recorded() moves it
    // forward.
    size_t start = 0;
    // A fatal failure in SetUp makes gtest skip the test body, so outside the sandbox neither
    // nvram_clear nor any switch command runs.
    void SetUp() override {
        const char *sb = std::getenv("SANDBOX");
        if (!sb || std::string(sb) != "1")
            GTEST_FAIL() << "runs switch tools: run inside tests/sandbox/enter";
        nvram_clear();
        start = read_file("/sandbox/record.log").size();
    }
    // the switch and VLAN tool lines recorded since SetUp
    std::vector<std::string> recorded() {
        std::string log = read_file("/sandbox/record.log").substr(start);
        std::vector<std::string> out;
        // The prefix includes the bracket and opening quote, so only the program name can match,
        // not an argument of some other tool.
        for (std::string_view l : split_words(log, "\n"))
            if (l.starts_with("[\"swconfig\"") || l.starts_with("[\"vconfig\""))
                out.emplace_back(l);
        // log is just the unread tail here, so adding its size puts start at the end of what was
        // read. The next call then returns only newer lines, which is how the tests see that a
        // repeated call did nothing.
        start += log.size();
        return out;
    }
};

// Port 4 moves between VLAN 2 and VLANs 7 and 8. Each direction empties the VLANs it leaves before
// filling the others, and "apply" comes last, so the exact order of the lines matters.
TEST_F(SwitchRecords, VdslMappingMapsOnceAndUnmaps) {
    // Only the first element spells out std::pair; the list's type is deduced from it and the
    // braced ones convert to it.
    for (auto [k, v] : {std::pair{"lan_ifnames", "vlan1 eth1"},
                        {"wan_ifname", "vlan2"},
                        {"vlan1ports", "0 1 2 3 5*"},
                        {"vlan2ports", "4 5u"},
                        {"dtag_vlan8", "1"},
                        {"wan_vdsl", "1"}})
        nvram_set(k, v);
    EXPECT_EQ(set_vdsl_port_mapping(1), "eth0");
    // The "5*" of vlan1ports is written as "5t", and the "u" of "4 5u" does not reach the
    // commands: VLANs 7 and 8 get "4t 5", and unmapping gives VLAN 2 back "4 5".
    std::vector<std::string> mapped = {
        R"(["swconfig","dev","switch0","vlan","1","set","ports","0 1 2 3 5t"])",
        R"(["swconfig","dev","switch0","vlan","2","set","ports",""])",
        R"(["swconfig","dev","switch0","vlan","7","set","ports","4t 5"])",
        R"(["swconfig","dev","switch0","vlan","8","set","ports","4t 5"])",
        R"(["swconfig","dev","switch0","set","apply"])",
    };
    EXPECT_EQ(recorded(), mapped);
    EXPECT_EQ(nvram_safe_get("vdsl_state"), "1");
    EXPECT_EQ(nvram_safe_get("fromvdsl"), "0");

    EXPECT_EQ(set_vdsl_port_mapping(1), "eth0");   // already mapped: the switch is left alone
    EXPECT_TRUE(recorded().empty());

    EXPECT_EQ(set_vdsl_port_mapping(0), "eth0");
    std::vector<std::string> unmapped = {
        R"(["swconfig","dev","switch0","vlan","7","set","ports",""])",
        R"(["swconfig","dev","switch0","vlan","8","set","ports",""])",
        R"(["swconfig","dev","switch0","vlan","1","set","ports","0 1 2 3 5t"])",
        R"(["swconfig","dev","switch0","vlan","2","set","ports","4 5"])",
        R"(["swconfig","dev","switch0","set","apply"])",
    };
    EXPECT_EQ(recorded(), unmapped);
    EXPECT_EQ(nvram_safe_get("vdsl_state"), "0");
    EXPECT_EQ(set_vdsl_port_mapping(0), "eth0");
    EXPECT_TRUE(recorded().empty());
}

TEST_F(SwitchRecords, VdslStateClaimsNoMappingThatWasNotMade) {
    // the LAN is no switch VLAN: nothing can be mapped
    for (auto [k, v] : {std::pair{"lan_ifnames", "eth0 eth1"}, {"wan_ifname", "vlan2"}, {"vlan2ports", "4 5"}})
        nvram_set(k, v);
    // The return value is "eth0" here too, so it does not tell whether a mapping was made; only
    // the recorded lines and vdsl_state do.
    EXPECT_EQ(set_vdsl_port_mapping(1), "eth0");
    EXPECT_TRUE(recorded().empty());
    // Passes for an unset vdsl_state as well as for "0"; only a claimed mapping fails.
    EXPECT_FALSE(nvram_match("vdsl_state", "1"));
    EXPECT_EQ(nvram_safe_get("fromvdsl"), "0");
    // LAN and WAN on one VLAN: the same
    nvram_set("lan_ifnames", "vlan2");
    // wan_ifname is still vlan2 from the loop above, so LAN and WAN now share VLAN 2.
    set_vdsl_port_mapping(1);
    EXPECT_TRUE(recorded().empty());
    EXPECT_FALSE(nvram_match("vdsl_state", "1"));
}

TEST_F(SwitchRecords, ProcSwitchTableAndVlanInterfaces) {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/procswitch.XXXXXX";
    std::string root = mkdtemp(tmpl);
    // the second switch directory is the one that answers
    for (const char *f : {"eth1/enable", "eth1/reset", "eth1/enable_vlan", "eth1/vlan/0/ports", "eth1/vlan/1/ports",
                          "eth1/vlan/2/ports"}) {
        std::string path = root + "/" + f;
        mkdir_p(path.substr(0, path.rfind('/')));
        write_file(path, "");
    }
    // A veth pair gives the test a real interface whose MAC can be looked up. Storing that MAC as
    // et0macaddr below ties vlan1hwname, by way of et0, to cv0.
    ASSERT_EQ(eval_va("ip", "link", "add", "cv0", "type", "veth", "peer", "name", "cv0p"), 0);
    nvram_set("vlan1ports", "1 2 3 5*");
    nvram_set("vlan2ports", "0 5");
    nvram_set("vlan1hwname", "et0");
    nvram_set("et0macaddr", get_hwaddr("cv0"));
    nvram_set("vlan2hwname", "et9");   // no MAC for this family: no VLAN interface

    EXPECT_EQ(config_vlan_in(root), 0);
    EXPECT_EQ(read_file(root + "/eth1/reset"), "1");
    EXPECT_EQ(read_file(root + "/eth1/enable_vlan"), "1");
    EXPECT_EQ(read_file(root + "/eth1/vlan/0/ports"), "");
    EXPECT_EQ(read_file(root + "/eth1/vlan/1/ports"), "1 2 3 5*");
    EXPECT_EQ(read_file(root + "/eth1/vlan/2/ports"), "0 5");
    // eth0 was never created below root, and looking for it must not leave it behind.
    EXPECT_FALSE(f_exists(root + "/eth0"));
    // The naming mode must come before the add, as it applies to interfaces created afterwards.
    // VLAN 2 gets its ports written but no add line.
    std::vector<std::string> want = {R"(["vconfig","set_name_type","VLAN_PLUS_VID_NO_PAD"])",
                                     R"(["vconfig","add","cv0","1"])"};
    EXPECT_EQ(recorded(), want);
    // the matched interface was down: it is brought up first
    EXPECT_EQ(std::strtoul(read_line("/sys/class/net/cv0/flags").c_str(), nullptr, 0) & 1, 1u);
    // Deleting one end of a veth pair removes cv0p too.
    eval_va("ip", "link", "del", "cv0");
}

}   // namespace
