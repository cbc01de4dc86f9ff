// The SNMP agent. Its configuration holds the system's description and the communities from the
// settings, then the fixed services and the wireless subtree's helper script. A value enters the
// file only as a single line: a line break in a setting would add a directive of its own (an
// "extend" or "exec" line runs a command as root).
#include "services/snmp.h"

#include "core/daemon.h"
#include "core/service_deps.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/valid.h"
#include "services/dns.h"

namespace {

// Communities are single words of the agent's syntax (a blank would start the next argument,
// a source or an OID limit, of the directive).
bool valid_community(std::string_view c) {
    for (char ch : c)
        if (ch <= ' ' || ch == '#' || ch == 0x7f)
            return false;
    return !c.empty();
}

}   // namespace

std::string snmp_config() {
    std::string out;
    struct {
        const char *directive, *key;
        bool word;
    } const lines[] = {
        {"syslocation", "snmpd_syslocation", false}, {"syscontact", "snmpd_syscontact", false},
        {"sysname", "snmpd_sysname", false},         {"rocommunity", "snmpd_rocommunity", true},
        {"rwcommunity", "snmpd_rwcommunity", true},
    };
    for (const auto &l : lines) {
        std::string v = nvram_safe_get(l.key);
        if (v.empty())
            continue;
        if (!valid_line(v) || (l.word && !valid_community(v))) {
            kx_logerror("snmpd", "{} left out: not a single {}\n", l.key, l.word ? "word" : "line");
            continue;
        }
        out += fmt::format("{} {}\n", l.directive, v);
    }
    out += "sysservices 9\n";
    out += "pass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n";
    return out;
}

int start_snmp() {
    if (nvram_matchi("snmpd_enable", 0))
        return stop_snmp();
    // the generated file goes to /tmp; a copy the user keeps on flash is started with, never overwritten
    std::string generated = sys_path("/tmp/snmp/snmpd.conf");
    start_daemon({.name = "snmpd",
                  .files = {{generated, snmp_config(), 0600}},   // the communities are passwords
                  .argv = {"snmpd", "-c", daemon_config_path("snmp", "snmpd.conf", generated)},
                  .reload = true});
    return 0;
}

int restart_snmp() { return start_snmp(); }

int stop_snmp() {
    stop_process("snmpd", "daemon");
    nvram_delstates(snmp_deps());
    return 0;
}
