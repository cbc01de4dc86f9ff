// How the router forwards: gateway or router, and whether multicast is forwarded.
#include "firewall/mode.h"

#include "platform/netif.h"
#include "platform/nvram.h"

bool has_gateway() {
    std::string mode = nvram_safe_get("wk_mode");
    if (mode.empty() || mode == "gateway")
        return true;
    return mode == "olsr" && nvram_matchi("olsrd_gateway", 1);
}

int doMultiCast() {
    int n = nvram_matchi("block_multicast", 0) ? 1 : 0;
    for (const std::string &name : getIfNames())
        if (nvram_matchi(name + "_multicast", 1))
            n++;
    return n;
}
