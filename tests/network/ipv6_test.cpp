// The DHCPv6 client's configuration text and the client's state hook.
#include "network/ipv6.h"
#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The five cleared keys start each test from plain DHCP with no prefix length and no client
// options, so a test sets just what it checks. Without the clearing, a value set by one test would
// still be there in the next.
class Dhcp6cConfig : public ::testing::Test {
protected:
    void SetUp() override {
        nvram_set("lan_ifname", "br0");
        nvram_set("wan_proto", "dhcp");
        for (const char *k :
             {"ipv6_pf_len", "dhcp6c_authentication", "dhcp6c_clientid", "dhcp6c_vendorclass", "dhcp6c_userclass"})
            nvram_safe_unset(k);
    }
};

// Compares the whole text, so order, indentation and line ends count. The argument names the first
// block, lan_ifname the prefix-interface, and sla-len is 64 - 56 = 8.
TEST_F(Dhcp6cConfig, WholeTextForADelegatedSlash56) {
    nvram_set("ipv6_pf_len", "56");
    EXPECT_EQ(dhcp6c_config("eth1"), "interface eth1 {\n"
                                     " send ia-pd 0;\n"
                                     " send rapid-commit;\n"
                                     " request domain-name-servers;\n"
                                     " script \"/sbin/dhcp6c-state\";\n"
                                     "};\n"
                                     "id-assoc pd 0 {\n"
                                     " prefix-interface br0 {\n"
                                     "  sla-id 0;\n"
                                     "  sla-len 8;\n"
                                     " };\n"
                                     "};\n"
                                     "id-assoc na 0 { };\n");
}

// The SLA bits make the delegated prefix a /64 on the LAN; nothing to add for /64 and longer, and an
// unset or unusable length counts as 64.
TEST_F(Dhcp6cConfig, SlaLenFromPrefixLength) {
    // The value is 64 minus the length: 48 gives 16, 1 gives 63. For 96 the difference would be
    // negative, so 0 is written; 0, -8, "x" and the empty value count as 64 and give 0 as well.
    const std::pair<const char *, const char *> cases[] = {
        {"56", "8"}, {"48", "16"}, {"1", "63"}, {"64", "0"}, {"0", "0"},
        {"", "0"},   {"96", "0"},  {"-8", "0"}, {"x", "0"},
    };
    for (auto [len, sla] : cases) {
        nvram_set("ipv6_pf_len", len);
        // The closing ";\n" is part of the search, so an expected 6 could not be satisfied by 63.
        EXPECT_NE(dhcp6c_config("eth1").find(std::string("  sla-len ") + sla + ";\n"), std::string::npos)
            << "ipv6_pf_len " << len;
    }
}

TEST_F(Dhcp6cConfig, AuthenticatedWanSendsRawOptions) {
    nvram_set("dhcp6c_userclass", "ab");
    EXPECT_EQ(dhcp6c_config("eth1").find("raw-option"), std::string::npos);   // only for dhcp_auth
    nvram_set("wan_proto", "dhcp_auth");
    nvram_set("dhcp6c_vendorclass", "A");
    nvram_set("dhcp6c_clientid", "0a0B");
    nvram_set("dhcp6c_authentication", "12\";x");   // no hexadecimal string: left out
    std::string c = dhcp6c_config("eth1");
    // Option 6 is a list of two-byte option codes: 11, 17, 23 and 24.
    EXPECT_NE(c.find("send raw-option 6 00:0b:00:11:00:17:00:18;\n"), std::string::npos) << c;
    // The user class "ab" goes out as a two-byte length, 00:02, and then its characters, 61:62.
    EXPECT_NE(c.find("send raw-option 15 00:02:61:62;\n"), std::string::npos) << c;
    // The vendor class has four bytes in front, 00:00:04:0e, before the same length and text form:
    // 00:01 for one character, 41 for "A".
    EXPECT_NE(c.find("send raw-option 16 00:00:04:0e:00:01:41;\n"), std::string::npos) << c;
    // The client id is already hexadecimal, so it is split into byte pairs with the case of its
    // digits kept, and no length is put before it.
    EXPECT_NE(c.find("send raw-option 1 0a:0B;\n"), std::string::npos) << c;
    // The bad value drops the whole option; sending the valid "12" in front of the quote would
    // fail here too.
    EXPECT_EQ(c.find("raw-option 11"), std::string::npos) << c;
    EXPECT_EQ(c.find("x;"), std::string::npos) << c;
}

