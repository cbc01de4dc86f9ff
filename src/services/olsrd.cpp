// The OLSR mesh daemon: its configuration from the olsrd_* keys (or the text stored in
// `olsrd_conf`) and its start. Interface records enter the file only with a valid interface name
// and numeric timings: a quote or a brace in a field would end the block it stands in.
#include "services/olsrd.h"

#include "core/daemon.h"
#include "core/service_table.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <algorithm>

namespace {

// An interval, a validity time or a multiplier: digits and a decimal point, or nothing.
bool timing(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string interface_block(std::string_view record) {
    std::string f[10];
    for (int i = 0; i < 10; i++)
        f[i] = getentrybyidx(record, i);
    bool ok = valid_ifname(f[0]);
    for (int i = 1; i < 10; i++)
        ok = ok && timing(f[i]);
    if (!ok) {
        kx_logerror("olsrd", "interface record \"{}\" left out: not a name and timings\n", record);
        return {};
    }
    return fmt::format("Interface \"{}\"\n{{\n\tHelloInterval\t{}\n\tHelloValidityTime\t{}\n\tTcInterval\t{}\n"
                       "\tTcValidityTime\t{}\n\tMidInterval\t{}\n\tMidValidityTime\t{}\n\tHnaInterval\t{}\n"
                       "\tHnaValidityTime\t{}\n\tLinkQualityMult\tdefault\t{}\n}}\n",
                       f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]);
}

}   // namespace

std::string olsrd_config() {
    std::string own = nvram_safe_get("olsrd_conf");
    if (!own.empty())
        return own;
    std::string lan = nvram_safe_get("lan_ipaddr"), net;
    if (valid_ipv4(lan))
        net = lan.substr(0, lan.rfind('.')) + ".0";
    auto num = [](const char *key) {
        std::string v = nvram_safe_get(key);
        return timing(v) ? v : std::string{};
    };
    std::string out = "DebugLevel\t0\nIpVersion\t4\nAllowNoInt\tyes\n";
    out += fmt::format("Pollrate\t{}\nTcRedundancy\t{}\nMprCoverage\t{}\nMainIp {}\n", num("olsrd_pollsize"),
                       num("olsrd_redundancy"), num("olsrd_coverage"), valid_ipv4(lan) ? lan : "");
    if (nvram_match("olsrd_smartgw", "1")) {
        nvram_set("ipv6_enable", "1");
        call_routine("start_ipv6");
        out += "RtTable auto\nRtTableDefault auto\nRtTableTunnel auto\nRtTablePriority auto\n"
               "RtTableDefaultOlsrPriority auto\nRtTableTunnelPriority auto\nRtTableDefaultPriority auto\n"
               "SmartGateway yes\nSmartGatewayAllowNAT yes\nSmartGatewayUplink \"both\"\n"
               "SmartGatewayUplinkNAT yes\nSmartGatewaySpeed 128 1024\n";
    } else {
        out += "SmartGateway no\n";
    }
    bool hyst = nvram_match("olsrd_hysteresis", "1");
    out += fmt::format("LinkQualityFishEye\t{}\nLinkQualityAging\t{}\nLinkQualityAlgorithm    \"etx_ff\"\n"
                       "UseHysteresis\t{}\nLinkQualityLevel\t{}\n",
                       num("olsrd_lqfisheye"), num("olsrd_lqaging"), hyst ? "yes" : "no",
                       nvram_match("olsrd_hysteresis", "0") ? num("olsrd_lqlevel") : "0");
    // the three pings share one line with the closing brace
    out += "LoadPlugin \"olsrd_dyn_gw.so\"\n{\n\tPlParam \"ping\"\t\"8.8.8.8\"\tPlParam \"ping\"\t\"8.8.4.4\""
           "\tPlParam \"ping\"\t\"141.1.1.1\"}\n";
    out += fmt::format("LoadPlugin \"olsrd_httpinfo.so\"\n{{\n\tPlParam \"port\"\t\"8080\"\n"
                       "\tPlParam \"Host\"\t\"127.0.0.1\"\n\tPlParam \"Net\"\t\"{} 255.255.255.0\"\n}}\n",
                       net);
    out += fmt::format("IpcConnect\n{{\n\tMaxConnections\t1\n\tHost\t127.0.0.1\n\tNet\t{} 255.255.255.0\n}}\n", net);
    std::string records = nvram_safe_get("olsrd_interfaces");
    for (auto r : split_words(records))
        out += interface_block(r);
    std::string hna = nvram_safe_get("olsrd_hna");
    if (!hna.empty())
        out += "Hna4{\n" + hna + "\n}\n";
    return out;
}

int start_olsrd() {
    if (!nvram_match("wk_mode", "olsr"))
        return 0;
    stop_olsrd();
    insmod("ipip");
    std::string conf = sys_path("/tmp/olsrd.conf");
    // the daemon is told where the file is: its own default is under /etc
    return start_daemon({.name = "olsrd", .files = {{conf, olsrd_config()}}, .argv = {"olsrd", "-f", conf}});
}

int stop_olsrd() {
    stop_process("olsrd", "daemon");
    return 0;
}
