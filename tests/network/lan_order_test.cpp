// The order of the interface and route steps of the LAN bring-up, against the recording layer.
#include "network/lan.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netif_recorder.h"
#include "platform/nvram.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using netif_recorder::calls;
using netif_recorder::missing_in_order;

class LanOrder : public OrderTest {
protected:
    void SetUp() override {
        // The base fixture is set up first, so the LAN values go on top of whatever it leaves.
        OrderTest::SetUp();
        nvram_set_many({{"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}, {"wan_proto", "dhcp"},
                        {"lan_gateway", "0.0.0.0"}});
        for (const char *k : {"wan_ifname2", "eth0_hwaddr", "eth0_bridged", "bridgesif", "lan_hwaddr"})
            nvram_safe_unset(k);
    }
};

TEST_F(LanOrder, BridgeMembersAddressUp) {
    ASSERT_EQ(start_lan(), 0);
    // An empty string means that the listed calls were found in this order. The list proves
    // presence only, so calls that must not happen are checked separately below.
    EXPECT_EQ(missing_in_order(calls(), {
                                            "br_add_bridge br0",
                                            "ifconfig eth0 up 0.0.0.0",
                                            "br_add_interface br0 eth0",
                                            "ifconfig br0 up",
                                            "ifconfig br0 up 192.168.1.1 255.255.255.0",
                                            "ifconfig lo up 127.0.0.1 255.0.0.0",
                                            "route_add lo 0 127.0.0.0 0.0.0.0 255.0.0.0",
                                        }),
              "");
    // the WAN port never joins the bridge, and nothing is added to a bridge before it exists
    for (const std::string &c : calls())
        EXPECT_NE(c, "br_add_interface br0 eth1");
    // If the bridge was never created, this is the end of the log and the loop covers all calls.
    // The iterators come from separate calls() results, so calls() must hand out the same
    // container each time.
    auto created = std::find(calls().begin(), calls().end(), "br_add_bridge br0");
    for (auto it = calls().begin(); it != created; ++it)
        EXPECT_FALSE(it->starts_with("br_add_interface")) << *it;
    // This asks for the resulting bridge state, not the log: eth0 must be the one and only port.
    EXPECT_EQ(br_ports("br0"), std::vector<std::string>{"eth0"});
    EXPECT_EQ(get_ipaddr("br0"), "192.168.1.1");
    // its files land under the root
    EXPECT_TRUE(f_exists(root + "/tmp/hosts"));
}

TEST_F(LanOrder, PortAddressesAndGatewayAfterTheBridgeAddress) {
    nvram_set("eth0_hwaddr", "02:00:00:00:00:99");
    nvram_set("lan_gateway", "192.168.1.254");
    ASSERT_EQ(start_lan(), 0);
    // a port's own MAC goes on while it is down, and it is up again before it joins the bridge
    EXPECT_EQ(missing_in_order(calls(), {"ifconfig eth0 down", "set_hwaddr eth0 02:00:00:00:00:99", "ifconfig eth0 up",
                                         "br_add_interface br0 eth0"}),
              "");
    EXPECT_EQ(missing_in_order(calls(), {"ifconfig br0 up 192.168.1.1 255.255.255.0",
                                         "route_add br0 0 0.0.0.0 192.168.1.254 0.0.0.0"}),
              "");
}

// With eth0_bridged at 0 the port gets its own address and stays out of the bridge. The bridge is
// still created and given the LAN address, just with no ports.
TEST_F(LanOrder, UnbridgedPortGetsItsOwnAddress) {
    nvram_set("eth0_bridged", "0");
    nvram_set("eth0_ipaddr", "10.9.0.1");
    nvram_set("eth0_netmask", "255.255.0.0");
    ASSERT_EQ(start_lan(), 0);
    EXPECT_EQ(missing_in_order(calls(), {"br_add_bridge br0", "ifconfig eth0 up 10.9.0.1 255.255.0.0",
                                         "ifconfig br0 up 192.168.1.1 255.255.255.0"}),
              "");
    EXPECT_TRUE(br_ports("br0").empty());
    // SetUp does not clear these two keys, so the test that sets them removes them.
    nvram_safe_unset("eth0_ipaddr");
    nvram_safe_unset("eth0_netmask");
}

TEST_F(LanOrder, StopTakesMembersOutBeforeTheBridgeGoes) {
    ASSERT_EQ(start_lan(), 0);
    // Drops what the bring-up recorded, so its calls can't satisfy the list below. The interfaces
    // and the bridge with its member are then put back by hand, because stop_lan() needs something
    // to take down.
    netif_recorder::reset();
    netif_recorder::add_interface("eth0");
    netif_recorder::add_interface("eth1");
    br_add_bridge("br0");
    br_add_interface("br0", "eth0");
    ASSERT_EQ(stop_lan(), 0);
    // Linux refuses to delete a bridge that is still up, so br0 goes down first and is deleted
    // last.
    EXPECT_EQ(missing_in_order(calls(), {"ifconfig br0 down", "ifconfig eth0 down", "br_del_interface br0 eth0",
                                         "br_del_bridge br0"}),
              "");
    EXPECT_FALSE(ifexists("br0"));
}

}   // namespace
