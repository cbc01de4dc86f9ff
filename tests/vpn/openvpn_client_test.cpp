// The OpenVPN client's configuration text and policy lines (the daemon itself runs in
// tests/vpn/test_openvpn_client.py).
#include "platform/nvram.h"
#include "vpn/openvpn.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fills the store with a minimal client set-up, builds the configuration text from it and looks
// for option lines by plain substring search. The fixture's SetUp gives each test the same
// starting values, and later nvram_set_many calls add to them, so settings pile up within a test.
// Policy lines take another path: pbr_rule turns one line of text into a rule or nothing, and
// reports through a flag whether the line was faulty.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class OpenvpnClient : public ::testing::Test {
protected:
    void SetUp() override {
        nvram_clear();
        nvram_set_many({{"openvpncl_enable", "1"}, {"openvpncl_remoteip", "vpn.example.net"},
                        {"openvpncl_remoteport", "1194"}, {"openvpncl_proto", "udp"}, {"openvpncl_tuntap", "tun"},
                        {"openvpncl_ca", "CA"}, {"openvpncl_client", "CRT"}, {"openvpncl_key", "KEY"},
                        {"openvpncl_lzo", "off"}, {"openvpncl_scramble", "off"}});
    }
};

TEST_F(OpenvpnClient, PolicyLines) {
    // Blank and comment lines give no rule but are not invalid, whereas a bad address, prefix or
    // extra text gives no rule and sets the flag. Trailing comments and carriage returns are cut
    // off.
    struct {
        const char *line, *rule;   // rule nullptr: skipped
        bool invalid;
    } cases[] = {
        {"192.168.1.10", "from 192.168.1.10", false},
        {"192.168.1.0/24 # office\r", "from 192.168.1.0/24", false},
        {"iif br1", "iif br1", false},
        {"from 10.0.0.1 to 8.8.8.8", "from 10.0.0.1 to 8.8.8.8", false},
        {"# all of it", nullptr, false},
        {"", nullptr, false},
        {"192.168.1.0/33", nullptr, true},
        {"192.168.1.300", nullptr, true},
        {"192.168.1.0/", nullptr, true},
        {"to 10.0.0.256", nullptr, true},
        {"1.2.3.4;reboot", nullptr, true},
        {"iif br1 $(reboot)", nullptr, true},
    };
    for (const auto &c : cases) {
        // Starting at true makes the rows that expect false fail if the call leaves the flag
        // untouched.
        bool invalid = true;
        auto rule = pbr_rule(c.line, &invalid);
        EXPECT_EQ(invalid, c.invalid) << c.line;
        EXPECT_EQ(rule.has_value(), c.rule != nullptr) << c.line;
        if (rule && c.rule) {
            EXPECT_EQ(*rule, c.rule);
        }
    }
}

TEST_F(OpenvpnClient, KeyLinesAndOptions) {
    std::string c = openvpn_client_config();
    // The match runs across the line break, so it also fixes the order: the cert line directly
    // follows ca.
    EXPECT_TRUE(has(c, "/tmp/openvpncl/ca.crt\ncert ")) << c;
    EXPECT_TRUE(has(c, "\nclient\ndev tun1\nproto udp\n"));
    EXPECT_TRUE(has(c, "\nremote vpn.example.net 1194\n"));
    EXPECT_FALSE(has(c, "comp-lzo"));
    EXPECT_FALSE(has(c, "scramble"));
    EXPECT_TRUE(has(c, "/tmp/openvpncl/route-up.sh\nroute-pre-down "));

    // a static key: no client mode, no certificates
    nvram_set_many({{"openvpncl_tls_btn", "2"}, {"openvpncl_static", "STATIC"}});
    c = openvpn_client_config();
    EXPECT_TRUE(c.rfind("secret ", 0) == 0) << c;
    EXPECT_FALSE(has(c, "\nclient\n"));
    EXPECT_FALSE(has(c, "ca.crt"));

    // The second cipher is left unset, and the list must join the first and third with a single
    // colon and no empty entry.
    nvram_set_many({{"openvpncl_dc1", "AES-256-GCM"}, {"openvpncl_dc3", "CHACHA20-POLY1305"},
                    {"openvpncl_lzo", "adaptive"}, {"openvpncl_multirem", "1"}, {"openvpncl_remoteip2", "10.0.0.2"},
                    {"openvpncl_remoteport2", "1195"}, {"openvpncl_remoteip3", "10.0.0.3"}});
    c = openvpn_client_config();
    EXPECT_TRUE(has(c, "\ndata-ciphers AES-256-GCM:CHACHA20-POLY1305\n")) << c;
    EXPECT_TRUE(has(c, "\ncomp-lzo adaptive\n"));
    EXPECT_TRUE(has(c, "\nserver-poll-timeout 20\nremote 10.0.0.2 1195\n"));
    EXPECT_FALSE(has(c, "10.0.0.3"));   // no port: not written
}

// A value of the store with a line break would add an option of its own: such values stay out.
TEST_F(OpenvpnClient, ValuesCannotAddOptions) {
    const char *evil = "x\nup /tmp/evil.sh";
    for (const char *key : {"openvpncl_remoteip", "openvpncl_remoteport", "openvpncl_cipher", "openvpncl_auth",
                            "openvpncl_dc1", "openvpncl_lzo", "openvpncl_tlscip", "openvpncl_mtu", "openvpncl_proto"}) {
        // Restores the good values, so that each pass has just one key with a line break in it.
        SetUp();
        nvram_set(key, evil);
        std::string c = openvpn_client_config();
        EXPECT_FALSE(has(c, "evil")) << key << "\n" << c;
    }
    // The password is tested apart from the loop because scrambling is off in the base values and
    // has to be turned on as well.
    nvram_set_many({{"openvpncl_scramble", "obfuscate"}, {"openvpncl_scrmblpw", "pw\nup /tmp/evil.sh"}});
    EXPECT_FALSE(has(openvpn_client_config(), "evil"));
}

}   // namespace
