// The DHCP relay's configuration.
#include "resolver_fixture.h"
#include "services/dhcpfwd.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace resolver_test;

// Describes a DHCP relay in the store and compares dhcpfwd_config() whole once, then checks just
// the server-side interface line for several WAN types. In an "if" line the client side reads
// true, false and the server side false, true. dhcpfwd_wanted() is checked with the relay switched
// on and off.
TEST_F(Resolvers, DhcpRelayFile) {
    // Of the two extra interfaces only eth2, marked "fwd", is relayed; eth3 has a pool of its own
    // and gets no line.
    nvram_set_many({{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "10.0.0.1"}, {"wan_proto", "pppoe"},
                    {"mdhcpd_count", "2"}, {"mdhcpd", "eth2>fwd eth3>On>100>10"}});
    EXPECT_TRUE(dhcpfwd_wanted());
    EXPECT_EQ(dhcpfwd_config(),
              "user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\nlogfile\t\t/tmp/dhcp-fwd.log\n"
              "loglevel\t1\npidfile\t\t/var/run/dhcp-fwd.pid\nulimit core\t0\nulimit stack\t64K\n"
              "ulimit data\t32K\nulimit rss\t200K\nulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n"
              "if\tbr0\ttrue\tfalse\ttrue\n"
              "if\teth2\ttrue\tfalse\ttrue\n"
              "if\tppp0\tfalse\ttrue\ttrue\n"
              "name\tbr0\tws-c\n"
              "name\teth2\tws-c\n"
              "server\tip\t10.0.0.1\n");

    struct {
        std::vector<std::pair<std::string, std::string>> keys;
        const char *line;
    } servers[] = {
        {{{"wan_proto", "dhcp"}}, "if\teth1\tfalse\ttrue\ttrue\n"},
        {{{"wan_proto", "3g"}, {"3gdata", "qmi"}}, "if\twwan0\tfalse\ttrue\ttrue\n"},
        {{{"wan_proto", "3g"}}, "if\tppp0\tfalse\ttrue\ttrue\n"},
        {{{"wan_proto", "iphone"}}, "if\tiph0\tfalse\ttrue\ttrue\n"},
        {{{"wan_proto", "static"}, {"dhcpfwd_ifname", "vlan9"}}, "if\tvlan9\tfalse\ttrue\ttrue\n"},
    };
    for (const auto &s : servers) {
        // nvram_set_many leaves other keys alone, so these are blanked first; a leftover "qmi"
        // would turn the expected ppp0 of the next case into wwan0.
        nvram_set_many({{"wan_proto", ""}, {"3gdata", ""}, {"dhcpfwd_ifname", ""}});
        nvram_set_many(s.keys);
        EXPECT_TRUE(contains(dhcpfwd_config(), s.line)) << s.line;
    }

    nvram_set_many({{"dhcpfwd_enable", "0"}, {"mdhcpd", "eth2>On>1>5"}});
    EXPECT_FALSE(dhcpfwd_wanted());
}

}   // namespace
