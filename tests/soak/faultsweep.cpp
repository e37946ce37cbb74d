// The fault sweep: every fault at every request of an update, one point after another. For a file
// and a device it first counts the DFU requests N of one clean update (the application's settings),
// then for every request k in 1..N and every fault kind runs the update with that fault at request
// k, powers the device down and up again, and runs the update once more. At every point:
//   - no "Success" unless the flash holds the file;
//   - the second update succeeds;
//   - every update ends within its bounds: the rules of the soak's checkUpdate (one final report,
//     no endless loop, no single wait above a minute, the interface released) and its waits
//     (counted, not waited) within what the engine may wait for this file; real time, which a
//     busy machine decides, only tells a hang (a child without a result after 15 minutes);
//   - no "may be incomplete" Warning unless an erase or a data block was sent;
//   - no "Failed" once a comparison or the read-back had matched every byte of the file, unless an
//     erase or a data block was sent after that match.
// Pairs of faults, sampled: the second at a random later request. Each point runs in a child
// process (a crash or a hang is counted and the sweep goes on), several at once: a time-out is the
// host's own 5 s, idle time that the others fill.
//
//   fwupd_faultsweep [--case NAME|small|f4|all] [--pairs N] [--pairs-only] [--seed S] [--jobs J]
//                    [--stride S] [--matrix]
//   fwupd_faultsweep --case NAME --point KIND K [KIND2 K2] [--log-level L]
//                                       one point in this process, with its log
//
// Prints per case a table of fault kinds against outcomes with the slowest attempt, every point
// that broke a rule, and exits with status 1 when any did.

#include "childprocesses.h"
#include "dfuconstants.h"
#include "dfusebuilder.h"
#include "hostiledevice.h"
#include "preload.h"
#include "updaterun.h"
#include "updatesettings.h"

#include "pollbudget.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace UsbEmu;
using namespace Soak;

