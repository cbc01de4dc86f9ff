// The VNC repeater: viewers meet servers through the router, on two ports opened on the WAN.
#include "core/daemon.h"
#include "core/service_deps.h"
#include "network/wan_face.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "services/aux_daemons.h"

namespace {

// Opens two TCP ports towards the repeater and runs it from a generated configuration. Starting
// begins with a full stop, so that rules and process of an earlier start are gone before the
// enable setting is even read; switching the service off therefore takes no more than another
// start. Insertion and deletion share one function because iptables deletes a rule only when its
// whole specification matches the one inserted.
void port_rules(const char *op) {
    std::string wan = safe_get_wan_face();
    if (!valid_ifname(wan))
        return;
    for (const char *port : {"5900", "5500"})
        eval_va_silence("iptables", op, "INPUT", "-p", "tcp", "-i", wan, "--dport", port, "-j", "ACCEPT");
}

}   // namespace

int start_vncrepeater() {
    stop_vncrepeater();   // takes the previous pair of rules away
    if (!nvram_match("vncr_enable", "1"))
        return 0;
    // Inserted at the head of the chain, so the ports are accepted before a later rule can drop
    // them.
    port_rules("-I");
    std::string ini = sys_path("/tmp/vncrepeater.ini");
    if (!write_daemon_files("vncrepeater", {{ini, "[general]\nviewerport=5900\nserverport=5500\n"
                                                  "ownipaddress=0.0.0.0\nmaxsessions=100\nrunasuser=root\n"
                                                  "allowedmodes=3\nlogginglevel=1\n[mode1]\n"
                                                  "allowedmode1serverport=0\nrequirelistedserver=0\n"
                                                  "srvListAllow0=0.0.0.0\n[mode2]\nrequirelistedid=0\n"
                                                  "[eventinterface]\nuseeventinterface=false\n"}}))
        return -1;
    // the repeater stays in the foreground
    kx_logstart("vncrepeater", eval_bg({"repeater", ini}) > 0 ? 0 : -1);
    return 0;
}

int stop_vncrepeater() {
    // On a first start there is no rule to delete and iptables fails, which is harmless here.
    port_rules("-D");
    stop_process("repeater", "daemon");
    nvram_delstates(vncrepeater_deps());
    return 0;
}
