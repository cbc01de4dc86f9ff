// inadyn's configuration from the store, checked by Debian's inadyn --check-config where it knows the
// provider (the update itself runs in tests/services/test_ddns.py).
#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/runner.h"
#include "services/ddns.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

namespace {

// Stores one dynamic DNS account, has ddns_config() render it as inadyn's configuration, and
// compares the result whole or by fragments through has(). Where inadyn knows the provider,
// inadyn_accepts() also hands the text to the program's own parser. Loops call SetUp() themselves,
// because gtest runs it once per test and keys of one case would otherwise leak into the next.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Writes the text to a file in a fresh private directory and takes exit status 0 as acceptance; a
// directory that cannot be made counts as refusal. The template is an array because mkdtemp writes
// the final name into it, and the file goes first because rmdir removes only empty directories.
bool inadyn_accepts(const std::string &conf) {
    char dir[] = "/tmp/ddns_test.XXXXXX";
    if (!mkdtemp(dir))
        return false;
    std::string path = std::string(dir) + "/inadyn.conf";
    write_file(path, conf, 0600);
    eval_opts o;
    o.silence = true;
    int st = _evalpid({"inadyn", "--check-config", "-f", path}, o);
    unlink(path.c_str());
    rmdir(dir);
    return st == 0;
}

// The base account belongs to provider 1, whose keys carry no number; the other providers tested
// here read keys ending in "_" and their number.
class Ddns : public ::testing::Test {
protected:
    void SetUp() override {
        nvram_clear();
        nvram_set_many({{"ddns_enable", "1"}, {"ddns_username", "alice"}, {"ddns_passwd", "secret"},
                        {"ddns_hostname", "a.example.net b.example.net"}, {"ddns_ssl", "1"}, {"ddns_force", "7"}});
    }
};

TEST_F(Ddns, ProvidersAndAccountKeys) {
    std::string c = ddns_config();
    // ddns_force counts days: 7 * 86400 = 604800 seconds. The blank between the two host names
    // becomes a quoted, comma-separated list.
    EXPECT_EQ(c, "period = 600\nforced-update = 604800\nprovider default@dyndns.org {\nusername = \"alice\"\n"
                 "password = \"secret\"\nhostname = {\"a.example.net\", \"b.example.net\"}\nssl = true\n}\n\n");
    EXPECT_TRUE(inadyn_accepts(c));

    struct {
        int n;
        const char *with, *without;
    } cases[] = {
        {3, "provider default@zoneedit.com {\nusername = \"bob\"\npassword = \"pw3\"\n", "alice"},
        {7, "period = 900\n", "period = 600"},
        {11, "provider default@duckdns.org {\npassword = \"pw11\"\nhostname", "username"},
        {27, "username = \"bob\"\npassword = \"qirvelmu\"\n", "pw27"},
        {14, "provider ipv4@nsupdate.info {\n", "default@"},
        {5, "custom namecheap {\nusername = \"bob\"\npassword = \"pw5\"\n", "provider"},
    };
    // Each case names text that must appear and text that must not. For provider 3, "alice" must
    // be absent, which shows that the account without a number is not used.
    for (const auto &k : cases) {
        SetUp();
        std::string s = "_" + std::to_string(k.n);
        nvram_set_many({{"ddns_enable", std::to_string(k.n)}, {"ddns_username" + s, "bob"},
                        {"ddns_passwd" + s, "pw" + std::to_string(k.n)}, {"ddns_hostname" + s, "h.example.net"},
                        {"ddns_custom_5", "ddns.example.org:8080"}, {"ddns_path_5", "/update?h=%h&ip=%i"},
                        {"ddns_wan_ip", "1"}, {"ddns_wildcard" + s, "1"}, {"ddns_ssl", "0"}});
        c = ddns_config();
        EXPECT_TRUE(has(c, k.with)) << k.n << "\n" << c;
        EXPECT_FALSE(has(c, k.without)) << k.n << "\n" << c;
        EXPECT_TRUE(has(c, "ssl = false\nwildcard = true\n")) << c;
        EXPECT_TRUE(has(c, "\ncheckip-command = \"/sbin/service checkwanip main\"\n}\n")) << c;
        if (k.n != 7) {   // (a provider Debian's inadyn does not know)
            EXPECT_TRUE(inadyn_accepts(c)) << k.n << "\n" << c;
        }
    }
    // "5x" must not be read as provider 5: the whole value has to be a known number, otherwise the
    // text is empty and the provider lookup returns -1.
    for (const char *off : {"0", "63", "", "5x"}) {
        nvram_set("ddns_enable", off);
        EXPECT_EQ(ddns_config(), "") << off;
        ddns_provider p;
        EXPECT_EQ(ddns_provider_config(p, nullptr), -1) << off;
    }
}

TEST_F(Ddns, Ipv6Blocks) {
    nvram_set_many({{"ipv6_enable", "1"}, {"ddns_ipv6", "1"}});
    std::string c = ddns_config();
    EXPECT_TRUE(has(c, "allow-ipv6 = true\nprovider default@dyndns.org {\n")) << c;
    EXPECT_TRUE(has(c, "provider ipv6@dyndns.org {\nusername = \"alice\"\n"));
    EXPECT_TRUE(has(c, "checkip-path = /cdn-cgi/trace\n}\n"));
    // provider 16 and the IPv6-only flag: the IPv6 block alone
    nvram_set("ddns_ipv6_only", "1");
    EXPECT_FALSE(has(ddns_config(), "default@"));
    // a provider without IPv6 updates keeps its IPv4 block only
    nvram_set_many({{"ddns_enable", "3"}, {"ddns_username_3", "bob"}, {"ddns_hostname_3", "h.example.net"}});
    c = ddns_config();
    EXPECT_TRUE(has(c, "provider default@zoneedit.com {")) << c;
    EXPECT_FALSE(has(c, "ipv6"));
}

// A value that would break out of its quotes (and add a checkip-command, which inadyn runs as root)
// is escaped or refused; the user name also reaches a shell line of inadyn's.
TEST_F(Ddns, ValuesStayInTheirQuotes) {
    // The stored value is p"w\d; the file must hold p\"w\\d, with a backslash before the quote and
    // before the backslash.
    nvram_set("ddns_passwd", "p\"w\\d");
    std::string c = ddns_config();
    EXPECT_TRUE(has(c, "password = \"p\\\"w\\\\d\"\n")) << c;
    EXPECT_TRUE(inadyn_accepts(c));
    struct {
        const char *key, *value;
    } refused[] = {
        {"ddns_passwd", "x\"\ncheckip-command = \"/bin/evil\""},
        {"ddns_username", "x\"\ncheckip-command = \"/bin/evil\""},
        {"ddns_username", "$(/bin/evil)"},
        {"ddns_username", "a\"b"},
    };
    // One refused value empties the whole configuration. A quote is escaped in a password but
    // refused in a user name.
    for (const auto &r : refused) {
        SetUp();
        nvram_set(r.key, r.value);
        EXPECT_EQ(ddns_config(), "") << r.key;
    }
    SetUp();
    // Host names are judged one by one, so the good one survives while the others are left out.
    nvram_set("ddns_hostname", "ok.example.net x\"\ncheckip-command=\"/bin/evil\" ../../etc/passwd");
    c = ddns_config();
    EXPECT_TRUE(has(c, "hostname = {\"ok.example.net\"}\n")) << c;
    EXPECT_FALSE(has(c, "evil"));
    ddns_provider p;
    ddns_provider_config(p, nullptr);
    // The cache path contains the host name, so a name with "../" must not get this far.
    ASSERT_EQ(p.cache_v4.size(), 1u);
    EXPECT_TRUE(has(p.cache_v4[0], "/tmp/ddns/ok.example.net.cache"));
    nvram_set_many({{"ddns_enable", "5"}, {"ddns_username_5", "u"}, {"ddns_hostname_5", "h.example.net"},
                    {"ddns_custom_5", "evil.example\ncheckip-command"}, {"ddns_path_5", "/u"}});
    EXPECT_EQ(ddns_config(), "");
}

}   // namespace
