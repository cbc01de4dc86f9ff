// Integers in files of a fixed format (the committed store, the site-survey records): stored in the
// byte order the format names, whatever the byte order of the machine, one byte at a time. Never
// write a struct image or load an integer through a cast pointer: the bytes would follow the
// processor (the firmware runs on big- and little-endian routers alike) and the load could be
// unaligned.
//
//   unsigned char rec[248]{};
//   store_le<uint16_t>(rec + 54, freq);          // 2 bytes, lowest first
//   store_le<int16_t>(rec + 56, signal_dbm);     // signed: two's complement
//   int16_t s = load_le<int16_t>(rec + 56);
//   append_le<uint32_t>(out, n);                 // grows a std::string
//
// T is any integer type; its size is the field's size. Signed values are stored in two's complement
// and read back with their sign.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <type_traits>

// --- little-endian (lowest byte first) -------------------------------------------------------------
template <std::integral T>
void store_le(void *at, T v) {
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    auto *p = static_cast<unsigned char *>(at);
    for (size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<unsigned char>(u >> (8 * i));
}

template <std::integral T>
T load_le(const void *at) {
    const auto *p = static_cast<const unsigned char *>(at);
    std::make_unsigned_t<T> u = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        u |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
    return static_cast<T>(u);
}

// --- big-endian (highest byte first: network order) ------------------------------------------------
template <std::integral T>
void store_be(void *at, T v) {
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    auto *p = static_cast<unsigned char *>(at);
    for (size_t i = 0; i < sizeof(T); ++i)
        p[sizeof(T) - 1 - i] = static_cast<unsigned char>(u >> (8 * i));
}

template <std::integral T>
T load_be(const void *at) {
    const auto *p = static_cast<const unsigned char *>(at);
    std::make_unsigned_t<T> u = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        u |= static_cast<std::make_unsigned_t<T>>(p[sizeof(T) - 1 - i]) << (8 * i);
    return static_cast<T>(u);
}

// --- appending to a byte string ----------------------------------------------------------------------
template <std::integral T>
void append_le(std::string &out, T v) {
    char b[sizeof(T)];
    store_le(b, v);
    out.append(b, sizeof b);
}

template <std::integral T>
void append_be(std::string &out, T v) {
    char b[sizeof(T)];
    store_be(b, v);
    out.append(b, sizeof b);
}
