/*
 * Runs a firmware update, records what it did and judges the result. runUpdate gathers the
 * engine's callbacks and sleeps into an Outcome, which checkUpdate then tests together with the
 * state of the bus and the device. The sleeps are counted by replacements for nanosleep and
 * clock_nanosleep that share globals with runUpdate, so only one update at a time can be measured
 * in a process. Before a run, fillWithOldFirmware has to come ahead of loadHeldFile, which writes
 * over its bytes; after it, flashDifference compares the flash with the file. powerCycle carries
 * the flash over to a fresh device for another update.
 */
#include "updaterun.h"

#include "dfuconstants.h"
#include "updatesettings.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>

using namespace UsbEmu;

namespace {


// Guards g_engineThread, which is not atomic: runUpdate writes the thread before it sets this
// flag, and countInstead reads the thread only after it has seen the flag true.
std::atomic<bool> g_countSleeps{false};
pthread_t g_engineThread;
std::atomic<uint64_t> g_sleptNs{0};
std::atomic<uint64_t> g_longestSleepNs{0};

// True means the sleep was added to the totals and the caller must return at once; false means it
// must really sleep. Sleeps of other threads are really waited, even during an update.
bool countInstead(const timespec* request) {
    if (!g_countSleeps.load() || !request || !pthread_equal(pthread_self(), g_engineThread))
        return false;
    const uint64_t ns = uint64_t(request->tv_sec) * 1000000000u + uint64_t(request->tv_nsec);
    g_sleptNs += ns;
    uint64_t longest = g_longestSleepNs.load();
    // A failed exchange reloads longest, so the loop ends as soon as the stored maximum is at
    // least ns.
    while (ns > longest && !g_longestSleepNs.compare_exchange_weak(longest, ns)) {
    }
    return true;
}

} // namespace

extern "C" int nanosleep(const timespec* request, timespec* remaining) {
    if (countInstead(request))
        return 0;
    // Goes straight to the kernel, because a call to nanosleep by name would come back to this
    // function.
    return int(syscall(SYS_nanosleep, request, remaining));
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining) {
    // Only a relative sleep can be counted: with TIMER_ABSTIME the request is a point in time, and
    // adding it up as a duration would give a huge figure.
    if (flags == 0 && countInstead(request))
        return 0;
    // clock_nanosleep returns its error number, while syscall returns -1 and sets errno, hence the
    // conversion.
    return syscall(SYS_clock_nanosleep, clock, flags, request, remaining) < 0 ? errno : 0;
}


namespace Soak {

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08" PRIx32, value);
    return text;
}

Bytes randomBytes(std::mt19937_64& random, size_t size) {
    Bytes bytes(size);
    for (uint8_t& b : bytes)
        b = uint8_t(random());
    return bytes;
}



// The update as DfuWorker::run does it, with the application's settings.
Outcome runUpdate(const std::string& path, int logThreshold, const std::function<void(FwUpd::DfuUpdater&)>& adjust) {
    Outcome o;
    auto context = std::make_shared<FwUpd::Context>();
    auto file = std::make_shared<FwUpd::DfuFile>(context);
    UpdateSettings::configure(*context);
    context->setLogLevel(logThreshold);
    // Both callbacks are set before the file is loaded, so the records of loading are kept too.
    // They hold a reference to the local o and must not be called after this function returns.
    context->setProgressCallback([&o](float fraction, std::string text) {
        o.progress.emplace_back(fraction, text);
        o.finals += fraction == 1.0f && (text == "Success" || text == "Failed");
    });
    context->setLogCallback([&o](const FwUpd::LogMsg& msg) { o.records.push_back(msg); });
    try {
        file->load(path);
    } catch (...) {
        o.fileRefused = true;
        return o;
    }
    g_sleptNs = 0;
    g_longestSleepNs = 0;
    // The thread that calls runUpdate is the one whose sleeps are counted, since update() is
    // called on it below.
    g_engineThread = pthread_self();
    const auto start = std::chrono::steady_clock::now();
    g_countSleeps = true;
    {
        // The inner block destroys the updater while counting is still on, so sleeps in its
        // destructor are counted as well.
        FwUpd::DfuUpdater updater(context, file);
        UpdateSettings::configure(updater);
        if (adjust)
            adjust(updater);
        o.success = updater.update();
    }
    g_countSleeps = false;
    o.realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.sleptMs = g_sleptNs / 1000000;
    o.longestSleepMs = g_longestSleepNs / 1000000;
    o.finalMatches = !o.progress.empty() && o.progress.back().first == 1.0f &&
                     o.progress.back().second == (o.success ? "Success" : "Failed");
    return o;
}

