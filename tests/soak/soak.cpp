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

#include "bus.h"
#include "childprocesses.h"
#include "dfuconstants.h"
#include "dfusebuilder.h"
#include "dfusedevice.h"
#include "hostiledevice.h"
#include "updaterun.h"
#include "preload.h"

#include "context.h"
#include "dfufile.h"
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
#include <cstring>
#include <map>
#include <memory>
#include <random>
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
// One attempt: the device, the file, and what the update must end in.

struct Attempt {
    uint64_t seed = 0;
    std::string kind;
    std::vector<std::string> notes;
    Hostility hostility;
    DfuseDevice::Config device;
    std::vector<std::pair<uint32_t, uint32_t>> writeProtected; // alternate setting 0
    std::vector<Element> preload; // loaded into the flash after the held file: the file's bytes elsewhere
    int fileAlt = 0;
    std::vector<Element> elements;
    bool leavesAtTheEnd = false; // the device drops off the bus once every block is in
    // Every fault of the device passes, and the engine must get past each: a stalled, unanswered or
    // short UPLOAD is asked again, a fault after a read-back that matched ends in a Success.
    bool mustSucceed = false;
    // What the flash holds of the file before the update (the engine then leaves pages that
    // already hold it as they were): nothing, all of it as an update leaves it, the part an
    // update stopped after heldBytes of the file left, or the file's bytes over old firmware.
    int held = Soak::HeldNothing; // Soak::Held
    uint64_t heldBytes = 0;

    std::string describe() const {
        std::string text = kind;
        for (const std::string& note : notes)
            text += " " + note;
        return text;
    }
};

// Non-overlapping elements in [low, high), in address order.
std::vector<Element> randomElements(std::mt19937_64& random, uint32_t low, uint32_t high, int count, uint32_t maxSize) {
    std::vector<Element> out;
    uint32_t cursor = low;
    for (int i = 0; i < count && cursor < high; ++i) {
        const uint32_t start = cursor + (random() % 3 == 0 ? 0 : uint32_t(random() % 20000) & ~3u);
        if (start >= high)
            break;
        const uint32_t size = std::min<uint32_t>(1 + uint32_t(random() % maxSize), high - start);
        out.push_back({start, randomBytes(random, size)});
        cursor = start + size;
    }
    return out;
}

// The type letter of a segment of an honest map: mostly all rights (g); else any of a-g, so that
// there is memory that can be written but not read back (d, f), written but not erased (d, e) and
// memory the file leaves alone (a, b, c: not writeable). The first segment is always writeable.
char randomSegmentType(std::mt19937_64& random, bool mustBeWriteable, std::vector<std::string>& notes) {
    if (random() % 5 < 3)
        return 'g';
    const char type = mustBeWriteable ? "defg"[random() % 4] : "abcdefg"[random() % 7];
    if (type != 'g')
        notes.push_back(std::string("#type-") + type);
    return type;
}

// An honest map with pages the engine must not assume to be powers of two or aligned: 3 KiB,
// 1536 bytes, 1000 bytes, ...; segments that start off a page boundary; one or two groups; segment
// types a-g.
std::string randomOddMap(std::mt19937_64& random, std::vector<std::string>& notes) {
    static const uint32_t kPageSizes[] = {256, 1000, 1024, 1536, 2048, 3072, 4096, 6144, 16384, 24576, 65536};
    std::ostringstream map;
    map << "@Internal Flash  ";
    uint32_t base = 0x08000000;
    const int groups = 1 + int(random() % 2);
    for (int g = 0; g < groups; ++g) {
        uint32_t start = base;
        switch (random() % 4) {
        case 1: start += 0x400; break;
        case 2: start += 0x800; break;
        case 3: start += uint32_t(random() % 0x4000) & ~3u; break;
        default: break;
        }
        map << "/0x" << std::hex << start << std::dec << "/";
        const int segments = 1 + int(random() % 3);
        uint32_t total = 0;
        for (int s = 0; s < segments; ++s) {
            const uint32_t size = kPageSizes[random() % (sizeof kPageSizes / sizeof kPageSizes[0])];
            const uint32_t pages = std::max<uint32_t>(1, std::min<uint32_t>(1 + uint32_t(random() % 8), 512 * 1024 / size));
            if (size & (size - 1))
                notes.push_back("#page-" + std::to_string(size));
            if ((start + total) % size)
                notes.push_back("#off-page-segment");
            if (s)
                map << ",";
            const char type = randomSegmentType(random, g == 0 && s == 0, notes);
            if (size % 1024 == 0 && random() % 2)
                map << pages << "*" << size / 1024 << "K" << type;
            else
                map << pages << "*" << size << "B" << type;
            total += size * pages;
        }
        base = start + total + 0x10000 * (1 + uint32_t(random() % 4));
    }
    return map.str();
}

