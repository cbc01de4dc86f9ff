// The DNS and DHCP server's configuration: text written from the store, checked by dnsmasq itself.
#include "platform/nvram.h"
#include "platform/valid.h"
#include "services/dnsmasq.h"
#include "services/dnsmasq_peer.h"

#include "text_lines.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Sets router options in the store, has dnsmasq_config() write the server's configuration, and
// checks lines, their order and what must be absent. Most tests go through the fixture's conf(),
// which also submits each text to dnsmasq's own checker. Generating a configuration can write to
// the store as well, so some tests read keys back afterwards. Keys stay set within a test until
// SetUp() is called again, and several checks build on the ones before.
bool has_prefix(const std::string &text, const std::string &prefix) {
    for (const std::string &l : lines_of(text))
        if (l.rfind(prefix, 0) == 0)
            return true;
    return false;
}

class DnsmasqConfig : public ::testing::Test {
protected:
    void SetUp() override {
        nvram_clear();
        nvram_set_many({{"dnsmasq_enable", "1"}, {"lan_proto", "dhcp"}, {"lan_ifname", "br0"},
                        {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
                        {"dhcp_start", "192.168.1.100"}, {"dhcp_num", "50"}, {"dhcp_lease", "1440"},
                        {"wan_dns", "9.9.9.9"}});
    }
    // A rejected text fails the test but is still returned, so the caller's own checks run too. It
    // passes false; StaticLeases calls dnsmasq_config() itself because it needs true.
    std::string conf() {
        std::string c = dnsmasq_config(false);
        EXPECT_TRUE(dns_peer::dnsmasq_accepts(c, rfc6761_conf, trust_anchors_conf));
        return c;
    }
};

TEST(DhcpPool, LastAddressCarriesOverAllOctets) {
    struct {
        const char *first;
        long count;
        bool ok;
        const char *from, *to;
    } cases[] = {
        {"192.168.1.100", 50, true, "192.168.1.100", "192.168.1.149"},
        {"10.0.0.250", 10, true, "10.0.0.250", "10.0.1.3"},
        {"10.0.255.255", 2, true, "10.0.255.255", "10.1.0.0"},
        {"192.168.1.100", 1, true, "192.168.1.100", "192.168.1.100"},
        {"192.168.1.100", 0, false, "", ""},
        {"255.255.255.250", 10, false, "", ""},
        {"100", 10, false, "", ""},
        {"192.168.1.1\ndhcp-script=/tmp/x", 10, false, "", ""},
    };
    for (const auto &c : cases) {
        std::string from, to;
        EXPECT_EQ(dhcp_pool_range(c.first, c.count, from, to), c.ok) << c.first;
        // After a refusal the output strings are not looked at, so callers must go by the return
        // value.
        if (c.ok) {
            EXPECT_EQ(from, c.from);
            EXPECT_EQ(to, c.to);
        }
    }
}

// Comparing the whole text pins the order of the lines too. The pool ends at 100 + 50 - 1 = 149.
TEST_F(DnsmasqConfig, PlainLanServerWholeFile) {
    EXPECT_EQ(conf(),
              "interface=br0\n"
              "resolv-file=/tmp/resolv.dnsmasq\n"
              "dhcp-leasefile=/tmp/dnsmasq.leases\n"
              "dhcp-lease-max=50\n"
              "dhcp-option=br0,3,192.168.1.1\n"
              "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n"
              "bogus-priv\n"
              "conf-file=/etc/rfc6761.conf\n"
              "clear-on-reload\n"
              "dhcp-option=252,\"\\n\"\n"
              "cache-size=1500\n"
              "dns-forward-max=150\n");
}

TEST_F(DnsmasqConfig, StaticLeases) {
    // Entries are separated by blanks and read MAC=name=address=minutes. The first leaves the
    // minutes empty, which gives an infinite lease; the second's 60 becomes "60m".
    nvram_set_many({{"static_leasenum", "6"},
                    {"static_leases", "aa:bb:cc:dd:ee:01=printer=192.168.1.20= "
                                      "aa:bb:cc:dd:ee:02=nas=192.168.1.21=60 "
                                      "aa:bb:cc:dd:ee:03==192.168.1.22=60 "           // no name: skipped
                                      "not-a-mac=tv=192.168.1.23=60 "                 // bad MAC: dropped
                                      "aa:bb:cc:dd:ee:05=a\"b=192.168.1.24="}});      // bad name: dropped
    nvram_set("dnsmasq_lease_192.168.1.21", "stale");
    nvram_set("dnsmasq_lease_192.168.1.99", "dynamic");
    std::string c = dnsmasq_config(true);
    EXPECT_TRUE(dns_peer::dnsmasq_accepts(c, rfc6761_conf, trust_anchors_conf));
    EXPECT_TRUE(has_line(c, "dhcp-host=aa:bb:cc:dd:ee:01,printer,192.168.1.20,infinite"));
    EXPECT_TRUE(has_line(c, "dhcp-host=aa:bb:cc:dd:ee:02,nas,192.168.1.21,60m"));
    int hosts = 0;
    // Adds one for each line that starts with "dhcp-host="; of the five entries just the first two
    // may produce one.
    for (const std::string &l : lines_of(c))
        hosts += l.rfind("dhcp-host=", 0) == 0;
    EXPECT_EQ(hosts, 2);
    // The limit is the pool plus the stored static_leasenum, 50 + 6 = 56, and not the number of
    // entries that were accepted.
    EXPECT_TRUE(has_line(c, "dhcp-lease-max=56"));
    // the stale lease key of a static host goes when the list changed; other leases stay
    EXPECT_FALSE(nvram_exists("dnsmasq_lease_192.168.1.21"));
    EXPECT_TRUE(nvram_exists("dnsmasq_lease_192.168.1.99"));
}

// Values from the store and from the WAN's DHCP server never add lines of their own.
TEST_F(DnsmasqConfig, HostileValuesAreDropped) {
    // The newline in each value would start a directive of its own if it were copied through. The
    // extra interface list is cut rather than lost: tun0 and eth9 stay, the rest goes.
    nvram_set_many({{"lan_ifname", "br0\ndhcp-script=/tmp/evil"},
                    {"dhcp_domain", "wan"},
                    {"wan_get_domain", "isp.example\nconf-file=/tmp/evil"},
                    {"dnsmasq_addif", "tun0,eth9\nconf-file=/tmp/evil"},
                    {"wan_wins", "1.2.3.4\nconf-file=/tmp/evil"},
                    {"static_leasenum", "1"},
                    {"static_leases", "aa:bb:cc:dd:ee:01=pc\ndhcp-script=/tmp/evil=192.168.1.20="}});
    std::string c = conf();
    EXPECT_EQ(c.find("/tmp/evil"), std::string::npos) << c;
    EXPECT_FALSE(has_prefix(c, "domain="));
    EXPECT_FALSE(has_prefix(c, "dhcp-range="));   // no valid LAN interface: no LAN pool
    EXPECT_TRUE(has_line(c, "interface=tun0,eth9"));

    nvram_set("wan_get_domain", "isp.example");
    EXPECT_TRUE(has_line(conf(), "domain=isp.example"));
    // wan_get_domain is still set here, so this shows that wan_domain takes precedence over it.
    nvram_set("wan_domain", "home.example");
    EXPECT_TRUE(has_line(conf(), "domain=home.example"));
}

// The interface line: every item separated by exactly one ",", whichever items are present.
TEST_F(DnsmasqConfig, ListenLine) {
    // An mdhcpd entry reads interface>On or Off>first host>count>lease minutes, and the last part
    // may be missing. With the LAN left to the forwarder and nothing else to serve, the line names
    // lo, since dnsmasq listens on all interfaces when it is given none.
    struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> keys;
        const char *line;
    } cases[] = {
        {"lan only", {}, "interface=br0"},
        {"forwarder: LAN not served", {{"dhcpfwd_enable", "1"}}, "interface=lo"},
        {"forwarder with DNSCrypt still serves the LAN", {{"dhcpfwd_enable", "1"}, {"dns_crypt", "1"}}, "interface=br0"},
        {"forwarder, extra interfaces and an extra DHCP interface",
         {{"dhcpfwd_enable", "1"}, {"dnsmasq_addif", "tun0"}, {"mdhcpd_count", "1"}, {"mdhcpd", "eth2>On>100>20>60"},
          {"eth2_ipaddr", "10.2.0.1"}, {"eth2_netmask", "255.255.255.0"}},
         "interface=tun0,eth2"},
        {"extra DHCP interfaces, the first not served, one off",
         {{"mdhcpd_count", "3"}, {"mdhcpd", "eth2>On>100>20>60 eth3>Off>1>5>60 eth4>On>50>10"},
          {"eth2_ipaddr", "10.2.0.1"}, {"eth2_netmask", "255.255.255.0"},
          {"eth3_ipaddr", "10.3.0.1"}, {"eth3_netmask", "255.255.255.0"},
          {"eth4_ipaddr", "10.4.0.1"}, {"eth4_netmask", "255.255.0.0"}},
         "interface=br0,eth2,eth4"},
        {"hotspot beside the LAN", {{"chilli_enable", "1"}, {"chilli_interface", "wlan0"}}, "interface=wlan0,br0"},
        {"hotspot, LAN not served", {{"hotss_enable", "1"}, {"hotss_interface", "wlan1"}, {"dhcpfwd_enable", "1"}},
         "interface=wlan1"},
        {"PPTP server: by address", {{"pptpd_enable", "1"}, {"dnsmasq_addlisten", "10.9.0.1"}},
         "listen-address=127.0.0.1,192.168.1.1,10.9.0.1"},
    };
    for (const auto &c : cases) {
        // Clears the keys of the previous case, which nvram_set_many would leave in place.
        SetUp();
        nvram_set_many(c.keys);
        std::string text = conf();
        // The line must come first in the file; at() throws on an empty text instead of reading
        // past the end.
        EXPECT_EQ(lines_of(text).at(0), c.line) << c.name;
    }
}

