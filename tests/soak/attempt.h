#pragma once
// One attempt of the hostile-device soak, drawn from its seed: the emulated bootloader and how it
// misbehaves, the file, what the flash holds before the update, and what the update must end in.

#include "bus.h"
#include "dfusedevice.h"
#include "hostiledevice.h"
#include "updaterun.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Soak {

struct Attempt {
    uint64_t seed = 0;
    std::string kind;
    std::vector<std::string> notes;
    Hostility hostility;
    UsbEmu::DfuseDevice::Config device;
    std::vector<std::pair<uint32_t, uint32_t>> writeProtected; // alternate setting 0
    std::vector<Element> preload; // loaded into the flash after the held file: the file's bytes elsewhere
    int fileAlt = 0;
    std::vector<Element> elements;
    bool leavesAtTheEnd = false; // the device drops off the bus once every block is in
    // Whose answers the bus gives (Linux's, or Windows' with the request in flight at an unplug
    // ending as an I/O error, a stall or NO_DEVICE): drawn apart from the rest, so that a seed
    // draws the same attempt as before with either.
    UsbEmu::Bus::Options bus;
    // Every fault of the device passes, and the engine must get past each: a stalled, unanswered or
    // short UPLOAD is asked again, a fault after a read-back that matched ends in a Success.
    bool mustSucceed = false;
    // What the flash holds of the file before the update (the engine then leaves pages that
    // already hold it as they were): nothing, all of it as an update leaves it, the part an
    // update stopped after heldBytes of the file left, or the file's bytes over old firmware.
    int held = HeldNothing; // Held
    uint64_t heldBytes = 0;

    std::string describe() const {
        std::string text = kind;
        for (const std::string& note : notes)
            text += " " + note;
        return text;
    }
};

// The same seed draws the same attempt.
Attempt makeAttempt(uint64_t seed);

} // namespace Soak
