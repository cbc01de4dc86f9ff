// unbound's configuration, checked by unbound-checkconf; and the values every resolver's file leaves
// out, with the log line that names their key.
#include "resolver_fixture.h"
#include "services/dhcpfwd.h"
#include "services/smartdns.h"
#include "services/unbound.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace resolver_test;

// Generates unbound's configuration for several thread counts, ports and networks, and has
// unbound's own checker judge most of the results. The last test feeds bad values to the unbound,
// SmartDNS and relay generators alike and expects the value gone from the file and its key named
// in the log. The fixture supplies the base keys and the hosts file; changes made within a test
// stay in force until it ends or resets them.
TEST_F(Resolvers, UnboundThreadsSlabsAndRange) {
    // Slabs round the thread count up to a power of two, with 2 as the least: 5 threads give 8.
    // The range follows 1024 / threads - 50 up to five threads, so 5 give 204 - 50 = 154; 32
    // threads expect 32, where the formula would fall below zero.
    struct {
        int ncpu;
        const char *reuse;
        int slabs, range;
    } cases[] = {{1, "yes", 2, 974}, {2, "no", 2, 462}, {3, "no", 4, 291}, {4, "no", 4, 206}, {5, "no", 8, 154},
                 {32, "no", 32, 32}};
    for (const auto &c : cases) {
        std::string conf = unbound_config(c.ncpu, hosts);
        EXPECT_TRUE(contains(conf, fmt::format("num-threads: {}\nso-reuseport: {}\n", c.ncpu, c.reuse))) << c.ncpu;
        for (const char *k : {"msg-cache-slabs", "rrset-cache-slabs", "infra-cache-slabs", "key-cache-slabs"})
            EXPECT_TRUE(contains(conf, fmt::format("{}: {}\n", k, c.slabs))) << c.ncpu << k;
        EXPECT_TRUE(contains(conf, fmt::format("outgoing-range: {}\n", c.range))) << c.ncpu;
        EXPECT_TRUE(dns_peer::unbound_accepts(conf));
    }
}

TEST_F(Resolvers, UnboundPortAccessAndLocalData) {
    // Marks the log's end before the first configuration is made, so the message about the hosts
    // file falls after the mark.
    LogSince log;
    std::string conf = unbound_config(1, hosts);
    EXPECT_TRUE(conf.rfind("server:\nverbosity: 1\ninterface: 0.0.0.0@7053\noutgoing-num-tcp: 10\n", 0) == 0) << conf;
    // One unbroken pattern, so an extra allowed network between the LAN and the local data would
    // fail it.
    EXPECT_TRUE(contains(conf, "access-control: 127.0.0.0/8 allow\naccess-control: 192.168.1.1/24 allow\nlocal-data:"));
    EXPECT_TRUE(contains(conf, "local-data: \"router A 192.168.1.1\"\n"));
    EXPECT_TRUE(contains(conf, "local-data: \"printer.lan A 192.168.1.20\"\n"));
    EXPECT_TRUE(contains(conf, "local-data: \"localhost AAAA ::1\"\n"));
    EXPECT_FALSE(contains(conf, "bad"));
    EXPECT_FALSE(contains(conf, "10.0.0.1"));
    // 24 is the length of both closing lines with their newlines.
    EXPECT_EQ(conf.substr(conf.size() - 24), "python:\nremote-control:\n");
    EXPECT_TRUE(dns_peer::unbound_accepts(conf));
    if (f_exists(LogSince::PATH)) {
        EXPECT_TRUE(log.has(fmt::format("unbound: ignoring line 6 of {}: not an address and a host name", hosts)));
        EXPECT_FALSE(contains(log.text(), "bad\"name")) << "the dropped name is not logged";
    }

    // a LAN mask without a prefix length, or of no bits, opens nothing (a "/0" would answer anyone)
    for (const char *mask : {"255.0.255.0", "0.0.0.0"}) {
        nvram_set("lan_netmask", mask);
        conf = unbound_config(1, hosts);
        // The slash matters: the plain address still appears in the router's local data.
        EXPECT_FALSE(contains(conf, "192.168.1.1/")) << mask;
        EXPECT_FALSE(contains(conf, "/0 allow")) << mask;
    }
    // Restored, so the steps below start from a usable LAN mask again.
    nvram_set("lan_netmask", "255.255.255.0");

    // dnsmasq's DNS off (or no dnsmasq): unbound answers on 53 itself, also for IPv6 and the prefix
    nvram_set_many({{"dns_dnsmasq", "0"}, {"ipv6_enable", "1"}, {"radvd_enable", "1"}, {"ipv6_prefix", "2001:db8:1::"}});
    conf = unbound_config(1, hosts);
    EXPECT_TRUE(contains(conf, "interface: 0.0.0.0@53\ninterface: ::0@53\n"));
    EXPECT_TRUE(contains(conf, "access-control: 2001:db8:1::/64 allow\naccess-control: 127.0.0.0/8 allow\n"));
    EXPECT_TRUE(dns_peer::unbound_accepts(conf));
    // ipv6_prefix keeps its value, but the 6to4 network is expected in its place.
    nvram_set("ipv6_typ", "ipv6to4");
    conf = unbound_config(1, hosts);
    EXPECT_TRUE(contains(conf, "access-control: 0:0:0:1::/64 allow\n"));
    EXPECT_TRUE(dns_peer::unbound_accepts(conf));

    // beside SmartDNS unbound stays on its own port even without dnsmasq's DNS
    nvram_set("smartdns", "1");
    // Port 53 would follow from dns_dnsmasq being "0"; smartdns takes precedence.
    EXPECT_EQ(unbound_port(), 7053);
    nvram_set_many({{"dns_dnsmasq", "1"}, {"smartdns", "0"}, {"dnsmasq_enable", "0"}, {"lan_proto", "static"}});
    EXPECT_EQ(unbound_port(), 53);   // dnsmasq does not run: nobody else holds port 53
}

