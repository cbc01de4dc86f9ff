// The recording interface and route layer of the order tests: every call of platform/netif.h and
// platform/route.h that changes something is written to a list, in order ("br_add_bridge br0",
// "ifconfig br0 up 192.168.1.1 255.255.255.0", "route_add br0 0 0.0.0.0 192.168.1.254 0.0.0.0");
// the questions (ifexists, get_hwaddr, br_ports ...) are answered from a small model of the
// interfaces that the calls keep up to date. Nothing reaches the kernel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netif_recorder {

// Forgets the calls and every interface but "lo".
void reset();
// An interface that exists from the start (a port of the board), with its MAC address.
void add_interface(std::string_view name, std::string_view mac = {});
// The calls since the last reset, one line each.
const std::vector<std::string> &calls();
// The calls whose line names the interface as its first argument.
std::vector<std::string> calls_on(std::string_view ifname);

// The position of each line of `expected` in `calls`, each after the one before; "" when all are
// found in that order, else what is missing, with the calls, for the failure message.
std::string missing_in_order(const std::vector<std::string> &calls, const std::vector<std::string> &expected);

}   // namespace netif_recorder

#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

// An order test: the fixed paths under a fresh temporary root, the recorder reset, and the ports of
// the generic board (LAN eth0, WAN eth1) present.
class OrderTest : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        char tmpl[] = "/tmp/order-root.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char *d : {"/tmp", "/var/run", "/etc", "/jffs"})
            std::filesystem::create_directories(root + d);
        ASSERT_TRUE(set_sys_root(root));
        netif_recorder::reset();
        netif_recorder::add_interface("eth0", "02:00:00:00:00:10");
        netif_recorder::add_interface("eth1", "02:00:00:00:00:11");
    }
    void TearDown() override {
        set_sys_root("");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};
