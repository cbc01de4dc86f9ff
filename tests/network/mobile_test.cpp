// Mobile broadband: SIM profile suffix, dial strings, network mode alternation, the PPP dial-up
// option file and the modem tool's JSON signal report.
#include "network/ppp.h"
#include "platform/nvram.h"

#include <gtest/gtest.h>

namespace {

// An empty nvram means that settings a test doesn't mention are unset, including the toggle that
// mode 5 keeps between calls.
class Mobile : public ::testing::Test {
protected:
    void SetUp() override { nvram_clear(); }
};

// Profile 1, no selection and an unusable one give no suffix. The suffix becomes part of key names
// such as wan_dial_2, so "x;y" must not get into it.
TEST_F(Mobile, ProfileSuffix) {
    for (auto [sel, want] : {std::pair{"", ""}, {"1", ""}, {"2", "_2"}, {"3", "_3"}, {"x;y", ""}}) {
        nvram_set("wan_select", sel);
        EXPECT_EQ(mobile_suffix(), want) << sel;
    }
}

// The setting is an index and not the context number in the string: 3 dials context 3, but 4 dials
// 2 and 5 dials 4. Unknown and empty values fall back to context 1 without the ATD prefix.
TEST(MobileDial, Strings) {
    for (auto [dial, want] : {std::pair{"0", "ATD*99***1#"}, {"1", "ATD*99#"}, {"2", "ATDT#777"}, {"3", "ATD*99***3#"},
                              {"4", "ATD*99***2#"}, {"5", "ATD*99***4#"}, {"7", "*99***1#"}, {"", "*99***1#"}})
        EXPECT_EQ(mobile_dial_string(dial), want) << dial;
}

// Mode 5 gives 0 and 2 in turn and remembers its place in 3gnetmodetoggle: unset gives 0 and
// stores 1, then 1 gives 2 and stores 0. Other modes are returned as they are, and an empty one is
// 0.
TEST_F(Mobile, NetworkModeFiveAlternates) {
    nvram_set("wan_conmode_2", "5");
    EXPECT_EQ(mobile_netmode("_2"), 0);
    EXPECT_EQ(nvram_safe_get("3gnetmodetoggle"), "1");
    EXPECT_EQ(mobile_netmode("_2"), 2);
    EXPECT_EQ(nvram_safe_get("3gnetmodetoggle"), "0");
    EXPECT_EQ(mobile_netmode("_2"), 0);
    nvram_set("wan_conmode", "6");
    EXPECT_EQ(mobile_netmode(""), 6);
    nvram_set("wan_conmode", "");
    EXPECT_EQ(mobile_netmode(""), 0);
}

TEST_F(Mobile, DialUpOptionFile) {
    // The device and the MTU have no profile suffix; the dial setting, user name and password are
    // read with "_2".
    nvram_set("3gdata", "/dev/ttyUSB0");
    nvram_set("wan_dial_2", "1");
    nvram_set("ppp_username_2", "web");
    nvram_set("ppp_passwd_2", "we'b");
    nvram_set("mtu_enable", "1");
    nvram_set("wan_mtu", "1400");
    // The connect line removes the old output file and then sets noclobber, so the redirection
    // won't overwrite a regular file that has appeared in between.
    EXPECT_EQ(mobile_ppp_options_text("_2").value(),
              "chap-secrets /tmp/ppp/chap-secrets\npap-secrets /tmp/ppp/pap-secrets\n"
              "defaultroute\nusepeerdns\nnoipdefault\nnoauth\nipcp-max-failure 30\nmtu 1400\nmru 1400\n"
              "crtscts\n460800\n"
              "connect \"rm -f /tmp/comgt.out; set -C; COMGTDIAL='ATD*99#' /usr/sbin/comgt -s -d /dev/ttyUSB0 "
              "/etc/comgt/dial.comgt >/tmp/comgt.out 2>&1\"\n"
              "user 'web'\npassword 'we\\'b'\n/dev/ttyUSB0\n");
    // Without a user name the secrets lines and the user line are both left out.
    nvram_set("ppp_username_2", "");
    std::string o = mobile_ppp_options_text("_2").value();
    EXPECT_EQ(o.find("secrets"), std::string::npos);
    EXPECT_EQ(o.find("user "), std::string::npos);
    // the data device is pasted into the connect line that pppd hands to a shell
    nvram_set("3gdata", "/dev/ttyUSB0;reboot");
    EXPECT_FALSE(mobile_ppp_options_text(""));
}

// APN, user name and password end up inside a quoted AT command of the modem scripts.
TEST(MobileModemStrings, QuoteBackslashAndControlCharactersAreRefused) {
    // Shell characters are accepted here, because these strings end up inside a quoted AT command
    // and only what could end or break that quoting matters.
    for (const char *ok : {"", "internet", "web.vodafone.de", "user@isp.example", "pa ss'w0rd!$;`"})
        EXPECT_TRUE(modem_string_ok(ok)) << ok;
    // The list holds std::string because of its last entry: as a C string it would stop at the NUL
    // byte and pass as "a".
    for (const std::string &bad : std::initializer_list<std::string>{"inter\"net", "a\\b", "apn\nAT+CFUN=0", "apn\r", "sms\x1a", "x\x7f", std::string("a\0b", 3)})
        EXPECT_FALSE(modem_string_ok(bad)) << bad;
}

// A missing field leaves its member without a value and does not fail the parse. Numbers and
// booleans become text: -70.5 turns into "-70.500000" and true into "1". Text that isn't JSON, or
// is no object, fails and sets nothing.
TEST(MobileSignal, JsonReport) {
    struct {
        const char *json;
        bool ok;
        const char *rssi, *rsrq, *type;
    } cases[] = {
        {R"({"type":"lte","rssi":-67,"rsrq":-9,"rsrp":-95})", true, "-67", "-9", "lte"},
        {R"({"type":"wcdma","rssi":-71})", true, "-71", nullptr, "wcdma"},
        {R"({"rssi":-70.5,"rsrq":true})", true, "-70.500000", "1", nullptr},
        {"not json", false, nullptr, nullptr, nullptr},
        {"[1,2]", false, nullptr, nullptr, nullptr},
    };
    for (auto &c : cases) {
        qmi_signal s;
        EXPECT_EQ(parse_qmi_signal(c.json, s), c.ok) << c.json;
        // A null expectation means the field must have no value; an empty string would not do.
        auto eq = [](const std::optional<std::string> &v, const char *want) {
            return want ? v == std::string(want) : !v.has_value();
        };
        EXPECT_TRUE(eq(s.rssi, c.rssi)) << c.json;
        EXPECT_TRUE(eq(s.rsrq, c.rsrq)) << c.json;
        EXPECT_TRUE(eq(s.type, c.type)) << c.json;
    }
}

}   // namespace