// "Old firmware" in every erasable page of alternate setting 0, so that a page the update fails
// to erase shows as a mismatch instead of passing on an erased part.
void fillWithOldFirmware(DfuseDevice& device, uint64_t seed) {
    // The same seed gives the same old firmware, so a run can be repeated.
    std::mt19937_64 random(seed ^ 0x01DF1A5Eull);
    const FlashMemory memory = device.memory(0);
    // Segments above 4 MiB are left as they are. The product is taken in 64 bits so that a large
    // segment cannot wrap to a small size and pass the test.
    for (const MemorySegment& s : memory.segments())
        if (s.erasable && uint64_t(s.pageSize) * s.pages <= 4u * 1024 * 1024)
            device.load(0, s.start, randomBytes(random, size_t(s.pageSize) * s.pages));
}

// What an earlier update of the file left, as the attempt drew it: each page it reached erased,
// then the file's first heldBytes written (in file order); or the file's bytes alone over the old
// firmware, the rest of their pages as they were.
void loadHeldFile(DfuseDevice& device, const std::vector<Element>& elements, int held, uint64_t heldBytes) {
    if (held == HeldNothing)
        return;
    const FlashMemory memory = device.memory(0);
    // The budget is spent in file order: with elements of 1000 and 500 bytes and heldBytes 1200,
    // the first is held whole and the second for 200 bytes.
    uint64_t left = heldBytes;
    for (const Element& e : elements) {
        const size_t length = size_t(std::min<uint64_t>(left, e.data.size()));
        left -= length;
        if (length == 0)
            continue;
        const uint64_t end = uint64_t(e.address) + length;
        if (held != HeldBytesOnly)
            for (const MemorySegment& s : memory.segments()) {
                const uint64_t segmentEnd = uint64_t(s.start) + uint64_t(s.pageSize) * s.pages;
                if (!s.erasable || s.pageSize == 0 || s.start >= end || segmentEnd <= e.address)
                    continue;
                const uint64_t from = std::max<uint64_t>(s.start, e.address);
                // Starts at the page boundary at or below the element. With a segment at
                // 0x08000000, pages of 0x800 and 0x800 bytes held at 0x08000900, the pages at
                // 0x08000800 and 0x08001000 are erased.
                for (uint64_t page = from - (from - s.start) % s.pageSize; page < std::min(end, segmentEnd);
                     page += s.pageSize)
                    device.load(0, uint32_t(page), Bytes(s.pageSize, 0xFF));
            }
        try {
            device.load(0, e.address, Bytes(e.data.begin(), e.data.begin() + std::ptrdiff_t(length)));
        } catch (const std::exception&) {
            // An element outside the device's memory: nothing of it is held.
        }
    }
}

// Takes a copy, so sorting leaves the caller's file order alone. Once sorted by address, comparing
// neighbours is enough: an element that reaches any later one also reaches the next. Elements that
// only touch do not overlap.
bool overlapping(std::vector<Element> elements) {
    std::sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) { return a.address < b.address; });
    for (size_t i = 1; i < elements.size(); ++i)
        if (uint64_t(elements[i - 1].address) + elements[i - 1].data.size() > elements[i].address)
            return true;
    return false;
}

// Empty when the flash holds every element; otherwise the first difference.
std::string flashDifference(const DfuseDevice& device, const std::vector<Element>& elements) {
    if (overlapping(elements))
        return "the file's elements overlap: there is no one image to hold";
    for (const Element& e : elements) {
        Bytes got;
        try {
            got = device.read(0, e.address, e.data.size());
        } catch (const std::exception&) {
            return "element at " + hex(e.address) + " lies outside the device's memory";
        }
        // Only the first range has an end here, so got must not be longer than the element's data.
        const auto diff = std::mismatch(got.begin(), got.end(), e.data.begin());
        if (diff.first != got.end()) {
            const size_t at = size_t(diff.first - got.begin());
            char text[160];
            snprintf(text, sizeof text, "flash at %s holds 0x%02x, the file 0x%02x (element %s, %zu bytes)",
                     hex(e.address + uint32_t(at)).c_str(), *diff.first, *diff.second, hex(e.address).c_str(),
                     e.data.size());
            return text;
        }
    }
    return std::string();
}