namespace {

// ---------------------------------------------------------------------------------------------
// The files and devices.

struct Case {
    std::string name;
    std::vector<std::string> maps;
    std::vector<Element> elements;
    bool skipUnchanged = true;
    int held = HeldNothing;
};

std::vector<Case> allCases() {
    // Three 2 KiB pages: the first whole, the second and the third in part, old firmware in their tails.
    const std::vector<Element> small = {{0x08000000, TestSupport::pattern(3048, 0x11)},
                                        {0x08001200, TestSupport::pattern(1200, 0x12)}};
    // The shape of a real STM32F407 firmware, as the bench builds it.
    const std::vector<Element> f4 = {{0x08000000, TestSupport::pattern(14784, 0x00)},
                                     {0x08020000, TestSupport::pattern(307392, 0x00)}};
    std::vector<Case> cases;
    for (const auto& file : {std::make_pair("small", &small), std::make_pair("f4", &f4)})
        for (bool compare : {true, false})
            for (int held : {HeldNothing, HeldWhole}) {
                Case c;
                c.name = std::string(file.first) + (compare ? "-compare" : "-plain") +
                         (held == HeldNothing ? "-old" : "-held");
                c.maps = file.second == &small ? DfuseDevice::f1Maps() : DfuseDevice::f405Maps();
                c.elements = *file.second;
                c.skipUnchanged = compare;
                c.held = held;
                cases.push_back(c);
            }
    return cases;
}

// ---------------------------------------------------------------------------------------------
// The fault kinds, each at one request k. A kind that has no meaning for the request found there
// (a short answer to a DNLOAD) does not fire: the point counts as "n/a".

enum Kind {
    None,
    Stall,
    TimeOut,
    Gone,
    ShortReply,
    LongReply,
    ErrTarget,
    ErrWrite,
    ErrVendor,
    BusyPast,
    BusyForever,
    KindCount
};
const char* const kKindNames[] = {"none",   "stall",   "time-out", "gone",   "short", "overlong",
                                   "errTARGET", "errWRITE", "errVENDOR", "busy-past", "busy-forever"};

int kindByName(const std::string& name) {
    for (int i = 0; i < KindCount; ++i)
        if (name == kKindNames[i])
            return i;
    return -1;
}

// A status that never leaves dfuDNBUSY asks for this much each time, as an F4 erase might.
constexpr uint32_t kStuckPollMs = 100;

void addFault(Hostility& h, int kind, unsigned k) {
    auto at = [&h, k](Fault f) { h.faultsAt.emplace_back(k, f); };
    switch (kind) {
    case Stall: at(Fault::onAny().stall()); break;
    case TimeOut: at(Fault::onAny().noReply()); break;
    case Gone: at(Fault::onAny().vanish()); break;
    case ShortReply:
        at(Fault::on(DFU_GETSTATUS).shortReply(3));
        at(Fault::on(DFU_UPLOAD).shortReply(200));
        at(Fault::on(DFU_GETSTATE).shortReply(0));
        break;
    case LongReply: h.longAt.push_back(k); break;
    case ErrTarget:
    case ErrWrite:
    case ErrVendor: {
        const uint8_t status = kind == ErrTarget ? errTARGET : kind == ErrWrite ? errWRITE : errVENDOR;
        at(Fault::on(DFU_DNLOAD).endIn(dfuERROR, status)); // the operation this DNLOAD starts fails
        for (uint8_t request : {DFU_GETSTATUS, DFU_UPLOAD, DFU_ABORT, DFU_GETSTATE})
            at(Fault::on(request).enterError(status)); // the device falls into dfuERROR here
        break;
    }
    case BusyPast:
        at(Fault::on(DFU_DNLOAD).busyPolls(3)); // its operation stays dfuDNBUSY three polls longer
        h.busyAt.push_back(k);                  // a status answers dfuDNBUSY once more
        break;
    case BusyForever:
        h.stuckState = dfuDNBUSY;
        h.stuckStatus = OK;
        h.stuckPoll = kStuckPollMs;
        h.stuckFrom = k;
        break;
    default: break;
    }
}

struct Point {
    int kind = None;
    unsigned at = 0;
    int kind2 = None;
    unsigned at2 = 0;
};

std::string describe(const Point& p) {
    std::string text = std::string(kKindNames[p.kind]) + "@" + std::to_string(p.at);
    if (p.kind2 != None)
        text += " " + std::string(kKindNames[p.kind2]) + "@" + std::to_string(p.at2);
    return text;
}

// ---------------------------------------------------------------------------------------------
// One point.

const char* const kMayBeIncomplete = "its firmware may be incomplete";
const char* const kLeftTheBus = "left the USB bus during the update";
// Whose answers the bus gives (--answers linux|windows); the points run in forked children.
Bus::Options g_busOptions;

struct Verdict {
    bool ran = false;         // false: the sweep was stopped before this point
    unsigned requests = 0;    // DFU class requests of the first update
    unsigned fired = 0;       // faults that found their request
    bool success = false, warning = false, incomplete = false, secondSuccess = false;
    uint64_t waitedMs = 0;    // counted, not waited, both updates
    double realSeconds = 0;   // both updates
    std::string firstError;
    std::vector<std::string> broken;
};

size_t blocksOf(const std::vector<Element>& elements, size_t blockSize) {
    size_t blocks = 0;
    for (const Element& e : elements)
        blocks += (e.data.size() + blockSize - 1) / blockSize;
    return blocks;
}

// What one update may wait in all for this file at most: the engine's base allowance, one per
// page it may erase and one per block it may write, and the same again for its read-back, plus the
// longest single wait that may overshoot it.
uint64_t waitBoundMs(const Case& c) {
    const size_t blocks = blocksOf(c.elements, 2048);
    const size_t pages = blocks + 2 * c.elements.size(); // no page smaller than a block, and the edges
    return FwUpd::WaitAllowance::kBaseMs + pages * FwUpd::WaitAllowance::kPerEraseMs +
           2 * blocks * FwUpd::WaitAllowance::kPerBlockMs + kLongestSingleWaitMs;
}


bool hasWarning(const Outcome& o, const char* text) {
    for (const FwUpd::LogMsg& m : o.records)
        if (m.level == FwUpd::LogLevel::Warning && (!text || m.text.find(text) != std::string::npos))
            return true;
    return false;
}

void printLog(const char* which, const Outcome& o, const Bus& bus, const HostileDevice& device) {
    printf("%s:\n", which);
    for (const std::string& e : device.events())
        printf("  device: %s\n", e.c_str());
    for (const FwUpd::LogMsg& m : o.records) {
        std::string text = m.text;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        printf("  log %s: %s\n", FwUpd::logLevelName(m.level) ? FwUpd::logLevelName(m.level) : "?", text.c_str());
    }
    const std::vector<TransferRecord>& records = bus.log().records();
    unsigned n = 0;
    for (const TransferRecord& r : records)
        if (r.isDfu()) {
            std::string command;
            if (r.isDfu(DFU_DNLOAD) && r.setup.wValue == 0 && r.out.size() == 5)
                command = std::string(r.out[0] == DFUSE_ERASE ? "  ERASE " : r.out[0] == DFUSE_SET_ADDRESS ? "  SET_ADDRESS " : "  ? ") +
                          hex(uint32_t(r.out[1]) | uint32_t(r.out[2]) << 8 | uint32_t(r.out[3]) << 16 | uint32_t(r.out[4]) << 24);
            printf("  %4u %s%s\n", ++n, r.describe().c_str(), command.c_str());
        }
    printf("  -> %s; matched every byte at request %u, last erase or block at %u; waited %" PRIu64 " ms, %.2f s real\n",
           o.success ? "Success" : "Failed", device.matchedAllAt(), device.lastChangeAt(), o.sleptMs, o.realSeconds);
}

Verdict runPoint(const Case& c, const Point& p, bool verbose, int logThreshold = UpdateSettings::kLogThreshold) {
    const Bytes fileBytes = [&c] {
        TestSupport::DfuseBuilder builder;
        builder.target(0); // named as the MERRIDEX's files are
        for (const Element& e : c.elements)
            builder.element(e.address, e.data);
        return builder.build();
    }();
    const TestSupport::TempFile file(fileBytes);
    DfuseDevice::Config config;
    config.memoryMaps = c.maps;
    auto inner = std::make_shared<DfuseDevice>(config);
    fillWithOldFirmware(*inner, 1);
    loadHeldFile(*inner, c.elements, c.held, UINT64_MAX);

    Hostility h;
    addFault(h, p.kind, p.at);
    addFault(h, p.kind2, p.at2);
    const unsigned limit = 2 * FwUpd::PollLimits{}.maxLoopRounds + 5000 + 20 * unsigned(blocksOf(c.elements, 2048));
    const auto adjust = [&c](FwUpd::DfuUpdater& updater) { updater.dfuseOptions->skipUnchanged = c.skipUnchanged; };

    Verdict v;
    Bus bus(g_busOptions);
    auto device = std::make_shared<HostileDevice>(inner, h, 1, limit, c.elements);
    const Bus::DeviceId id = bus.plug(device);
    bus.resetStats();
    const Outcome first = runUpdate(file.path(), logThreshold, adjust);
    v.requests = device->transfers();
    v.fired = device->sweepFaultsFired();
    v.success = first.success;
    v.warning = hasWarning(first, nullptr);
    v.incomplete = hasWarning(first, kMayBeIncomplete);
    for (const FwUpd::LogMsg& m : first.records)
        if (m.level == FwUpd::LogLevel::Error && !m.text.empty() && v.firstError.empty())
            v.firstError = m.text;
    checkUpdate(first, bus, *device, "", v.broken);
    const std::string difference = flashDifference(*inner, c.elements);
    if (first.success && !difference.empty())
        v.broken.push_back("WRONG SUCCESS: " + difference);
    if (v.incomplete && device->changesSent() == 0)
        v.broken.push_back("\"may be incomplete\" although no erase and no block was sent");
    // A failure whose cause is a device that left says so in plain words, whoever's answers the bus gives.
    if (!first.success && !bus.isPresent(id) && !hasWarning(first, kLeftTheBus))
        v.broken.push_back("a failure of a device that left the bus without the sentence that says so");
    if (!first.success && device->matchedAllAt() > 0 && device->lastChangeAt() < device->matchedAllAt())
        v.broken.push_back("FAILED AFTER A MATCH: every byte of the file matched at request " +
                           std::to_string(device->matchedAllAt()) + ", and no erase or block was sent after it");
    if (first.sleptMs > waitBoundMs(c))
        v.broken.push_back("waited " + std::to_string(first.sleptMs) + " ms, more than " +
                           std::to_string(waitBoundMs(c)) + " ms");
    if (verbose)
        printLog("first update", first, bus, *device);

    const Plugged again = powerCycle(bus, id, *inner, config, {}, h, 2, limit, c.elements);
    bus.clearLog();
    bus.resetStats();
    const Outcome second = runUpdate(file.path(), logThreshold, adjust);
    checkUpdate(second, bus, *again.device, "second update: ", v.broken);
    const std::string secondDifference = flashDifference(*again.inner, c.elements);
    v.secondSuccess = second.success && secondDifference.empty();
    if (!v.secondSuccess)
        v.broken.push_back("NOT RECOVERED: the second update ended in " +
                           std::string(second.success ? "Success with the flash wrong: " + secondDifference : "Failed"));
    if (second.sleptMs > waitBoundMs(c))
        v.broken.push_back("second update: waited " + std::to_string(second.sleptMs) + " ms");
    if (verbose)
        printLog("second update (after a power cycle)", second, bus, *again.device);
    v.waitedMs = first.sleptMs + second.sleptMs;
    v.realSeconds = first.realSeconds + second.realSeconds;
    if (verbose)
        for (const std::string& b : v.broken)
            printf("  !! %s\n", b.c_str());
    return v;
}

// ---------------------------------------------------------------------------------------------
// Children: each point in a process of its own, several at once.

std::string encode(const Verdict& v) {
    std::ostringstream out;
    out << v.requests << '\t' << v.fired << '\t' << v.success << '\t' << v.warning << '\t' << v.incomplete << '\t'
        << v.secondSuccess << '\t' << v.waitedMs << '\t' << v.realSeconds << '\t' << oneLine(v.firstError);
    for (const std::string& b : v.broken)
        out << '\t' << oneLine(b);
    out << '\n';
    return out.str();
}

bool decode(const std::string& line, Verdict& v) {
    std::vector<std::string> f;
    std::stringstream in(line.substr(0, line.find('\n')));
    for (std::string field; std::getline(in, field, '\t');)
        f.push_back(field);
    if (f.size() == 8)
        f.emplace_back(); // getline gives no field after the last tab: an empty first error
    if (f.size() < 9)
        return false;
    v.requests = unsigned(std::stoul(f[0]));
    v.fired = unsigned(std::stoul(f[1]));
    v.success = f[2] == "1";
    v.warning = f[3] == "1";
    v.incomplete = f[4] == "1";
    v.secondSuccess = f[5] == "1";
    v.waitedMs = std::stoull(f[6]);
    v.realSeconds = std::stod(f[7]);
    v.firstError = f[8];
    v.broken.assign(f.begin() + 9, f.end());
    return true;
}

volatile sig_atomic_t g_stop = 0;

// A child that gives no result in this time hangs: two updates, a few host time-outs each, on a
// machine as busy as it may be (real time decides nothing else: the bounds are the waits counted).
constexpr int kChildSeconds = 900;

// Runs every point, at most jobs at once; results[i] for points[i] (broken "CRASH"/"HANG" when no result).
std::vector<Verdict> runAll(const Case& c, const std::vector<Point>& points, unsigned jobs) {
    std::vector<Verdict> results(points.size());
    ChildProcesses children;
    size_t next = 0, finished = 0;
    while ((next < points.size() && !g_stop) || children.running() > 0) {
        for (; next < points.size() && children.running() < jobs && !g_stop; ++next)
            children.start(next, kChildSeconds, [&c, &points, next] { return encode(runPoint(c, points[next], false)); });
        for (const ChildEnd& end : children.collect(200)) {
            Verdict& v = results[end.tag];
            v.ran = true;
            const std::string trouble = end.trouble(!end.hung && decode(end.line, v));
            if (!trouble.empty())
                v.broken.push_back(trouble);
            if (++finished % 500 == 0)
                printf("  -- %zu of %zu points\n", finished, points.size());
        }
    }
    return results;
}

// ---------------------------------------------------------------------------------------------
// Tables.

enum Column { Ok, OkWarned, Failed, FailedIncomplete, NotApplicable, Broken, Columns };
const char* const kColumns[] = {"Success", "+Warning", "Failed", "+incomplete", "n/a", "BROKEN"};

struct Row {
    unsigned counts[Columns] = {};
    double slowest = 0; // waited (counted) plus real, both updates
    std::string slowestPoint;
};

char matrixMark(const Verdict& v, bool fired) {
    if (!v.broken.empty())
        return '!';
    if (!fired)
        return '.';
    return v.success ? (v.warning ? 'W' : 'S') : (v.incomplete ? 'I' : 'F');
}

// Adds v to its row; returns false when it broke a rule.
bool tally(Row& row, const Point& p, const Verdict& v, bool fired) {
    const bool ok = v.broken.empty();
    if (!ok)
        ++row.counts[Broken];
    else if (!fired)
        ++row.counts[NotApplicable];
    else if (v.success)
        ++row.counts[v.warning ? OkWarned : Ok];
    else
        ++row.counts[v.incomplete ? FailedIncomplete : Failed];
    const double seconds = double(v.waitedMs) / 1000 + v.realSeconds;
    if (seconds > row.slowest) {
        row.slowest = seconds;
        row.slowestPoint = describe(p);
    }
    return ok;
}

void printTable(const std::string& title, const std::map<std::string, Row>& rows) {
    printf("%s\n  %-24s", title.c_str(), "fault");
    for (const char* c : kColumns)
        printf(" %11s", c);
    printf("   slowest attempt (waits counted + real, both updates)\n");
    Row total;
    for (const auto& r : rows) {
        printf("  %-24s", r.first.c_str());
        for (int i = 0; i < Columns; ++i) {
            printf(" %11u", r.second.counts[i]);
            total.counts[i] += r.second.counts[i];
        }
        printf("   %7.2f s at %s\n", r.second.slowest, r.second.slowestPoint.c_str());
        if (r.second.slowest > total.slowest) {
            total.slowest = r.second.slowest;
            total.slowestPoint = r.second.slowestPoint;
        }
    }
    printf("  %-24s", "all");
    for (int i = 0; i < Columns; ++i)
        printf(" %11u", total.counts[i]);
    printf("   %7.2f s at %s\n", total.slowest, total.slowestPoint.c_str());
}

void printBroken(const Case& c, const Point& p, const Verdict& v) {
    printf("  BROKEN %s %s -> %s%s\n", c.name.c_str(), describe(p).c_str(), v.success ? "Success" : "Failed",
           v.firstError.empty() ? "" : (": \"" + v.firstError + "\"").c_str());
    for (const std::string& b : v.broken)
        printf("      !! %s\n", b.c_str());
    printf("      replay: fwupd_faultsweep%s --case %s --point %s %u%s\n",
           g_busOptions.answers == Bus::Answers::Windows ? " --answers windows" : "", c.name.c_str(), kKindNames[p.kind], p.at,
           p.kind2 == None ? "" : (" " + std::string(kKindNames[p.kind2]) + " " + std::to_string(p.at2)).c_str());
}

// Sweeps one case: every kind at every request, then the sampled pairs. Returns the points that broke a rule.
unsigned sweepCase(const Case& c, unsigned jobs, unsigned pairs, uint64_t seed, bool matrix, unsigned stride, bool singlesToo) {
    const Verdict clean = runAll(c, {Point{}}, 1).front();
    if (!clean.ran)
        return 0; // stopped
    if (!clean.broken.empty() || !clean.success) {
        printf("%s: the clean update did not succeed\n", c.name.c_str());
        printBroken(c, Point{}, clean);
        return 1;
    }
    const unsigned n = clean.requests;
    printf("== %s: %zu bytes in %zu elements, comparison %s, flash holding %s, %s answers; a clean update: %u DFU "
           "requests ==\n",
           c.name.c_str(), [&c] { size_t b = 0; for (const Element& e : c.elements) b += e.data.size(); return b; }(),
           c.elements.size(), c.skipUnchanged ? "on" : "off", c.held == HeldWhole ? "the file" : "old firmware",
           g_busOptions.answers == Bus::Answers::Windows ? "Windows'" : "Linux's", n);
    const auto started = std::chrono::steady_clock::now();

    std::vector<Point> points;
    for (unsigned k = 1; k <= n && singlesToo; k += std::max(1u, stride))
        for (int kind = Stall; kind < KindCount; ++kind)
            points.push_back({kind, k, None, 0});
    const size_t singles = points.size();
    std::mt19937_64 random(seed);
    for (unsigned i = 0; i < pairs && n >= 2; ++i) {
        Point p;
        p.at = 1 + unsigned(random() % (n - 1));
        p.at2 = p.at + 1 + unsigned(random() % (n - p.at));
        p.kind = Stall + int(random() % (KindCount - Stall));
        p.kind2 = Stall + int(random() % (KindCount - Stall));
        points.push_back(p);
    }
    const std::vector<Verdict> results = runAll(c, points, jobs);

    std::map<std::string, Row> singleRows, pairRows;
    unsigned broken = 0;
    std::vector<std::string> lines(n + 1, std::string(KindCount - Stall, ' '));
    for (size_t i = 0; i < points.size(); ++i) {
        const Point& p = points[i];
        const Verdict& v = results[i];
        if (!v.ran)
            continue; // stopped before it
        const unsigned wanted = p.kind2 == None ? 1 : 2;
        const bool fired = v.fired >= wanted;
        if (i < singles) {
            tally(singleRows[kKindNames[p.kind]], p, v, fired);
            lines[p.at][size_t(p.kind - Stall)] = matrixMark(v, fired);
        } else {
            tally(pairRows[std::string(kKindNames[p.kind]) + " + later"], p, v, fired);
        }
        if (!v.broken.empty()) {
            ++broken;
            printBroken(c, p, v);
        }
    }
    if (singlesToo)
        printTable("  single faults, every request" + std::string(stride > 1 ? " (every " + std::to_string(stride) + "th)" : "") +
                       " x every kind: " + std::to_string(singles) + " points",
                   singleRows);
    if (pairs)
        printTable("  pairs (a second fault of any kind at a random later request): " + std::to_string(points.size() - singles) +
                       " points",
                   pairRows);
    if (matrix && singlesToo) {
        printf("  request x kind (S Success, W Success with a Warning, F Failed, I Failed \"may be incomplete\", . n/a, ! broken)\n");
        printf("       ");
        for (int kind = Stall; kind < KindCount; ++kind)
            printf("%c", kKindNames[kind][0]);
        printf("   (");
        for (int kind = Stall; kind < KindCount; ++kind)
            printf("%s%s", kind > Stall ? " " : "", kKindNames[kind]);
        printf(")\n");
        for (unsigned k = 1; k <= n; k += std::max(1u, stride))
            printf("  %4u %s\n", k, lines[k].c_str());
    }
    size_t ran = 0;
    for (const Verdict& v : results)
        ran += v.ran;
    if (ran < points.size())
        printf("  STOPPED: %zu of %zu points ran (the tables count those)\n", ran, points.size());
    printf("  %s: %u points broke a rule; %.0f s\n\n", c.name.c_str(), broken,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return broken;
}

int usage(const char* program) {
    fprintf(stderr,
            "usage: %s [--case NAME|small|f4|all] [--pairs N] [--pairs-only] [--seed S] [--jobs J] [--stride S] [--matrix]\n"
            "          [--answers linux|windows]\n"
            "       %s --case NAME --point KIND K [KIND2 K2] [--log-level L]\n"
            "kinds:",
            program, program);
    for (int i = Stall; i < KindCount; ++i)
        fprintf(stderr, " %s", kKindNames[i]);
    fprintf(stderr, "\ncases:");
    for (const Case& c : allCases())
        fprintf(stderr, " %s", c.name.c_str());
    fprintf(stderr, "\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    UsbEmu::ensurePreloaded(argc, argv);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--answers")
            g_busOptions.answers = std::string(argv[i + 1]) == "windows" ? Bus::Answers::Windows : Bus::Answers::Linux;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string which = "small";
    unsigned pairs = 0, stride = 1;
    uint64_t seed = 1;
    unsigned jobs = std::max(4u, 4 * std::thread::hardware_concurrency());
    bool matrix = false, singlesToo = true;
    int logThreshold = UpdateSettings::kLogThreshold;
    std::vector<std::string> point;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--matrix" || arg == "--pairs-only") {
            (arg == "--matrix" ? matrix : singlesToo) = arg == "--matrix";
            continue;
        }
        if (arg == "--point") {
            for (++i; i < argc && argv[i][0] != '-'; ++i)
                point.push_back(argv[i]);
            --i;
            continue;
        }
        if (i + 1 >= argc)
            return usage(argv[0]);
        const char* value = argv[++i];
        if (arg == "--log-level")
            logThreshold = atoi(value);
        else if (arg == "--case")
            which = value;
        else if (arg == "--pairs")
            pairs = unsigned(std::strtoul(value, nullptr, 10));
        else if (arg == "--seed")
            seed = std::strtoull(value, nullptr, 10);
        else if (arg == "--jobs")
            jobs = std::max(1u, unsigned(std::strtoul(value, nullptr, 10)));
        else if (arg == "--stride")
            stride = std::max(1u, unsigned(std::strtoul(value, nullptr, 10)));
        else if (arg == "--answers" && (std::string(value) == "linux" || std::string(value) == "windows"))
            continue; // read above
        else
            return usage(argv[0]);
    }
    std::vector<Case> cases;
    for (const Case& c : allCases())
        if (which == "all" || c.name == which || c.name.rfind(which + "-", 0) == 0)
            cases.push_back(c);
    if (cases.empty())
        return usage(argv[0]);

    if (!point.empty()) {
        if (cases.size() != 1 || (point.size() != 2 && point.size() != 4))
            return usage(argv[0]);
        Point p;
        p.kind = kindByName(point[0]);
        p.at = unsigned(std::strtoul(point[1].c_str(), nullptr, 10));
        if (point.size() == 4) {
            p.kind2 = kindByName(point[2]);
            p.at2 = unsigned(std::strtoul(point[3].c_str(), nullptr, 10));
        }
        if (p.kind < 0 || p.kind2 < 0)
            return usage(argv[0]);
        printf("%s, %s\n", cases.front().name.c_str(), describe(p).c_str());
        return runPoint(cases.front(), p, true, logThreshold).broken.empty() ? 0 : 1;
    }

    struct sigaction stop {};
    stop.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    unsigned broken = 0;
    for (const Case& c : cases)
        broken += sweepCase(c, jobs, pairs, seed, matrix, stride, singlesToo);
    printf("fault sweep: %zu case(s), %u points broke a rule\n", cases.size(), broken);
    return broken == 0 ? 0 : 1;
}
