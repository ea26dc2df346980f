/*
 * Pins the byte order of the load and store helpers and the result of byte_swap with fixed
 * numbers, so the expectations hold whatever the machine's own order.
 */
#include "common/endian.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quelm {
namespace {

// The formats store their numbers least significant byte first, on every machine.
TEST(LittleEndian, ByteOrderOfStoredAndLoadedNumbers) {
    uint8_t bytes[8];
    store_le32(bytes, 0x04030201u);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    store_le64(bytes, 0x0807060504030201ull);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Starts at an odd offset, so the load must not rely on alignment.
    EXPECT_EQ(load_le32(bytes + 1), 0x05040302u);
    EXPECT_EQ(load_le64(bytes), 0x0807060504030201ull);
    // Every byte has its top bit set, so a load that sign-extended a byte while widening it would
    // spoil the higher bytes.
    const uint8_t high[8] = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88};
    EXPECT_EQ(load_le32(high), 0xccddeeffu);
    EXPECT_EQ(load_le64(high), 0x8899aabbccddeeffull);
    EXPECT_EQ(load_le<uint16_t>(high), 0xeeffu);
}

TEST(LittleEndian, ByteSwapReversesEveryWidth) {
    EXPECT_EQ(byte_swap<uint8_t>(0x12), 0x12);
    EXPECT_EQ(byte_swap<uint16_t>(0x1234), 0x3412);
    EXPECT_EQ(byte_swap<uint32_t>(0x12345678u), 0x78563412u);
    EXPECT_EQ(byte_swap<uint64_t>(0x0102030405060708ull), 0x0807060504030201ull);
}

}  // namespace
}  // namespace quelm
