#include "memorylayout.h"

#include <algorithm>
#include <cinttypes>
#include <string_view>

namespace FwUpd {

namespace {

constexpr uint64_t kKilo = 1024;
constexpr uint64_t kMega = 1048576;
// The bytes a 32-bit address reaches, and the last address. Numbers of the map are read and added
// in 64 bits, so that a map naming memory past the last address is seen instead of wrapping.
constexpr uint64_t kAddressSpace = uint64_t(1) << 32;
constexpr uint64_t kLastAddress = kAddressSpace - 1;
// Where a number of the map stops growing: any value above kLastAddress is as wrong as another.
constexpr uint64_t kNumberCap = kAddressSpace * 2;

// The blanks that scanf-style number conversions skip (C locale).
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A forward-only cursor over the map string. Every read either consumes what it matched or,
// when it fails, leaves the position where it was. A number too large for 32 bits reads as
// something above kLastAddress (at most kNumberCap), never as its low bits.
class Scanner {
public:
    explicit Scanner(std::string_view text, size_t position = 0) : m_text(text), m_position(position) {}

    size_t position() const { return m_position; }
    void seek(size_t position) { m_position = position; }

    // The text from one position to another, without the blanks in front: a part as the map wrote it.
    std::string written(size_t from, size_t to) const
    {
        while (from < to && isBlank(m_text[from]))
            ++from;
        return std::string(m_text.substr(from, to - from));
    }

    bool literal(std::string_view expected)
    {
        if (m_text.substr(m_position, expected.size()) != expected)
            return false;
        m_position += expected.size();
        return true;
    }

    bool anyChar(char& c)
    {
        if (m_position >= m_text.size())
            return false;
        c = m_text[m_position++];
        return true;
    }

    bool hexNumber(uint64_t& value) { return number(value, 16); }
    bool decimalNumber(uint64_t& value) { return number(value, 10); }

    // The longest run of characters other than "," and "/" (possibly empty).
    std::string_view typeRun()
    {
        const size_t stop = m_text.find_first_of(",/", m_position);
        const size_t end = stop == std::string_view::npos ? m_text.size() : stop;
        const std::string_view run = m_text.substr(m_position, end - m_position);
        m_position = end;
        return run;
    }

private:
    // Blanks, then at least one digit of the base.
    bool number(uint64_t& value, int base)
    {
        size_t p = m_position;
        while (p < m_text.size() && isBlank(m_text[p]))
            ++p;
        uint64_t result = 0;
        size_t digits = 0;
        for (; p < m_text.size(); ++p, ++digits) {
            const int digit = base == 16 ? hexDigit(m_text[p]) : (m_text[p] >= '0' && m_text[p] <= '9' ? m_text[p] - '0' : -1);
            if (digit < 0)
                break;
            result = std::min(result * uint64_t(base) + uint64_t(digit), kNumberCap);
        }
        if (digits == 0)
            return false;
        value = result;
        m_position = p;
        return true;
    }

