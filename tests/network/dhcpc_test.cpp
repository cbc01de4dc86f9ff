// The DHCP client's command line and the checks on what a DHCP server sends.
#include "network/dhcpc.h"
#include "platform/ipv4.h"
#include "platform/nvram.h"
#include "platform/runner.h"
#include "platform/valid.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Checks the DHCP client's arguments, built from nvram, and the parsers that filter a server's
// reply. The command tests turn the argument vector into plain strings and compare it whole, so
// order matters as well as content. The parser tests mix good and hostile entries in one text and
// look at which survive. Routes go through two such checks, once when parsed from the reply and
// again when read back from the stored text.
std::vector<std::string> words(const argv_t &argv) {
    std::vector<std::string> out;
    for (const arg_word &w : argv)
        out.push_back(w.text);
    return out;
}

// The command for eth1 with the default pid file and script and no optional setting. Optional
// arguments come after it, so base_plus only has to append.
const std::vector<std::string> BASE = {"udhcpc", "-i", "eth1", "-p", "/var/run/udhcpc.pid", "-s", "/tmp/dhcpc",
                                       "-O", "routes", "-O", "msstaticroutes", "-O", "staticroutes"};

std::vector<std::string> base_plus(std::vector<std::string> extra) {
    std::vector<std::string> v = BASE;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
}

class DhcpcCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // nvram outlives a single test, so a value left behind would add arguments to the next
        // test's command.
        for (const char *k : {"wan_proto", "wan_hostname", "dhcpc_vendorclass", "dhcp_userclass",
                              "dhcp_authentication", "dhcp_clientid", "dhcpc_requestip"})
            nvram_safe_unset(k);
    }
};

TEST_F(DhcpcCommand, PlainClientSendsVendorRequestAndHostName) {
    nvram_set("wan_proto", "dhcp");
    EXPECT_EQ(words(dhcpc_command("eth1")), BASE);
    nvram_set("dhcpc_vendorclass", "acme-box");
    nvram_set("dhcpc_requestip", "10.0.0.7");
    nvram_set("wan_hostname", "router1");
    EXPECT_EQ(words(dhcpc_command("eth1")),
              base_plus({"-V", "acme-box", "-r", "10.0.0.7", "-x", "hostname:router1"}));
}

TEST_F(DhcpcCommand, AuthenticatedClientSendsVendorOnceAndUserClassInHex) {
    nvram_set("wan_proto", "dhcp_auth");
    nvram_set("dhcp_authentication", "secret1");
    nvram_set("dhcp_clientid", "cid");
    nvram_set("dhcpc_vendorclass", "acme-box");
    nvram_set("dhcp_userclass", "ab");
    // The option numbers are in hex: 0x5a is 90 (authentication), 0x3d is 61 (client identifier)
    // and 0x4d is 77 (user class). Only the user class is turned into hex bytes, "ab" becoming
    // 6162; the other two go out as stored.
    EXPECT_EQ(words(dhcpc_command("eth1")),
              base_plus({"-x", "0x5a:secret1", "-x", "0x3d:cid", "-V", "acme-box", "-x", "0x4d:6162"}));
}

TEST_F(DhcpcCommand, IptvClientNeverSendsHostNameAddressOrVendor) {
    nvram_set("wan_proto", "dhcp");
    nvram_set("dhcpc_vendorclass", "acme-box");
    nvram_set("dhcpc_requestip", "10.0.0.7");
    nvram_set("wan_hostname", "router1");
    // The settings match those of the plain client's test, so the missing options follow from the
    // arguments of this call, not from nvram.
    EXPECT_EQ(words(dhcpc_command("eth2", "/var/run/udhcpc_tv.pid", "/tmp/dhcpc_tv")),
              (std::vector<std::string>{"udhcpc", "-i", "eth2", "-p", "/var/run/udhcpc_tv.pid", "-s",
                                        "/tmp/dhcpc_tv", "-O", "routes", "-O", "msstaticroutes", "-O",
                                        "staticroutes"}));
}

TEST_F(DhcpcCommand, HostileHostNameAndAddressAreNotSent) {
    nvram_set("wan_proto", "dhcp");
    nvram_set("wan_hostname", "a b -s /tmp/evil");
    nvram_set("dhcpc_requestip", "10.0.0.7 -s /tmp/evil");
    EXPECT_EQ(words(dhcpc_command("eth1")), BASE);
}

TEST(DhcpServerValues, AreChecked) {
    EXPECT_EQ(dhcp_first_addr("10.0.0.1 10.0.0.2"), "10.0.0.1");
    EXPECT_EQ(dhcp_first_addr("$(reboot) 0.0.0.0 10.0.0.2"), "10.0.0.2");
    EXPECT_EQ(dhcp_first_addr(""), "");
    EXPECT_EQ(dhcp_addr_list("8.8.8.8 `id` 1.1.1.1;x 1.0.0.1 999.1.1.1"), "8.8.8.8 1.0.0.1");
    EXPECT_EQ(dhcp_domain("isp.example."), "isp.example");
    EXPECT_EQ(dhcp_domain("isp.example;touch /tmp/x"), "");
    EXPECT_EQ(dhcp_domain("a b"), "");
    EXPECT_EQ(dhcp_lease("600"), "600");
    EXPECT_EQ(dhcp_lease("4294967295"), "4294967295");
    // A lease beyond 32 bits is capped at 4294967295, which DHCP reads as infinite; a sign or a
    // unit makes the value invalid and gives an empty string.
    EXPECT_EQ(dhcp_lease("99999999999999"), "4294967295");
    EXPECT_EQ(dhcp_lease("-1"), "");
    EXPECT_EQ(dhcp_lease("600s"), "");
}

