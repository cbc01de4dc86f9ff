/*
 * Exercises the LAN helpers that turn settings into a port list, a bridge name, the hosts file or
 * a base MAC. Input goes in through arguments and nvram, and results are read from return values,
 * the file or nvram again. The port list and bridge tests need nothing else, but the hosts and MAC
 * tests change the machine they run on and ask for SANDBOX=1. For the hosts file, write_hosts()
 * rewrites the whole content while add_host() appends one line. Since nvram is shared between
 * tests, the hosts tests clear the keys they depend on before they start.
 */
#include "network/lan.h"
#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// A "*" turns into swconfig's "t" for a tagged port, and a "u" is dropped because untagged is the
// plain form. The marks count on any port, as "1*" becoming "1t" shows.
TEST(SwitchPorts, ConvertedForSwconfig) {
    EXPECT_EQ(swconfig_ports("0 1 2 3 5*"), "0 1 2 3 5t");
    EXPECT_EQ(swconfig_ports("1 2 3 4 5u"), "1 2 3 4 5");
    EXPECT_EQ(swconfig_ports("0u 1* 5*"), "0 1t 5t");
    EXPECT_EQ(swconfig_ports(""), "");
}

TEST(LanBridge, ConfiguredBridgeOfAnInterface) {
    nvram_set("lan_ifname", "br0");
    // Entries are separated by blanks and their fields by ">": bridge, interface, then optional
    // numbers. eth4 has an entry, but under EOP1, and still resolves to lan_ifname, as does vlan1,
    // which has no entry.
    nvram_set("bridgesif", "br1>eth3>63>0>0>100 EOP1>eth4>63 br2>eth1");
    EXPECT_EQ(lan_bridge_of("eth3"), "br1");
    EXPECT_EQ(lan_bridge_of("eth1"), "br2");
    EXPECT_EQ(lan_bridge_of("eth4"), "br0");
    EXPECT_EQ(lan_bridge_of("vlan1"), "br0");
    nvram_unset("bridgesif");
}

// The hosts file is the real /tmp/hosts: only inside the sandbox.
class Hosts : public ::testing::Test {
protected:
    void SetUp() override {
        const char *sb = std::getenv("SANDBOX");
        if (!sb || std::string(sb) != "1")
            GTEST_FAIL() << "writes /tmp/hosts: run inside tests/sandbox/enter";
        // The tests compare the complete file and one plants a link at this path, so nothing may
        // be left there from before.
        unlink(HOSTS_FILE);
        for (const char *k : {"lan_domain", "wan_hostname", "router_name", "lan_ipaddr"})
            nvram_safe_unset(k);
    }
    void TearDown() override { unlink(HOSTS_FILE); }
};

TEST_F(Hosts, WriteHostsWithAndWithoutName) {
    write_hosts();
    EXPECT_EQ(read_file(HOSTS_FILE), "127.0.0.1\tlocalhost\n");

    // Both names are set to show which one counts: wan_hostname wins, and "gw" appears nowhere.
    // The name is written twice, bare and with the domain.
    nvram_set("router_name", "gw");
    nvram_set("wan_hostname", "edge");
    nvram_set("lan_ipaddr", "192.168.1.1");
    nvram_set("lan_domain", "home.arpa");
    write_hosts();
    EXPECT_EQ(read_file(HOSTS_FILE), "127.0.0.1\tlocalhost\n192.168.1.1\tedge\n192.168.1.1\tedge.home.arpa\n");
}

