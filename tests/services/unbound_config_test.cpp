// The local resolvers' and the DHCP relay's configurations; unbound's checked by unbound-checkconf.
#include "platform/nvram.h"
#include "platform/utils.h"
#include "services/dnsmasq.h"
#include "services/dnsmasq_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Generates the configurations of unbound, SmartDNS and the DHCP relay from nvram keys and
// compares them with expected text; unbound's are also passed to its own checker. Each test starts
// from the fixture's base keys, then overrides some, and later steps within a test build on the
// earlier ones. Where a bad value must be dropped, a log mark is taken before the configuration is
// made, so that only the lines it causes are searched.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// What the system log receives from now on: the sandbox's listener writes each line to a file, a
// moment after it was sent.
class LogSince {
public:
    static constexpr const char *PATH = "/sandbox/syslog.log";
    // Must be constructed before the code under test runs: what is already in the log by then is
    // skipped.
    LogSince() : start_(read_file(PATH).size()) {}
    std::string text() const {
        std::string all = read_file(PATH);
        // A log that was cut shorter than the mark gives an empty text; substr would throw for a
        // start beyond the end.
        return all.size() > start_ ? all.substr(start_) : std::string();
    }
    // Waits up to 2 s for the text.
    bool has(const std::string &part) const {
        // The file is read again in each round because the line may arrive after the logging call
        // has returned. The first look comes before any sleep.
        for (int i = 0; i < 200; i++, msleep(10))
            if (contains(text(), part))
                return true;
        // An absent text costs the full wait, so the tests check absence with text(), after has()
        // has found the expected line.
        return false;
    }

private:
    size_t start_;
};

class Resolvers : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first, so that no key of an earlier test or case survives.
        nvram_clear();
        nvram_set_many({{"recursive_dns", "1"}, {"dnsmasq_enable", "1"}, {"lan_proto", "dhcp"},
                        {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
                        {"wan_ifname", "eth1"}, {"wan_get_dns", "8.8.8.8 1.1.1.1"}});
        hosts = dns_peer::temp_dir() + "/hosts";
        // The sixth line has a quote in its name and must be refused; the test of the log message
        // relies on that position. The comment line holds an address that must not turn up either.
        write_file(hosts, "127.0.0.1\tlocalhost\n::1 localhost ip6-localhost\n192.168.1.1\trouter\n"
                          "192.168.1.1\trouter.lan\n# 10.0.0.1 commented\n10.0.0.9 bad\"name\n"
                          "192.168.1.20\tprinter.lan\n");
    }
    std::string hosts;
};

TEST_F(Resolvers, UnboundThreadsSlabsAndRange) {
    // The slabs are the smallest power of two that is at least the thread count, and at least 2: 3
    // gives 4, 5 gives 8. Up to five threads the range equals 1024 / threads - 50, rounded down:
    // 1024 / 3 is 341, giving 291. For 32 threads that would be negative, and 32 is expected.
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
        // The text matches above cannot tell whether the file is valid as a whole; unbound's
        // checker can.
        EXPECT_TRUE(dns_peer::unbound_accepts(conf));
    }
}

TEST_F(Resolvers, UnboundPortAccessAndLocalData) {
    LogSince log;
    std::string conf = unbound_config(1, hosts);
    // rfind with position 0 matches only at the start, so this tests a prefix.
    EXPECT_TRUE(conf.rfind("server:\nverbosity: 1\ninterface: 0.0.0.0@7053\noutgoing-num-tcp: 10\n", 0) == 0) << conf;
    // The pattern runs on into "local-data:" to show that no further network is allowed after the
    // LAN. The /24 comes from the mask 255.255.255.0.
    EXPECT_TRUE(contains(conf, "access-control: 127.0.0.0/8 allow\naccess-control: 192.168.1.1/24 allow\nlocal-data:"));
    EXPECT_TRUE(contains(conf, "local-data: \"router A 192.168.1.1\"\n"));
    EXPECT_TRUE(contains(conf, "local-data: \"printer.lan A 192.168.1.20\"\n"));
    EXPECT_TRUE(contains(conf, "local-data: \"localhost AAAA ::1\"\n"));
    EXPECT_FALSE(contains(conf, "bad"));
    EXPECT_FALSE(contains(conf, "10.0.0.1"));
    // The two closing lines are 8 and 16 characters long with their newlines, 24 together.
    EXPECT_EQ(conf.substr(conf.size() - 24), "python:\nremote-control:\n");
    EXPECT_TRUE(dns_peer::unbound_accepts(conf));
    // Without the sandbox's log only these two checks are skipped; the rest of the test still
    // counts.
    if (f_exists(LogSince::PATH)) {
        EXPECT_TRUE(log.has(fmt::format("unbound: ignoring line 6 of {}: not an address and a host name", hosts)));
        // Looked at after has() succeeded, when the line in question has surely arrived.
        EXPECT_FALSE(contains(log.text(), "bad\"name")) << "the dropped name is not logged";
    }

    // dnsmasq's DNS off (or no dnsmasq): unbound answers on 53 itself, also for IPv6 and the prefix
    nvram_set_many({{"dns_dnsmasq", "0"}, {"ipv6_enable", "1"}, {"radvd_enable", "1"}, {"ipv6_prefix", "2001:db8:1::"}});
    conf = unbound_config(1, hosts);
    EXPECT_TRUE(contains(conf, "interface: 0.0.0.0@53\ninterface: ::0@53\n"));
    EXPECT_TRUE(contains(conf, "access-control: 2001:db8:1::/64 allow\naccess-control: 127.0.0.0/8 allow\n"));
    EXPECT_TRUE(dns_peer::unbound_accepts(conf));
    // The prefix key is still set, yet with 6to4 the allowed network is expected to be
    // 0:0:0:1::/64.
    nvram_set("ipv6_typ", "ipv6to4");
    conf = unbound_config(1, hosts);
    EXPECT_TRUE(contains(conf, "access-control: 0:0:0:1::/64 allow\n"));
    EXPECT_TRUE(dns_peer::unbound_accepts(conf));

    // beside SmartDNS unbound stays on its own port even without dnsmasq's DNS
    nvram_set("smartdns", "1");
    // dns_dnsmasq is still "0" from above, which alone would give port 53.
    EXPECT_EQ(unbound_port(), 7053);
    nvram_set_many({{"dns_dnsmasq", "1"}, {"smartdns", "0"}, {"dnsmasq_enable", "0"}, {"lan_proto", "static"}});
    EXPECT_EQ(unbound_port(), 53);   // dnsmasq does not run: nobody else holds port 53
}