TEST(DhcpRoutes, ClasslessListsBecomeRoutes) {
    std::vector<dhcp_route> want = {{"172.16.0.0", "255.240.0.0", "10.0.0.1"},
                                    {"0.0.0.0", "0.0.0.0", "10.0.0.1"},
                                    {"10.20.30.40", "255.255.255.255", "10.0.0.2"},
                                    {"192.168.0.0", "255.255.0.0", "10.0.0.1"}};
    EXPECT_EQ(parse_classless_routes("172.16.0.0/12 10.0.0.1 0.0.0.0/0 10.0.0.1 10.20.30.40/32 10.0.0.2 "
                                     "192.168.7.1/16 10.0.0.1"),
              want);
    // hostile or broken entries are skipped, one by one
    EXPECT_EQ(parse_classless_routes("10.1.0.0/33 10.0.0.1 10.2.0.0/16 ;reboot 10.3.0.0/x 10.0.0.1"),
              std::vector<dhcp_route>{});
    // A destination without a gateway gives no route.
    EXPECT_EQ(parse_classless_routes("10.4.0.0/16"), std::vector<dhcp_route>{});
}

TEST(DhcpRoutes, ClassfulPairsBecomeRoutes) {
    std::vector<dhcp_route> want = {{"10.0.0.0", "255.0.0.0", "192.0.2.1"},
                                    {"172.17.0.0", "255.255.0.0", "192.0.2.1"},
                                    {"198.51.100.7", "255.255.255.255", "192.0.2.1"}};
    EXPECT_EQ(parse_classful_routes("10.0.0.0/192.0.2.1 172.17.0.0/192.0.2.1 198.51.100.7/192.0.2.1 "
                                    "0.0.0.0/192.0.2.1 1.2.3.4/evil"),
              want);
}

// The routes a lease hook keeps for set_routes: written as data, and every line checked again
// when it is read back (the file lives in /tmp).
TEST(DhcpRoutes, RouteFileRoundTripAndHostileLines) {
    std::vector<dhcp_route> routes = {{"172.16.0.0", "255.240.0.0", "10.0.0.1"},
                                      {"198.51.100.7", "255.255.255.255", "10.0.0.1"},
                                      {"0.0.0.0", "0.0.0.0", "10.0.0.1"},
                                      {"10.9.0.0", "255.0.255.0", "10.0.0.1"}};   // no netmask: dropped
    std::string text = server_routes_text("eth1", routes);
    EXPECT_EQ(text, "172.16.0.0/12 10.0.0.1 eth1\n198.51.100.7/32 10.0.0.1 eth1\n0.0.0.0/0 10.0.0.1 eth1\n");
    std::vector<stored_route> want = {{routes[0], "eth1"}, {routes[1], "eth1"}, {routes[2], "eth1"}};
    EXPECT_EQ(parse_server_routes(text), want);
    // A bad interface name would spoil every line, so the whole text is empty.
    EXPECT_EQ(server_routes_text("eth1;reboot", routes), "");

    EXPECT_EQ(parse_server_routes("$(touch /tmp/x) 10.0.0.1 eth1\n"
                                  "10.1.0.0/16 10.0.0.1;reboot eth1\n"
                                  "10.2.0.0/16 10.0.0.1 eth1;reboot\n"
                                  "10.3.0.0/33 10.0.0.1 eth1\n"
                                  "10.4.0.0/16 10.0.0.1\n"
                                  "10.5.0.0/16 10.0.0.1 eth1 extra\n"
                                  "10.6.0.0/16 10.0.0.1 eth1 10.7.0.0/16 10.0.0.1 eth1\n"
                                  "10.8.1.0/16 10.0.0.1 eth2\n"),
              (std::vector<stored_route>{{{"10.8.0.0", "255.255.0.0", "10.0.0.1"}, "eth2"}}));
}

TEST(LeaseExpiry, InfiniteLeaseDoesNotOverflow) {
    EXPECT_EQ(lease_expiry(1000, 600), 1600);
    EXPECT_EQ(lease_expiry(1000, 0), 1000);
    // The sum does not fit an int and would wrap to a time in the past, so it is capped at
    // INT_MAX. A negative lease counts as 0.
    EXPECT_EQ(lease_expiry(1000, 4294967295LL), INT_MAX);
    EXPECT_EQ(lease_expiry(INT_MAX, 1), INT_MAX);
    EXPECT_EQ(lease_expiry(5, -3), 5);
}

TEST(AddressHelpers, NetmaskBroadcastNetwork) {
    for (const char *m : {"255.255.255.0", "0.0.0.0", "255.255.255.255", "255.240.0.0"})
        EXPECT_TRUE(valid_netmask(m)) << m;
    for (const char *m : {"255.0.255.0", "0.0.0.255", "255.255.255", "", "10.0.0.1"})
        EXPECT_FALSE(valid_netmask(m)) << m;
    EXPECT_EQ(get_broadcast("10.1.2.3", "255.255.255.0"), "10.1.2.255");
    EXPECT_EQ(get_broadcast("10.1.2.3", "255.0.255.0"), "");
    EXPECT_EQ(get_network("10.1.2.3", "255.255.0.0"), "10.1.0.0");
    EXPECT_EQ(getIPFromName("192.0.2.9"), "192.0.2.9");
    EXPECT_EQ(getIPFromName("bad name;x"), "0.0.0.0");
}

}   // namespace
