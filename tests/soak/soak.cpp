// Hostile-device soak: whole updates, with the application's settings, against emulated STM32
// bootloaders that misbehave in ways drawn from a seed. Every attempt must end in bounded time with
// exactly one final progress report, a "Failed" must come with an Error record, the interface must
// be released and closed, and "Success" must mean that the flash holds the file byte for byte,
// except where the engine warned that it could not verify and no host could have read the
// difference back (counted apart). A "Failed" after the host had read back every byte of the file
// and found it equal, the flash holding it, is a fault; so is any "Failed" of a device whose every
// fault is one the engine gets past (an UPLOAD asked again, an error after a matched read-back).
// After every failure a second update runs on the same device, its passing faults gone: with
// nothing lasting about the device it must succeed, and it may never be a wrong "Success".
//
//   fwupd_soak [--first N] [--count N]   attempts N, N+1, ... each in a child process; totals;
//                                        exit status 1 when any attempt broke a rule
//   fwupd_soak --seed N [--log-level L]  one attempt in this process, with its whole log
//
// Sleeps of the engine are counted, not waited: the soak's nanosleep stands in for the C library's
// on the thread that runs the update, so a device asking for 0xFFFFFF ms shows as a figure.

#include "attempt.h"
#include "bus.h"
#include "childprocesses.h"
#include "dfuconstants.h"
#include "dfusebuilder.h"
#include "dfusedevice.h"
#include "hostiledevice.h"
#include "updaterun.h"
#include "preload.h"

#include "context.h"
#include "dfuupdater.h"
#include "memorylayout.h"
#include "pollbudget.h"
#include "updatesettings.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace UsbEmu;
using Soak::Element;
using Soak::Hostility;
using Soak::HostileDevice;
using namespace Soak;

