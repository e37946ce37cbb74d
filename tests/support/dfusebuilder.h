#pragma once

// Firmware files for tests, stated in a line or two:
//
//   Bytes file = DfuseBuilder().target(0).element(0x08000000, 5000).build();      // valid DfuSe file
//   Bytes bad  = DfuseBuilder().target(0).element(0x08000000, 16).targetCount(2).build();
//   Bytes raw  = withSuffix(pattern(100), Suffix{}.withIds(0x1234, 0xFFFF));       // plain DFU image
//   TempFile onDisk(file);  DfuFile::load(onDisk.path());
//
// Everything little-endian, the suffix CRC computed over the bytes before it unless told otherwise.

#include "crc32.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

using Bytes = std::vector<uint8_t>;

inline void appendU8(Bytes& out, uint8_t value) { out.push_back(value); }

inline void appendU16(Bytes& out, uint16_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

inline void appendU32(Bytes& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(uint8_t(value >> shift));
}

inline void appendText(Bytes& out, const std::string& text, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        out.push_back(i < text.size() ? uint8_t(text[i]) : 0);
}

inline Bytes concat(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Deterministic filler that differs from byte to byte, so misplaced data shows.
inline Bytes pattern(size_t size, uint8_t seed = 0)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = uint8_t(seed + i * 7 + (i >> 8));
    return out;
}

// The 16 bytes of a DFU suffix; the defaults name the STM32 bootloader and a DfuSe file.
struct Suffix {
    uint16_t bcdDevice = 0xFFFF;
    uint16_t product = 0xDF11;
    uint16_t vendor = 0x0483;
    uint16_t bcdDfu = 0x011A;
    std::string signature = "UFD";
    uint8_t length = 16; // bLength as written; no padding is added for a longer one
    bool badCrc = false; // store the right CRC with its lowest bit flipped

    Suffix withIds(uint16_t newVendor, uint16_t newProduct) const
    {
        Suffix copy = *this;
        copy.vendor = newVendor;
        copy.product = newProduct;
        return copy;
    }
    Suffix withDfuVersion(uint16_t version) const
    {
        Suffix copy = *this;
        copy.bcdDfu = version;
        return copy;
    }
    Suffix withLength(uint8_t newLength) const
    {
        Suffix copy = *this;
        copy.length = newLength;
        return copy;
    }
};

// image followed by the suffix, dwCRC over every byte before it.
inline Bytes withSuffix(Bytes image, const Suffix& suffix = Suffix())
{
    appendU16(image, suffix.bcdDevice);
    appendU16(image, suffix.product);
    appendU16(image, suffix.vendor);
    appendU16(image, suffix.bcdDfu);
    appendText(image, suffix.signature, 3);
    appendU8(image, suffix.length);
    FwUpd::Crc32 crc;
    crc.update(image.data(), image.size());
    appendU32(image, suffix.badCrc ? crc.value() ^ 1u : crc.value());
    return image;
}

// TI Stellaris prefix: 01 00, flash address / 1024, image size.
inline Bytes tiPrefix(uint16_t addressKiB, uint32_t imageSize)
{
    Bytes out{0x01, 0x00};
    appendU16(out, addressKiB);
    appendU32(out, imageSize);
    return out;
}

// NXP LPC prefix (unencrypted form): 1A 3F (the top two bits are free), size in 512-byte blocks, 12 zeros.
inline Bytes nxpPrefix(uint16_t blocks, uint8_t first = 0x1A, uint8_t second = 0x3F)
{
    Bytes out{first, second};
    appendU16(out, blocks);
    out.resize(16, 0);
    return out;
}

// The target name that marks a file as MERRIDEX firmware; the maker sets it when building the file.
const char* const kMerridexTarget = "MERRIDEX";

// A DfuSe container with targets and elements, wrapped in an optional head and a suffix. The
// setters that break things apply to the last target or element added. Targets are named as the
// MERRIDEX's files name them unless told otherwise; an empty name leaves a target unnamed.
class DfuseBuilder {
public:
    DfuseBuilder& target(uint8_t altSetting, const std::string& name = kMerridexTarget)
    {
        Target t;
        t.altSetting = altSetting;
        t.name = name;
        m_targets.push_back(t);
        return *this;
    }

    DfuseBuilder& element(uint32_t address, Bytes data)
    {
        if (m_targets.empty())
            target(0);
        Element e;
        e.address = address;
        e.data = std::move(data);
        m_targets.back().elements.push_back(std::move(e));
        return *this;
    }

    // An element of size pattern bytes.
    DfuseBuilder& element(uint32_t address, uint32_t size)
    {
        return element(address, pattern(size, uint8_t(address >> 8)));
    }

    // Breakage and options.
    DfuseBuilder& signature(const std::string& text) { m_signature = text; return *this; }
    DfuseBuilder& version(uint8_t value) { m_version = value; return *this; }
    DfuseBuilder& targetCount(uint8_t count) { m_targetCount = count; m_countSet = true; return *this; }
    DfuseBuilder& targetSignature(const std::string& text) { lastTarget().signature = text; return *this; }
    DfuseBuilder& elementCount(uint32_t count) { lastTarget().elementCount = count; lastTarget().countSet = true; return *this; }
    DfuseBuilder& elementSize(uint32_t size) { lastElement().declaredSize = size; lastElement().sizeSet = true; return *this; }
    DfuseBuilder& trailing(const Bytes& bytes) { m_trailing = bytes; return *this; }
    DfuseBuilder& truncateTo(size_t containerBytes) { m_truncate = containerBytes; m_truncateSet = true; return *this; }
    DfuseBuilder& head(const Bytes& bytes) { m_head = bytes; return *this; }
    DfuseBuilder& suffix(const Suffix& value) { m_suffix = value; m_withSuffix = true; return *this; }
    DfuseBuilder& noSuffix() { m_withSuffix = false; return *this; }

    // Prefix, targets, elements and trailing bytes, cut as asked; no head, no suffix.
    Bytes container() const
    {
        Bytes body;
        for (const Target& t : m_targets) {
            appendText(body, t.signature, 6);
            appendU8(body, t.altSetting);
            appendU32(body, t.name.empty() ? 0 : 1);
            appendText(body, t.name, 255);
            uint32_t targetSize = 0;
            for (const Element& e : t.elements)
                targetSize += 8 + uint32_t(e.data.size());
            appendU32(body, targetSize);
            appendU32(body, t.countSet ? t.elementCount : uint32_t(t.elements.size()));
            for (const Element& e : t.elements) {
                appendU32(body, e.address);
                appendU32(body, e.sizeSet ? e.declaredSize : uint32_t(e.data.size()));
                body.insert(body.end(), e.data.begin(), e.data.end());
            }
        }
        body.insert(body.end(), m_trailing.begin(), m_trailing.end());

        Bytes out;
        appendText(out, m_signature, 5);
        appendU8(out, m_version);
        appendU32(out, uint32_t(11 + body.size()));
        appendU8(out, m_countSet ? m_targetCount : uint8_t(m_targets.size()));
        out = concat(out, body);
        if (m_truncateSet && m_truncate < out.size())
            out.resize(m_truncate);
        return out;
    }

    // head + container + suffix (unless noSuffix).
    Bytes build() const
    {
        Bytes out = concat(m_head, container());
        return m_withSuffix ? withSuffix(out, m_suffix) : out;
    }

private:
    struct Element {
        uint32_t address = 0;
        Bytes data;
        uint32_t declaredSize = 0;
        bool sizeSet = false;
    };
    struct Target {
        std::string signature = "Target";
        uint8_t altSetting = 0;
        std::string name;
        uint32_t elementCount = 0;
        bool countSet = false;
        std::vector<Element> elements;
    };

    Target& lastTarget()
    {
        if (m_targets.empty())
            throw std::logic_error("DfuseBuilder: add a target first");
        return m_targets.back();
    }
    Element& lastElement()
    {
        if (lastTarget().elements.empty())
            throw std::logic_error("DfuseBuilder: add an element first");
        return lastTarget().elements.back();
    }

    std::string m_signature = "DfuSe";
    uint8_t m_version = 1;
    uint8_t m_targetCount = 0;
    bool m_countSet = false;
    std::vector<Target> m_targets;
    Bytes m_trailing;
    size_t m_truncate = 0;
    bool m_truncateSet = false;
    Bytes m_head;
    Suffix m_suffix;
    bool m_withSuffix = true;
};

// A MERRIDEX firmware file of the shape of a real STM32F407 firmware (one target for alternate
// setting 0, named as the MERRIDEX's are; 14,784 bytes at 0x08000000 and 307,392 bytes at 0x08020000:
// 322,493 bytes with its suffix), built here so that tests and the bench need no file from outside
// the repository. Its bytes are a pattern, not code.
inline Bytes twoElementF4Image()
{
    return DfuseBuilder().target(0).element(0x08000000, 14784).element(0x08020000, 307392).build();
}

// A file in a fresh temporary folder, removed with the object.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes, const std::string& name = "firmware.dfu")
    {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100 && m_dir.empty(); ++attempt) {
            const auto candidate = base / ("merridex-test-" + std::to_string(random()) + std::to_string(random()));
            if (std::filesystem::create_directory(candidate))
                m_dir = candidate;
        }
        if (m_dir.empty())
            throw std::runtime_error("TempFile: cannot create a temporary folder");
        // Names are UTF-8, as the engine takes them; on Windows the wide API creates the file.
        const auto file = m_dir / std::filesystem::u8path(name);
        std::filesystem::create_directories(file.parent_path()); // a name may hold folders
        m_path = file.u8string();
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out)
            throw std::runtime_error("TempFile: cannot write " + m_path);
    }
    ~TempFile()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return m_path; }
    std::string folder() const { return m_dir.u8string(); }

private:
    std::filesystem::path m_dir;
    std::string m_path;
};

} // namespace TestSupport
