/*
 * Turns a memory-map string into segments and emulates the memory behind them. Each segment has a
 * byte array and a list of per-page protection flags, all found through the same segment index.
 * Addresses are resolved to a segment first, then to an offset or page within it. Erase, program
 * and read respect the segment rights, and the first two also the protection flags; peek, poke and
 * isErased bypass both.
 */
#include "flashmemory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace UsbEmu {

std::optional<std::vector<MemorySegment>> parseMemoryMap(const std::string& map, std::string* name) {
    // "@<name>/0x<addr>/<n>*<size><unit><type>,.../0x<addr>/..."
    if (map.empty() || map[0] != '@')
        return std::nullopt;
    size_t pos = map.find('/');
    if (pos == std::string::npos)
        return std::nullopt;
    // Filled in before the rest is parsed, so the caller's string may change even when the result
    // is nullopt.
    if (name)
        *name = map.substr(1, pos - 1);
    std::vector<MemorySegment> out;
    const char* s = map.c_str();
    while (s[pos] == '/') {
        char* end = nullptr;
        const unsigned long address = strtoul(s + pos + 1, &end, 16);
        if (end == s + pos + 1 || *end != '/')
            return std::nullopt;
        pos = size_t(end - s) + 1;
        // Runs within one address block are contiguous, each starting where the last ended:
        // 04*016Kg at 0x08000000 covers 0x10000 bytes, so the following run starts at 0x08010000.
        uint32_t next = uint32_t(address);
        for (;;) {
            const unsigned long count = strtoul(s + pos, &end, 10);
            if (end == s + pos || *end != '*')
                return std::nullopt;
            pos = size_t(end - s) + 1;
            unsigned long size = strtoul(s + pos, &end, 10);
            if (end == s + pos)
                return std::nullopt;
            pos = size_t(end - s);
            if (s[pos] == 'K')
                size *= 1024;
            else if (s[pos] == 'M')
                size *= 1024 * 1024;
            else if (s[pos] != ' ' && s[pos] != 'B')
                return std::nullopt;
            // The unit has been accepted by now, so this index reaches the string's terminator at
            // worst, which the range check rejects.
            const char type = s[pos + 1];
            if (type < 'a' || type > 'g')
                return std::nullopt;
            pos += 2;
            // The letter's position gives the rights mask: 'a' is 1 (read only), 'e' is 5 (read
            // and write, no erase), 'g' is 7 (all three).
            const unsigned bits = unsigned(type - 'a' + 1);
            MemorySegment seg;
            seg.start = next;
            seg.pageSize = uint32_t(size);
            seg.pages = uint32_t(count);
            seg.readable = bits & 1;
            seg.erasable = bits & 2;
            seg.writeable = bits & 4;
            // Empty segments are refused because later code divides by pageSize.
            if (seg.pageSize == 0 || seg.pages == 0)
                return std::nullopt;
            out.push_back(seg);
            next = seg.end();
            if (s[pos] != ',')
                break;
            ++pos;
        }
    }
    // Trailing text after the last run makes the whole map malformed.
    if (s[pos] != '\0' || out.empty())
        return std::nullopt;
    return out;
}

// Fills m_bytes and m_protected in the order of m_segments, since one index serves all three;
// memory starts erased and unprotected.
FlashMemory::FlashMemory(std::vector<MemorySegment> segments) : m_segments(std::move(segments)) {
    for (const MemorySegment& seg : m_segments) {
        m_bytes.emplace_back(size_t(seg.pageSize) * seg.pages, 0xFF);
        m_protected.emplace_back(seg.pages, false);
    }
}

FlashMemory FlashMemory::fromMap(const std::string& map) {
    auto segments = parseMemoryMap(map);
    if (!segments)
        throw std::invalid_argument("usbemu: malformed memory map \"" + map + "\"");
    return FlashMemory(std::move(*segments));
}

size_t FlashMemory::segmentIndex(uint32_t address) const {
    for (size_t i = 0; i < m_segments.size(); ++i)
        if (m_segments[i].contains(address))
            return i;
    return SIZE_MAX;
}

const MemorySegment* FlashMemory::find(uint32_t address) const {
    const size_t i = segmentIndex(address);
    return i == SIZE_MAX ? nullptr : &m_segments[i];
}

uint8_t* FlashMemory::at(uint32_t address) {
    const size_t i = segmentIndex(address);
    return i == SIZE_MAX ? nullptr : &m_bytes[i][address - m_segments[i].start];
}

const uint8_t* FlashMemory::at(uint32_t address) const {
    const size_t i = segmentIndex(address);
    return i == SIZE_MAX ? nullptr : &m_bytes[i][address - m_segments[i].start];
}

// Hops from segment to segment, so a range may span several adjoining ones as long as each has the
// right. The 64-bit arithmetic keeps a range that runs past 4 GiB from wrapping round to low
// addresses. A zero length is allowed at any address.
bool FlashMemory::allows(uint32_t address, size_t length, bool MemorySegment::*right) const {
    uint64_t a = address;
    const uint64_t end = uint64_t(address) + length;
    while (a < end) {
        const MemorySegment* seg = a > UINT32_MAX ? nullptr : find(uint32_t(a));
        if (!seg || !(seg->*right))
            return false;
        a = seg->end() == 0 ? uint64_t(1) << 32 : seg->end(); // a segment ending at 4 GiB wraps to 0
    }
    return true;
}

