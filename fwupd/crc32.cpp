/*
 * Folds bytes into a running 32-bit remainder through a table built at compile time, so data may
 * be fed in pieces of any size with the same result.
 */
#include "crc32.h"

#include <array>

namespace FwUpd {

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        // Index 128 shifts down to 1 in seven steps and the eighth yields the polynomial itself,
        // as the assert below checks.
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? (value >> 1) ^ kReflectedPolynomial : value >> 1;
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();
static_assert(kTable[1] == 0x77073096u && kTable[128] == 0xEDB88320u, "CRC-32 table");

} // namespace

void Crc32::update(uint8_t byte) { m_value = (m_value >> 8) ^ kTable[(m_value ^ byte) & 0xFF]; }

void Crc32::update(const uint8_t* data, size_t length)
{
    uint32_t value = m_value;
    for (size_t i = 0; i < length; ++i)
        value = (value >> 8) ^ kTable[(value ^ data[i]) & 0xFF];
    m_value = value;
}

} // namespace FwUpd