// A value that cannot go into a file is left out with a log line that names its key (not the value).
TEST_F(Resolvers, DroppedValuesAreLogged) {
    // Nothing below means much without the log, so its absence is a failure.
    if (!f_exists(LogSince::PATH))
        GTEST_FAIL() << "no system log to read: run inside tests/sandbox/enter";
    using keys_t = std::vector<std::pair<std::string, std::string>>;
    const keys_t relay = {{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "10.0.0.1"}, {"wan_proto", "dhcp"}};
    struct {
        // A plain function pointer; the lambdas below fit because they capture nothing.
        std::string (*config)();
        keys_t base, keys;
        // left_out must be missing from the file even though it holds no injected text: the whole
        // line goes, not just the bad part.
        const char *left_out, *logged;
    } cases[] = {
        {smartdns_config, {{"smartdns", "1"}, {"tor_enable", "1"}}, {{"lan_ipaddr", "192.168.1.1:53\nserver evil"}},
         ":5353", "smartdns: ignoring lan_ipaddr: not an address"},
        {[] { return unbound_config(1, "/nonexistent"); }, {}, {{"lan_ipaddr", "192.168.1.1/0 evil"}},
         "192.168.1.1", "unbound: ignoring lan_ipaddr: not an address"},
        {[] { return unbound_config(1, "/nonexistent"); }, {}, {{"lan_netmask", "0.0.0.0/0\nevil"}},
         "192.168.1.1", "unbound: ignoring lan_netmask: not an address"},
        {dhcpfwd_config, relay, {{"dhcpfwd_ifname", "eth0\nif\tevil"}}, "false\ttrue\ttrue",
         "dhcpfwd: ignoring dhcpfwd_ifname: not an interface name"},
        {dhcpfwd_config, relay, {{"wan_ifname", "eth1 evil"}}, "false\ttrue\ttrue",
         "dhcpfwd: ignoring wan_ifname: not an interface name"},
        {dhcpfwd_config, relay, {{"wan_ifname", ""}}, "false\ttrue\ttrue", "dhcpfwd: ignoring wan_ifname: empty"},
        {dhcpfwd_config, relay, {{"wlan0_mode", "ap"}, {"wlan0_vifs", "wlan0.1;evil"}, {"wlan0.1;evil_mode", "sta"}},
         "false\ttrue\ttrue", "dhcpfwd: ignoring the station interface"},
    };
    for (const auto &c : cases) {
        // Run again by hand, because the framework calls it once per test and not per case.
        SetUp();
        nvram_set_many(c.base);
        nvram_set_many(c.keys);
        // Placed after the keys and before the call, so text() covers this case's messages.
        LogSince log;
        std::string conf = c.config();
        EXPECT_FALSE(contains(conf, c.left_out)) << c.logged << "\n" << conf;
        EXPECT_FALSE(contains(conf, "evil")) << c.logged;
        EXPECT_TRUE(log.has(c.logged)) << c.logged << "\n" << log.text();
        // Follows the wait in has(), so the message being searched has been written.
        EXPECT_FALSE(contains(log.text(), "evil")) << log.text();
    }
}

}   // namespace
