// The OpenVPN server's configuration text and user file (the daemon itself runs in
// tests/vpn/test_openvpn_server.py).
#include "platform/nvram.h"
#include "vpn/openvpn.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds the server configuration, the route-up script and the user file from stored values and
// compares them as text. SetUp clears the store and writes a complete routed set-up; the tests
// then change single keys and build the text again, so earlier changes stay in force until the
// next SetUp.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class OpenvpnServer : public ::testing::Test {
protected:
    void SetUp() override {
        nvram_clear();
        nvram_set_many({{"openvpn_enable", "1"}, {"openvpn_switch", "1"}, {"openvpn_port", "1194"},
                        {"openvpn_proto", "udp"}, {"openvpn_tuntap", "tun"}, {"openvpn_net", "10.9.0.0"},
                        {"openvpn_tunmask", "255.255.255.0"}, {"openvpn_ca", "CA"}, {"openvpn_crt", "CRT"},
                        {"openvpn_key", "KEY"}, {"openvpn_dupcn", "0"}, {"openvpn_proxy", "0"},
                        {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
                        {"openvpn_config", "# mine"}});
    }
};

TEST_F(OpenvpnServer, Configuration) {
    std::string c = openvpn_server_config();
    EXPECT_TRUE(has(c, "\nport 1194\nproto udp\n")) << c;
    EXPECT_TRUE(has(c, "\nserver 10.9.0.0 255.255.255.0\ndev tun2\n"));
    EXPECT_TRUE(has(c, "ifconfig-pool-persist /tmp/openvpn/ip-pool 86400\n"));
    // The owner's lines come last, and a line end is added to the stored text: "# mine" plus the
    // newline makes the 7 characters compared.
    EXPECT_EQ(c.substr(c.size() - 7), "# mine\n");

    nvram_set_many({{"openvpn_redirgate", "2"}, {"openvpn_dupcn", "1"}});
    c = openvpn_server_config();
    EXPECT_TRUE(has(c, "push \"route 192.168.1.0 255.255.255.0 vpn_gateway\"\n")) << c;
    EXPECT_TRUE(has(c, "duplicate-cn\n"));
    EXPECT_FALSE(has(c, "ifconfig-pool-persist"));

    nvram_set("openvpn_switch", "0");
    // With the switch at 0 the generated options are gone, leaving the key file lines and the
    // owner's text.
    EXPECT_EQ(openvpn_server_config(),
              "ca /tmp/openvpn/ca.crt\ncert /tmp/openvpn/cert.pem\nkey /tmp/openvpn/key.pem\n# mine\n");

    // values that would add options stay out
    nvram_set("openvpn_switch", "1");
    for (const char *key : {"openvpn_port", "openvpn_net", "openvpn_tunmask", "openvpn_cipher", "lan_netmask"}) {
        SetUp();
        // Redirection mode 2 brings the pushed LAN route into the text, so that lan_netmask is
        // really put to use.
        nvram_set_many({{key, "1\nup /tmp/evil.sh"}, {"openvpn_redirgate", "2"}});
        EXPECT_FALSE(has(openvpn_server_config(), "evil")) << key;
        EXPECT_FALSE(has(openvpn_server_route_up(), "evil")) << key;
    }
}

TEST_F(OpenvpnServer, UsersFile) {
    nvram_set_many({{"openvpn_userpassnum", "5"}, {"openvpn_userpass", "alice=a=b bob=pw"}});
    // The name ends at the first equals sign and the rest is the password, so a=b survives. A
    // count of 5 with two entries is no error.
    EXPECT_EQ(openvpn_server_auth_file(), "alice a=b\nbob pw\n");
    nvram_set("openvpn_userpassnum", "1");
    EXPECT_EQ(openvpn_server_auth_file(), "alice a=b\n");
    // An empty name and a name with a dollar sign are dropped, and the entry after them is still
    // written.
    nvram_set_many({{"openvpn_userpassnum", "3"}, {"openvpn_userpass", "=x ev$il=x ok=y"}});
    EXPECT_EQ(openvpn_server_auth_file(), "ok y\n");
}

}   // namespace
