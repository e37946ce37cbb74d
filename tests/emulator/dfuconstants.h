#pragma once
// DFU 1.1 class requests, states and status codes, and the DfuSe command bytes.

#include <cstdint>

namespace UsbEmu {

enum DfuRequest : uint8_t {
    DFU_DETACH = 0,
    DFU_DNLOAD = 1,
    DFU_UPLOAD = 2,
    DFU_GETSTATUS = 3,
    DFU_CLRSTATUS = 4,
    DFU_GETSTATE = 5,
    DFU_ABORT = 6,
};

enum DfuState : uint8_t {
    appIDLE = 0,
    appDETACH = 1,
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuMANIFEST_WAIT_RESET = 8,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10,
};

enum DfuStatus : uint8_t {
    OK = 0x00,
    errTARGET = 0x01,
    errFILE = 0x02,
    errWRITE = 0x03,
    errERASE = 0x04,
    errCHECK_ERASED = 0x05,
    errPROG = 0x06,
    errVERIFY = 0x07,
    errADDRESS = 0x08,
    errNOTDONE = 0x09,
    errFIRMWARE = 0x0A,
    errVENDOR = 0x0B,
    errUSBR = 0x0C,
    errPOR = 0x0D,
    errUNKNOWN = 0x0E,
    errSTALLEDPKT = 0x0F,
};

// First byte of a DfuSe command (DFU_DNLOAD with wValue 0).
enum DfuseCommand : uint8_t {
    DFUSE_GET_COMMANDS = 0x00,
    DFUSE_SET_ADDRESS = 0x21,
    DFUSE_ERASE = 0x41, // with an address: ERASE_PAGE; alone: MASS_ERASE
    DFUSE_READ_UNPROTECT = 0x92,
};

// Bits of the functional descriptor's bmAttributes.
enum DfuAttribute : uint8_t {
    DFU_CAN_DOWNLOAD = 0x01,
    DFU_CAN_UPLOAD = 0x02,
    DFU_MANIFESTATION_TOLERANT = 0x04,
    DFU_WILL_DETACH = 0x08,
};

const char* dfuRequestName(uint8_t request);  // "DNLOAD"; "REQUEST_?" above 6
const char* dfuStateName(uint8_t state);      // "dfuDNBUSY"; "state?" above 10
const char* dfuStatusName(uint8_t status);    // "errTARGET"; "status?" above 15

} // namespace UsbEmu