// The last argument decides whether lan_domain is appended. The result is 0 for a line added and 1
// for a name already present, in which case the first address stays. Whole words are compared, so
// "nas" does not match "nas.lan".
TEST_F(Hosts, AddHostKeepsOneEntryPerName) {
    nvram_set("lan_domain", "lan");
    EXPECT_EQ(add_host("nas", "192.168.1.5", 1), 0);
    EXPECT_EQ(add_host("nas", "192.168.1.6", 1), 1);        // "nas.lan" already stands there
    EXPECT_EQ(add_host("nas", "192.168.1.6", 0), 0);        // "nas" alone does not
    EXPECT_EQ(add_host("localhost", "127.0.0.1", 1), 0);    // never with the domain
    EXPECT_EQ(add_host("192.168.1.5", "192.168.1.7", 0), 1);   // any word counts, addresses too
    EXPECT_EQ(add_host("v6", "fd00::5", 0), 0);
    EXPECT_EQ(read_file(HOSTS_FILE),
              "192.168.1.5\tnas.lan\n192.168.1.6\tnas\n127.0.0.1\tlocalhost\nfd00::5\tv6\n");
}

TEST_F(Hosts, HostileNamesAndAddressesRefused) {
    // A blank, tab or line break in either value would add a word or a whole line to the file, so
    // the call is refused and not trimmed.
    const std::pair<const char *, const char *> refused[] = {
        {"evil host", "192.168.1.5"},   {"evil\n10.0.0.1\tbank", "192.168.1.5"},
        {"tab\tname", "192.168.1.5"},   {"bell\x07", "192.168.1.5"},
        {"", "192.168.1.5"},            {"ok", ""},
        {"ok", "192.168.1.5\nx"},       {"ok", "not-an-address"},
        {"ok", "192.168.1.5 other"},
    };
    for (const auto &[name, addr] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(add_host(name, addr, 0), -1);
    }
    // a domain with a blank would forge a second name on the line
    nvram_set("lan_domain", "lan other");
    EXPECT_EQ(add_host("nas", "192.168.1.5", 1), -1);
    // None of the refusals may even create the file.
    EXPECT_FALSE(f_exists(HOSTS_FILE));
}

TEST_F(Hosts, PlantedLinkNotFollowed) {
    std::string target = "/tmp/hosts-link-target";
    write_file(target, "keep\n");
    // symlink() fails when the path exists, so this relies on the unlink in SetUp.
    ASSERT_EQ(symlink(target.c_str(), HOSTS_FILE), 0);
    EXPECT_EQ(add_host("nas", "192.168.1.5", 0), -1);
    EXPECT_EQ(read_file(target), "keep\n");
    // a full rewrite removes the link and writes a file of its own
    write_hosts();
    EXPECT_EQ(read_file(HOSTS_FILE), "127.0.0.1\tlocalhost\n");
    // The hosts file would read the same if the text had been written through the link, so the
    // target is checked as well.
    EXPECT_EQ(read_file(target), "keep\n");
    unlink(target.c_str());
}

}   // namespace

namespace {

// A router named like a board identifier is not that board: its base MAC is left as it is.
TEST(LanMac, RouterNameIsNotTheBoard) {
    const char *sb = std::getenv("SANDBOX");
    ASSERT_TRUE(sb && std::string(sb) == "1") << "changes interfaces: run inside tests/sandbox/enter";
    // A veth pair gives the call an interface whose MAC can change without touching a real port.
    ASSERT_EQ(eval_va("ip", "link", "add", "lanmac0", "type", "veth", "peer", "name", "lanmac1"), 0);
    nvram_set("router_name", "15895");
    nvram_set("et0macaddr", "001122334450");
    nvram_set("wl0_hwaddr", "00:11:22:33:44:60");
    nvram_safe_unset("lan_hwaddr");
    set_lan_hwaddr("lanmac0");
    EXPECT_EQ(nvram_safe_get("et0macaddr"), "001122334450");
    // A stored LAN address shows that the call did its work, so the unchanged et0macaddr is not
    // just the result of an early return.
    EXPECT_FALSE(nvram_safe_get("lan_hwaddr").empty());
    // Deleting one end of a veth pair removes the other too.
    eval_va("ip", "link", "del", "lanmac0");
    for (const char *k : {"router_name", "et0macaddr", "wl0_hwaddr", "lan_hwaddr"})
        nvram_safe_unset(k);
}

}   // namespace
