/*
 * Hands on a store value only when the caller's check accepts it; the log names just the key.
 */
#include "vpn/config_text.h"

#include "platform/log.h"
#include "platform/nvram.h"

std::string checked_value(std::string_view tag, std::string_view key, bool (*ok)(std::string_view)) {
    std::string v = nvram_safe_get(key);
    if (v.empty() || ok(v))
        return v;
    kx_loginfo(tag, "ignoring {}: not a valid value\n", key);
    return {};
}
