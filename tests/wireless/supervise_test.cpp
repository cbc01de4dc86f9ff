// The wireless watchdogs and radio-control services: stand-in daemons that die are restarted, a
// pid file naming another process is never signalled; the radio schedule, relay and wland daemons.
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/runner.h"
#include "radio_description.h"
#include "services/resolver_fixture.h"
#include "stand_in.h"
#include "wireless/supervise.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using resolver_test::LogSince;

bool alive(pid_t pid) { return kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

// A process whose first argument is the given program name (a link to sleep).
pid_t start_as(const std::string &name) {
    mkdir_p("/tmp/live");
    link_into_place("/bin/sleep", "/tmp/live/" + name);
    pid_t pid = eval_bg({"/tmp/live/" + name, "30"});
    // started once the child runs the program, not the copy of this one it was forked from
    std::string cmd;
    for (int i = 0; i < 200 && cmd.find("/tmp/live/") != 0; i++, msleep(5))
        cmd = read_file(fmt::format("/proc/{}/cmdline", pid));
    return pid;
}

pid_t dead_pid() {
    pid_t p = eval_bg({"true"});
    waitpid(p, nullptr, 0);
    return p;
}

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        nvram_clear();
        eval_va("ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0peer");
        nvram_set_many({{"wlan0_mode", "ap"}, {"wlan0_net_mode", "mixed"}, {"wan_proto", "disabled"}});
        unlink("/var/run/wlan0_hostapd.pid");
        unlink("/var/run/wlan0_wpa_supplicant.pid");
    }
    void TearDown() override {
        eval_va("ip", "link", "del", "wlan0");
        for (pid_t p : started)
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
    }
    pid_t track(pid_t p) {
        started.push_back(p);
        return p;
    }
    std::vector<pid_t> started;
    radios_described radios{ONE_LEGACY_RADIO};   // its virtual interfaces have daemons of their own
    stand_ins daemons{"hostapd", "wpa_supplicant"};
};

TEST_F(Watchdog, DaemonOfEachMode) {
    const std::pair<const char *, const char *> modes[] = {
        {"ap", "hostapd"},          {"wdsap", "hostapd"},        {"", "hostapd"},
        {"sta", "wpa_supplicant"},  {"wet", "wpa_supplicant"},   {"wdssta", "wpa_supplicant"},
        {"mesh", "wpa_supplicant"}, {"infra", "wpa_supplicant"}, {"tdma", "wpa_supplicant"},
        {"disabled", ""},
    };
    for (const auto &[mode, daemon] : modes) {
        nvram_set("wlan0_mode", mode);
        EXPECT_EQ(supervised_daemon("wlan0"), daemon) << mode;
    }
}

TEST_F(Watchdog, CheckRestartsTheDeadAndSparesOthers) {
    // no pid file: nothing to check
    LogSince none;
    start_checkhostapd();
    msleep(100);
    EXPECT_EQ(none.text().find("daemon on wlan0"), std::string::npos);

    // a pid file naming a process that is gone: restarted
    pid_t gone = dead_pid();
    write_file("/var/run/wlan0_hostapd.pid", std::to_string(gone) + "\n");
    LogSince died;
    start_checkhostapd();
    EXPECT_TRUE(died.has(fmt::format("hostapd: daemon on wlan0 with pid {} died, restarting....", gone)))
        << died.text();

    // a live hostapd is left alone
    pid_t hostapd = track(start_as("hostapd"));
    write_file("/var/run/wlan0_hostapd.pid", std::to_string(hostapd));
    EXPECT_EQ(live_daemon_pid("/var/run/wlan0_hostapd.pid", "hostapd"), hostapd);
    LogSince quiet;
    start_checkhostapd();
    msleep(100);
    EXPECT_EQ(quiet.text().find("daemon on wlan0"), std::string::npos);
    EXPECT_TRUE(alive(hostapd));

    // a pid reused by another program counts as dead, and a forced restart does not kill it
    pid_t other = track(start_as("sleep"));
    write_file("/var/run/wlan0_hostapd.pid", std::to_string(other));
    EXPECT_EQ(live_daemon_pid("/var/run/wlan0_hostapd.pid", "hostapd"), 0);
    LogSince reused;
    start_restarthostapd();
    EXPECT_TRUE(reused.has(fmt::format("daemon on wlan0 with pid {} is forced to be restarted....", other)));
    EXPECT_TRUE(alive(other));
    // nor does a forced restart of a station kill a live process its pid file names that is no
    // supplicant
    nvram_set("wlan0_mode", "sta");
    write_file("/var/run/wlan0_wpa_supplicant.pid", std::to_string(other));
    start_restarthostapd();
    EXPECT_TRUE(alive(other));

    // forced: the real daemon is killed, and started again on its configuration
    nvram_set("wlan0_mode", "ap");
    hostapd = track(start_as("hostapd"));
    write_file("/var/run/wlan0_hostapd.pid", std::to_string(hostapd));
    write_file("/sandbox/record.log", "");
    start_restarthostapd();
    for (int i = 0; i < 100 && alive(hostapd); i++)
        msleep(10);
    EXPECT_FALSE(alive(hostapd));
    EXPECT_TRUE(stand_ins::recorded(R"(["hostapd","-B","-P","/var/run/wlan0_hostapd.pid","/tmp/wlan0_hostap.conf"])"))
        << stand_ins::records();
}