// A map the host reads although the device's memory is the F405's: wrong page sizes, garbage,
// numbers that overflow.
std::string randomLyingMap(std::mt19937_64& random) {
    static const char* const kFixed[] = {
        "@", "@/", "Internal Flash", "@Internal Flash/0x08000000/", "@Internal Flash/0x08000000/04*016Kg,",
        "@Internal Flash/0x08000000/0*016Kg", "@Internal Flash/0x08000000/04*0Kg", "@Internal Flash/0x00000000/1*4096Mg",
        "@Internal Flash/0x08000000/4294967295*4294967295Mg", "@Internal Flash/0xFFFFF000/16*1Kg",
        "@Internal Flash/0x08000000/1*1Mg/0x08000000/04*016Kg", "@Internal Flash/0x08000000/64*1Kg",
        "@Internal Flash/0x08000000/8*128Kg", "@Internal Flash/0x08000000/4096*256Bg",
        "@Internal Flash/0x08000000/04*016Kd,01*064Ka", "@Internal Flash/0x07FFC000/04*016Kg",
        "@Internal Flash/0x08000000/682*1536Bg", "@Internal Flash/0x08000400/255*4Kg",
    };
    switch (random() % 3) {
    case 0: return kFixed[random() % (sizeof kFixed / sizeof kFixed[0])];
    case 1: {
        static const char kAlphabet[] = "@/0x0123456789abcdefABCDEFKMBg*, Q";
        std::string map = "@";
        const size_t length = 1 + random() % 120;
        for (size_t i = 0; i < length; ++i)
            map += kAlphabet[random() % (sizeof kAlphabet - 1)];
        return map;
    }
    default: {
        std::ostringstream map;
        map << "@Internal Flash/0x" << std::hex << (0x08000000 + uint32_t(random() % 4) * 0x100) << std::dec << "/";
        const int segments = 1 + int(random() % 4);
        for (int s = 0; s < segments; ++s)
            map << (s ? "," : "") << (random() % 4 == 0 ? uint32_t(random()) : uint32_t(random() % 64)) << "*"
                << uint32_t(random() % 256) << "BKM"[random() % 3] << "abcdefg"[random() % 7];
        std::string text = map.str();
        text.resize(std::min<size_t>(text.size(), 126));
        return text;
    }
    }
}

// Elements in address order with the overlapping ones left out.
std::vector<Element> apartInOrder(std::vector<Element> elements) {
    std::sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) { return a.address < b.address; });
    std::vector<Element> apart;
    uint64_t end = 0;
    for (Element& e : elements)
        if (e.address >= end) {
            end = uint64_t(e.address) + e.data.size();
            apart.push_back(std::move(e));
        }
    return apart;
}

// Elements inside alternate setting 0's writeable memory, each within one segment.
std::vector<Element> elementsInMap(std::mt19937_64& random, const std::string& map) {
    const std::vector<MemorySegment> segments = parseMemoryMap(map).value();
    std::vector<MemorySegment> writeable;
    for (const MemorySegment& s : segments)
        if (s.writeable)
            writeable.push_back(s);
    std::vector<Element> elements;
    const int count = 1 + int(random() % 3);
    for (int i = 0; i < count; ++i) {
        const MemorySegment& s = writeable[random() % writeable.size()];
        const uint32_t length = s.end() - s.start;
        const uint32_t offset = uint32_t(random() % length);
        const uint32_t size = 1 + uint32_t(random() % std::min<uint32_t>(length - offset, 20000));
        elements.push_back({s.start + offset, randomBytes(random, size)});
    }
    return apartInOrder(std::move(elements));
}

