// Fixed-order integers: the bytes are those the format names on any machine, signed values keep
// their sign, and fields at odd offsets read and write without touching their neighbours.
#include "platform/byteorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Taking ints lets callers write 0xAB without a narrowing error, and appending one by one keeps
// zero bytes that a C string would end at.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b)
        s += static_cast<char>(c);
    return s;
}

// T is named at each call because a literal such as 0xAB would deduce int and test the wrong
// width. The big-endian bytes are the little-endian ones reversed, so one expected string covers
// both orders.
template <typename T>
void expect_both_orders(T v, const std::string &le) {
    std::string be(le.rbegin(), le.rend());
    std::string out_le, out_be;
    append_le(out_le, v);
    append_be(out_be, v);
    // The unary plus promotes uint8_t to int, so a failure prints a number and not a character.
    EXPECT_EQ(out_le, le) << +v;
    EXPECT_EQ(out_be, be) << +v;
    EXPECT_EQ(load_le<T>(le.data()), v);
    EXPECT_EQ(load_be<T>(be.data()), v);
}

TEST(ByteOrder, BytesOfEachWidthAndSign) {
    expect_both_orders<uint8_t>(0xAB, bytes({0xAB}));
    expect_both_orders<uint16_t>(0x1234, bytes({0x34, 0x12}));
    expect_both_orders<uint16_t>(2412, bytes({0x6C, 0x09}));
    expect_both_orders<int16_t>(-95, bytes({0xA1, 0xFF}));
    expect_both_orders<int16_t>(-1, bytes({0xFF, 0xFF}));
    expect_both_orders<int16_t>(INT16_MIN, bytes({0x00, 0x80}));
    expect_both_orders<uint32_t>(0xDEADBEEF, bytes({0xEF, 0xBE, 0xAD, 0xDE}));
    expect_both_orders<int32_t>(-2, bytes({0xFE, 0xFF, 0xFF, 0xFF}));
    expect_both_orders<uint64_t>(0x0102030405060708ULL, bytes({8, 7, 6, 5, 4, 3, 2, 1}));
    expect_both_orders<int64_t>(INT64_MIN, bytes({0, 0, 0, 0, 0, 0, 0, 0x80}));
}

// The fields fill offsets 1 to 8, 9 to 12 and 13 to 14 without a gap, so a store that is too wide
// damages the next field or the 0x5A at either end. -300 is 0xFED4, stored as D4 FE.
TEST(ByteOrder, FieldsAtOddOffsetsLeaveTheirNeighbours) {
    unsigned char rec[16];
    std::fill(std::begin(rec), std::end(rec), 0x5A);
    store_le<uint64_t>(rec + 1, 0x8877665544332211ULL);
    store_be<uint32_t>(rec + 9, 0xA1B2C3D4);
    store_le<int16_t>(rec + 13, -300);
    const unsigned char want[16] = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0xA1, 0xB2, 0xC3, 0xD4, 0xD4, 0xFE, 0x5A};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(rec[i], want[i]) << "offset " << i;
    EXPECT_EQ(load_le<uint64_t>(rec + 1), 0x8877665544332211ULL);
    EXPECT_EQ(load_be<uint32_t>(rec + 9), 0xA1B2C3D4u);
    EXPECT_EQ(load_le<int16_t>(rec + 13), -300);
}

}   // namespace
