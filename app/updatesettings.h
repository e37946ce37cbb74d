#pragma once
// The fixed settings of every update the application runs (no Qt here: the hostile-device soak
// runs its updates with exactly these too).

#include "context.h"
#include "dfuupdater.h"

#include <cstdlib>
#include <string>

namespace UpdateSettings {

const char* const kDeviceName = "MERRIDEX";
constexpr int kLogThreshold = FwUpd::LogLevel::Warning;
const FwUpd::VidPid kBootloaderIds{0x0483, 0xDF11};
// The bootloader's first alternate setting: the internal flash.
constexpr int kAltIndex = 0;

inline void configure(FwUpd::Context& context)
{
    context.setDeviceName(kDeviceName);
    context.setLogLevel(kLogThreshold);
    // MERRIDEX_USB_DEBUG=1: libusb's own messages in the log, for a support request.
    const char* usbDebug = std::getenv("MERRIDEX_USB_DEBUG");
    context.setUsbDebugLog(usbDebug && std::string(usbDebug) == "1");
}

inline void configure(FwUpd::DfuUpdater& updater)
{
    updater.finder.runtimeIds = kBootloaderIds;
    updater.finder.dfuIds = kBootloaderIds;
    updater.finder.altIndex = kAltIndex;
    updater.finder.altName.clear();
    updater.dfuseOptions->leave = true;
    updater.dfuseOptions->sequentialBlocks = true;
    // "Success" only when the device holds the file: read it back before the leave request.
    updater.dfuseOptions->verify = true;
    // A page that already holds what the update would leave there is read, not erased and written:
    // an update started again, or with the firmware the device runs, is quick.
    updater.dfuseOptions->skipUnchanged = true;
    // The MERRIDEX's bootloader speaks DfuSe: a file that cannot be for it is refused before the
    // user is asked to have the device ready.
    updater.checkDfuseFileFirst = true;
}

} // namespace UpdateSettings