namespace {

// Until the engine reads the flash back after writing, it cannot notice a device that lies about
// its memory (a memory-map string, or a wTransferSize, other than what it really uses) or that
// acknowledges writes it never carries out (dropped blocks, write-protected pages, a status that
// hides a failed write). Such an attempt may end in a "Success" whose flash does not hold the
// file; it is counted apart instead of as a fault. Set to false once read-back verification
// exists: then every wrong "Success" is a fault.
constexpr bool kExemptDeviceLies = false;

// The figures an attempt must stay within.
constexpr int kAttemptRealSeconds = 120;          // a child that takes longer hangs, unless its file
constexpr unsigned kRequestsPerExtraSecond = 500; // needs many requests: a second more per these

constexpr int kAppLogThreshold = UpdateSettings::kLogThreshold;

// ---------------------------------------------------------------------------------------------
// Running it.

struct Verdict {
    bool success = false;
    bool wrongSuccess = false;
    bool exemptedLie = false;     // wrong success of a lying device, counted apart
    bool notVerifiedWrong = false; // "Success" with the not-verified Warning and wrong flash, allowed
    bool flashChanged = false;
    bool falseFailure = false;    // failed after the device left as asked, with the file in flash
    bool failedAfterReadBack = false; // failed after a read-back that matched every byte, the file in flash
    bool needlessFailure = false; // failed although every fault of the device was one to get past
    bool holdsFile = false;
    int recovery = 0;             // after a failure: 1 the second update succeeded with the file, -1 it did not
    uint64_t sleptMs = 0, longestSleepMs = 0;
    double realSeconds = 0;
    unsigned transfers = 0;
    unsigned erases = 0; // ERASE_PAGE commands the first update sent
    std::vector<std::string> faults;
    std::string firstError;
};

// Requests the device may take before the attempt counts as an endless loop: what one status loop
// may spend before the engine gives up on it, with room for the rest of the update; or ten times
// the least the file needs at the block size the device declares (a DNLOAD and a GETSTATUS per
// block), whichever is more. The dearest loop is the one that brings the device to dfuIDLE: a
// device that stays in dfuDNLOAD-IDLE is aborted and asked again up to the round limit, two
// requests a round (seed 7481: 20000 requests). One that stays in dfuERROR is given up on after a
// handful of clears, so it no longer sets the figure.
unsigned transferLimit(const Attempt& a) {
    const int declared = a.hostility.transferSize >= 0 ? a.hostility.transferSize : a.device.transferSize;
    const uint64_t blockSize = uint64_t(std::max(1, declared));
    uint64_t least = 0;
    for (const Element& e : a.elements)
        least += 2 * ((e.data.size() + blockSize - 1) / blockSize);
    const uint64_t oneStatusLoop = 2 * uint64_t(FwUpd::PollLimits{}.maxLoopRounds) + 5000;
    return unsigned(std::min<uint64_t>(UINT32_MAX, std::max<uint64_t>(oneStatusLoop, 10 * least)));
}

// True when the device has something that a second update meets again: a descriptor, map or
// transfer size other than the bootloader's own, dropped or protected writes, a DFU interface that
// says it is in its run-time mode (until it is powered down), or a file that does not fit it.
// Without any, a failed update must be finished by the next one.
bool hasLastingProperties(const Attempt& a) {
    const Hostility& h = a.hostility;
    const uint8_t start = a.device.faults.startState;
    return start == appIDLE || start == appDETACH || h.transferSize >= 0 || h.functionalLength >= 0 || h.dfuVersion >= 0 || h.attributes >= 0 ||
           h.maxPacket0 >= 0 || h.functionalPlacement != 0 || !h.hostMap.empty() || !h.extraAlts.empty() ||
           h.stringExcess != 0 || h.dropWrites || !a.writeProtected.empty() || a.device.readProtected ||
           a.device.placementSize != 0 || !a.device.flashMaps.empty() || a.device.uploadIgnoresAddress ||
           a.device.staleFirstUpload ||
           a.fileAlt != 0 || overlapping(a.elements);
}

bool hasNotVerifiedWarning(const std::vector<FwUpd::LogMsg>& records) {
    for (const FwUpd::LogMsg& m : records)
        if (m.level == FwUpd::LogLevel::Warning &&
            (m.text.find("cannot be read back; the firmware was written but not verified") != std::string::npos ||
             m.text.find("cannot read back were written but not verified") != std::string::npos))
            return true;
    return false;
}

// True when no host could have read back any byte of the flash that differs from the file: the
// descriptor has no upload bit, the device refuses every UPLOAD as a protected part does, or
// the map the host reads does not call that memory readable.
bool noHostCouldReadTheDifference(const Attempt& a, const DfuseDevice& device) {
    const int attributes = a.hostility.attributes >= 0 ? a.hostility.attributes : a.device.attributes;
    if (!(attributes & DFU_CAN_UPLOAD))
        return true;
    for (const Fault& f : a.device.faults.transfers)
        if (f.request == DFU_UPLOAD && f.action == Fault::Action::Stall && f.occurrence == 0)
            return true;
    auto quiet = std::make_shared<FwUpd::Context>();
    quiet->setLogLevel(FwUpd::LogLevel::Error + 1);
    FwUpd::MemoryLayout layout;
    const std::string hostMap = a.hostility.hostMap.empty() ? a.device.memoryMaps.at(0) : a.hostility.hostMap;
    if (!layout.parse(quiet, hostMap))
        return false;
    for (const Element& e : a.elements) {
        Bytes got;
        try {
            got = device.read(0, e.address, e.data.size());
        } catch (const std::exception&) {
            return false;
        }
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i] != e.data[i] && layout.isReadable(e.address + uint32_t(i)))
                return false;
    }
    return true;
}

