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
    // Empty when every target for the alternate setting is named after the device (the maker's mark
    // of its own firmware); otherwise the plain sentence that says the file does not say whose
    // firmware it is.
    std::string caution;

    // One line for the user, e.g.
    // "DfuSe firmware for 0483:df11 · 2 elements · 322,176 bytes · 0x08000000–0x0806AFBF".
    std::string text() const;
};

// Loads the file at path (UTF-8) as DfuFile::load does. When the load raises, the Error carries as
// advice the plain sentence on what is wrong with the file where its content shows it (a damaged
// suffix); nothing more is logged, so that a host can put its own lines before that sentence.
void loadFirmwareFile(DfuFile& file, const std::string& path);

// Refuses a loaded file that cannot be a DfuSe file, by its real defect: empty, no DFU suffix (not a
// DFU file at all), cut short or damaged (a DfuSe start without its end, a CRC that does not match),
// or a DFU file of another kind. Error, then a Warning with what to do. Returns for any other file.
void checkFileDefects(ContextImpl& context, const DfuFile& file);

// Refuses a file of another DFU version or with a broken container (Error, then a Warning that
// tells the user to get the right file). The DfuSe download and the checks before the device search
// both use it.
void checkIsDfuseFile(const std::shared_ptr<Context>& context, const DfuFile& file);

// Refuses a file whose suffix names other ids than the device's (Error, then a Warning). The ids
// pass when either identity matches the file's; a file without a suffix always passes.
void checkFileIds(ContextImpl& context, const DfuFile& file, const VidPid& runtimeIdentity, const VidPid& deviceIds);

// Everything a DfuSe device's file can be checked for without the device: its defects as a file
// (checkFileDefects), the container, the ids (a negative field of a wanted pair stands for any id)
// and that it holds something for the alternate setting. Raises as the update would; returns what it
// found. A file that does not name the device as its target is not refused: its caution is logged
// as a Warning.
FirmwareSummary checkDfuseFirmware(const std::shared_ptr<Context>& context, const DfuFile& file,
                                   const VidPid& runtimeIds, const VidPid& dfuIds, int altSetting);

// The verdict on a file for a host that shows it: loadFirmwareFile and checkDfuseFirmware on the file
// at path (UTF-8), with a context of its own so that nothing reaches the host's log.
struct FirmwareVerdict {
    bool good = false;
    std::string summary; // good: FirmwareSummary::text()
    std::string problem; // bad: the Error's first advice, or the Error itself when it has none
    FirmwareSummary found; // good: what the file holds, for a host that words it its own way
};
FirmwareVerdict judgeFirmwareFile(const std::string& path, const std::string& deviceName, const VidPid& ids,
                                  int altSetting);

} // namespace FwUpd
