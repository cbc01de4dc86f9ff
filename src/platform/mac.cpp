// MAC addresses.
#include "platform/mac.h"

#include "platform/valid.h"

#include <cstdint>

namespace {
// Expects a hex digit: whatever is not 0-9 or a-f is treated as A-F, so the text must have passed
// valid_mac first.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}
}   // namespace

bool ether_atoe(std::string_view mac, unsigned char out[6]) {
    if (!valid_mac(mac))
        return false;
    // Each byte takes three characters, two digits and a separator: byte 1 is read from positions
    // 3 and 4.
    for (size_t i = 0; i < 6; i++)
        out[i] = static_cast<unsigned char>(hex_digit(mac[i * 3]) << 4 | hex_digit(mac[i * 3 + 1]));
    return true;
}

std::string ether_etoa(const unsigned char mac[6]) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(17);
    for (int i = 0; i < 6; i++) {
        if (i)
            out += ':';
        out += digits[mac[i] >> 4];
        out += digits[mac[i] & 15];
    }
    return out;
}

std::string mac_add(std::string_view mac, int n) {
    unsigned char b[6];
    if (!ether_atoe(mac, b))
        return {};
    uint64_t v = 0;
    for (unsigned char c : b)
        v = (v << 8) | c;
    // Sign extension makes -1 a subtraction modulo 2^64, and the mask keeps 48 bits. So
    // 00:11:22:33:44:FF plus 1 gives 00:11:22:33:45:00, and all zeros minus 1 wraps to
    // FF:FF:FF:FF:FF:FF.
    v = (v + static_cast<uint64_t>(static_cast<int64_t>(n))) & 0xFFFFFFFFFFFFULL;
    for (int i = 5; i >= 0; i--, v >>= 8)
        b[i] = static_cast<unsigned char>(v & 0xFF);
    return ether_etoa(b);
}

std::string MAC_SUB(std::string_view mac) { return mac_add(mac, -1); }
