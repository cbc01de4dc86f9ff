// The layout of the firewall marks.
#include "firewall/marks.h"

#include <fmt/format.h>

#include <cstdint>

// Shifts a service's mark into its own bit field and pairs it with that field's mask, so several
// services can share one mark: QOS 5 gives 0xa000/0x7fe000, while QOS 1024 needs eleven bits and
// is refused.
std::string get_NFServiceMark(std::string_view service, unsigned long mark) {
    struct field {
        const char *name;
        int offset, bits;
    };
    static constexpr field fields[] = {{"FORWARD", 0, 1}, {"HOTSPOT", 8, 1}, {"QOS", 13, 10}};
    for (const field &f : fields) {
        if (service != f.name)
            continue;
        if (mark >= (1UL << f.bits))
            return "0xffffffff/0xffffffff";
        uint32_t mask = ((1U << f.bits) - 1) << f.offset;
        return fmt::format("{:#x}/{:#x}", static_cast<uint32_t>(mark) << f.offset, mask);
    }
    return fmt::format("{:#x}/0xffffffff", static_cast<uint32_t>(mark));
}