bool FlashMemory::isWriteProtected(uint32_t address) const {
    const size_t i = segmentIndex(address);
    return i != SIZE_MAX && m_protected[i][(address - m_segments[i].start) / m_segments[i].pageSize];
}

void FlashMemory::setWriteProtected(uint32_t address, uint32_t length, bool on) {
    for (uint64_t a = address; a < uint64_t(address) + length;) {
        const size_t i = segmentIndex(uint32_t(a));
        if (i == SIZE_MAX)
            throw std::out_of_range("usbemu: write protection outside the memory map");
        const MemorySegment& seg = m_segments[i];
        const uint32_t page = (uint32_t(a) - seg.start) / seg.pageSize;
        m_protected[i][page] = on;
        // Moves to the start of the next page, so a partly covered page counts whole: with 16 KiB
        // pages, two bytes from 0x08003FFF affect pages 0 and 1.
        a = uint64_t(seg.start) + uint64_t(page + 1) * seg.pageSize;
    }
}

FlashMemory::Result FlashMemory::erasePage(uint32_t address) {
    const size_t i = segmentIndex(address);
    if (i == SIZE_MAX)
        return Result::BadAddress;
    const MemorySegment& seg = m_segments[i];
    if (!seg.erasable)
        return Result::NotErasable;
    // Any address inside the page selects it: with 16 KiB pages from 0x08000000, 0x08004123 gives
    // page 1.
    const uint32_t page = (address - seg.start) / seg.pageSize;
    if (m_protected[i][page])
        return Result::Ok; // silently ignored, as the part does
    std::fill_n(m_bytes[i].begin() + long(page) * seg.pageSize, seg.pageSize, uint8_t(0xFF));
    return Result::Ok;
}

// Goes through erasePage for each page so that protected pages keep their contents.
void FlashMemory::eraseAll() {
    for (size_t i = 0; i < m_segments.size(); ++i)
        if (m_segments[i].erasable)
            for (uint32_t p = 0; p < m_segments[i].pages; ++p)
                erasePage(m_segments[i].start + p * m_segments[i].pageSize);
}

FlashMemory::Result FlashMemory::program(uint32_t address, const Bytes& data, bool strict) {
    if (data.empty())
        return Result::Ok;
    // The whole range is checked before any byte changes. On refusal, the first address alone
    // decides between NotWriteable and BadAddress.
    if (!allows(address, data.size(), &MemorySegment::writeable))
        return find(address) ? Result::NotWriteable : Result::BadAddress;
    // A separate pass ahead of the writes, so an Unerased result leaves the memory untouched.
    if (strict)
        for (size_t k = 0; k < data.size(); ++k) {
            const uint32_t a = address + uint32_t(k);
            // Non-zero when the data needs a 1 where the memory holds a 0: 0x1F over 0xF0 gives
            // 0x0F and is refused, while without strict the AND would store 0x10. Protected bytes
            // are left out, as they will not be written. find() and at() cannot return null here
            // because allows() has passed.
            if (find(a)->erasable && !isWriteProtected(a) && (~*at(a) & data[k]))
                return Result::Unerased;
        }
    for (size_t k = 0; k < data.size(); ++k) {
        const uint32_t a = address + uint32_t(k);
        if (isWriteProtected(a))
            continue;
        uint8_t* b = at(a);
        *b = find(a)->erasable ? uint8_t(*b & data[k]) : data[k];
    }
    return Result::Ok;
}

// All or nothing: one unreadable or unmapped byte makes the whole read return nullopt.
std::optional<Bytes> FlashMemory::read(uint32_t address, size_t length) const {
    if (!allows(address, length, &MemorySegment::readable))
        return std::nullopt;
    return peek(address, length);
}

Bytes FlashMemory::peek(uint32_t address, size_t length) const {
    Bytes out(length);
    for (size_t k = 0; k < length; ++k) {
        const uint8_t* b = at(address + uint32_t(k));
        if (!b)
            throw std::out_of_range("usbemu: peek outside the memory map");
        out[k] = *b;
    }
    return out;
}

// Writes byte by byte, so the bytes before an unmapped address stay changed when this throws.
// Unlike program, it can set bits and ignores page protection.
void FlashMemory::poke(uint32_t address, const Bytes& data) {
    for (size_t k = 0; k < data.size(); ++k) {
        uint8_t* b = at(address + uint32_t(k));
        if (!b)
            throw std::out_of_range("usbemu: poke outside the memory map");
        *b = data[k];
    }
}

// Throws like peek outside the map; a zero length counts as erased.
bool FlashMemory::isErased(uint32_t address, size_t length) const {
    const Bytes b = peek(address, length);
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xFF; });
}

} // namespace UsbEmu
