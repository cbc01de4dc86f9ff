// The root of the fixed paths: the prefix itself, the roots refused, and routines that find and
// leave their files under a temporary root (never at the real paths).
#include "core/daemon.h"
#include "firewall/firewall.h"
#include "network/dhcpc.h"
#include "network/lan.h"
#include "platform/nvram.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace {

class SysRoot : public ::testing::Test {
protected:
    std::string root, saved;
    void SetUp() override {
        saved = sys_root();
        char tmpl[] = "/tmp/sys-root.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::filesystem::create_directories(root + "/tmp");
    }
    void TearDown() override {
        set_sys_root(saved);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

TEST_F(SysRoot, PrefixAndRefusedRoots) {
    ASSERT_TRUE(set_sys_root(""));
    EXPECT_EQ(sys_path("/tmp/.ipt"), "/tmp/.ipt");
    ASSERT_TRUE(set_sys_root("/srv/r-1.x_y//"));
    EXPECT_EQ(sys_root(), "/srv/r-1.x_y");
    EXPECT_EQ(sys_path("/var/run/udhcpc.pid"), "/srv/r-1.x_y/var/run/udhcpc.pid");
    // a root that could add words or lines to a configuration or a shell line is refused
    for (const char *bad : {"relative/dir", "/tmp/a b", "/tmp/a\nb", "/tmp/$(x)", "/tmp/a;b", "/tmp/'q'"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(set_sys_root(bad));
        EXPECT_EQ(sys_root(), "/srv/r-1.x_y");
    }
}

TEST_F(SysRoot, RoutinesWriteUnderTheRoot) {
    struct stat real_hosts {};
    bool hosts_before = lstat(HOSTS_FILE, &real_hosts) == 0;
    ASSERT_TRUE(set_sys_root(root));
    nvram_set("lan_ipaddr", "192.168.1.1");
    write_hosts();
    EXPECT_EQ(read_file(root + "/tmp/hosts").rfind("127.0.0.1\tlocalhost\n", 0), 0u);
    write_lease_expiry(0);
    EXPECT_TRUE(f_exists(root + DHCPC_EXPIRES));
    firewall_lock();
    EXPECT_TRUE(f_exists(root + FW_LOCK_FILE));
    firewall_unlock();
    EXPECT_FALSE(f_exists(root + FW_LOCK_FILE));
    EXPECT_EQ(nvram_script_path("rc_startup"), root + "/tmp/.rc_startup");
    EXPECT_EQ(getdefaultconfig("dnsmasq", "dnsmasq.conf"), root + "/tmp/dnsmasq/dnsmasq.conf");
    // nothing appeared at the real path
    struct stat after {};
    EXPECT_EQ(lstat(HOSTS_FILE, &after) == 0, hosts_before);
    nvram_safe_unset("lan_ipaddr");
}

}   // namespace
