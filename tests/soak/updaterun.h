#pragma once
// What the hostile-device soak and the fault sweep do alike with one emulated bootloader: run a
// whole update as the application runs it (its sleeps counted, not waited), set the flash up
// before it and compare it with the file after it, check the rules every update keeps, and power
// the device down and up again.

#include "bus.h"
#include "dfusedevice.h"
#include "hostiledevice.h"

#include "context.h"
#include "dfuupdater.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Soak {

// No single poll wait of an update above this.
constexpr uint64_t kLongestSingleWaitMs = 60000;

// What the flash holds of the file before an update: nothing, all of it as an update leaves it,
// the part an update stopped after some bytes of the file left, or the file's bytes over old
// firmware (the rest of their pages as they were).
enum Held { HeldNothing, HeldWhole, HeldPart, HeldBytesOnly, HeldKinds };

struct Outcome {
    bool success = false;
    std::vector<FwUpd::LogMsg> records;
    std::vector<std::pair<float, std::string>> progress;
    int finals = 0; // progress reports "Success" / "Failed" at 1.0
    bool finalMatches = false; // the one final report agrees with update()'s result and comes last
    bool fileRefused = false;
    uint64_t sleptMs = 0, longestSleepMs = 0;
    double realSeconds = 0;
};

// The update as DfuWorker::run does it, with the application's settings; adjust changes them.
// Sleeps of the engine's thread are counted in the Outcome, not waited: the process's nanosleep
// stands in for the C library's on that thread, so a device asking for 0xFFFFFF ms shows as a figure.
Outcome runUpdate(const std::string& path, int logThreshold,
                  const std::function<void(FwUpd::DfuUpdater&)>& adjust = {});

std::string hex(uint32_t value);
// text on one line of a child's tab-separated report: newlines and tabs become spaces.
std::string oneLine(std::string text);
UsbEmu::Bytes randomBytes(std::mt19937_64& random, size_t size);

// "Old firmware" in every erasable page of alternate setting 0.
void fillWithOldFirmware(UsbEmu::DfuseDevice& device, uint64_t seed);
// What an earlier update of the file left (see Held); heldBytes: how much of the file, in file order.
void loadHeldFile(UsbEmu::DfuseDevice& device, const std::vector<Element>& elements, int held, uint64_t heldBytes);
bool overlapping(std::vector<Element> elements);
// Empty when the flash holds every element; otherwise the first difference.
std::string flashDifference(const UsbEmu::DfuseDevice& device, const std::vector<Element>& elements);

UsbEmu::DfuseDevice::Config lastingConfig(UsbEmu::DfuseDevice::Config config);

// The rules every update keeps, first or second: one final progress report, an Error record with
// a "Failed", no endless loop, no wait above kLongestSingleWaitMs, the interface released and the
// device node closed. Each broken one is added to faults, prefixed by which.
void checkUpdate(const Outcome& o, const UsbEmu::Bus& bus, const HostileDevice& device, const std::string& which,
                 std::vector<std::string>& faults);

// The device as the next update finds it after it was powered down and up again: the same config
// without its passing faults, its flash as it was left, its write protection, a calm hostile model.
struct Plugged {
    std::shared_ptr<UsbEmu::DfuseDevice> inner;
    std::shared_ptr<HostileDevice> device;
    UsbEmu::Bus::DeviceId id = 0;
};
Plugged powerCycle(UsbEmu::Bus& bus, UsbEmu::Bus::DeviceId id, const UsbEmu::DfuseDevice& old,
                   const UsbEmu::DfuseDevice::Config& config,
                   const std::vector<std::pair<uint32_t, uint32_t>>& writeProtected, const Hostility& hostility,
                   uint64_t seed, unsigned transferLimit, const std::vector<Element>& written);

} // namespace Soak
