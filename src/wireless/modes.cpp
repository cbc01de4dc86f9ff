// The wireless interfaces by mode: radios wlan<n> (`wlan<n>_mode`) and their virtual interfaces
// (`wlan<n>_vifs`, each with its `<vif>_mode`).
#include "wireless/wireless.h"

#include "platform/nvram.h"
#include "platform/words.h"

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>
#include <vector>

namespace {
// Looks up the first wireless interface whose configured mode is in a given set. Radios wlan0 to
// wlan7 are tried in order, each one's own interface before its virtual ones, so the lowest radio
// wins; the result is empty when nothing matches.
std::string find_wireless_mode(std::initializer_list<std::string_view> modes) {
    for (int radio = 0; radio < 8; radio++) {
        std::string dev = fmt::format("wlan{}", radio);
        if (!nvram_exists(dev + "_mode") && !nvram_exists(dev + "_vifs"))
            continue;
        std::vector<std::string> ifs{dev};
        std::string vifs = nvram_safe_get(dev + "_vifs");   // the words point into it
        for (std::string_view v : split_words(vifs))
            ifs.emplace_back(v);
        for (const std::string &i : ifs) {
            std::string mode = nvram_safe_get(i + "_mode");
            for (std::string_view m : modes)
                if (mode == m)
                    return i;
        }
    }
    return {};
}
}   // namespace

// The bridge modes of getWET are in this set too, so a client bridge is also found here.
std::string getSTA() { return find_wireless_mode({"sta", "wet", "apsta", "apstawet", "wdssta", "wdssta_mtik"}); }

std::string getWET() { return find_wireless_mode({"wet", "apstawet"}); }

std::string get_wdev(int radio) { return fmt::format("wlan{}", radio); }