// The hook under a temporary root. radvd is switched off, so its "restart" is the stop, which
// removes its pid file: a pid file left in place shows that nothing was restarted.
class Dhcp6cState : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        char tmpl[] = "/tmp/ipv6-root.XXXXXX";
        // mkdtemp writes the generated name into its argument, so the template has to be a
        // writable array and not a string literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char *d : {"/tmp", "/var/run", "/etc"})
            std::filesystem::create_directories(root + d);
        ASSERT_TRUE(set_sys_root(root));
        nvram_set("ipv6_enable", "1");
        nvram_set("radvd_enable", "0");
        nvram_set("dhcp6s_enable", "0");
        for (const char *k : {"lan_ifname", "ipv6_rtr_addr", "ipv6_prefix", "ipv6_get_dns", "ipv6_get_domain",
                              "ipv6_get_sip_name", "ipv6_get_sip_servers"})
            nvram_safe_unset(k);
        // The hook takes the server's answer from these environment variables; one left over from
        // the calling shell or an earlier test would count as an answer.
        for (const char *v : {"new_domain_name_servers", "new_domain_name", "new_sip_name", "new_sip_servers"})
            unsetenv(v);
    }
    void TearDown() override {
        for (const char *v : {"new_domain_name_servers", "new_domain_name", "new_sip_name", "new_sip_servers"})
            unsetenv(v);
        // The root setting outlives the fixture object, so it is reset before the tree is removed;
        // otherwise later paths would point into a deleted directory.
        set_sys_root("");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string pid_file() const { return sys_path("/var/run/radvd.pid"); }
    // Tells whether the pid file has gone since the last call, then writes it again so that the
    // next call sees later restarts only. Asking twice without a hook run in between gives false
    // the second time.
    bool restarted() {
        bool gone = !f_exists(pid_file());
        write_file(pid_file(), "1\n");
        return gone;
    }
    static int hook() {
        char name[] = "dhcp6c-state";
        char *argv[] = {name, nullptr};
        return dhcp6c_state_main(1, argv);
    }
};

TEST_F(Dhcp6cState, ChangedValuesRestartOnceAndUnchangedOnesNothing) {
    ASSERT_TRUE(restarted());   // (writes the pid file)
    // The word "bad;x" is no address and is dropped, while the good ones on both sides of it are
    // kept in order.
    setenv("new_domain_name_servers", "2001:db8::53 bad;x 2001:db8::54", 1);
    // Of the domain words the first valid one is stored: the one with the quote is skipped,
    // isp.example is taken and other.example is ignored.
    setenv("new_domain_name", "bad\"name isp.example other.example", 1);
    setenv("new_sip_name", "sip.example", 1);
    ASSERT_EQ(hook(), 0);
    EXPECT_EQ(nvram_safe_get("ipv6_get_dns"), "2001:db8::53 2001:db8::54");
    EXPECT_EQ(nvram_safe_get("ipv6_get_domain"), "isp.example");
    EXPECT_EQ(nvram_safe_get("ipv6_get_sip_name"), "sip.example");
    EXPECT_TRUE(restarted());

    // The environment is the same, so the values match what nvram already holds and the pid file
    // stays.
    ASSERT_EQ(hook(), 0);   // the same answer again
    EXPECT_FALSE(restarted());

    unsetenv("new_sip_name");   // a value the server no longer sends is cleared
    ASSERT_EQ(hook(), 0);
    EXPECT_FALSE(nvram_exists("ipv6_get_sip_name"));
    EXPECT_TRUE(restarted());
}

}   // namespace