// One data block, drawn from those the file needs, is acknowledged and never written.
void loseOneBlock(std::mt19937_64& random, Attempt& a) {
    size_t blocks = 0;
    for (const Element& e : a.elements)
        blocks += (e.data.size() + 2047) / 2048;
    const unsigned nth = 1 + unsigned(random() % std::max<size_t>(1, blocks));
    a.device.faults.transfers.push_back(Fault::onData().nth(nth).drop());
    a.notes.push_back("loses-block-" + std::to_string(nth));
}

// The abort after the last block (a device in dfuIDLE gets no other) finds the device gone.
void leaveAtTheFinalAbort(Attempt& a) {
    a.device.faults.transfers.push_back(Fault::on(DFU_ABORT).nth(1).vanish());
    a.notes.push_back("gone-on-final-abort");
}

// A device that declares one wTransferSize and places block n at pointer + (n - 2) * another, smaller
// or larger (a larger block then runs over the next one's place). The
// download starts a new run of blocks after each erase, so where the elements lie against the page
// boundaries decides which blocks land where: each element starts where its second chunk reaches
// into the next page (that chunk starts a run of its own), or its first chunk crosses a boundary,
// or it starts at one, or far from one.
void lyingTransferSize(std::mt19937_64& random, Attempt& a) {
    static const std::pair<uint16_t, uint16_t> kDeclaredPlaced[] = {
        {2047, 2048}, {2040, 2048}, {2000, 2048}, {1024, 2048}, {1000, 2048},
        {511, 2048},  {64, 2048},   {1000, 1024}, {1023, 1024}, {512, 1024},
        {2049, 2048}, {4096, 2048}, {2048, 1024}, {2048, 2000}, {1024, 1000},
    };
    const auto sizes = kDeclaredPlaced[random() % (sizeof kDeclaredPlaced / sizeof kDeclaredPlaced[0])];
    const uint32_t d = sizes.first;
    a.device.transferSize = sizes.first;
    a.device.placementSize = sizes.second;
    a.notes.push_back("wTransferSize=" + std::to_string(d) + " placed-by=" + std::to_string(sizes.second));

    std::vector<uint32_t> boundaries; // inside alternate setting 0's memory, with room before them
    const std::vector<MemorySegment> segments = parseMemoryMap(a.device.memoryMaps.at(0)).value();
    for (const MemorySegment& s : segments)
        for (uint32_t p = 1; p < s.pages || (p == s.pages && &s != &segments.back()); ++p)
            if (s.start + p * s.pageSize - segments.front().start >= 2 * d)
                boundaries.push_back(s.start + p * s.pageSize);
    std::vector<Element> elements;
    for (int i = 0, count = 1 + int(random() % 2); i < count; ++i) {
        const uint32_t b = boundaries[random() % boundaries.size()];
        uint32_t start = b, size = 0;
        switch (random() % 5) {
        case 0:
        case 1: // the second chunk reaches into the next page; a third one follows
            start = b - d - uint32_t(random() % d);
            size = 2 * d + 1 + uint32_t(random() % (4 * d + 8192));
            a.notes.push_back("#second-chunk-erases@" + hex(b));
            break;
        case 2: // the first chunk crosses the boundary
            start = b - 1 - uint32_t(random() % std::max<uint32_t>(1, d - 1));
            a.notes.push_back("#first-chunk-crosses@" + hex(b));
            break;
        case 3: a.notes.push_back("#at-boundary@" + hex(b)); break;
        default:
            start = b + std::min<uint32_t>(4 * d, 8192) + uint32_t(random() % 4096);
            a.notes.push_back("#far-from-boundary");
            break;
        }
        if (size == 0)
            size = 1 + uint32_t(random() % (4 * d + 8192));
        elements.push_back({start, randomBytes(random, size)});
    }
    a.elements = apartInOrder(std::move(elements));
}

