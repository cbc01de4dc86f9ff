// Access restrictions: the schedule tests, the cron lines and the group chains as text.
#include "firewall/firewall.h"
#include "firewall/restrictions.h"
#include "platform/nvram.h"

#include "text_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Checks that stored settings turn into schedules, cron lines and filter chains, and that
// malformed ones leave no trace in the output. The Schedule tests call the parsing and time
// functions directly. The Groups tests fill nvram, which their fixture clears first, build the
// rules once and search the text. has_line wants a whole line, so a hit proves the complete rule,
// while the checks for absence look for a fragment anywhere in the text.
bool has_line(const std::string &text, const std::string &line) {
    auto ls = lines_of(text);
    return std::find(ls.begin(), ls.end(), line) != ls.end();
}

TEST(Schedule, TimeWindows) {
    struct {
        // now is the hour times 100 plus the minute, so 759 is 7:59. The end minute still counts
        // as inside (1730 for 17:30), and an end earlier than the start means the window runs over
        // midnight: 22:00 to 6:00 holds 559 but not 2159.
        int sh, sm, eh, em, now;
        bool in;
    } cases[] = {
        {8, 0, 17, 30, 1200, true}, {8, 0, 17, 30, 759, false}, {8, 0, 17, 30, 1730, true}, {22, 0, 6, 0, 2300, true},
        {22, 0, 6, 0, 559, true},   {22, 0, 6, 0, 1200, false}, {22, 0, 6, 0, 2159, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(in_time_window(c.sh, c.sm, c.eh, c.em, c.now), c.in) << c.sh << ":" << c.sm << " " << c.now;
}

TEST(Schedule, DayListsAndMidnight) {
    EXPECT_TRUE(day_in_set("1-5", 3));
    EXPECT_FALSE(day_in_set("1-5", 0));
    EXPECT_TRUE(day_in_set("0,6", 6));
    EXPECT_FALSE(day_in_set("7,9-12,-3", 0));   // out of range: ignored, nothing set
    // 22:00 to 6:00 on Mondays: on Monday night and early Tuesday, not early Monday or Sunday night
    auto s = parse_tod("22:0 6:0 1");
    // The second member is the weekday, with 0 for Sunday. Hours after midnight count for the day
    // on which the window opened, so {500, 2} needs day 1 in the list and {500, 1} would need day
    // 0.
    ASSERT_TRUE(s);
    EXPECT_TRUE(schedule_active(*s, {2300, 1}));
    EXPECT_TRUE(schedule_active(*s, {500, 2}));
    EXPECT_FALSE(schedule_active(*s, {500, 1}));
    EXPECT_FALSE(schedule_active(*s, {2300, 0}));
}

TEST(Schedule, OnlyCleanSchedulesReachTheCronTable) {
    // Each string breaks one rule: text after the days, a newline that would start a second cron
    // line, hour 25, a star for the days, day 9, no days, a fourth field, minute 60. The whole
    // schedule is refused, not just the bad part.
    for (const char *bad : {"8:0 17:30 1-5;reboot", "8:0 17:30 1-5\n* * * * * root sh", "25:0 1:0 1", "8:0 17:30 *",
                            "8:0 17:30 9", "8:0 17:30", "8:0 17:30 1 2", "8:60 17:30 1"})
        EXPECT_FALSE(parse_tod(bad)) << bad;
    auto s = parse_tod("8:0 17:30 1-5");
    ASSERT_TRUE(s);
    // The day range is written out as a list; minutes are padded with a zero and hours with a
    // space.
    EXPECT_EQ(tod_cron_lines(3, *s), "00  8 * * 1,2,3,4,5 root /sbin/filter add 3\n"
                                     "30 17 * * 1,2,3,4,5 root /sbin/filter del 3\n");
    // across midnight the switch-off falls on the following days
    auto night = parse_tod("22:0 6:0 5,6");
    ASSERT_TRUE(night);
    // The days of the del line move on by one, modulo 7: 5 becomes 6 and 6 becomes 0, listed in
    // ascending order as 0,6. With the days unchanged, the rule would be removed hours before it
    // was added.
    EXPECT_EQ(tod_cron_lines(7, *night), "00 22 * * 5,6 root /sbin/filter add 7\n"
                                         "00  6 * * 0,6 root /sbin/filter del 7\n");
}

class Groups : public ::testing::Test {
protected:
    void SetUp() override { nvram_clear(); }
    // A new writer on each call keeps rules of an earlier build out of the text. The prefix
    // supplies the first three numbers of a client address, since the settings may hold just the
    // last one.
    std::string build() {
        rule_writer w;
        filter_group_rules(w, "192.168.1.");
        return w.filter().rules();
    }
};

TEST_F(Groups, ClientsPortsAndTargets) {
    // With STAT:1 the group chain itself drops the listed clients; with STAT:2, as in rule 14
    // below, it passes matching traffic on to the rule's advgrp chain.
    nvram_set("filter_rule1", "$STAT:1$NAME:kids$DENY:1$$");
    // Covers every minute of the week, so the jump checked below does not depend on when the test
    // runs.
    nvram_set("filter_tod1", "0:0 23:59 0-6");
    nvram_set("filter_ip_grp1", "10-20 0 0-0 192.168.1.77 bad");
    nvram_set("filter_mac_grp1", "00:11:22:33:44:55 00:11:22:33:44:5g");
    nvram_set("filter_rule14", "$STAT:2$NAME:x$IF:br0 eth3$$");
    nvram_set("filter_dport_grp14", "tcp:100:200 both:053:53 udp:9:1 disable:1:2");
    std::string r = build();
    EXPECT_TRUE(has_line(r, "-A lan2wan -j grp_1"));
    EXPECT_TRUE(has_line(r, "-A lan2wan -j grp_14"));   // no schedule: always jumped to
    // The range 10-20 is cut into aligned blocks: 10-11, 12-15, 16-19 and 20, together 11
    // addresses. A /29 at 16 would reach 23 and hit clients outside the range.
    for (const char *blk : {"192.168.1.10/31", "192.168.1.12/30", "192.168.1.16/30", "192.168.1.20/32"}) {
        EXPECT_TRUE(has_line(r, fmt::format("-A grp_1 -s {} -j DROP", blk))) << blk;
        EXPECT_TRUE(has_line(r, fmt::format("-A grp_1 -d {} -j DROP", blk))) << blk;
    }
    EXPECT_TRUE(has_line(r, "-A grp_1 -s 192.168.1.192 -j DROP"));   // a dotted entry: its first number
    EXPECT_TRUE(has_line(r, "-A grp_1 -m mac --mac-source 00:11:22:33:44:55 -j DROP"));
    EXPECT_EQ(r.find("5g"), std::string::npos);
    // filter mode jumps to its own chain, rule 14 as any other
    EXPECT_TRUE(has_line(r, "-A grp_14 -i eth3 -p tcp --dport 100:200 -j advgrp_14"));
    // "both" also yields a udp rule, and 053 is read as decimal 53, not as octal.
    EXPECT_TRUE(has_line(r, "-A grp_14 -i br0 -p udp --dport 53:53 -j advgrp_14"));
    EXPECT_EQ(r.find("--dport 9:1"), std::string::npos);   // a reversed range is skipped
    EXPECT_EQ(r.find("--dport 1:2"), std::string::npos);   // a disabled entry
}

TEST_F(Groups, ServicesAndWebWordsAreData) {
    nvram_set("filter_rule2", "$STAT:2$NAME:x$$");
    nvram_set("filter_port_grp2", "SSH<&nbsp;>DNS<&nbsp;>ping<&nbsp;>mine<&nbsp;>evil");
    // The three digits give the length of the value after them: 004 for "mine", 009 for
    // "8000:8010". The first "evil" entry claims 99 characters, more than it has; the second has a
    // correct length, 10 for "1 -j ACCEP", but its value is no port.
    nvram_set("filter_services", "$NAME:004:mine$PROT:003:tcp$PORT:009:8000:8010<&nbsp;>"
                                 "$NAME:004:evil$PROT:003:tcp$PORT:099:1 -j ACCEPT<&nbsp;>"
                                 "$NAME:004:evil$PROT:003:tcp$PORT:010:1 -j ACCEP");
    nvram_set("filter_p2p_grp2", "1");
    nvram_set("filter_web_host2", "a.example<&nbsp;>https://b.example<&nbsp;>x\"y<&nbsp;>c.example");
    nvram_set("filter_web_url2", "sex\n-A INPUT -j ACCEPT<&nbsp;>");
    std::string r = build();
    EXPECT_TRUE(has_line(r, "-A advgrp_2 -p tcp --dport 22 -j DROP"));
    EXPECT_TRUE(has_line(r, "-A advgrp_2 -p udp --dport 53 -j DROP"));
    EXPECT_TRUE(has_line(r, "-A advgrp_2 -p icmp -j DROP"));
    EXPECT_TRUE(has_line(r, "-A advgrp_2 -p tcp --dport 8000:8010 -j DROP"));
    EXPECT_EQ(r.find("ACCEP"), std::string::npos);   // neither the bad length nor the bad port
    // The single p2p flag produces both ipp2p and layer7 rules.
    EXPECT_TRUE(has_line(r, "-A advgrp_2 -m ipp2p --xdcc -j DROP"));
    EXPECT_TRUE(has_line(r, "-A advgrp_2 -p tcp -m layer7 --l7proto ares -j DROP"));
    std::string rej = "REJECT --reject-with tcp-reset";
    EXPECT_TRUE(has_line(r, "-A advgrp_2 -p tcp -m webstr --host \"a.example<&nbsp;>https://b.example<&nbsp;>"
                            "c.example\" -j " +
                                rej));
    EXPECT_TRUE(
        has_line(r, "-A advgrp_2 -p tcp -m string --string \"a.example\" --algo bm --from 1 --to 600 -j " + rej));
    EXPECT_TRUE(
        has_line(r, "-A advgrp_2 -p tcp -m string --string \"b.example\" --algo bm --from 1 --to 600 -j " + rej));
    EXPECT_EQ(r.find("--string \"c.example\""), std::string::npos);   // last, not followed by a separator
    EXPECT_EQ(r.find("x\"y"), std::string::npos);
    EXPECT_EQ(r.find("sex"), std::string::npos);   // a URL word with a newline is no word
    EXPECT_EQ(r.find("INPUT"), std::string::npos);
}

// A malformed schedule is not treated as a missing one, which would leave the rule on at all
// hours. Rule 4 gets neither chain nor jump, and rule 5 after it is still built.
TEST_F(Groups, BadScheduleDropsOnlyThatRule) {
    nvram_set("filter_rule4", "$STAT:1$$");
    nvram_set("filter_tod4", "8:0 17:30 1-5 * * * root /bin/sh");
    nvram_set("filter_rule5", "$STAT:1$$");
    std::string r = build();
    EXPECT_EQ(r.find("grp_4"), std::string::npos);
    EXPECT_TRUE(has_line(r, "-A lan2wan -j grp_5"));
}

}   // namespace
