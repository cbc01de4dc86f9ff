// SmartDNS's configuration.
#include "resolver_fixture.h"
#include "services/smartdns.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace resolver_test;

// Generates SmartDNS's configuration twice from the fixture's keys: first compared whole, then
// searched for the lines that change when other resolvers share the work. The keys of the first
// half stay set in the second, which is why TCP is still bound there.
TEST_F(Resolvers, SmartdnsFile) {
    nvram_set_many({{"smartdns", "1"}, {"recursive_dns", "0"}, {"wan_hostname", "gw"}, {"smartdns_tcp", "1"},
                    {"smartdns_prefetch_domain", "1"}, {"smartdns_options", "speed-check-mode none"}});
    EXPECT_EQ(smartdns_config(),
              "server-name gw\n"
              "bind :6053\n"
              "bind-tcp :6053\n"
              "prefetch-domain yes\n"
              "log-size 32K\nlog-num 1\nlog-level warn\nlog-file /tmp/smartdns.log\n"
              "ca-file /etc/ssl/ca-bundle.crt\nca-path /etc/ssl\n"
              "server 8.8.8.8\nserver 1.1.1.1\n"
              "speed-check-mode none\n");

    // with unbound it forwards there only; without dnsmasq's DNS it takes port 53 and reads the leases
    nvram_set_many({{"recursive_dns", "1"}, {"dns_dnsmasq", "0"}, {"ipv6_enable", "1"}, {"tor_enable", "1"},
                    {"wan_hostname", "gw\nserver 6.6.6.6"}});
    // The host name now holds a newline that would start a server line of its own; the whole name
    // is dropped, not just its tail.
    std::string conf = smartdns_config();
    EXPECT_TRUE(contains(conf, "bind [::]:53\nbind-tcp [::]:53\n"));
    EXPECT_TRUE(contains(conf, "dnsmasq-lease-file /tmp/dnsmasq.leases\n"));
    // Port 5353 comes from tor_enable, port 7053 from recursive_dns.
    EXPECT_TRUE(contains(conf, "server 192.168.1.1:5353\nserver 127.0.0.1:7053\n"));
    EXPECT_FALSE(contains(conf, "8.8.8.8"));
    EXPECT_FALSE(contains(conf, "6.6.6.6"));
    EXPECT_FALSE(contains(conf, "server-name"));
}

}   // namespace