// Passing faults of the read-back, which the engine must get past: UPLOADs that stall, go
// unanswered or come back short (no more than the engine asks again for one run), and a stall, a
// time-out, a bus error or the device leaving the bus after the read-back has matched every byte.
void passingReadBackFaults(std::mt19937_64& random, Attempt& a) {
    unsigned uploads = 0; // about as many as the read-back asks for: a block alone per element, the rest in runs
    for (const Element& e : a.elements)
        uploads += unsigned((e.data.size() + 2047) / 2048) + 1;
    const int what = int(random() % 3);
    if (what != 1)
        for (int i = 0, count = 1 + int(random() % 2); i < count; ++i) {
            const unsigned nth = 1 + unsigned(random() % uploads);
            Fault fault = Fault::on(DFU_UPLOAD).nth(nth);
            switch (random() % 3) {
            case 0: fault.stall(); a.notes.push_back("upload-" + std::to_string(nth) + "-stalls"); break;
            case 1: fault.noReply(); a.notes.push_back("upload-" + std::to_string(nth) + "-unanswered"); break;
            default: {
                const uint8_t length = uint8_t(random() % 256);
                fault.shortReply(length);
                a.notes.push_back("upload-" + std::to_string(nth) + "-short-" + std::to_string(length));
                break;
            }
            }
            a.device.faults.transfers.push_back(fault);
        }
    if (what != 0) {
        static const Fault::Action kActions[] = {Fault::Action::Stall, Fault::Action::NoReply, Fault::Action::BusError,
                                                 Fault::Action::Vanish};
        static const char* const kNames[] = {"stalls", "unanswered", "bus-error", "gone"};
        const size_t action = random() % 4;
        a.hostility.afterReadBackAt = 1 + unsigned(random() % 7); // the abort, the address, the leave request, their polls
        a.hostility.afterReadBack = kActions[action];
        a.notes.push_back("after-read-back-" + std::to_string(a.hostility.afterReadBackAt) + "-" + kNames[action]);
    }
    a.mustSucceed = true;
}

// A quarter of the attempts start with flash that already holds the file, in whole or in part. A
// generator of its own, so that every other draw of a seed stays as it was.
void drawHeldFile(Attempt& a) {
    std::mt19937_64 random(a.seed ^ 0x4E1DF11Eull);
    if (a.fileAlt != 0 || a.elements.empty() || random() % 4 != 0)
        return;
    static const char* const kNames[] = {"", "holds-the-file", "holds-the-file-up-to-", "holds-its-bytes-only"};
    a.held = 1 + int(random() % 3);
    uint64_t total = 0;
    for (const Element& e : a.elements)
        total += e.data.size();
    a.heldBytes = a.held == Soak::HeldPart ? random() % (total + 1) : total;
    a.notes.push_back(kNames[a.held] + (a.held == Soak::HeldPart ? std::to_string(a.heldBytes) : std::string()));
}

