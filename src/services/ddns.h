// Dynamic DNS: inadyn's configuration /tmp/ddns/inadyn.conf, the daemon, and ddns_success, which
// inadyn runs after each successful update.
#pragma once

#include <string>
#include <vector>

int start_ddns();
int stop_ddns();
int ddns_success_main(int argc, char **argv);

// What the current provider (`ddns_enable` 1..62) uses: its inadyn identifiers, the key suffix of its
// account keys, its checked host names and the address caches inadyn keeps for them.
struct ddns_provider {
    int n = 0;
    std::string v4, v6;          // identifiers ("" when the block is not written)
    bool v6_only = false;        // only the IPv6 block
    std::string suffix;          // "" for provider 1, else "_<n>"
    std::vector<std::string> hosts;
    std::vector<std::string> cache_v4;   // one cache file per host name (inadyn's own naming)
    std::string cache_v6;
};
// Fills p; with conf set, appends the provider blocks to it. -1 when `ddns_enable` is not 1..62, or
// (with conf) when a value cannot be written safely (logged), else 0.
int ddns_provider_config(ddns_provider &p, std::string *conf);
// The whole inadyn.conf, or "" when nothing may be started.
std::string ddns_config();
// The inadyn identifier of provider n in the IPv4 and IPv6 tables ("" for none).
std::string ddns_v4_id(int n);
std::string ddns_v6_id(int n);
