/*
 * Turns raw DFU numbers into text for messages and looks up the quirk bits of known devices. The
 * lookups keep no state, and the strings they return are static, so callers never free them.
 */
#include "dfuprotocol.h"

namespace FwUpd {

namespace {

// Indexed by the state number itself, so the order must follow DfuState: entry 5 is
// dfuDNLOAD-IDLE, entry 10 dfuERROR.
const char* const kStateNames[] = {
    "appIDLE",       "appDETACH",        "dfuIDLE",     "dfuDNLOAD-SYNC",         "dfuDNBUSY",       "dfuDNLOAD-IDLE",
    "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE", "dfuERROR",
};

// Indexed by bStatus in the order of DfuStatusCode, 0 to 15; an entry out of place would give a
// wrong text with no error.
const char* const kStatusTexts[] = {
    "No error condition is present",
    "File is not targeted for use by this device",
    "File is for this device but fails some vendor-specific test",
    "Device is unable to write memory",
    "Memory erase function failed",
    "Memory erase check failed",
    "Program memory function failed",
    "Programmed memory failed verification",
    "Cannot program memory due to received address that is out of range",
    "Received DFU_DNLOAD with wLength = 0, but device does not think that it has all data yet",
    "Device's firmware is corrupt. It cannot return to run-time (non-DFU) operations",
    "iString indicates a vendor specific error",
    "Device detected unexpected USB reset signalling",
    "Device detected unexpected power on reset",
    "Something went wrong, but the device does not know what it was",
    "Device stalled an unexpected request",
};

} // namespace

const char* dfuStateName(int state)
{
    // The bound comes from the table's size, so 11 and above, like negative values, give nullptr.
    if (state < 0 || state >= int(sizeof(kStateNames) / sizeof(kStateNames[0])))
        return nullptr;
    return kStateNames[state];
}

const char* dfuStatusString(int status)
{
    if (status < 0 || status >= int(sizeof(kStatusTexts) / sizeof(kStatusTexts[0])))
        return "INVALID";
    return kStatusTexts[status];
}

uint16_t dfuQuirks(uint16_t vendor, uint16_t product, uint16_t bcdDevice)
{
    // The first matching rule decides, so a device gets at most one quirk bit. Both ends of the
    // product range are included.
    if ((vendor == 0x1D50 || vendor == 0x1457) && product >= 0x5117 && product <= 0x5126)
        return DfuQuirk::ShortPollTimeout;
    if (vendor == 0x16C0 && product == 0x076B)
        return DfuQuirk::ShortPollTimeout;
    // This device is settled here: any bcdDevice other than 0x0200 gives 0 and reaches no later
    // rule.
    if (vendor == 0x1EAF && product == 0x0003)
        return bcdDevice == 0x0200 ? DfuQuirk::Version11 : 0;
    if (vendor == 0x0908 && (product == 0x02C4 || product == 0x02C5) && bcdDevice == 0x0000)
        return DfuQuirk::ShortPollTimeout;
    if (vendor == 0x0763 && product == 0x2806)
        return DfuQuirk::ShortPollTimeout;
    return 0;
}

} // namespace FwUpd