TEST_F(Resolvers, SmartdnsFile) {
    // With recursive_dns off, the servers come from the fixture's wan_get_dns. dnsmasq's DNS is
    // on, so the port is 6053 and not 53.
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
    // The newline in the host name would add a server line; the name is left out entirely.
    std::string conf = smartdns_config();
    EXPECT_TRUE(contains(conf, "bind [::]:53\nbind-tcp [::]:53\n"));
    EXPECT_TRUE(contains(conf, "dnsmasq-lease-file /tmp/dnsmasq.leases\n"));
    // Tor's port 5353 is listed on the LAN address, unbound's 7053 on loopback.
    EXPECT_TRUE(contains(conf, "server 192.168.1.1:5353\nserver 127.0.0.1:7053\n"));
    EXPECT_FALSE(contains(conf, "8.8.8.8"));
    EXPECT_FALSE(contains(conf, "6.6.6.6"));
    EXPECT_FALSE(contains(conf, "server-name"));
}

TEST_F(Resolvers, DhcpRelayFile) {
    // Of the two extra networks only eth2 is marked "fwd"; eth3 has a range of its own and must
    // not appear in the relay's file.
    nvram_set_many({{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "10.0.0.1"}, {"wan_proto", "pppoe"},
                    {"mdhcpd_count", "2"}, {"mdhcpd", "eth2>fwd eth3>On>100>10"}});
    EXPECT_TRUE(dhcpfwd_wanted());
    // The LAN side interfaces carry "true false", the one towards the server "false true"; here
    // that is ppp0, because the WAN is PPPoE.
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

    // Each row gives the keys that select the interface towards the server. In the last one
    // dhcpfwd_ifname wins over the WAN's own interface.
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
        // Clears what the previous row set; otherwise "qmi" would carry over and the plain 3g row
        // would give wwan0 instead of ppp0.
        nvram_set_many({{"wan_proto", ""}, {"3gdata", ""}, {"dhcpfwd_ifname", ""}});
        nvram_set_many(s.keys);
        EXPECT_TRUE(contains(dhcpfwd_config(), s.line)) << s.line;
    }

    // The relay is off and the only extra network serves its own range, so nothing is left to
    // forward.
    nvram_set_many({{"dhcpfwd_enable", "0"}, {"mdhcpd", "eth2>On>1>5"}});
    EXPECT_FALSE(dhcpfwd_wanted());
}

// A value that cannot go into a file is left out with a log line that names its key (not the value).
TEST_F(Resolvers, DroppedValuesAreLogged) {
    // The log is the subject here, so a missing one fails the test instead of skipping checks.
    if (!f_exists(LogSince::PATH))
        GTEST_FAIL() << "no system log to read: run inside tests/sandbox/enter";
    using keys_t = std::vector<std::pair<std::string, std::string>>;
    const keys_t relay = {{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "10.0.0.1"}, {"wan_proto", "dhcp"}};
    struct {
        std::string (*config)();
        keys_t base, keys;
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
        // Undoes the previous case's keys, so that each message has one cause.
        SetUp();
        nvram_set_many(c.base);
        // Set after the base, so a case can override a key of it.
        nvram_set_many(c.keys);
        // Taken anew for each case; a message logged by an earlier one cannot satisfy this one.
        LogSince log;
        std::string conf = c.config();
        EXPECT_FALSE(contains(conf, c.left_out)) << c.logged << "\n" << conf;
        // The bad values with an injected part carry "evil" in it, so this catches a value that
        // was written only partly cleaned.
        EXPECT_FALSE(contains(conf, "evil")) << c.logged;
        EXPECT_TRUE(log.has(c.logged)) << c.logged << "\n" << log.text();
        EXPECT_FALSE(contains(log.text(), "evil")) << log.text();
    }
}

}   // namespace
