// The firewall of a router just reset to its factory defaults: the rule set generated from the store
// that the defaults pass leaves, once the WAN has its DHCP lease.
#include "boot/defaults.h"
#include "firewall/firewall.h"
#include "platform/nvram.h"

#include "text_lines.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The generic board: LAN br0 192.168.1.1/24, WAN eth1 by DHCP.
std::string factory_rules() {
    nvram_clear();
    start_restore_defaults();
    nvram_set("wan_ipaddr", "10.0.0.2");   // the lease
    fw_ctx c = fw_read_ctx();
    c.ifs = {"lo", "eth1", "br0"};
    rule_writer w(fw_verdicts::for_log_level(c.log_level));
    build_ipv4_rules(w, c);
    return w.text();
}

TEST(FactoryFirewall, NoRipFromAnySideAndVpnPassThrough) {
    std::string r = factory_rules();
    ASSERT_TRUE(has_line(r, "-A INPUT -i eth1 -p udp --sport 67 --dport 68 -j ACCEPT")) << "no WAN rules at all";
    for (const std::string &l : lines_of(r))
        EXPECT_EQ(l.find("--dport 520 -j ACCEPT"), std::string::npos) << l;
    for (const char *l : {"-A FORWARD -o eth1 -s 192.168.1.1/24 -p tcp --dport 1723 -j ACCEPT",
                          "-A FORWARD -o eth1 -s 192.168.1.1/24 -p gre -j ACCEPT"})
        EXPECT_TRUE(has_line(r, l)) << l;
    for (const char *l : {"-A FORWARD -o eth1 -p tcp --dport 1723 -j DROP", "-A FORWARD -o eth1 -p udp --dport 1701 -j DROP",
                          "-A FORWARD -o eth1 -p udp --dport 500 -j DROP"})
        EXPECT_FALSE(has_line(r, l)) << l;
}

}   // namespace
