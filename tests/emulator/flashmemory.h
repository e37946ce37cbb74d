#pragma once
// The memory behind one DfuSe alternate setting, built from its memory-map string
// ("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"): pages with their rights,
// erased bytes 0xFF, programming that only clears bits, and write-protected pages that
// silently ignore erase and program.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usbdescriptors.h"

namespace UsbEmu {

struct MemorySegment {
    uint32_t start = 0;
    uint32_t pageSize = 0;
    uint32_t pages = 0;
    bool readable = false, erasable = false, writeable = false; // DfuSe type letter a..g = bits 1, 2, 4
    uint32_t end() const { return start + pageSize * pages; } // one past the last byte
    bool contains(uint32_t address) const { return address >= start && address - start < pageSize * pages; }
};

// Parses a DfuSe memory-map string; returns nothing when it is malformed.
std::optional<std::vector<MemorySegment>> parseMemoryMap(const std::string& map, std::string* name = nullptr);

class FlashMemory {
public:
    enum class Result { Ok, BadAddress, NotErasable, NotWriteable, Unerased };

    explicit FlashMemory(std::vector<MemorySegment> segments);
    static FlashMemory fromMap(const std::string& map); // throws std::invalid_argument when malformed

    const std::vector<MemorySegment>& segments() const { return m_segments; }
    const MemorySegment* find(uint32_t address) const;
    // True when [address, address + length) lies in segments with the given right.
    bool allows(uint32_t address, size_t length, bool MemorySegment::*right) const;

    // The page holding `address`; a write-protected page stays as it is and reports Ok.
    Result erasePage(uint32_t address);
    void eraseAll(); // mass erase: every erasable page that is not write-protected
    // ANDs the bytes into erasable memory (flash can only clear bits) and replaces them in
    // memory that cannot be erased (option bytes); `strict` refuses bits that would have to
    // be set instead (Unerased), as parts that check before programming do.
    Result program(uint32_t address, const Bytes& data, bool strict = false);
    std::optional<Bytes> read(uint32_t address, size_t length) const; // nothing outside readable segments

    // For tests: raw access without flash rules; throws std::out_of_range outside the map.
    Bytes peek(uint32_t address, size_t length) const;
    void poke(uint32_t address, const Bytes& data);
    bool isErased(uint32_t address, size_t length) const;

    void setWriteProtected(uint32_t address, uint32_t length, bool on); // whole pages touched by the range
    bool isWriteProtected(uint32_t address) const;

private:
    uint8_t* at(uint32_t address);
    const uint8_t* at(uint32_t address) const;
    size_t segmentIndex(uint32_t address) const; // SIZE_MAX when outside

    std::vector<MemorySegment> m_segments;
    std::vector<Bytes> m_bytes;                  // one per segment
    std::vector<std::vector<bool>> m_protected;  // per segment, per page
};

} // namespace UsbEmu
