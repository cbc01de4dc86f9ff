// The job files of the scheduler.
#include "platform/nvram.h"
#include "services/cron.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Fills the store with job settings, lets cron_fragments() turn them into crontab text and checks
// that text job by job. The map built here is a snapshot keyed by fragment name, so a new one is
// taken after each change to the store. A withheld job reads as nullopt, and so does a name the
// map lacks.
std::map<std::string, std::optional<std::string>> fragments() {
    std::map<std::string, std::optional<std::string>> m;
    for (auto &f : cron_fragments())
        m[f.name] = f.text;
    return m;
}

TEST(Cron, TimeFieldsAreCheckedTheJobTextsAreNot) {
    nvram_clear();
    nvram_set_many({{"reconnect_enable", "1"}, {"reconnect_minutes", "5"}, {"reconnect_hours", "4"},
                    {"schedule_enable", "1"}, {"schedule_hour_time", "2"}, {"schedule_minutes", "0"},
                    {"schedule_hours", "1,13"}, {"schedule_weekdays", "1-5"},
                    {"cron_jobs", "0 * * * * root echo a; echo b\r\n*/5 * * * * root x"}});
    auto m = fragments();
    EXPECT_EQ(m["pppoe_reconnect"], "5 4 * * * root /sbin/service wan_redial start\n");
    EXPECT_EQ(m["check_schedules"], "0 1,13 * * 1-5 root /sbin/service run_rc_shutdown start; /sbin/reboot\n");
    // Only the line ends change: CRLF becomes LF and the last line gets its newline, while the ';'
    // inside a job stays.
    EXPECT_EQ(m["cron_jobs"], "0 * * * * root echo a; echo b\n*/5 * * * * root x\n");
    EXPECT_EQ(m["ppp_peer_backup"], std::nullopt) << "enable_jffs2 unset counts as 0";
    EXPECT_EQ(m["hotss_checkalive"], std::nullopt);

    // The weekdays fill the fifth time field, where a blank, newline or ';' could start another
    // field, line or command, so such a value withholds the whole job.
    for (const char *bad : {"", "5 * * * * root evil", "5\n* * * * * root evil", "1;2"}) {
        nvram_set("schedule_weekdays", bad);
        EXPECT_EQ(fragments()["check_schedules"], std::nullopt) << bad;
    }
}

TEST(Cron, HotspotCheckInIsOneLineWithEscapedPercentSigns) {
    nvram_clear();
    nvram_set_many({{"hotss_enable", "1"}, {"hotss_operatorid", "op1"}, {"hotss_locationid", "loc-2"}});
    std::string line = fragments()["hotss_checkalive"].value_or("");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find(" * * * * root /usr/bin/wget -q -O /tmp/lastup.html http://"), std::string::npos);
    // The text holds \&, since the shell would take a bare & as the end of a background command.
    EXPECT_NE(line.find("/up.php?mac=$(nvram get wl0_hwaddr | sed s/:/-/g)\\&nasid=op1_loc-2\\&"), std::string::npos);
    EXPECT_NE(line.find("\\&install=2\\&uptime="), std::string::npos);
    // cron turns a bare '%' into a line break
    for (size_t p = line.find('%'); p != std::string::npos; p = line.find('%', p + 1))
        EXPECT_EQ(line[p - 1], '\\');
    int minute = std::stoi(line);
    EXPECT_TRUE(minute >= 0 && minute < 60);

    nvram_set("hotss_operatorid", "op$(reboot)");
    EXPECT_EQ(fragments()["hotss_checkalive"], std::nullopt);
}

}   // namespace
