#include "attempt.h"

#include "dfuconstants.h"

#include <algorithm>
#include <random>
#include <sstream>

using namespace UsbEmu;

namespace Soak {

namespace {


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

} // namespace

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
    std::mt19937_64 hostRandom(seed ^ 0xA11CE5ull);
    if (hostRandom() % 2) {
        a.bus.answers = UsbEmu::Bus::Answers::Windows;
        const auto inflight = hostRandom() % 3;
        a.bus.inflightAtUnplug = inflight == 0   ? UsbEmu::Bus::InflightEnd::Io
                                 : inflight == 1 ? UsbEmu::Bus::InflightEnd::Pipe
                                                 : UsbEmu::Bus::InflightEnd::NoDevice;
        a.notes.push_back(std::string("windows-answers-") + (inflight == 0 ? "io" : inflight == 1 ? "pipe" : "nodevice"));
    }
    return a;
}

} // namespace Soak
