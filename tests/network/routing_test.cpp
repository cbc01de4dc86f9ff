#include "network/routing.h"
#include "platform/ipv4.h"
#include "platform/mac.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/runner.h"
#include "platform/valid.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string words(const std::vector<std::string> &w) {
    std::string s;
    for (const std::string &x : w)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

struct route_case {
    const char *entry;
    const char *ip;           // nullptr: the entry is skipped
    const char *default_gw;
};

TEST(StaticRoute, EntriesBecomeIpWords) {
    const route_case cases[] = {
        {"10.0.0.0:255.0.0.0:192.168.1.2:0:any", "route add to 10.0.0.0/8 via 192.168.1.2", ""},
        {"172.16.0.0:255.240.0.0:0.0.0.0:5:br0", "route add to 172.16.0.0/12 dev br0 metric 5", ""},
        // every flagged option, in order; field 5 is not used
        {"10.1.0.0:255.255.0.0:10.0.0.1:0:vlan2:x:1f:10.0.0.2:link:100:1400:1360",
         "route add to 10.1.0.0/16 via 10.0.0.1 dev vlan2 src 10.0.0.2 scope link table 100 mtu 1400 advmss 1360", ""},
        // a flag without its field writes nothing for it
        {"10.1.0.0:255.255.0.0:10.0.0.1:0:any::4", "route add to 10.1.0.0/16 via 10.0.0.1", ""},
        // a default route replaces the default, unless it goes to another table
        {"0.0.0.0:0.0.0.0:192.168.1.9:0:any", "route add to 0.0.0.0/0 via 192.168.1.9", "192.168.1.9"},
        {"0.0.0.0:0.0.0.0:192.168.1.9:0:any::4:::7", "route add to 0.0.0.0/0 via 192.168.1.9 table 7", ""},
        {"0.0.0.0:0.0.0.0:0.0.0.0:0:any", nullptr, ""},
        // required fields missing
        {"10.0.0.0:255.0.0.0:192.168.1.2:0", nullptr, ""},
        {"10.0.0.0::192.168.1.2:0:any", nullptr, ""},
        // hostile or malformed fields: the entry is skipped, nothing reaches the command
        {"10.0.0.0;reboot:255.0.0.0:192.168.1.2:0:any", nullptr, ""},
        {"10.0.0.0:255.0.255.0:192.168.1.2:0:any", nullptr, ""},
        {"10.0.0.0:255.0.0.0:192.168.1.2:0:$(id)", nullptr, ""},
        {"10.0.0.0:255.0.0.0:192.168.1.2:1a:any", nullptr, ""},
        {"10.0.0.0:255.0.0.0:192.168.1.2:0:any::1:-x", nullptr, ""},
        {"10.0.0.0:255.0.0.0:192.168.1.2:0:any::4:::-h", nullptr, ""},
        {"10.0.0.0:255.0.0.0:192.168.1.2:0:any::zz", nullptr, ""},
    };
    for (const route_case &c : cases) {
        SCOPED_TRACE(c.entry);
        auto plan = static_route_command(c.entry);
        if (!c.ip) {
            EXPECT_FALSE(plan.has_value());
            continue;
        }
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(words(plan->ip), c.ip);
        EXPECT_EQ(plan->default_gw, c.default_gw);
    }
}

TEST(PolicyRule, OptionsInOrderAndChecked) {
    const std::pair<const char *, const char *> cases[] = {
        {"82:192.168.1.0/24::::::100", "from 192.168.1.0/24 table 100"},
        {"0x82:192.168.1.0/24::::::100", "from 192.168.1.0/24 table 100"},
        {"1:all", "not"},
        // all options, oif (field 15) right after iif
        {"ffff:10.0.0.0/8:10.1.0.0/16:100:0x10:0x1/0xff:5:main:0:br0:10.0.0.1:nat:6:1024-2048:80:vlan2",
         "not from 10.0.0.0/8 to 10.1.0.0/16 priority 100 tos 0x10 fwmark 0x1/0xff realms 5 table main "
         "suppress_prefixlength 0 iif br0 oif vlan2 nat 10.0.0.1 type nat ipproto 6 sport 1024-2048 dport 80"},
        // flags that select only absent fields: nothing
        {"84:192.168.1.0/24", ""},
        {"0", ""},
        {"zz:1.2.3.4", ""},
        // a bad selected field drops the whole rule
        {"82:192.168.1.0/24;id::::::100", ""},
        {"80:::::::-h", ""},
        {"200:::::::::eth0$(x)", ""},
        {"6000:::::::::::::0-99999", ""},
        {"800:::::::::::bogus", ""},
    };
    for (const auto &[entry, expect] : cases) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(words(policy_rule_options(entry)), expect);
    }
}

TEST(Netmask, PrefixLengthAndNetwork) {
    EXPECT_EQ(getmask("255.255.255.0"), 24);
    EXPECT_EQ(getmask("0.0.0.0"), 0);
    EXPECT_EQ(getmask("255.255.255.255"), 32);
    // a mask that is not one run of ones is refused before it is converted
    EXPECT_FALSE(valid_netmask("255.0.255.0"));
    EXPECT_FALSE(valid_netmask("24"));
    EXPECT_EQ(get_network("10.1.0.5", "255.255.255.0"), "10.1.0.0");
    EXPECT_EQ(get_network("10.1.0.5", ""), "");
    EXPECT_EQ(MAC_SUB("00:11:22:33:44:00"), "00:11:22:33:43:FF");
    EXPECT_EQ(MAC_SUB("001122334400"), "");
}

int ifflags(const char *name) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int r = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 ? ifr.ifr_flags : -1;
    close(fd);
    return r;
}

// The traffic-shaping start took bridge ports down; they come up again with their other flags kept.
TEST(RoutesAfterQos, PortsComeUpAgain) {
    const char *sb = std::getenv("SANDBOX");
    if (!sb || std::string(sb) != "1")
        GTEST_FAIL() << "changes interfaces: run inside tests/sandbox/enter";
    ASSERT_EQ(eval_va("ip", "link", "add", "qos0", "type", "veth", "peer", "name", "qos1"), 0);
    ASSERT_EQ(set_promisc("qos0"), 0);
    nvram_set("wan_proto", "disabled");
    restart_routes_after_qos("qos0 missing0");
    int f = ifflags("qos0");
    EXPECT_TRUE(f & IFF_UP);
    EXPECT_TRUE(f & IFF_PROMISC);
    EXPECT_FALSE(ifflags("qos1") & IFF_UP);
    eval_va("ip", "link", "del", "qos0");
}

}   // namespace