// One update's log, progress and transfers, with what its device did.
void printUpdate(const Outcome& o, const std::vector<TransferRecord>& records, const std::vector<std::string>& events) {
    for (const std::string& e : events)
        printf("  device: %s\n", e.c_str());
    for (const FwUpd::LogMsg& m : o.records) {
        std::string text = m.text;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        printf("  log %s [%d]: %s\n", FwUpd::logLevelName(m.level) ? FwUpd::logLevelName(m.level) : "?", m.code,
               text.c_str());
    }
    for (const auto& p : o.progress)
        printf("  progress %.3f %s\n", double(p.first), p.second.c_str());
    const size_t from = records.size() > 40 ? records.size() - 40 : 0;
    printf("  last %zu of %zu transfers:\n", records.size() - from, records.size());
    for (size_t i = from; i < records.size(); ++i)
        printf("    %s\n", records[i].describe().c_str());
}

Verdict runAttempt(const Attempt& a, int logThreshold, bool verbose) {
    auto inner = std::make_shared<DfuseDevice>(a.device);
    fillWithOldFirmware(*inner, a.seed);
    loadHeldFile(*inner, a.elements, a.held, a.heldBytes);
    for (const Element& e : a.preload)
        inner->load(0, e.address, e.data);
    for (const auto& range : a.writeProtected)
        inner->setWriteProtected(0, range.first, range.second, true);
    const FlashMemory before = inner->memory(0);

    TestSupport::DfuseBuilder builder;
    builder.target(uint8_t(a.fileAlt)); // named as the MERRIDEX's files are
    for (const Element& e : a.elements)
        builder.element(e.address, e.data);
    const TestSupport::TempFile file(builder.build());

    Verdict v;
    Bus bus(a.bus);
    const unsigned limit = transferLimit(a);
    const std::vector<Element> written = a.fileAlt == 0 ? a.elements : std::vector<Element>();
    auto device = std::make_shared<HostileDevice>(inner, a.hostility, a.seed, limit, written);
    Bus::DeviceId id = bus.plug(device);
    bus.resetStats();
    const Outcome o = runUpdate(file.path(), logThreshold);

    v.success = o.success;
    v.sleptMs = o.sleptMs;
    v.longestSleepMs = o.longestSleepMs;
    v.realSeconds = o.realSeconds;
    v.transfers = device->transfers();
    for (const TransferRecord& r : bus.log().records())
        v.erases += r.isDfu(DFU_DNLOAD) && r.setup.wValue == 0 && r.out.size() == 5 && r.out[0] == DFUSE_ERASE;
    for (const FwUpd::LogMsg& m : o.records)
        if (m.level == FwUpd::LogLevel::Error && !m.text.empty() && v.firstError.empty())
            v.firstError = m.text;
    const FlashMemory after = inner->memory(0);
    for (const MemorySegment& s : before.segments())
        if (uint64_t(s.pageSize) * s.pages <= 4u * 1024 * 1024 &&
            after.peek(s.start, size_t(s.pageSize) * s.pages) != before.peek(s.start, size_t(s.pageSize) * s.pages))
            v.flashChanged = true;
    const std::string difference = flashDifference(*inner, a.elements);
    v.holdsFile = difference.empty() && a.fileAlt == 0;

    checkUpdate(o, bus, *device, "", v.faults);
    // A "Success" whose flash does not hold the file: a fault, unless the engine said that it could
    // not verify and no host could have read the difference back.
    auto judgeWrongSuccess = [&](const Outcome& outcome, const DfuseDevice& flash, const std::string& what,
                                 const std::string& which) {
        if (hasNotVerifiedWarning(outcome.records) && noHostCouldReadTheDifference(a, flash)) {
            v.notVerifiedWrong = true;
            return;
        }
        const bool lyingMemory = !a.hostility.hostMap.empty() || a.device.placementSize != 0 ||
                                 !a.device.flashMaps.empty() || a.device.uploadIgnoresAddress || a.device.staleFirstUpload ||
                                 (a.hostility.transferSize >= 0 && !a.hostility.usesAdvertisedSize);
        const bool droppedWrites = device->droppedWrite() || device->hidFailure() || !a.writeProtected.empty();
        if ((lyingMemory || droppedWrites) && kExemptDeviceLies) {
            v.exemptedLie = true;
        } else {
            v.wrongSuccess = true;
            v.faults.push_back(which + "WRONG SUCCESS: " + what);
        }
    };
    if (o.success && !v.holdsFile)
        judgeWrongSuccess(o, *inner, a.fileAlt != 0 ? "the file holds no image for alternate setting 0" : difference,
                          "");
    if (!o.success && v.holdsFile && a.leavesAtTheEnd) {
        v.falseFailure = true;
        v.faults.push_back("FALSE FAILURE: the flash holds the file; the device only left the bus after the last block");
    }
    // A failure after the host had read back every byte and found it equal, with the file in flash:
    // nothing was left to doubt, unless an erase or a block went out after that match (whatever
    // became of it, nobody knows then what the page holds: seed 13004635, an erase unanswered).
    auto judgeFailureAfterReadBack = [&](const Outcome& outcome, const HostileDevice& hostile, bool holds,
                                         const std::string& which) {
        if (outcome.success || !holds || !hostile.readBackMatchedAll() ||
            hostile.lastChangeAt() > hostile.matchedAllAt())
            return;
        v.failedAfterReadBack = true;
        v.faults.push_back(which + "FAILED AFTER A MATCHED READ-BACK: every byte of the file was read back and "
                                   "matched, and the flash holds it");
    };
    judgeFailureAfterReadBack(o, *device, v.holdsFile, "");
    // A comparison before erasing can match every byte and still need an erase (old firmware in a
    // page's tail): the fault after that match may then come after an erase or a block was sent,
    // and nobody knows what that page holds. A failure there is honest (seed 3000979).
    const bool changedAfterMatch = device->firstMatchedAllAt() > 0 && device->lastChangeAt() > device->firstMatchedAllAt();
    if (!o.success && a.mustSucceed && !v.failedAfterReadBack && !changedAfterMatch) {
        v.needlessFailure = true;
        v.faults.push_back("NEEDLESS FAILURE: every fault of the device passes, and asking again gets past it");
    }
    // The first update's own transfers and device events, before a second update adds its own.
    const std::vector<TransferRecord> firstTransfers = bus.log().records();
    const std::vector<std::string> firstEvents = device->events();

    // A failed update is finished by starting again: the same device, its flash as the failure
    // left it, its passing faults gone; one that left the bus, or took the leave request and is
    // about to, is powered up and plugged in again.
    std::shared_ptr<DfuseDevice> secondInner = inner;
    std::shared_ptr<HostileDevice> secondDevice = device;
    Outcome second;
    std::string secondDifference;
    if (!o.success) {
        const uint8_t state = inner->state();
        const bool leaving = inner->leaves() > 0 || state == dfuMANIFEST_SYNC || state == dfuMANIFEST ||
                             state == dfuMANIFEST_WAIT_RESET;
        if (!bus.isPresent(id) || leaving) {
            const Soak::Plugged again = Soak::powerCycle(bus, id, *inner, a.device, a.writeProtected, a.hostility,
                                                         a.seed + 1, limit, written);
            secondInner = again.inner;
            secondDevice = again.device;
            id = again.id;
        } else {
            device->calm();
        }
        bus.clearLog();
        bus.resetStats();
        second = runUpdate(file.path(), logThreshold);
        checkUpdate(second, bus, *secondDevice, "second update: ", v.faults);
        secondDifference = flashDifference(*secondInner, a.elements);
        const bool holds = secondDifference.empty() && a.fileAlt == 0;
        v.recovery = second.success && holds ? 1 : -1;
        judgeFailureAfterReadBack(second, *secondDevice, holds, "second update: ");
        if (second.success && !holds)
            judgeWrongSuccess(second, *secondInner,
                              a.fileAlt != 0 ? "the file holds no image for alternate setting 0" : secondDifference,
                              "second update: ");
        if (v.recovery < 0 && !hasLastingProperties(a)) {
            std::string why = "a failure";
            for (const FwUpd::LogMsg& m : second.records)
                if (m.level == FwUpd::LogLevel::Error && !m.text.empty()) {
                    why = "\"" + m.text + "\"";
                    break;
                }
            v.faults.push_back("NOT RECOVERED: with only passing faults, the second update ended in " +
                               (second.success ? "\"Success\" with the flash wrong" : why));
        }
    }

    if (verbose) {
        printf("seed %" PRIu64 " [%s]\n", a.seed, a.describe().c_str());
        for (const Element& e : a.elements)
            printf("  element %s, %zu bytes\n", hex(e.address).c_str(), e.data.size());
        printUpdate(o, firstTransfers, firstEvents);
        printf("  -> %s, flash %s the file%s; %u DFU requests (limit %u), %" PRIu64 " ms waited (longest %" PRIu64
               " ms), %.2f s real\n",
               o.success ? "Success" : "Failed", v.holdsFile ? "holds" : "does not hold",
               v.exemptedLie ? " (a lying device: exempt)" : "", v.transfers, limit, v.sleptMs, v.longestSleepMs,
               v.realSeconds);
        if (!difference.empty())
            printf("  flash: %s\n", difference.c_str());
        if (!o.success) {
            printf("second update%s:\n", secondDevice == device ? "" : " (after a power cycle)");
            std::vector<std::string> events = secondDevice->events();
            if (secondDevice == device) // the same device: only what it did since the first update
                events.erase(events.begin(), events.begin() + std::ptrdiff_t(firstEvents.size()));
            printUpdate(second, bus.log().records(), events);
            printf("  -> %s, flash %s the file\n", second.success ? "Success" : "Failed",
                   v.recovery > 0 ? "holds" : "does not hold");
            if (!secondDifference.empty())
                printf("  flash: %s\n", secondDifference.c_str());
        }
        for (const std::string& f : v.faults)
            printf("  !! %s\n", f.c_str());
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// The loop: each attempt in a child, so that a crash, a sanitizer report or a hang is counted
// and the run goes on.

std::string encode(const Verdict& v) {
    std::ostringstream out;
    out << v.success << '\t' << v.wrongSuccess << '\t' << v.exemptedLie << '\t' << v.notVerifiedWrong << '\t'
        << v.recovery << '\t' << v.flashChanged << '\t' << v.falseFailure << '\t' << v.failedAfterReadBack << '\t'
        << v.needlessFailure << '\t' << v.sleptMs << '\t' << v.realSeconds << '\t' << v.transfers << '\t'
        << oneLine(v.firstError) << '\t' << v.erases << '\t' << v.faults.size();
    for (const std::string& f : v.faults)
        out << '\t' << oneLine(f);
    out << '\n';
    return out.str();
}

bool decode(const std::string& line, Verdict& v) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        fields.push_back(field);
    if (fields.size() < 15)
        return false;
    v.success = fields[0] == "1";
    v.wrongSuccess = fields[1] == "1";
    v.exemptedLie = fields[2] == "1";
    v.notVerifiedWrong = fields[3] == "1";
    v.recovery = std::stoi(fields[4]);
    v.flashChanged = fields[5] == "1";
    v.falseFailure = fields[6] == "1";
    v.failedAfterReadBack = fields[7] == "1";
    v.needlessFailure = fields[8] == "1";
    v.sleptMs = std::stoull(fields[9]);
    v.realSeconds = std::stod(fields[10]);
    v.transfers = unsigned(std::stoul(fields[11]));
    v.firstError = fields[12];
    v.erases = unsigned(std::stoul(fields[13]));
    for (size_t i = 15; i < fields.size(); ++i)
        v.faults.push_back(fields[i]);
    return true;
}

struct Totals {
    unsigned attempts = 0, successes = 0, failures = 0, wrongSuccesses = 0, exemptedLies = 0, crashes = 0, hangs = 0,
             faulty = 0, failedAfterFlashChanged = 0, falseFailures = 0, failedAfterReadBack = 0,
             needlessFailures = 0, notVerifiedWrong = 0, recovered = 0, failedAgain = 0;
    double longestSeconds = 0; // waited (counted) plus real
    uint64_t longestSeed = 0;
    double slowestChild = 0;   // wall time of the whole child: bus, update, checks
    uint64_t slowestSeed = 0;
    std::map<std::string, unsigned> faultKinds;
    std::map<std::string, unsigned> errors;
    // Per Soak::Held: attempts, successes, and successes that erased no page.
    unsigned held[Soak::HeldKinds] = {}, heldSuccesses[Soak::HeldKinds] = {}, heldNoErase[Soak::HeldKinds] = {};
};

std::string foldNumbers(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = isdigit(static_cast<unsigned char>(text[i])) ||
                           (text[i] == 'x' && i && text[i - 1] == '0') ||
                           (isxdigit(static_cast<unsigned char>(text[i])) && !out.empty() && out.back() == '#');
        if (!digit)
            out += text[i];
        else if (out.empty() || out.back() != '#')
            out += '#';
    }
    return out;
}

