// Legacy driver radios: the commands of a radio's set-up (recorded by the sandbox's stand-ins for
// wlanconfig, iwpriv and iwconfig) and the driver values.
#include "platform/nvram.h"
#include "stand_in.h"
#include "text_lines.h"
#include "wireless/legacy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

namespace {

class LegacyRadio : public ::testing::Test {
protected:
    void SetUp() override {
        nvram_clear();
        nvram_set_many({{"wlan0_mode", "ap"}, {"wlan0_net_mode", "mixed"}, {"wlan0_ssid", "legacy"}});
    }
    // The recorded commands, one JSON array a line, after a set-up of radio 0.
    std::vector<std::string> configure() {
        stand_ins tools({"wpa_supplicant"});
        configure_legacy_radio(0);
        return lines_of(stand_ins::records());
    }
    static long index_of(const std::vector<std::string> &cmds, const std::string &cmd, long from = 0) {
        // If from is -1, the conversion to size_t gives a huge index, the loop doesn't run and the
        // result is -1, so a failed earlier search can be passed on.
        for (size_t i = size_t(from); i < cmds.size(); i++)
            if (cmds[i] == cmd)
                return long(i);
        return -1;
    }
};

TEST_F(LegacyRadio, InterfacesAndOrder) {
    nvram_set_many({{"wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3"},
                    {"wlan0.1_mode", "sta"},
                    {"wlan0.2_mode", "wdsap"},
                    {"wlan0.3_mode", "wdsap"},
                    {"bondings", "bond0>wlan0.2"},
                    {"wlan0_chanshift", "-10"},
                    {"wlan0_channelbw", "40"},
                    {"wlan0_net_mode", "a-only"},
                    {"wlan0_channel", "5180"},
                    {"wlan0.2_ssid", "x\"; reboot"},
                    {"wlan0_wds1_if", "wlan0.wds1"},
                    {"wlan0_wds1_hwaddr", "02:00:00:00:00:07"},
                    {"wlan0_wds2_if", "wlan0.wds2"},
                    {"wlan0_wds2_hwaddr", "not a mac"}});
    std::vector<std::string> c = configure();
    std::string all;
    for (const std::string &l : c)
        all += l + "\n";
    // Every failure below prints the full command list, which shows at once what ran instead.
    SCOPED_TRACE(all);
    // the access-point radio first, then its virtual interfaces in their modes
    long ap = index_of(c, R"(["wlanconfig","wlan0","create","wlandev","wifi0","wlanmode","ap"])");
    long sta = index_of(c, R"(["wlanconfig","wlan0.1","create","wlandev","wifi0","wlanmode","sta","nosbeacon"])");
    long wds = index_of(c, R"(["wlanconfig","wlan0.2","create","wlandev","wifi0","wlanmode","ap"])");
    EXPECT_GE(ap, 0);
    EXPECT_GT(sta, ap);
    EXPECT_GT(wds, sta);
    // The stored shift of -10 reaches the driver as 2.
    EXPECT_GE(index_of(c, R"(["iwpriv","wlan0","channelshift","2"])"), 0);
    // 40 MHz on 5 GHz: mode 5 after mode 1
    long m1 = index_of(c, R"(["iwpriv","wlan0","mode","1"])");
    EXPECT_GE(m1, 0);
    // The search starts at the position of mode 1, so a mode 5 issued before it would not count.
    EXPECT_GT(index_of(c, R"(["iwpriv","wlan0","mode","5"])", m1), m1);
    // a WDS access point that is a bond's member does not separate; another one does
    EXPECT_GE(index_of(c, R"(["iwpriv","wlan0.2","wdssep","0"])"), 0);
    EXPECT_GE(index_of(c, R"(["iwpriv","wlan0.3","wdssep","1"])"), 0);
    // a station interface gets no channel; the SSID is one word, whatever it holds
    EXPECT_LT(index_of(c, R"(["iwconfig","wlan0.1","freq","5180M"])"), 0);
    EXPECT_GE(index_of(c, R"(["iwconfig","wlan0.2","freq","5180M"])"), 0);
    // The argument after -- is not read as an option, and the quote and semicolon stay inside one
    // argument; the backslash is the JSON escape of the record.
    EXPECT_GE(index_of(c, R"(["iwconfig","wlan0.2","essid","--","x\"; reboot"])"), 0);
    // No SSID is stored for wlan0.3, so the default name is used.
    EXPECT_GE(index_of(c, R"(["iwconfig","wlan0.3","essid","--","korvex_vap"])"), 0);
    EXPECT_GE(index_of(c, R"(["iwconfig","wlan0","txpower","16dBm"])"), 0);
    // WDS peers: the valid one is added to the first interface, the other is left out
    EXPECT_GE(index_of(c, R"(["iwpriv","wlan0","wds_add","02:00:00:00:00:07"])"), 0);
    EXPECT_EQ(all.find("not a mac"), std::string::npos);
}

TEST_F(LegacyRadio, StationRadioAndSupplicant) {
    nvram_set_many(
        {{"wlan0_mode", "sta"}, {"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "secret pass"}, {"wlan0_crypto", "aes"}});
    // The records are kept as one text here because some checks look for the beginning of a
    // command whose remaining arguments don't matter.
    stand_ins tools({"wpa_supplicant"});
    configure_legacy_radio(0);
    std::string r = stand_ins::records();
    EXPECT_NE(r.find(R"(["wlanconfig","wlan0","create","wlandev","wifi0","wlanmode","sta"])"), std::string::npos) << r;
    // The string stops after freq, so no frequency at all may be set on a station radio.
    EXPECT_EQ(r.find(R"(["iwconfig","wlan0","freq")"), std::string::npos) << r;
    // The SSID has to be set exactly twice during the set-up of a station.
    EXPECT_EQ(count_lines(r, R"(["iwconfig","wlan0","essid","--","legacy"])"), 2) << r;
    EXPECT_NE(r.find(R"(["wpa_supplicant","-P","/var/run/wlan0_wpa_supplicant.pid","-B","-Dwext","-iwlan0")"),
              std::string::npos)
        << r;
}

TEST_F(LegacyRadio, DriverValuesAndRates) {
    nvram_set("wlan0_distance", "0");
    auto v = legacy_radio_proc_values(0, 4);
    // The lambda holds v by reference, so after v is assigned again it searches the new values.
    auto has = [&](const char *name, int value) {
        return std::find(v.begin(), v.end(), std::pair<std::string, int>(name, value)) != v.end();
    };
    // A distance of 0 switches to dynamic timing: the count becomes 20 and the distance 100000. A
    // real distance is passed on, with a count of 0.
    EXPECT_TRUE(has("distance", 100000));
    EXPECT_TRUE(has("dynack_count", 20));
    nvram_set_many({{"wlan0_distance", "2000"}, {"wlan0_noise_immunity", "-3"}});
    v = legacy_radio_proc_values(0, 4);
    EXPECT_TRUE(has("distance", 2000));
    EXPECT_TRUE(has("dynack_count", 0));
    EXPECT_TRUE(has("noise_immunity", 4));

    // The last column is the rate left after the check. At 10 MHz the rates are half of the usual
    // ones, up to 27, so 36 is dropped while 12 stays; 9 at 20 MHz is kept just when xr is on.
    const struct {
        const char *bw, *minrate, *xr, *left;
    } rates[] = {
        {"10", "13.5", "0", "0"}, {"10", "12", "0", "12"}, {"10", "36", "0", "0"}, {"20", "9", "0", "0"},
        {"20", "9", "1", "9"},    {"5", "18", "0", "0"},   {"5", "6", "0", "6"},   {"2", "9", "0", "0"},
        {"40", "27", "0", "0"},   {"20", "1;x", "0", "0"},
    };
    for (const auto &r : rates) {
        nvram_set_many({{"wlan0_channelbw", r.bw}, {"wlan0_minrate", r.minrate}, {"wlan0_xr", r.xr}});
        EXPECT_EQ(legacy_minrate("wlan0"), r.left) << r.bw << " " << r.minrate;
        // A dropped rate is also reset to 0 in the store. The row with 1;x checks the returned
        // value alone.
        if (std::string(r.left) == "0" && std::string(r.minrate) != "1;x") {
            EXPECT_EQ(nvram_safe_get("wlan0_minrate"), "0");
        }
    }
}

}   // namespace
