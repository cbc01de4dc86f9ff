// What the configuration says about the WAN.
#include "network/wan_face.h"

#include "platform/board.h"
#include "platform/files.h"
#include "platform/mac.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/wireless.h"

#include <fmt/format.h>

bool ppp_tunnel_proto(std::string_view proto) {
    return proto == "pppoe" || proto == "pppoe_dual" || proto == "pptp" || proto == "l2tp";
}

std::string wan_face_of(std::string_view proto) {
    if (ppp_tunnel_proto(proto) || proto == "heartbeat")
        return "ppp0";
    if (proto == "3g")
        return nvram_match("3gdata", "qmi") ? "wwan0" : "ppp0";
    if (proto == "iphone")
        return "iph0";
    return {};
}

std::string safe_get_wan_face() {
    std::string face = wan_face_of(nvram_safe_get("wan_proto"));
    if (!face.empty())
        return face;
    std::string sta = getSTA();
    if (!sta.empty())
        return sta;
    return nvram_safe_get("wan_ifname");
}

std::string get_wan_ipaddr() {
    std::string proto = nvram_safe_get("wan_proto");
    std::string addr;
    // Just pptp and l2tp have an address key of their own; pppoe reads `wan_ipaddr` like the rest.
    if (proto == "pptp")
        addr = nvram_safe_get("pptp_get_ip");
    else if (proto == "l2tp")
        addr = nvram_safe_get("l2tp_get_ip");
    else
        addr = nvram_safe_get("wan_ipaddr");
    return addr.empty() ? "0.0.0.0" : addr;
}

bool wanactive(std::string_view addr) { return !addr.empty() && addr != "0.0.0.0" && valid_ipv4(addr); }

bool check_wan_link(int num) {
    std::string wan = nvram_safe_get(num ? "wan_ifname2" : "wan_ifname");
    // The name becomes part of a /sys path below, so an unset or malformed one stops here and
    // counts as up.
    if (!valid_ifname(wan))
        return true;
    std::string carrier = read_line(fmt::format("/sys/class/net/{}/carrier", wan));
    // An unreadable carrier file gives "", which also counts as up; only an explicit "0" means
    // down.
    return carrier != "0";
}

std::string getSystemMac() {
    std::string mac = nvram_safe_get("et0macaddr");
    if (valid_mac(mac))
        return mac_add(mac, 0);   // upper case
    std::string lan = nvram_safe_get("lan_ifname");
    return get_hwaddr(lan.empty() ? "br0" : lan);
}

// The board identifier as the board-specific steps compare it: the board's, never the router's name
// (which the user chooses).
std::string getRouterBrand() { return std::to_string(getRouterBrandId()); }

std::vector<std::string> get_dns_list() {
    std::vector<std::string> out;
    for (const char *key : {"wan_dns", "wan_get_dns"}) {
        std::string list = nvram_safe_get(key);   // the words point into it
        for (std::string_view d : split_words(list, " ,")) {
            if (!valid_ipv4(d) || d == "0.0.0.0")
                continue;
            bool dup = false;
            // Compared as text across both keys: "A B" in `wan_dns` and "B,C" in `wan_get_dns`
            // give A, B, C.
            for (const std::string &o : out)
                dup = dup || o == d;
            if (!dup)
                out.emplace_back(d);
        }
    }
    return out;
}