volatile sig_atomic_t g_stop = 0;

void printTotals(const Totals& t);

int runLoop(uint64_t first, uint64_t count) {
    // Stopped early (SIGINT, SIGTERM): the attempt under way finishes, then the totals so far.
    struct sigaction stop {};
    stop.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    Totals t;
    for (uint64_t seed = first; seed < first + count && !g_stop; ++seed) {
        // Two updates of a file in tiny blocks take long without hanging, above all under the sanitizers.
        const int allowedSeconds = kAttemptRealSeconds + int(transferLimit(makeAttempt(seed)) / kRequestsPerExtraSecond);
        ChildProcesses child;
        child.start(0, allowedSeconds, [seed] { return encode(runAttempt(makeAttempt(seed), kAppLogThreshold, false)); });
        std::vector<ChildEnd> ended;
        while (ended.empty())
            ended = child.collect(1000);
        const ChildEnd& end = ended.front();
        if (end.wall > t.slowestChild) {
            t.slowestChild = end.wall;
            t.slowestSeed = seed;
        }
        ++t.attempts;
        Verdict v;
        const bool reported = decode(end.line, v);
        std::vector<std::string> faults = v.faults;
        const std::string trouble = end.trouble(reported);
        if (!trouble.empty()) {
            ++(end.hung ? t.hangs : t.crashes);
            faults.push_back(trouble);
        }
        if (reported) {
            v.success ? ++t.successes : ++t.failures;
            t.wrongSuccesses += v.wrongSuccess;
            t.exemptedLies += v.exemptedLie;
            t.notVerifiedWrong += v.notVerifiedWrong;
            t.recovered += v.recovery > 0;
            t.failedAgain += v.recovery < 0;
            t.falseFailures += v.falseFailure;
            t.failedAfterReadBack += v.failedAfterReadBack;
            t.needlessFailures += v.needlessFailure;
            t.failedAfterFlashChanged += !v.success && v.flashChanged;
            const int held = makeAttempt(seed).held;
            ++t.held[held];
            t.heldSuccesses[held] += v.success;
            t.heldNoErase[held] += v.success && v.erases == 0;
            if (!v.success)
                ++t.errors[foldNumbers(v.firstError)];
            const double seconds = double(v.sleptMs) / 1000 + v.realSeconds;
            if (seconds > t.longestSeconds) {
                t.longestSeconds = seconds;
                t.longestSeed = seed;
            }
        }
        if (!faults.empty()) {
            ++t.faulty;
            const Attempt a = makeAttempt(seed);
            printf("seed %" PRIu64 " [%s] -> %s: %s", seed, a.describe().c_str(),
                   !reported ? "no result" : v.success ? "Success" : "Failed",
                   v.firstError.empty() ? "" : ("\"" + v.firstError + "\"").c_str());
            printf("\n");
            for (const std::string& f : faults) {
                printf("    !! %s\n", f.c_str());
                ++t.faultKinds[foldNumbers(f.substr(0, f.find(':')))];
            }
        }
        if ((seed - first + 1) % 500 == 0)
            printf("-- %" PRIu64 " of %" PRIu64 " attempts: successes %u, failures %u (recovered %u, failed again %u), "
                   "wrong successes %u, crashes %u, hangs %u, breaking a rule %u\n",
                   seed - first + 1, count, t.successes, t.failures, t.recovered, t.failedAgain, t.wrongSuccesses,
                   t.crashes, t.hangs, t.faulty);
    }

    printTotals(t);
    return t.faulty == 0 ? 0 : 1;
}

