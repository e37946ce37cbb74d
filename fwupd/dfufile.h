#pragma once

#include "context.h"
#include "vidpid.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace FwUpd {

// Kind of vendor prefix recognised at the start of a firmware file.
enum class PrefixType : int {
    None = 0,
    TiStellaris = 1, // 8 bytes: 01 00, flash address / 1024 (16-bit), image size (32-bit)
    NxpLpc = 2,      // 16 bytes, recognised by the low six bits of bytes 0 and 1 (1A 3F)
};

// A firmware image in memory, with what its tail (DFU suffix) and head (vendor prefix) say.
// Nothing is stripped: data holds the file exactly as read, and prefixSize/suffixSize tell each
// downloader which bytes at the start and end are not image proper.
class DfuFile {
public:
    // Size of the DFU suffix fields the engine reads (a longer suffix counts the rest as suffix).
    static constexpr uint32_t SuffixFieldsSize = 16;

    explicit DfuFile(std::shared_ptr<Context> context);
    virtual ~DfuFile();

    DfuFile(const DfuFile&) = delete;
    DfuFile& operator=(const DfuFile&) = delete;

    std::shared_ptr<Context> context;
    std::vector<uint8_t> data;
    uint32_t totalSize = 0;
    uint32_t prefixSize = 0;    // 0, 8 (TI Stellaris) or 16 (NXP LPC)
    uint32_t suffixSize = 0;    // 0, or the suffix's bLength
    uint32_t prefixAddress = 0; // flash address from a TI Stellaris prefix
    PrefixType prefixType = PrefixType::None;
    uint32_t suffixCrc = 0xFFFFFFFFu; // dwCRC as stored, once the suffix signature was found
    uint16_t bcdDfu = 0;
    VidPid ids;                 // idVendor/idProduct of the suffix, each 0..0xFFFF once read
    uint16_t bcdDevice = 0xFFFF;

    // Reads the whole file, then checks its suffix (CRC included) and looks for a prefix.
    // Raises code 2 when the file cannot be read, code 3 for an impossible suffix length.
    void load(const std::string& fileName);

    // The same as load for an image already in memory (everything after the file read is shared).
    void loadBytes(const uint8_t* bytes, size_t size);

    // Empties data and puts every field but the context back to its reset value.
    void reset();

    // True when a valid suffix was found and read; a missing or damaged suffix is only a Warning.
    bool parseSuffix();

    // True when a TI Stellaris or NXP LPC prefix was recognised (needs suffixSize set first).
    bool detectPrefix();

    // The ids the suffix names, -1 for "any" (no suffix, or 0xFFFF in the suffix).
    VidPid fileIds() const;

    // Fills the negative fields of match from fileIds(); nothing without a suffix or with null.
    void fillMatch(VidPid* match) const;

private:
    ContextImpl& ctx() const { return *context->impl(); }
    void checkSize(int64_t size) const;
    void inspect(uint32_t size);
};

} // namespace FwUpd
