// The conntrack and NAT helpers that let PPTP (GRE) pass the firewall, loaded when `pptp_pass` is 1.
#include "vpn/vpn.h"

#include "core/service_deps.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"

// Swaps in the kernel helpers that let PPTP pass through the firewall. A start first runs the
// stop, so clearing pptp_pass and starting again leaves the helpers unloaded.
int start_vpn_modules() {
    stop_vpn_modules();
    if (nvram_matchi("pptp_pass", 1)) {
        insmod("nf_conntrack_proto_gre ip_conntrack_proto_gre");
        kx_loginfo("vpn modules", "nf_conntrack_proto_gre successfully loaded\n");
        insmod("nf_nat_proto_gre ip_nat_proto_gre");
        kx_loginfo("vpn modules", "nf_nat_proto_gre successfully loaded\n");
        insmod("nf_conntrack_pptp ip_conntrack_pptp");
        kx_loginfo("vpn modules", "nf_conntrack_pptp successfully loaded\n");
        insmod("nf_nat_pptp ip_nat_pptp");
        kx_loginfo("vpn modules", "nf_nat_pptp successfully loaded\n");
    }
    return 0;
}

int stop_vpn_modules() {
    // Each NAT helper is named before the conntrack helper it depends on, the reverse of the load
    // order, because the kernel refuses to remove a module still in use.
    rmmod("nf_nat_pptp nf_conntrack_pptp nf_nat_proto_gre nf_conntrack_proto_gre ip_nat_pptp ip_nat_proto_gre "
          "ip_conntrack_pptp ip_conntrack_proto_gre");
    kx_loginfo("vpn modules", "vpn modules successfully unloaded\n");
    nvram_delstates(vpn_modules_deps());
    return 0;
}
