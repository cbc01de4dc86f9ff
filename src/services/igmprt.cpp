// The multicast proxy. Its file names one upstream interface and every other interface as a
// downstream or disabled; a name enters the file only when it is an interface name (a blank or a
// line break would add words or a directive of its own).
#include "services/igmprt.h"

#include "core/daemon.h"
#include "network/wan_face.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/valid.h"
#include "platform/words.h"

namespace {

constexpr const char *TAG = "igmprt";
constexpr const char *CONF = "/tmp/igmpproxy.conf";

// The IPTV set-ups: multicast comes from `tvnicfrom`, not from the WAN connection itself. A BNG
// PPPoE line over VDSL never is one.
bool iptv_upstream() {
    if (nvram_matchi("dtag_bng", 1) && nvram_matchi("wan_vdsl", 1) && nvram_match("wan_proto", "pppoe"))
        return false;
    if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1))
        return true;
    for (const char *p : {"pptp", "l2tp", "pppoe_dual", "dhcp_auth"})
        if (nvram_match("wan_proto", p))
            return true;
    return false;
}

std::string downstream(std::string_view ifname) {
    return fmt::format("phyint {} downstream  ratelimit 0  threshold 1\n", ifname);
}

}   // namespace

std::string igmprt_config(const std::string &wan, int &downstreams) {
    downstreams = 0;
    std::string out = "quickleave\n";
    std::string tv = nvram_safe_get("tvnicfrom");
    bool iptv = iptv_upstream();
    if (iptv && !valid_ifname(tv)) {
        kx_logerror(TAG, "tvnicfrom \"{}\" is not an interface name: the WAN is the upstream\n", tv);
        iptv = false;
    }
    if (iptv)
        out +=
            fmt::format("phyint {} upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\nphyint {} disabled\n", tv, wan);
    else
        out += fmt::format("phyint {} upstream  ratelimit 0  threshold 1\n", wan);

    std::string lan = nvram_safe_get("lan_ifname");
    if (!valid_ifname(lan)) {
        if (!lan.empty())
            kx_logerror(TAG, "lan_ifname \"{}\" is not an interface name; left out\n", lan);
        lan.clear();
    } else if (nvram_matchi("block_multicast", 0)) {
        out += downstream(lan);
        downstreams++;
    } else {
        out += fmt::format("phyint {0} disabled\nphyint {0}:0 disabled\n", lan);
    }

    std::string all = getIfLists();
    for (std::string_view ifname : split_words(all)) {
        // lo is disabled once at the end
        if (ifname == wan || ifname == lan || ifname == tv || ifname == "lo")
            continue;
        if (!valid_ifname(ifname))
            continue;
        bool own_segment = nvram_nmatch("0", "{}_bridged", ifname) || isbridge(ifname);
        if (own_segment && nvram_nmatch("1", "{}_multicast", ifname)) {
            out += downstream(ifname);
            downstreams++;
        } else {
            out += fmt::format("phyint {} disabled\n", ifname);
        }
    }
    out += "phyint lo disabled\n";
    return out;
}

int start_igmprt() {
    if (nvram_match("wan_proto", "disabled"))
        return 0;
    std::string wan = safe_get_wan_face();
    if (wan.empty())
        return 0;
    if (!valid_ifname(wan)) {
        kx_logerror(TAG, "\"{}\" is not an interface name: not started\n", wan);
        return 0;
    }
    int downstreams = 0;
    std::vector<daemon_file> files{{sys_path(CONF), igmprt_config(wan, downstreams)}};
    // a running proxy is left as it is (the WAN's restart stops it first when the set-up changed)
    if (downstreams == 0 || pidof("igmprt") > 0)
        return write_daemon_files(TAG, files) ? 0 : -1;
    start_daemon(
        {.name = "igmprt", .desc = "multicast daemon", .files = std::move(files), .argv = {"igmprt", sys_path(CONF)}});
    return 0;
}

int stop_igmprt() {
    stop_process("igmprt", "multicast daemon");
    return 0;
}
