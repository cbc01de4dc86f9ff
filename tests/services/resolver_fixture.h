// The fixture of the local resolvers' and the DHCP relay's tests: a LAN served by dnsmasq, a hosts
// file, and the system log from a moment on.
#pragma once

#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/proc.h"
#include "services/dnsmasq_peer.h"

#include <gtest/gtest.h>

#include <string>

namespace resolver_test {

inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// What the system log receives from now on: the sandbox's listener writes each line to a file, a
// moment after it was sent.
class LogSince {
public:
    static constexpr const char *PATH = "/sandbox/syslog.log";
    LogSince() : start_(read_file(PATH).size()) {}
    std::string text() const {
        std::string all = read_file(PATH);
        return all.size() > start_ ? all.substr(start_) : std::string();
    }
    // Waits up to 2 s for the text.
    bool has(const std::string &part) const {
        for (int i = 0; i < 200; i++, msleep(10))
            if (contains(text(), part))
                return true;
        return false;
    }

private:
    size_t start_;
};

class Resolvers : public ::testing::Test {
protected:
    void SetUp() override {
        nvram_clear();
        nvram_set_many({{"recursive_dns", "1"}, {"dnsmasq_enable", "1"}, {"lan_proto", "dhcp"},
                        {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
                        {"wan_ifname", "eth1"}, {"wan_get_dns", "8.8.8.8 1.1.1.1"}});
        hosts = dns_peer::temp_dir() + "/hosts";
        write_file(hosts, "127.0.0.1\tlocalhost\n::1 localhost ip6-localhost\n192.168.1.1\trouter\n"
                          "192.168.1.1\trouter.lan\n# 10.0.0.1 commented\n10.0.0.9 bad\"name\n"
                          "192.168.1.20\tprinter.lan\n");
    }
    std::string hosts;
};

}   // namespace resolver_test
