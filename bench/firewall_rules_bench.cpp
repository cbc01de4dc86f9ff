// The IPv4 rule-set builder in process: build_ipv4_rules into a fresh writer and the file text, for
// the factory configuration (after a DHCP lease) and for a large one (the configuration of
// firewall_bench.sh: 256 port forwards, 50 range forwards, 50 UPnP mappings, 10 port triggers, ...).
// The builder also writes a few kernel settings and address aliases, so it runs in the sandbox:
//
//   bench/firewall_rules_bench.sh BUILD_DIR [benchmark options]
#include "boot/defaults.h"
#include "firewall/firewall.h"
#include "platform/nvram.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// Refuses to run outside the sandbox: the builder writes kernel settings and configures aliases.
const bool in_sandbox = [] {
    if (access("/sandbox/status", F_OK) != 0) {
        std::fputs("firewall_rules_bench: run it in the sandbox (bench/firewall_rules_bench.sh)\n", stderr);
        std::exit(2);
    }
    return true;
}();

void factory_store() {
    nvram_clear();
    start_restore_defaults();
    nvram_set("wan_ipaddr", "10.0.0.2");   // the lease
}

void large_store() {
    nvram_clear();
    std::map<std::string, std::string> kv = {
        {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
        {"wan_proto", "dhcp"}, {"wan_ifname", "eth1"}, {"wan_ipaddr", "10.0.0.2"}, {"ipv6_enable", "0"},
        {"log_enable", "1"}, {"log_level", "2"}, {"log_accepted", "1"}, {"log_dropped", "1"}, {"log_rejected", "1"},
        {"filter_invalid", "1"}, {"limit_ssh", "1"}, {"limit_telnet", "1"}, {"limit_pptp", "1"}, {"limit_ftp", "1"},
        {"remote_management", "1"}, {"http_wanport", "8081"}, {"remote_ip_any", "0"}, {"remote_ip", "10.0.0.10 200"},
        {"remote_mgt_ssh", "1"}, {"sshd_wanport", "2222"}, {"sshd_port", "22"}, {"sshd_enable", "1"},
        {"remote_mgt_telnet", "1"}, {"telnet_wanport", "2323"}, {"telnetd_enable", "1"},
        {"pptpd_enable", "1"}, {"proftpd_enable", "1"}, {"proftpd_wan", "1"}, {"proftpd_port", "21"},
        {"lighttpd_enable", "1"}, {"lighttpd_wan", "1"}, {"lighttpd_port", "81"}, {"lighttpd_sslport", "444"},
        {"openvpn_enable", "1"}, {"openvpn_proto", "udp"}, {"openvpn_port", "1194"}, {"openvpn_tuntap", "tun"},
        {"snmpd_enable", "1"}, {"block_snmp", "0"}, {"vncr_enable", "1"}, {"tor_enable", "1"}, {"tor_relay", "1"},
        {"tor_dir", "1"}, {"block_ident", "0"}, {"dmz_enable", "1"}, {"dmz_ipaddr", "99"}, {"block_loopback", "0"},
        {"filter_tos", "1"}, {"block_java", "1"}, {"block_activex", "1"}, {"upnp_enable", "1"},
        {"dnsmasq_enable", "1"}, {"dns_redirect", "1"}, {"dns_redirectdot", "1"}, {"pptp_pass", "1"},
        {"l2tp_pass", "0"}, {"ipsec_pass", "0"}, {"block_multicast", "0"},
        {"static_route", "10.50.0.0:255.255.0.0:10.0.0.1:1:eth1:1"},
    };
    std::string filter_port, forward_ip, port_trigger, forward_spec, forward_port;
    auto add = [](std::string &list, const std::string &entry) {
        if (!list.empty())
            list += ' ';
        list += entry;
    };
    for (int p = 1000; p < 1100; p += 10)
        add(filter_port, fmt::format("both:{}:{}", p, p + 9));
    for (int i = 0; i < 8; i++)
        add(forward_ip, fmt::format("n{}:on:10.0.0.{}:192.168.1.{}", i, 100 + i, 100 + i));
    for (int i = 0; i < 10; i++)
        add(port_trigger, fmt::format("t{}:on:both:{}:{}:{}:{}", i, 6000 + 10 * i, 6005 + 10 * i, 7000 + 10 * i,
                                      7005 + 10 * i));
    static const char *protos[] = {"tcp", "udp", "both"};
    for (int i = 0; i < 256; i++)
        add(forward_spec, fmt::format("f{}:on:{}:{}>192.168.1.{}:{}{}", i, protos[i % 3], 20000 + i, 10 + i % 200,
                                      80 + i, i % 4 == 0 ? fmt::format("<10.{}.0.0/16", i % 250) : ""));
    for (int i = 0; i < 50; i++)
        add(forward_port, fmt::format("r{}:on:both:{}:{}>{}", i, 30000 + 20 * i, 30009 + 20 * i, 20 + i));
    kv["filter_port"] = filter_port;
    kv["forward_ip"] = forward_ip;
    kv["port_trigger"] = port_trigger;
    kv["forward_spec"] = forward_spec;
    kv["forward_port"] = forward_port;
    for (int n = 0; n < 50; n++)
        kv[fmt::format("forward_port{}", n)] = fmt::format("{}>192.168.1.{}:{}:both:on:upnp{}", 40000 + n, 50 + n,
                                                          40000 + n, n);
    for (int n = 0; n < 2; n++) {
        std::string name = fmt::format("guest{}", n);
        kv[name + "_isolation"] = "1";
        kv[name + "_ipaddr"] = fmt::format("192.168.{}.1", 10 + n);
        kv[name + "_netmask"] = "255.255.255.0";
        kv[name + "_dns_redirect"] = "1";
    }
    for (auto &[k, v] : kv)
        nvram_set(k, v);
}

// The facts are read once (as the firewall start does); each iteration builds the rule set from
// an empty writer and takes the text that is written to the rules file.
void build(benchmark::State &state, void (*store)(), std::vector<std::string> ifs) {
    store();
    fw_ctx c = fw_read_ctx();
    c.ifs = std::move(ifs);   // the sandbox has only lo
    size_t bytes = 0, lines = 0;
    for (auto _ : state) {
        rule_writer w(fw_verdicts::for_log_level(c.log_level));
        build_ipv4_rules(w, c);
        std::string text = w.text();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    rule_writer w(fw_verdicts::for_log_level(c.log_level));
    build_ipv4_rules(w, c);
    for (char ch : w.text())
        lines += ch == '\n';
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["lines"] = static_cast<double>(lines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_RuleSetFactory(benchmark::State &state) { build(state, factory_store, {"lo", "eth1", "br0"}); }
void BM_RuleSetLarge(benchmark::State &state) {
    build(state, large_store, {"lo", "eth1", "br0", "guest0", "guest1"});
}
BENCHMARK(BM_RuleSetFactory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleSetLarge)->Unit(benchmark::kMicrosecond);

}   // namespace
