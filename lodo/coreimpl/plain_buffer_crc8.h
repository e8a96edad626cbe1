// CRC-8 of the row encoding: polynomial 0x07, initial value 0, no reflection, no final XOR.
// Checksums fold byte by byte; integers least significant byte first. The table is built at
// compile time, so it is complete before any encoding or decoding runs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace torrimo::cellvane {

namespace detail {
constexpr std::array<uint8_t, 256> MakeCrc8Table() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint8_t crc = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07)
                               : static_cast<uint8_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}
}  // namespace detail

class PlainBufferCrc8 {
  public:
    static uint8_t CrcInt8(uint8_t crc, uint8_t byte) { return mCrc8Table[crc ^ byte]; }
    static uint8_t CrcInt32(uint8_t crc, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            crc = CrcInt8(crc, static_cast<uint8_t>(value >> (8 * i)));
        }
        return crc;
    }
    static uint8_t CrcInt64(uint8_t crc, uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            crc = CrcInt8(crc, static_cast<uint8_t>(value >> (8 * i)));
        }
        return crc;
    }
    // Values run up to 64 MiB: one table look-up per byte, through plain pointers.
    static uint8_t CrcString(uint8_t crc, const std::string& bytes) {
        const uint8_t* table = mCrc8Table.data();
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        for (const auto* end = p + bytes.size(); p != end; ++p) crc = table[crc ^ *p];
        return crc;
    }

    static constexpr std::array<uint8_t, 256> mCrc8Table = detail::MakeCrc8Table();
};

}  // namespace torrimo::cellvane