TEST_F(DnsmasqConfig, ExtraDhcpInterfacePools) {
    nvram_set_many({{"mdhcpd_count", "2"}, {"mdhcpd", "eth2>On>100>20>60 eth4>On>50>10"},
                    {"eth2_ipaddr", "10.2.0.1"}, {"eth2_netmask", "255.255.255.0"},
                    {"eth4_ipaddr", "10.4.7.1"}, {"eth4_netmask", "255.255.0.0"}});
    std::string c = conf();
    // All pools add up: 50 for the LAN, 20 for eth2 and 10 for eth4.
    EXPECT_TRUE(has_line(c, "dhcp-lease-max=80"));
    EXPECT_TRUE(has_line(c, "dhcp-option=eth2,3,10.2.0.1"));
    // The pool starts at host 100 of the interface's network and ends at 100 + 20 - 1 = 119.
    EXPECT_TRUE(has_line(c, "dhcp-range=eth2,10.2.0.100,10.2.0.119,255.255.255.0,60m"));
    EXPECT_TRUE(has_line(c, "dhcp-range=eth4,10.4.0.50,10.4.0.59,255.255.0.0,3660m"));
}

TEST_F(DnsmasqConfig, ForwarderLeavesNoLanPool) {
    nvram_set("dhcpfwd_enable", "1");
    std::string c = conf();
    EXPECT_FALSE(has_prefix(c, "dhcp-range="));
    EXPECT_FALSE(has_prefix(c, "dhcp-leasefile="));
    EXPECT_NE(c.find("interface=lo\n"), std::string::npos);
}

