#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Bounds-checked little-endian cursors over caller-owned bytes. They never own memory.
namespace PackedData {

class error_OutOfRange : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

class Reader {
public:
    Reader(const uint8_t* data, uint32_t length) : m_data(data), m_position(0), m_length(length) {}

    uint8_t readU8();
    uint16_t readU16();
    uint32_t readU24();
    uint32_t readU32();
    uint16_t readU16BE();
    uint32_t readU24BE();
    uint32_t readU32BE();
    // Exactly n bytes, NUL bytes included; checked per byte, so a failure leaves the bytes before it consumed.
    std::string readString(uint32_t n);

    void skip(uint32_t n);
    // A reader over the next n bytes; the parent moves past them.
    Reader sub(uint32_t n);

    bool canRead(uint32_t n) const { return uint64_t(m_position) + n <= m_length; }
    uint32_t remaining() const { return m_position >= m_length ? 0 : m_length - m_position; }
    bool atEnd() const { return m_position >= m_length; }
    const uint8_t* current() const { return m_data + m_position; }
    uint32_t position() const { return m_position; }
    void rewind() { m_position = 0; }

private:
    void require(uint32_t n) const;

    const uint8_t* m_data;
    uint32_t m_position;
    uint32_t m_length;
};

class Writer {
public:
    Writer(uint8_t* buffer, uint32_t capacity) : m_buffer(buffer), m_position(0), m_capacity(capacity) {}

    void putU8(uint8_t value);
    // Checked per byte, low byte first: a failure part-way leaves the bytes before it written.
    void putU16(uint16_t value);
    void putU32(uint32_t value);

    void skip(uint32_t n);
    Writer sub(uint32_t n);

    bool canWrite(uint32_t n) const { return uint64_t(m_position) + n <= m_capacity; }
    uint32_t position() const { return m_position; }
    void rewind() { m_position = 0; }

private:
    void require(uint32_t n) const;

    uint8_t* m_buffer;
    uint32_t m_position;
    uint32_t m_capacity;
};

} // namespace PackedData
