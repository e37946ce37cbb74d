#pragma once
// Judging a firmware file before any device is involved: no USB traffic at all.

#include "context.h"
#include "dfufile.h"
#include "vidpid.h"

#include <cstdint>
#include <memory>
#include <string>

namespace FwUpd {

// What a DfuSe file holds for one alternate setting.
struct FirmwareSummary {
    VidPid ids;            // the suffix's vendor/product, -1 where it names none
    uint32_t elements = 0; // elements for the alternate setting
    uint64_t bytes = 0;    // their data bytes
    uint32_t lowest = 0;   // first address written
    uint32_t highest = 0;  // last address written (inclusive)

    // One line for the user, e.g.
    // "DfuSe firmware for 0483:df11 · 2 elements · 322,176 bytes · 0x08000000–0x0806AFBF".
    std::string text() const;
};

// Refuses a file of another DFU version or with a broken container (Error, then a Warning that
// tells the user to get the right file). The DfuSe download and the checks before the device search
// both use it.
void checkIsDfuseFile(const std::shared_ptr<Context>& context, const DfuFile& file);

// Refuses a file whose suffix names other ids than the device's (Error, then a Warning). The ids
// pass when either identity matches the file's; a file without a suffix always passes.
void checkFileIds(ContextImpl& context, const DfuFile& file, const VidPid& runtimeIdentity, const VidPid& deviceIds);

// Everything a DfuSe device's file can be checked for without the device: the container, the ids
// (a negative field of a wanted pair stands for any id) and that it holds something for the
// alternate setting. Raises as the update would; returns what it found.
FirmwareSummary checkDfuseFirmware(const std::shared_ptr<Context>& context, const DfuFile& file,
                                   const VidPid& runtimeIds, const VidPid& dfuIds, int altSetting);

// The verdict on a file for a host that shows it: checkDfuseFirmware on the file at path (UTF-8),
// with a context of its own so that nothing reaches the host's log.
struct FirmwareVerdict {
    bool good = false;
    std::string summary; // good: FirmwareSummary::text()
    std::string problem; // bad: the plain Warning that followed the Error, or the Error itself
    FirmwareSummary found; // good: what the file holds, for a host that words it its own way
};
FirmwareVerdict judgeFirmwareFile(const std::string& path, const std::string& deviceName, const VidPid& ids,
                                  int altSetting);

} // namespace FwUpd
