#pragma once

#include <cstddef>
#include <cstdint>

namespace FwUpd {

// Reflected CRC-32 of IEEE 802.3 without final inversion (the DFU suffix checksum, CRC-32/JAMCRC
// when started from 0xFFFFFFFF).
class Crc32 {
public:
    explicit Crc32(uint32_t start = 0xFFFFFFFFu) : m_value(start) {}

    void update(uint8_t byte);
    void update(const uint8_t* data, size_t length);
    uint32_t value() const { return m_value; }

private:
    uint32_t m_value;
};

} // namespace FwUpd
