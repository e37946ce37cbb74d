#include "dfufile.h"

#include "crc32.h"
#include "packeddata.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

namespace FwUpd {

namespace {
constexpr uint32_t kTiPrefixSize = 8;
constexpr uint32_t kNxpPrefixSize = 16;
constexpr uint16_t kAnyId = 0xFFFF;

// The file system's name for a UTF-8 path: the same bytes on POSIX; on Windows the UTF-16 name the
// wide API opens, where a narrow name would go through the ANSI code page and miss non-ASCII
// names. False for bytes that are not UTF-8 (no file can have that name).
bool pathFromUtf8(const std::string& utf8, std::filesystem::path* path)
{
    try {
        *path = std::filesystem::u8path(utf8);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}
} // namespace

DfuFile::DfuFile(std::shared_ptr<Context> context) : context(std::move(context)) {}

DfuFile::~DfuFile() = default;

void DfuFile::reset()
{
    data.clear();
    totalSize = 0;
    prefixSize = 0;
    suffixSize = 0;
    prefixAddress = 0;
    prefixType = PrefixType::None;
    suffixCrc = 0xFFFFFFFFu;
    bcdDfu = 0;
    ids = VidPid();
    bcdDevice = 0xFFFF;
}

void DfuFile::load(const std::string& fileName)
{
    reset();
    const std::string cannotOpen = "Could not open file " + fileName + " for reading";
    std::filesystem::path path;
    if (!pathFromUtf8(fileName, &path))
        ctx().raise(ErrorCode::FileRead, cannotOpen);
    // A FIFO or a device node would block or never end, and a folder is no firmware: only a
    // regular file (or a link to one) is opened.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error) && std::filesystem::exists(path, error))
        ctx().raise(ErrorCode::FileRead, cannotOpen + ": it is not a regular file");
    std::ifstream in(path, std::ios::in | std::ios::binary | std::ios::ate);
    if (!in.is_open())
        ctx().raise(ErrorCode::FileRead, cannotOpen);

    const std::streamoff size = in.tellg();
    checkSize(size);

    if (!in.seekg(0, std::ios::beg))
        ctx().raise(ErrorCode::FileRead, "Could not seek to beginning");

    data.resize(size_t(size));
    if (!in.read(reinterpret_cast<char*>(data.data()), size) || in.gcount() != size)
        ctx().raise(ErrorCode::FileRead, "Could not read from file");

    inspect(uint32_t(size));
}

void DfuFile::loadBytes(const uint8_t* bytes, size_t size)
{
    reset();
    checkSize(size > size_t(std::numeric_limits<int64_t>::max()) ? -1 : int64_t(size));
    data.assign(bytes, bytes + size);
    inspect(uint32_t(size));
}

void DfuFile::checkSize(int64_t size) const
{
    // Sizes and offsets of the image travel as signed 32-bit counts: 2 GiB and more is refused.
    if (size < 0 || size > std::numeric_limits<int32_t>::max())
        ctx().raise(ErrorCode::FileRead, "File size is too big");
}

// What load does once the bytes are in data.
void DfuFile::inspect(uint32_t size)
{
    totalSize = size;
    parseSuffix();
    detectPrefix(); // needs the suffix size
}

bool DfuFile::parseSuffix()
{
    auto missing = [this](const char* reason) {
        ctx().logf(LogLevel::Warning, "Missing suffix: %s", reason);
        return false;
    };

    if (totalSize < SuffixFieldsSize || data.size() < totalSize)
        return missing("File too short for DFU suffix");

    // The last 16 bytes, read field by field in file order and judged in the order below.
    PackedData::Reader suffix(data.data() + totalSize - SuffixFieldsSize, SuffixFieldsSize);
    const uint16_t deviceRelease = suffix.readU16();
    const uint16_t product = suffix.readU16();
    const uint16_t vendor = suffix.readU16();
    const uint16_t dfuVersion = suffix.readU16();
    const std::string signature = suffix.readString(3);
    const uint8_t length = suffix.readU8();
    const uint32_t storedCrc = suffix.readU32();

    if (signature != "UFD")
        return missing("Invalid DFU suffix signature");

    Crc32 crc;
    crc.update(data.data(), totalSize - 4);
    suffixCrc = storedCrc;
    if (crc.value() != storedCrc)
        return missing("DFU suffix CRC does not match");

    bcdDfu = dfuVersion;
    ctx().logf(LogLevel::Verbose, "DFU suffix version %x\n", unsigned(bcdDfu));

    if (length < SuffixFieldsSize)
        ctx().raisef(ErrorCode::FileInvalid, "Unsupported DFU suffix length %u", unsigned(length));
    if (totalSize < length)
        ctx().raisef(ErrorCode::FileInvalid, "Invalid DFU suffix length %u", unsigned(length));

    suffixSize = length;
    bcdDevice = deviceRelease;
    ids.product = product;
    ids.vendor = vendor;
    bcdDfu = dfuVersion;
    return true;
}

bool DfuFile::detectPrefix()
{
    prefixSize = 0;
    if (suffixSize > totalSize || data.size() < totalSize)
        return false;
    const uint32_t imageSize = totalSize - suffixSize;
    if (imageSize < kTiPrefixSize)
        return false;

    PackedData::Reader head(data.data(), imageSize);
    const uint8_t first = head.readU8();
    const uint8_t second = head.readU8();

    if (first == 0x01) {
        // 01 starts only the TI Stellaris form; any other second byte is no prefix at all.
        if (second != 0x00)
            return false;
        prefixType = PrefixType::TiStellaris;
        prefixSize = kTiPrefixSize;
        prefixAddress = uint32_t(head.readU16()) * 1024u;
        return true;
    }

    // The top two bits of the NXP LPC marker bytes are not part of it.
    if (imageSize >= kNxpPrefixSize && (first & 0x3F) == 0x1A && (second & 0x3F) == 0x3F) {
        prefixType = PrefixType::NxpLpc;
        prefixSize = kNxpPrefixSize;
        return true;
    }
    return false;
}

VidPid DfuFile::fileIds() const
{
    VidPid result;
    if (suffixSize == 0)
        return result;
    if (ids.vendor != kAnyId)
        result.vendor = ids.vendor;
    if (ids.product != kAnyId)
        result.product = ids.product;
    return result;
}

void DfuFile::fillMatch(VidPid* match) const
{
    if (suffixSize == 0 || !match)
        return;
    const VidPid fromFile = fileIds();
    if (match->vendor < 0 && fromFile.vendor >= 0) {
        match->vendor = fromFile.vendor;
        ctx().logf(LogLevel::Verbose, "Match vendor ID from file: %04x", unsigned(match->vendor));
    }
    if (match->product < 0 && fromFile.product >= 0) {
        match->product = fromFile.product;
        ctx().logf(LogLevel::Verbose, "Match product ID from file: %04x", unsigned(match->product));
    }
}

} // namespace FwUpd
