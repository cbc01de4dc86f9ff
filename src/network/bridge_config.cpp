// The bridge settings the configuration gives.
#include "network/bridge_config.h"

#include "platform/nvram.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <cstdlib>
#include <string>

namespace {

// The `bridges` entry of a bridge ("" when none names it).
std::string bridge_entry(std::string_view br) {
    std::string list = nvram_safe_get("bridges");
    // The first entry with the name wins; later duplicates are ignored.
    for (std::string_view e : split_words(list)) {
        if (getentrybyidx(e, 0) == br)
            return std::string(e);
    }
    return {};
}

int entry_number(std::string_view entry, int idx, int def) {
    std::string v = getentrybyidx(entry, idx);
    // The length limit keeps atoi far from overflow: "9999" is accepted, "12000" gives the
    // default.
    if (!valid_number(v) || v.size() > 4)
        return def;
    return std::atoi(v.c_str());
}

}   // namespace

int getBridgeSTP(std::string_view br) {
    std::string e = bridge_entry(br);
    if (!e.empty()) {
        std::string mode = getentrybyidx(e, 1);
        // An entry decides alone, even for br0: an empty mode means off whatever lan_stp says.
        return !mode.empty() && mode != "Off" ? 1 : 0;
    }
    std::string lan = nvram_safe_get("lan_ifname");
    // The emptiness test keeps an empty bridge name from matching an unset lan_ifname.
    if (br == "br0" || (!lan.empty() && br == lan))
        return nvram_matchi("lan_stp", 1) ? 1 : 0;
    return 0;
}

std::string getBridgeSTPType(std::string_view br) {
    std::string e = bridge_entry(br);
    if (!e.empty()) {
        std::string mode = getentrybyidx(e, 1);
        return mode.empty() ? "Off" : mode;
    }
    // No entry exists here, so getBridgeSTP() can only answer from lan_stp or with 0.
    return getBridgeSTP(br) ? "STP" : "Off";
}

int getBridgeMaxAge(std::string_view br) {
    std::string e = bridge_entry(br);
    return e.empty() ? 20 : entry_number(e, 5, 20);
}

int getBridgeForwardDelay(std::string_view br) {
    std::string e = bridge_entry(br);
    return e.empty() ? 15 : entry_number(e, 4, 15);
}
