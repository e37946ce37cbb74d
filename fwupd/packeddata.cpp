/*
 * Moves a cursor through a caller's byte buffer, reading or writing integers and carving out
 * sub-ranges. Values are built from single bytes with shifts, so the host's byte order and the
 * data's alignment do not matter. Bounds are checked before the position moves, and a failed check
 * throws error_OutOfRange.
 */
#include "packeddata.h"

namespace PackedData {

namespace {
const char* const kReaderExceeded = "PackedData::Reader : length of data exceeded";
const char* const kWriterExceeded = "PackedData::Writer : length of data exceeded";
} // namespace

void Reader::require(uint32_t n) const
{
    if (!canRead(n))
        throw error_OutOfRange(kReaderExceeded);
}

uint8_t Reader::readU8()
{
    require(1);
    return m_data[m_position++];
}

uint16_t Reader::readU16()
{
    require(2);
    const uint8_t* p = m_data + m_position;
    m_position += 2;
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t Reader::readU24()
{
    require(3);
    const uint8_t* p = m_data + m_position;
    m_position += 3;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
}

uint32_t Reader::readU32()
{
    require(4);
    const uint8_t* p = m_data + m_position;
    m_position += 4;
    // Widening comes before the shift: a byte of 0x80 or more shifted left by 24 would not fit a
    // signed int.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint16_t Reader::readU16BE()
{
    require(2);
    const uint8_t* p = m_data + m_position;
    m_position += 2;
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t Reader::readU24BE()
{
    require(3);
    const uint8_t* p = m_data + m_position;
    m_position += 3;
    // The first byte is the most significant: 12 34 56 gives 0x123456, where readU24 gives
    // 0x563412.
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
}

uint32_t Reader::readU32BE()
{
    require(4);
    const uint8_t* p = m_data + m_position;
    m_position += 4;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

std::string Reader::readString(uint32_t n)
{
    std::string text;
    text.reserve(size_t(n) + 1);
    for (uint32_t i = 0; i < n; ++i)
        text.push_back(char(readU8()));
    return text;
}

void Reader::skip(uint32_t n)
{
    require(n);
    m_position += n;
}

Reader Reader::sub(uint32_t n)
{
    require(n);
    // The child starts at its own position 0 and cannot run past n; the parent advances by n
    // however much the child reads.
    Reader child(m_data + m_position, n);
    m_position += n;
    return child;
}

void Writer::require(uint32_t n) const
{
    if (!canWrite(n))
        throw error_OutOfRange(kWriterExceeded);
}

void Writer::putU8(uint8_t value)
{
    require(1);
    m_buffer[m_position++] = value;
}

void Writer::putU16(uint16_t value)
{
    putU8(uint8_t(value));
    putU8(uint8_t(value >> 8));
}

void Writer::putU32(uint32_t value)
{
    // Shifts of 0, 8, 16 and 24 store 0x11223344 as 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8)
        putU8(uint8_t(value >> shift));
}

void Writer::skip(uint32_t n)
{
    require(n);
    // The bytes passed over keep whatever the buffer held.
    m_position += n;
}

Writer Writer::sub(uint32_t n)
{
    require(n);
    Writer child(m_buffer + m_position, n);
    m_position += n;
    return child;
}

} // namespace PackedData