// What stays of the device when its passing faults are gone: the same memory maps, descriptor,
// protection and quirks, in dfuIDLE (as after a power cycle) with no transfer faults.
DfuseDevice::Config lastingConfig(DfuseDevice::Config config) {
    config.faults.transfers.clear();
    config.faults.extraBusyPolls = 0;
    config.faults.startState = dfuIDLE;
    config.faults.startStatus = OK;
    return config;
}


// The rules every update of an attempt must keep, first or second.
void checkUpdate(const Outcome& o, const Bus& bus, const HostileDevice& device, const std::string& which,
                 std::vector<std::string>& faults) {
    const Bus::Stats stats = bus.stats();
    auto count = [&stats](unsigned long request) {
        auto it = stats.ioctls.find(request);
        return it == stats.ioctls.end() ? 0u : it->second;
    };
    // Starts true for a successful update, which needs no Error record. After a failure, one Error
    // record with text is enough; an empty one does not count.
    bool failedWithError = o.success;
    for (const FwUpd::LogMsg& m : o.records)
        failedWithError = failedWithError || (m.level == FwUpd::LogLevel::Error && !m.text.empty());
    // No check returns early, so one update can add several entries. A refused file leaves an
    // Outcome without an update, and the later checks may report that too.
    if (o.fileRefused)
        faults.push_back(which + "the soak's own file was refused");
    if (o.finals != 1 || !o.finalMatches)
        faults.push_back(which + std::to_string(o.finals) +
                         " final progress reports (exactly one, last, matching the result)");
    if (!failedWithError)
        faults.push_back(which + "\"Failed\" without an Error record");
    if (device.looped())
        faults.push_back(which + "endless loop: more than " + std::to_string(device.transferLimit()) + " DFU requests");
    if (o.longestSleepMs > kLongestSingleWaitMs)
        faults.push_back(which + "one wait of " + std::to_string(o.longestSleepMs) + " ms");
    // Only missing releases are reported; more releases than claims pass.
    if (count(USBDEVFS_CLAIMINTERFACE) > count(USBDEVFS_RELEASEINTERFACE))
        faults.push_back(which + "interface claimed " + std::to_string(count(USBDEVFS_CLAIMINTERFACE)) +
                         " times, released " + std::to_string(count(USBDEVFS_RELEASEINTERFACE)));
    // The emulation marks a node closed once its worker has seen the socket close: on a machine
    // running many points at once that took more than the usual 200 ms once in 18,000 points.
    const std::vector<std::string> open = bus.openNodes(std::chrono::seconds(2));
    if (!open.empty())
        faults.push_back(which + "device node " + open.front() + " still open after the update");
}

// old is read after the unplug, so the caller must keep it alive itself and not rely on the bus.
// Returns the new device with its new id; the old id is no longer the one to use.
Plugged powerCycle(Bus& bus, Bus::DeviceId id, const DfuseDevice& old, const DfuseDevice::Config& config,
                   const std::vector<std::pair<uint32_t, uint32_t>>& writeProtected, const Hostility& hostility,
                   uint64_t seed, unsigned transferLimit, const std::vector<Element>& written) {
    if (bus.isPresent(id))
        bus.unplug(id);
    Plugged p;
    p.inner = std::make_shared<DfuseDevice>(lastingConfig(config));
    const FlashMemory left = old.memory(0);
    // Unlike fillWithOldFirmware, this copies segments that are not erasable too, but it has the
    // same 4 MiB limit: larger segments are not carried over.
    for (const MemorySegment& s : left.segments())
        if (uint64_t(s.pageSize) * s.pages <= 4u * 1024 * 1024)
            p.inner->load(0, s.start, left.peek(s.start, size_t(s.pageSize) * s.pages));
    for (const auto& range : writeProtected)
        p.inner->setWriteProtected(0, range.first, range.second, true);
    p.device = std::make_shared<HostileDevice>(p.inner, hostility, seed, transferLimit, written);
    // Calmed before it is plugged in, so the bus never sees it in its hostile state.
    p.device->calm();
    p.id = bus.plug(p.device);
    return p;
}

std::string oneLine(std::string text)
{
    // Each character is replaced by one space, so the length stays the same and a tab in the text
    // cannot be taken for a field separator.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\t', ' ');
    return text;
}

} // namespace Soak