    std::string_view m_text;
    size_t m_position;
};

struct Descriptor {
    uint64_t count = 0;
    uint64_t size = 0;
    char multiplier = 0;
    std::string type; // empty when none was given
    std::string text; // as the map wrote it, for messages
};

// count "*" size multiplier [type]; on failure nothing is consumed.
bool readDescriptor(Scanner& scanner, Descriptor& descriptor)
{
    const size_t start = scanner.position();
    if (scanner.decimalNumber(descriptor.count) && scanner.literal("*") && scanner.decimalNumber(descriptor.size) &&
        scanner.anyChar(descriptor.multiplier)) {
        descriptor.type = std::string(scanner.typeRun());
        descriptor.text = scanner.written(start, scanner.position());
        return true;
    }
    scanner.seek(start);
    return false;
}

// "/0x" hex-address "/"; on failure nothing is consumed. digits: the address as the map wrote it.
bool readGroupAddress(Scanner& scanner, uint64_t& address, std::string& digits)
{
    const size_t start = scanner.position();
    if (scanner.literal("/0x") && scanner.hexNumber(address)) {
        digits = scanner.written(start + 3, scanner.position());
        if (scanner.literal("/"))
            return true;
    }
    scanner.seek(start);
    return false;
}

// "@" and a name up to the first "/"; returns what sscanf("@%[^/]") would: 1, 0 or -1 (EOF).
int readName(std::string_view map, std::string& name)
{
    if (map.empty())
        return -1;
    if (map[0] != '@')
        return 0;
    if (map.size() == 1)
        return -1;
    if (map[1] == '/')
        return 0;
    name = std::string(map.substr(1, map.find('/', 1) - 1));
    return 1;
}

// count x pageSize, or more than the address space when the product would be larger.
uint64_t bytesOf(uint64_t count, uint64_t pageSize)
{
    if (pageSize != 0 && count > kAddressSpace / pageSize)
        return kAddressSpace + 1;
    return count * pageSize;
}

} // namespace

void MemoryLayout::refuse(ContextImpl& context, const std::string& what)
{
    clear();
    context.raisef(ErrorCode::Usb, "The %s's memory map cannot be read: %s", context.deviceName().c_str(),
                   what.c_str());
}

bool MemoryLayout::parse(ContextImpl& context, const std::string& text)
{
    m_segments.clear();
    m_name.clear();
    const std::string_view map(text.c_str());

    std::string name;
    const int scanned = readName(map, name);
    if (scanned != 1) {
        context.logf(LogLevel::Warning, "Could not read name, sscanf returned %d", scanned);
        return false;
    }
    context.logf(LogLevel::Info, "DfuSe interface name: \"%s\"", name.c_str());
    m_name = name;

    // The device-feature area is always read/write and never erasable, whatever it says.
    const bool deviceFeature = name == "Device Feature";
    Scanner scanner(map, 1 + name.size());
    int descriptorNumber = 0; // counted across groups, for the Warnings
    uint64_t address = 0;     // up to kAddressSpace, once a segment has ended at kLastAddress
    std::string addressDigits;

    while (readGroupAddress(scanner, address, addressDigits)) {
        if (address > kLastAddress)
            refuse(context, "the address 0x" + addressDigits + " lies past 0xFFFFFFFF");
        Descriptor descriptor;
        while (readDescriptor(scanner, descriptor)) {
            ++descriptorNumber;
            if (descriptor.type.size() > 1) {
                context.logf(LogLevel::Warning, "Parsing type identifier '%s' failed for segment %i",
                             descriptor.type.c_str(), descriptorNumber);
                continue; // a skipped descriptor does not move the address
            }

            uint64_t pageSize = descriptor.size;
            bool haveType = !descriptor.type.empty();
            char type = haveType ? descriptor.type[0] : 0;
            const char multiplier = descriptor.multiplier;
            if (deviceFeature) {
                if (multiplier == 'K')
                    pageSize *= kKilo;
                else if (multiplier == 'M')
                    pageSize *= kMega;
                else if (multiplier != 'B')
                    context.logf(LogLevel::Warning, "Non-valid multiplier '%c', assuming bytes", multiplier);
                haveType = true;
                type = 'e';
            } else if (multiplier == 'B') {
                // bytes: the size stands
            } else if (multiplier == 'K') {
                pageSize *= kKilo;
            } else if (multiplier == 'M') {
                pageSize *= kMega;
            } else if (multiplier >= 'a' && multiplier <= 'g' && !haveType) {
                context.logf(LogLevel::Warning, "Non-valid multiplier '%c', interpreted as type identifier instead",
                             multiplier);
                haveType = true;
                type = multiplier;
            } else {
                context.logf(LogLevel::Warning, "Non-valid multiplier '%c', assuming bytes", multiplier);
            }

            if (!haveType) {
                context.logf(LogLevel::Warning, "No valid type for segment %d\n", descriptorNumber);
                continue;
            }

            const uint64_t bytes = bytesOf(descriptor.count, pageSize);
            if (bytes == 0) {
                // No address lies in it: its end would come before its start (at 0, wrap round to
                // the whole address space). It moves the address by nothing, so the map reads on.
                context.logf(LogLevel::Warning, "Segment %d (%s) holds no memory and is left out",
                             descriptorNumber, descriptor.text.c_str());
            } else {
                if (address + bytes - 1 > kLastAddress)
                    refuse(context, format("segment %d (%s from 0x%08" PRIX64 ") runs past 0xFFFFFFFF",
                                           descriptorNumber, descriptor.text.c_str(), address));
                if (pageSize > kLastAddress) // one page the size of the whole address space
                    refuse(context, format("segment %d (%s) has a page of 4 GiB", descriptorNumber,
                                           descriptor.text.c_str()));
                MemorySegment segment;
                segment.start = uint32_t(address);
                segment.end = uint32_t(address + bytes - 1);
                segment.pageSize = uint32_t(pageSize);
                segment.flags = uint8_t(type) & 7;
                m_segments.push_back(segment);

                context.logf(LogLevel::Verbose,
                             "Memory segment at 0x%08x %3" PRIu64 " x %4u = %5" PRIu64 " (%s%s%s)\n",
                             unsigned(segment.start), descriptor.count, unsigned(segment.pageSize), bytes,
                             (segment.flags & MemorySegment::Readable) ? "r" : "",
                             (segment.flags & MemorySegment::Erasable) ? "e" : "",
                             (segment.flags & MemorySegment::Writeable) ? "w" : "");
                address += bytes;
            }
            if (!scanner.literal(","))
                break;
        }
    }
    return true;
}

const MemorySegment* MemoryLayout::find(uint32_t address) const
{
    for (const MemorySegment& segment : m_segments) {
        if (segment.start <= address && address <= segment.end)
            return &segment;
    }
    return nullptr;
}

} // namespace FwUpd