// An eighth of the attempts meet a device whose reads or erases are not what its map promises:
// an erase unit 2, 4 or 8 times wider than the published pages, UPLOADs that ignore the address
// pointer, or a first UPLOAD after each SET_ADDRESS that answers the previous one's bytes. The
// flash mostly already holds the file in some form: that is where a comparison before erasing can
// be fooled. A generator of its own, so that every other attempt stays as it was.
void drawLyingReads(Attempt& a) {
    std::mt19937_64 random(a.seed ^ 0x5EC70A5Dull);
    if (random() % 8 != 0)
        return;
    a.kind = "lying-reads";
    a.notes.clear();
    a.hostility = Hostility();
    a.device = DfuseDevice::Config();
    a.writeProtected.clear();
    a.fileAlt = 0;
    a.leavesAtTheEnd = a.mustSucceed = false;
    const int what = int(random() % 3);
    if (what == 0) {
        static const uint32_t kSectorsKiB[] = {32, 64, 128};
        const uint32_t sectorKiB = kSectorsKiB[random() % 3];
        const uint32_t ratio = 2u << (random() % 3);
        const uint32_t sectors = 1024 / sectorKiB;
        a.device.memoryMaps = {"@Internal Flash  /0x08000000/" + std::to_string(sectors * ratio) + "*" +
                               std::to_string(sectorKiB * 1024 / ratio) + "Bg"};
        a.device.flashMaps = {"@Internal Flash  /0x08000000/" + std::to_string(sectors) + "*" +
                              std::to_string(sectorKiB) + "Kg"};
        a.notes.push_back("wide-erase " + std::to_string(sectorKiB) + "K/" + std::to_string(ratio));
        a.elements = randomElements(random, 0x08000000, 0x08000000 + 2 * sectorKiB * 1024, 1 + int(random() % 3),
                                    sectorKiB * 1024 / ratio + 4096);
    } else {
        (what == 1 ? a.device.uploadIgnoresAddress : a.device.staleFirstUpload) = true;
        a.notes.push_back(what == 1 ? "reads-ignore-address" : "stale-first-read");
        a.elements = randomElements(random, 0x08000000, 0x08040000, 1 + int(random() % 3), 20000);
        // Uniform stretches, which a stale block of the same byte matches.
        for (Element& e : a.elements)
            if (random() % 2) {
                const size_t from = size_t(random() % e.data.size());
                std::fill(e.data.begin() + std::ptrdiff_t(from),
                          e.data.begin() + std::ptrdiff_t(std::min(e.data.size(), from + 1 + random() % 8192)),
                          uint8_t(random() % 2 ? 0xFF : random()));
            }
    }
    // What the flash holds: nothing, the whole file, its bytes over old firmware, part of it, or
    // the bytes the file puts in each 2 KiB block one block lower (where a read that lands in the
    // wrong place finds them).
    a.held = int(random() % 5);
    uint64_t total = 0;
    for (const Element& e : a.elements)
        total += e.data.size();
    a.heldBytes = a.held == Soak::HeldPart ? random() % (total + 1) : total;
    static const char* const kHeld[] = {"holds-nothing", "holds-the-file", "holds-the-file-up-to-",
                                        "holds-its-bytes-only", "holds-its-bytes-a-block-lower"};
    a.notes.push_back(kHeld[a.held] + (a.held == Soak::HeldPart ? std::to_string(a.heldBytes) : std::string()));
    if (a.held == Soak::HeldKinds) {
        a.held = Soak::HeldNothing;
        for (const Element& e : a.elements)
            if (e.address >= 0x08000000 + 2048)
                a.preload.push_back({e.address - 2048, e.data});
    }
}