TEST_F(DnsmasqConfig, UpstreamChoice) {
    nvram_set_many({{"smartdns", "1"}, {"dns_crypt", "1"}});
    std::string c = conf();
    // Building the configuration settles the conflict in the store itself: smartdns wins and
    // dns_crypt is set back to 0. The key therefore has to be read after conf().
    EXPECT_EQ(nvram_safe_get("dns_crypt"), "0");
    EXPECT_NE(c.find("server=127.0.0.1#6053\nno-resolv\n"), std::string::npos);
    EXPECT_FALSE(has_line(c, "server=127.0.0.1#30"));
    EXPECT_TRUE(has_line(c, "cache-size=0"));
    // With smartdns alone dnsmasq's own cache is off; DNSSEC brings it back to 1500.
    nvram_set("dnssec", "1");
    EXPECT_TRUE(has_line(conf(), "cache-size=1500"));

    SetUp();
    // Between these two dns_crypt wins, and recursive_dns is the key that is reset.
    nvram_set_many({{"dns_crypt", "1"}, {"recursive_dns", "1"}});
    c = conf();
    EXPECT_EQ(nvram_safe_get("recursive_dns"), "0");
    EXPECT_TRUE(has_line(c, "server=127.0.0.1#30"));
    EXPECT_FALSE(has_line(c, "server=127.0.0.1#7053"));

    SetUp();
    nvram_set_many({{"recursive_dns", "1"}, {"tor_enable", "1"}, {"dnsmasq_strict", "1"}});
    c = conf();
    // One search over joined lines checks their order as well. The recursive resolver and Tor do
    // not exclude each other, so both servers are listed.
    EXPECT_NE(c.find("resolv-file=/tmp/resolv.dnsmasq\nstrict-order\nserver=127.0.0.1#7053\nno-resolv\n"
                     "server=192.168.1.1#5353\n"),
              std::string::npos)
        << c;
}