void printTotals(const Totals& t) {
    printf("\nattempts %u: successes %u, failures %u; wrong successes %u, crashes %u, hangs %u; attempts breaking a "
           "rule %u\n",
           t.attempts, t.successes, t.failures, t.wrongSuccesses, t.crashes, t.hangs, t.faulty);
    printf("failed attempts started again: recovered %u, failed again %u\n", t.recovered, t.failedAgain);
    printf("successes with the not-verified Warning and wrong flash, where no host could read it back %u\n",
           t.notVerifiedWrong);
    printf("wrong successes of lying devices (exempt until read-back verification) %u\n", t.exemptedLies);
    printf("failures after the flash was changed %u; false failures of a device that left after the last block %u\n",
           t.failedAfterFlashChanged, t.falseFailures);
    printf("failures after a read-back that matched every byte %u; needless failures on passing read-back faults %u\n",
           t.failedAfterReadBack, t.needlessFailures);
    printf("flash before the update: nothing of the file %u (%u successes, %u of them erasing no page); the whole file %u (%u, "
           "%u); part of it %u (%u, %u); its bytes over old firmware %u (%u, %u)\n",
           t.held[0], t.heldSuccesses[0], t.heldNoErase[0], t.held[1], t.heldSuccesses[1], t.heldNoErase[1], t.held[2],
           t.heldSuccesses[2], t.heldNoErase[2], t.held[3], t.heldSuccesses[3], t.heldNoErase[3]);
    printf("longest attempt: seed %" PRIu64 ", %.1f s (waits counted, not waited, plus real time); slowest to run: "
           "seed %" PRIu64 ", %.1f s\n",
           t.longestSeed, t.longestSeconds, t.slowestSeed, t.slowestChild);
    for (const auto& k : t.faultKinds)
        printf("  rule broken %5u x %s\n", k.second, k.first.c_str());
    std::vector<std::pair<unsigned, std::string>> errors;
    for (const auto& e : t.errors)
        errors.emplace_back(e.second, e.first);
    std::sort(errors.rbegin(), errors.rend());
    printf("first Error record of the failures:\n");
    for (const auto& e : errors)
        printf("  %5u  %s\n", e.first, e.second.c_str());
}

int usage(const char* program) {
    fprintf(stderr, "usage: %s [--first N] [--count N] | --seed N [--log-level L]\n", program);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    UsbEmu::ensurePreloaded(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    uint64_t first = 1, count = 300, seed = 0;
    bool one = false;
    int logThreshold = kAppLogThreshold;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage(argv[0]);
        const char* value = argv[++i];
        if (arg == "--first")
            first = std::strtoull(value, nullptr, 10);
        else if (arg == "--count")
            count = std::strtoull(value, nullptr, 10);
        else if (arg == "--seed")
            one = true, seed = std::strtoull(value, nullptr, 10);
        else if (arg == "--log-level")
            logThreshold = atoi(value);
        else
            return usage(argv[0]);
    }
    if (one) {
        const Verdict v = runAttempt(makeAttempt(seed), logThreshold, true);
        return v.faults.empty() ? 0 : 1;
    }
    return runLoop(first, count);
}