TEST_F(Watchdog, IfNeededStartsWithoutPidFileAndStationsRebuild) {
    LogSince log;
    start_restarthostapd_ifneeded();
    EXPECT_TRUE(log.has("hostapd: daemon on wlan0 with pid 0 is forced to be restarted...."));

    // a dead supplicant rebuilds the wireless configuration
    nvram_set("wlan0_mode", "sta");
    pid_t gone = dead_pid();
    write_file("/var/run/wlan0_wpa_supplicant.pid", std::to_string(gone));
    LogSince sta;
    start_checkhostapd();
    EXPECT_TRUE(sta.has(fmt::format("wpa_supplicant: daemon on wlan0 with pid {} died, restarting....", gone)));

    // a disabled radio is not supervised
    nvram_set_many({{"wlan0_mode", "ap"}, {"wlan0_net_mode", "disabled"}});
    LogSince off;
    start_restarthostapd_ifneeded();
    msleep(100);
    EXPECT_EQ(off.text().find("daemon on wlan0"), std::string::npos);
}

TEST_F(Watchdog, RadioTimerRelayAndVirtualInterfaces) {
    stand_ins more({"radio_timer", "relayd", "wland"});
    nvram_set_many({{"radio0_timer_enable", "0"}, {"radio1_timer_enable", "0"}, {"radio2_timer_enable", "0"}});
    start_radio_timer();
    EXPECT_FALSE(stand_ins::recorded(R"(["radio_timer"])"));
    nvram_set("radio1_timer_enable", "1");
    start_radio_timer();
    EXPECT_TRUE(stand_ins::recorded(R"(["radio_timer"])"));

    start_stabridge();   // no client bridge: no relay
    EXPECT_FALSE(stand_ins::recorded(R"(["relayd")"));
    nvram_set_many({{"wlan0_mode", "wet"},
                    {"lan_ifname", "br0"},
                    {"lan_ipaddr", "192.168.1.1"},
                    {"wlan0_relayd_gw_auto", "0"},
                    {"wlan0_relayd_gw_ipaddr", "192.168.1.254; reboot"}});
    start_stabridge();
    for (int i = 0; i < 100 && !stand_ins::recorded("relayd"); i++)
        msleep(10);
    EXPECT_TRUE(stand_ins::recorded(R"(["relayd","-I","br0","-I","wlan0","-L","192.168.1.1","-D","-B"])"))
        << stand_ins::records();
    nvram_set("wlan0_relayd_gw_ipaddr", "192.168.1.254");
    write_file("/sandbox/record.log", "");
    start_stabridge();
    for (int i = 0; i < 100 && !stand_ins::recorded("relayd"); i++)
        msleep(10);
    EXPECT_TRUE(stand_ins::recorded(R"(["relayd","-I","br0","-I","wlan0","-G","192.168.1.254","-L")"))
        << stand_ins::records();

    start_wland();
    EXPECT_TRUE(stand_ins::recorded(R"(["wland"])"));

    // a virtual interface that is not bridged gets its own address; the MAC filter is applied
    eval_va("ip", "link", "add", "wlan0.1", "type", "veth", "peer", "name", "wlan01peer");
    nvram_set_many({{"wlan0_vifs", "wlan0.1"},
                    {"wlan0.1_bridged", "0"},
                    {"wlan0.1_ipaddr", "10.9.0.1"},
                    {"wlan0.1_netmask", "255.255.255.0"},
                    {"wlan0.1_macmode", "deny"},
                    {"wlan0.1_maclist", "02:00:00:00:00:09 bad"}});
    start_vifs();
    EXPECT_EQ(get_ipaddr("wlan0.1"), "10.9.0.1");
    EXPECT_TRUE(stand_ins::recorded(R"(["iwpriv","wlan0.1","maccmd","2"])"));
    EXPECT_TRUE(stand_ins::recorded(R"(["iwpriv","wlan0.1","addmac","02:00:00:00:00:09"])"));
    EXPECT_FALSE(stand_ins::recorded(R"("addmac","bad")"));
    stop_vifs();
    eval_va("ip", "link", "del", "wlan0.1");
}

}   // namespace