TEST_F(DnsmasqConfig, DnsOffWritesPortZeroAlsoWithoutDhcp) {
    nvram_set_many({{"dns_dnsmasq", "0"}, {"wan_get_dns", "8.8.8.8 9.9.9.9"}});
    std::string c = conf();
    EXPECT_NE(c.find("port=0\ndhcp-option=6,9.9.9.9,8.8.8.8\n"), std::string::npos) << c;
    nvram_set("recursive_dns", "1");
    // With a local resolver running, clients are sent to the router's own address instead.
    EXPECT_TRUE(has_line(conf(), "dhcp-option=6,192.168.1.1"));

    // no DHCP at all: dnsmasq must still keep off port 53, which a local resolver now holds
    nvram_set("lan_proto", "static");
    c = conf();
    EXPECT_FALSE(has_prefix(c, "dhcp-leasefile="));
    EXPECT_FALSE(has_prefix(c, "dhcp-option=6"));
    EXPECT_TRUE(has_line(c, "port=0"));
}

TEST_F(DnsmasqConfig, OptionsAndFixedSwitches) {
    nvram_set_many({{"dnsmasq_options", "cache-size=5000\nlog-queries"}, {"dnssec", "1"}, {"dnssec_cu", "1"},
                    {"ntp_enable", "1"}, {"dnssec_proxy", "1"}, {"dnsmasq_rc", "1"}, {"dnsmasq_no_dns_rebind", "1"},
                    {"dnsmasq_add_mac", "1"}, {"auth_dnsmasq", "1"}, {"privoxy_enable", "1"},
                    {"dhcpd_usenvram", "1"}});
    std::string c = conf();
    // A cache-size among the user's options replaces the built-in line, while dns-forward-max,
    // which they do not mention, stays.
    EXPECT_FALSE(has_line(c, "cache-size=1500"));
    EXPECT_TRUE(has_line(c, "dns-forward-max=150"));
    EXPECT_NE(c.find("\ncache-size=5000\nlog-queries\n"), std::string::npos);
    // "log-queries" and its newline are 12 characters, so this proves that the user's options
    // close the file.
    EXPECT_EQ(c.substr(c.size() - 12), "log-queries\n");
    for (const char *l : {"conf-file=/etc/trust-anchors.conf", "dnssec", "dnssec-check-unsigned", "proxy-dnssec",
                          "dhcp-rapid-commit", "stop-dns-rebind", "add-mac", "dhcp-authoritative", "leasefile-ro",
                          "dhcp-script=/etc/lease_update.sh", "dhcp-option=252,http://192.168.1.1/wpad.dat"})
        EXPECT_TRUE(has_line(c, l)) << l;
    EXPECT_FALSE(has_line(c, "dnssec-no-timecheck"));
    nvram_set("privoxy_transp_enable", "1");
    EXPECT_TRUE(has_prefix(conf(), "dhcp-option=252,http://config."));
}

TEST_F(DnsmasqConfig, BlockListsAndCanary) {
    nvram_set_many({{"dnsmasq_ms_telemetry", "1"}, {"dnsmasq_ubnt_telemetry", "1"}, {"dns_redirectdot", "1"}});
    std::string c = conf();
    std::set<std::string_view> seen;
    for (auto *list : {&os_telemetry_hosts, &device_telemetry_hosts})
        for (std::string_view h : *list) {
            EXPECT_TRUE(valid_hostname(h)) << h;
            // The set spans both lists, so a host that is in each of them is caught too; insert()
            // reports false for a name already there.
            EXPECT_TRUE(seen.insert(h).second) << "twice: " << h;
            // A server line with a domain but no address keeps dnsmasq from forwarding queries for
            // that name.
            EXPECT_TRUE(has_line(c, fmt::format("server=/{}/", h))) << h;
        }
    EXPECT_EQ(device_telemetry_hosts.size(), 6u);
    EXPECT_TRUE(has_line(c, fmt::format("address=/{}/", doh_canary_domain)));
}

}   // namespace
