#pragma once

#include "context.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace FwUpd {

// One run of equal pages in a DfuSe memory map.
struct MemorySegment {
    static constexpr uint8_t Readable = 1;
    static constexpr uint8_t Erasable = 2;
    static constexpr uint8_t Writeable = 4;

    uint32_t start = 0;
    uint32_t end = 0; // inclusive: start + count * pageSize - 1, never before start
    uint32_t pageSize = 0;
    uint8_t flags = 0;
};

// The memory map a DfuSe device publishes in the interface string of an alternate setting:
//   "@" name { "/0x" hex-address "/" count "*" size multiplier [type] { "," descriptor } }
// e.g. "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg". The parser is lenient: a bad
// descriptor is a Warning and is left out; only a string without a name fails. A map that names
// memory past 0xFFFFFFFF is refused: its sizes and ends are read in 64 bits, never wrapped.
class MemoryLayout {
public:
    // Replaces the segments with those of text. False only when no name can be read. Raises (code
    // 1, the layout left empty) when an address, a segment or a page lies past 0xFFFFFFFF. The
    // string ends at its first NUL, as the C string a device sends would.
    bool parse(ContextImpl& context, const std::string& text);
    bool parse(const std::shared_ptr<Context>& context, const std::string& text)
    {
        return parse(*context->impl(), text);
    }

    // The first segment, in map order, whose inclusive range holds address; null when none does.
    const MemorySegment* find(uint32_t address) const;

    bool isReadable(uint32_t address) const { return hasFlag(address, MemorySegment::Readable); }
    bool isErasable(uint32_t address) const { return hasFlag(address, MemorySegment::Erasable); }
    bool isWriteable(uint32_t address) const { return hasFlag(address, MemorySegment::Writeable); }

    void clear()
    {
        m_segments.clear();
        m_name.clear();
    }

    // The memory's name as the map gives it (between "@" and the first "/"); empty before a parse.
    const std::string& name() const { return m_name; }

    // In the order the map names them; not sorted, merged or checked for overlaps.
    const std::vector<MemorySegment>& segments() const { return m_segments; }

private:
    [[noreturn]] void refuse(ContextImpl& context, const std::string& what);

    bool hasFlag(uint32_t address, uint8_t flag) const
    {
        const MemorySegment* segment = find(address);
        return segment && (segment->flags & flag);
    }

    std::vector<MemorySegment> m_segments;
    std::string m_name;
};

} // namespace FwUpd
