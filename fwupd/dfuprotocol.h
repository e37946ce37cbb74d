#pragma once

#include <cstdint>

// The vocabulary of the USB DFU protocol: requests, states, status codes, the GETSTATUS record and
// the per-device quirks.
namespace FwUpd {

namespace DfuRequest {
enum : uint8_t {
    Detach = 0,
    Dnload = 1,
    Upload = 2,
    GetStatus = 3,
    ClrStatus = 4,
    GetState = 5,
    Abort = 6,
};
} // namespace DfuRequest

namespace DfuState {
enum : uint8_t {
    AppIdle = 0,
    AppDetach = 1,
    DfuIdle = 2,
    DfuDnloadSync = 3,
    DfuDnbusy = 4,
    DfuDnloadIdle = 5,
    DfuManifestSync = 6,
    DfuManifest = 7,
    DfuManifestWaitReset = 8,
    DfuUploadIdle = 9,
    DfuError = 10,
};
} // namespace DfuState

namespace DfuStatusCode {
enum : uint8_t {
    OK = 0,
    errTARGET = 1,
    errFILE = 2,
    errWRITE = 3,
    errERASE = 4,
    errCHECK_ERASED = 5,
    errPROG = 6,
    errVERIFY = 7,
    errADDRESS = 8,
    errNOTDONE = 9,
    errFIRMWARE = 10,
    errVENDOR = 11,
    errUSBR = 12,
    errPOR = 13,
    errUNKNOWN = 14,
    errSTALLEDPKT = 15,
};
} // namespace DfuStatusCode

namespace DfuQuirk {
enum : uint16_t {
    ShortPollTimeout = 1 << 0, // ignore the device's bwPollTimeout, use 5 ms
    Version11 = 1 << 1,        // the device lies about its DFU version: record it as 1.1
};
} // namespace DfuQuirk

// The decoded DFU_GETSTATUS reply.
struct DfuStatus {
    uint8_t bStatus = DfuStatusCode::OK;
    uint32_t bwPollTimeout = 0;
    uint8_t bState = DfuState::AppIdle;
    uint8_t iString = 0;
};

// Name of a DFU state, or nullptr above dfuERROR (printed as "(null)" by the engine's formatting).
const char* dfuStateName(int state);
// Text of a DFU status code, "INVALID" for unknown codes.
const char* dfuStatusString(int status);
// Quirk bits of a device.
uint16_t dfuQuirks(uint16_t vendor, uint16_t product, uint16_t bcdDevice);

} // namespace FwUpd