Attempt makeAttempt(uint64_t seed) {
    std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + 0x5EED);
    Attempt a;
    a.seed = seed;
    Hostility& h = a.hostility;
    auto f405Elements = [&] {
        return randomElements(random, 0x08000000, 0x08100000, 1 + int(random() % 4), random() % 4 == 0 ? 70000 : 9000);
    };
    const int pick = int(random() % 100);
    if (pick < 16) {
        a.kind = "status-noise";
        h.pMangle = std::vector<double>{0.002, 0.01, 0.05, 0.2}[random() % 4];
        h.mangleField = int(random() % 5);
        h.pollRange = int(random() % 3);
        if (random() % 2)
            h.pShort = std::vector<double>{0.002, 0.01, 0.05}[random() % 3];
        if (random() % 3 == 0)
            h.pLong = 0.05;
        if (random() % 3 == 0)
            h.pStall = std::vector<double>{0.001, 0.01}[random() % 2];
        a.notes.push_back("mangle=" + std::to_string(h.pMangle) + "/field" + std::to_string(h.mangleField) +
                          "/poll" + std::to_string(h.pollRange) + " short=" + std::to_string(h.pShort) +
                          " long=" + std::to_string(h.pLong) + " stall=" + std::to_string(h.pStall));
        a.elements = f405Elements();
    } else if (pick < 22) {
        a.kind = "descriptors";
        static const int kSizes[] = {0, 1, 2, 7, 8, 63, 64, 65, 511, 1000, 2047, 2048, 2049, 4095, 4096, 4097, 65535};
        if (random() % 3) {
            h.transferSize = kSizes[random() % (sizeof kSizes / sizeof kSizes[0])];
            h.usesAdvertisedSize = random() % 4 != 0;
            a.notes.push_back("wTransferSize=" + std::to_string(h.transferSize) + (h.usesAdvertisedSize ? "" : "(not used)"));
        }
        if (random() % 3 == 0)
            h.functionalLength = int(random() % 3 == 0 ? random() % 256 : 5 + random() % 7);
        if (random() % 3 == 0)
            h.dfuVersion = std::vector<int>{0x011A, 0x0110, 0x0100, 0, 0xFFFF}[random() % 5];
        if (random() % 4 == 0)
            h.attributes = int(random() % 256);
        if (random() % 3 == 0)
            h.maxPacket0 = std::vector<int>{8, 16, 32, 64, 0, 255, 9}[random() % 7];
        if (random() % 5 == 0)
            h.stringExcess = 1 + int(random() % 30);
        if (random() % 4 == 0)
            h.functionalPlacement = 1 + int(random() % 3);
        if (random() % 4 == 0)
            for (int i = 0, n = 1 + int(random() % 60); i < n; ++i)
                h.extraAlts.push_back(random() % 2 ? randomLyingMap(random) : "@Internal Flash  /0x08000000/04*016Kg");
        a.notes.push_back("flen=" + std::to_string(h.functionalLength) + " ver=" + std::to_string(h.dfuVersion) +
                          " attr=" + std::to_string(h.attributes) + " mps0=" + std::to_string(h.maxPacket0) +
                          " strExcess=" + std::to_string(h.stringExcess) + " place=" + std::to_string(h.functionalPlacement) +
                          " extraAlts=" + std::to_string(h.extraAlts.size()));
        a.elements = f405Elements();
    } else if (pick < 28) {
        a.kind = "lying-size";
        lyingTransferSize(random, a);
    } else if (pick < 40) {
        a.kind = "odd-map";
        const std::string map = randomOddMap(random, a.notes);
        a.device.memoryMaps = {map};
        a.notes.push_back("map=\"" + map + "\"");
        a.elements = elementsInMap(random, map);
        if (a.elements.size() > 1 && random() % 3 == 0) {
            std::shuffle(a.elements.begin(), a.elements.end(), random);
            a.notes.push_back("#out-of-order");
        }
        if (random() % 4 == 0)
            loseOneBlock(random, a);
    } else if (pick < 46) {
        a.kind = "read-back";
        a.elements = f405Elements();
        passingReadBackFaults(random, a);
    } else if (pick < 54) {
        a.kind = "lying-map";
        h.hostMap = randomLyingMap(random);
        a.notes.push_back("hostMap=\"" + h.hostMap + "\"");
        a.elements = f405Elements();
    } else if (pick < 66) {
        a.kind = "vanish";
        a.elements = f405Elements();
        size_t bytes = 0;
        for (const Element& e : a.elements)
            bytes += e.data.size();
        const unsigned expected = 40 + unsigned(bytes / 2048 + a.elements.size() * 2) * 6;
        if (random() % 3)
            h.vanishAt = 1 + unsigned(random() % expected);
        else
            h.noReplyAt = 1 + unsigned(random() % expected);
        a.notes.push_back("vanishAt=" + std::to_string(h.vanishAt) + " noReplyAt=" + std::to_string(h.noReplyAt));
    } else if (pick < 74) {
        a.kind = "stuck";
        a.elements = randomElements(random, 0x08000000, 0x08100000, 1, 5000);
        if (random() % 4 == 0) {
            h.hugePollAt = 1 + unsigned(random() % 40);
            h.hugePoll = random() % 2 ? 0xFFFFFFu : 60001 + uint32_t(random() % 0xF00000);
        } else {
            static const int kStates[] = {dfuDNBUSY, dfuERROR, dfuDNLOAD_IDLE, dfuIDLE, dfuMANIFEST_SYNC, dfuMANIFEST, 255};
            h.stuckState = kStates[random() % (sizeof kStates / sizeof kStates[0])];
            h.stuckStatus = random() % 2 ? OK : int(random() % 16);
            // Mostly a poll time-out that a real device might ask for; with 0 the engine's round
            // limit, not its time limit, has to end the loop (thousands of requests: rarely).
            h.stuckPoll = std::vector<uint32_t>{0, 100, 100, 1000, 1000, 60000, 0xFFFFFF, 0xFFFFFF}[random() % 8];
            h.stuckFrom = 1 + unsigned(random() % 30);
        }
        a.notes.push_back("state=" + std::to_string(h.stuckState) + "/" + std::to_string(h.stuckStatus) + " poll=" +
                          std::to_string(h.stuckPoll) + " from=" + std::to_string(h.stuckFrom) +
                          " hugePoll=" + std::to_string(h.hugePoll) + "@" + std::to_string(h.hugePollAt));
    } else if (pick < 80) {
        a.kind = "start-state";
        a.device.faults.startState = uint8_t(random() % 3 == 0 ? random() % 256 : random() % 11);
        a.device.faults.startStatus = uint8_t(random() % 2 ? 0 : random() % 16);
        if (random() % 2)
            a.device.faults.extraBusyPolls = unsigned(random() % 5);
        a.notes.push_back("state=" + std::to_string(a.device.faults.startState) + "/" +
                          std::to_string(a.device.faults.startStatus) +
                          " extraBusy=" + std::to_string(a.device.faults.extraBusyPolls));
        a.elements = f405Elements();
    } else if (pick < 86) {
        a.kind = "leave";
        switch (random() % 3) {
        case 0: h.vanishOnLeave = true; a.leavesAtTheEnd = true; a.notes.push_back("gone-on-leave"); break;
        case 1: h.vanishAfterLeave = true; a.leavesAtTheEnd = true; a.notes.push_back("gone-after-leave"); break;
        default: leaveAtTheFinalAbort(a); break; // before the read-back: a failure, to be started again
        }
        a.elements = f405Elements();
    } else if (pick < 92) {
        a.kind = "dropped-writes";
        a.elements = f405Elements();
        switch (random() % 3) {
        case 0:
            h.dropWrites = true;
            a.notes.push_back("drops-blocks");
            break;
        case 1: {
            const Element& e = a.elements[random() % a.elements.size()];
            a.writeProtected.push_back({e.address, 1});
            a.notes.push_back("write-protected@" + hex(e.address));
            break;
        }
        default: loseOneBlock(random, a); break;
        }
        // With a device that the host cannot read back, or not before it has gone.
        switch (random() % 4) {
        case 0:
            h.attributes = DFU_CAN_DOWNLOAD | DFU_WILL_DETACH;
            a.notes.push_back("no-upload-bit");
            break;
        case 1:
            // Every UPLOAD refused, as a protected part does, or only the first: a passing stall
            // that the host must ask past.
            if (random() % 2) {
                a.device.faults.transfers.push_back(Fault::on(DFU_UPLOAD).every().stall());
                a.notes.push_back("uploads-stall");
            } else {
                a.device.faults.transfers.push_back(Fault::on(DFU_UPLOAD).nth(1).stall());
                a.notes.push_back("first-upload-stalls");
            }
            break;
        case 2: leaveAtTheFinalAbort(a); break;
        default: break;
        }
    } else if (pick < 97) {
        a.kind = "element-order";
        auto el = [&](uint32_t address, size_t size) { a.elements.push_back({address, randomBytes(random, size)}); };
        switch (random() % 3) {
        case 0: // back to a page written before
            el(0x08000000, 100 + random() % 3000);
            el(0x08004000, 100 + random() % 3000);
            el(0x08000000 + 0x1000 + uint32_t(random() % 0x2000), 100 + random() % 2000);
            a.notes.push_back("#back-to-written-page");
            break;
        case 1: // overlapping
            el(0x08000000, 300 + random() % 3000);
            el(0x08000000 + uint32_t(random() % 300), 300);
            a.notes.push_back("#overlap");
            break;
        default:
            a.elements = f405Elements();
            std::shuffle(a.elements.begin(), a.elements.end(), random);
            a.notes.push_back("#shuffled");
            break;
        }
    } else {
        a.kind = "other-alt";
        a.fileAlt = 1 + int(random() % 3);
        a.elements = randomElements(random, 0x08000000, 0x08100000, 1, 5000);
        a.notes.push_back("fileAlt=" + std::to_string(a.fileAlt));
    }
    if (h.transferSize > 0 && h.usesAdvertisedSize)
        a.device.transferSize = uint16_t(h.transferSize);
    drawHeldFile(a);
    drawLyingReads(a);
    return a;
}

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
    builder.target(uint8_t(a.fileAlt), "ST...");
    for (const Element& e : a.elements)
        builder.element(e.address, e.data);
    const TestSupport::TempFile file(builder.build());

    Verdict v;
    Bus bus;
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
