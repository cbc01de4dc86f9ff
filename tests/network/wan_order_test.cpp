// The order of the interface and route steps of a static WAN bring-up, against the recording layer.
#include "network/wan.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netif_recorder.h"
#include "platform/nvram.h"

#include <gtest/gtest.h>

namespace {

using netif_recorder::calls;
using netif_recorder::missing_in_order;

TEST_F(OrderTest, StaticWanAddressThenDefaultRoute) {
    nvram_set_many({{"wan_proto", "static"}, {"wan_ifname", "eth1"}, {"wan_ipaddr", "198.51.100.7"},
                    {"wan_netmask", "255.255.255.0"}, {"wan_gateway", "198.51.100.1"},
                    {"wan_dns", "198.51.100.53"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
                    {"lan_netmask", "255.255.255.0"}, {"wan_hwaddr", ""}, {"def_hwaddr", "02:00:00:00:00:21"},
                    {"mtu_enable", "0"}});
    start_wan(0);
    EXPECT_EQ(missing_in_order(calls(), {
                                            "ifconfig eth1 down",
                                            "ifconfig eth1 up",
                                            "ifconfig eth1 up 198.51.100.7 255.255.255.0",
                                            "route_add eth1 0 0.0.0.0 198.51.100.1 0.0.0.0",
                                        }),
              "");
    EXPECT_EQ(get_ipaddr("eth1"), "198.51.100.7");
    // the moment of the WAN-up is kept under the root
    EXPECT_TRUE(f_exists(root + "/tmp/.wanuptime"));
}

}   // namespace
