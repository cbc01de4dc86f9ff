// The BitTorrent settings file.
#include "platform/nvram.h"
#include "storage/storage.h"

#include <gtest/gtest.h>

namespace {

// Renders a handful of stored values and a JSON string of overrides into one settings text, then
// searches it for exact lines. The searched strings include the tab and line end, so layout is
// checked along with the values.
TEST(Transmission, SettingsQuotingAndOverrides) {
    nvram_set_many({{"transmission_download", "/tmp/mnt/d"},
                    {"lan_ipaddr", "192.168.1.1"},
                    {"transmission_rpc", "9091"},
                    {"transmission_username", "u"},
                    {"transmission_password", "p\"\\"},
                    {"transmission_whitelist", "x\ny"}});
    std::string s = transmission_settings("{\"peer-port\": 1234, \"umask\": \"077\", \"bad\": [1]}");
    EXPECT_NE(s.find("\t\"rpc-socket-mode\": \"0750\",\n"), std::string::npos);
    EXPECT_NE(s.find("\t\"rpc-port\": 9091,\n"), std::string::npos);
    EXPECT_NE(s.find("\t\"dht-enabled\": true,\n"), std::string::npos);
    EXPECT_NE(s.find("\t\"peer-port\": 1234,\n"), std::string::npos);
    EXPECT_NE(s.find("\t\"umask\": \"077\",\n"), std::string::npos);
    EXPECT_NE(s.find("\t\"rpc-password\": \"p\\\"\\\\\",\n"), std::string::npos);
    EXPECT_NE(s.find("\t\"rpc-whitelist\": \"127.0.0.1,192.168.1.*\",\n"), std::string::npos);
    EXPECT_NE(s.find("\t\"watch-dir-enabled\": false\n}\n"), std::string::npos);
    EXPECT_NE(s.find("\t\"incomplete-dir\": \"/tmp/mnt/d/incomplete\",\n"), std::string::npos);
    // An array is not accepted as an override, so its key is missing too.
    EXPECT_EQ(s.find("bad"), std::string::npos);
}

}   // namespace
