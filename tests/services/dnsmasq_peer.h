// Checks a generated configuration with the real daemon's own checker (dnsmasq --test,
// unbound-checkconf). The fixed files it includes from /etc are replaced by copies in a
// temporary directory, so that the check needs nothing installed on the machine.
#pragma once

#include "platform/files.h"
#include "platform/runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace dns_peer {

inline std::string temp_dir() {
    char tmpl[] = "/tmp/dns-peer.XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

inline void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The checker's verdict and output for a dnsmasq configuration.
inline ::testing::AssertionResult dnsmasq_accepts(std::string conf, const std::string &rfc6761,
                                                  const std::string &anchors) {
    std::string dir = temp_dir();
    write_file(dir + "/rfc6761.conf", rfc6761);
    write_file(dir + "/trust-anchors.conf", anchors);
    replace_all(conf, "/etc/rfc6761.conf", dir + "/rfc6761.conf");
    replace_all(conf, "/etc/trust-anchors.conf", dir + "/trust-anchors.conf");
    write_file(dir + "/dnsmasq.conf", conf);
    int status = -1;
    std::string out = eval_output({"sh", "-c", "dnsmasq --test -C \"$1\" 2>&1", "-", dir + "/dnsmasq.conf"}, &status);
    eval_va("rm", "-rf", dir);
    if (status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "dnsmasq --test: " << out << "\n" << conf;
}

inline ::testing::AssertionResult unbound_accepts(std::string conf) {
    std::string hints = read_file("/usr/share/dns/root.hints");
    if (hints.empty())
        return ::testing::AssertionFailure() << "no /usr/share/dns/root.hints (package dns-root-data)";
    std::string dir = temp_dir();
    write_file(dir + "/named.cache", hints);
    write_file(dir + "/root.key", read_file("/usr/share/dns/root.key"));
    replace_all(conf, "/etc/unbound/named.cache", dir + "/named.cache");
    replace_all(conf, "/etc/unbound/root.key", dir + "/root.key");
    write_file(dir + "/unbound.conf", conf);
    int status = -1;
    std::string out = eval_output({"sh", "-c", "unbound-checkconf \"$1\" 2>&1", "-", dir + "/unbound.conf"}, &status);
    eval_va("rm", "-rf", dir);
    if (status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "unbound-checkconf: " << out << "\n" << conf;
}

}   // namespace dns_peer
