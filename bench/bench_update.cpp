// Figures of one whole update (DfuUpdater, as the application runs it) of a DfuSe file on an
// emulated STM32F4 system bootloader, through the real libusb:
//   (a) every poll time-out 0: what the engine, libusb and the emulated bus cost by themselves;
//   (b) the part's datasheet timing (the device really stays busy that long): what a user waits.
//   (c) the poll time-outs a bootloader in the field reported (100 ms per command).
// Each profile runs with one SET_ADDRESS per chunk and with sequential blocks (one per run of
// chunks, as the application runs it). For each: the total, how it splits into erase / write /
// address pointer / everything else (from the transfer log's timestamps), the device's own poll
// time-outs against everything else, the throughput and the peak resident memory; then the floor
// the device dictates (its poll time-outs and the requests of the least sequence that writes the
// file: the erases, the blocks, one address per element, the leave) and the ratio of the whole
// update to it. Last, each profile once more as the application runs it, with sequential blocks and
// the read-back before the leave request: the read-back's share of the whole update. UPLOAD has no
// poll time-out; in (b) and (c) each one answers after the bus time of its data stage at full
// speed (77 us per 64-byte packet, ~2.5 ms per 2 KiB block; see UsbEmu::Timing::stm32f4()).
// Then, on both profiles, updates that leave pages already holding the file as they were, each
// against the full update of the same file over another firmware: (same) the device already holds
// the file, (retry) an update started again after the first stopped at half of its blocks,
// (changed) every page differs, the comparison's cost.
// Figures only: nothing here judges a time.
//
//   bench_update [--quick] [file.dfu]      (--quick: run (a) only, a smoke run)
// Without a file it builds and uses an image of the shape of a real STM32F407 firmware (two
// elements: 14,784 bytes at 0x08000000, 307,392 bytes at 0x08020000), so that it needs nothing
// from outside the repository; with one it runs on that file.
#include "context.h"
#include "dfufile.h"
#include "dfusecontainer.h"
#include "dfuupdater.h"

#include "bus.h"
#include "dfusebuilder.h"
#include "dfusedevice.h"
#include "preload.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

const char* const kF4Map = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";

struct Element {
    uint32_t address;
    std::vector<uint8_t> data;
};

// The elements of the file's target for alternate setting 0, to check the flash afterwards.
std::vector<Element> elementsOf(const std::shared_ptr<FwUpd::Context>& context, const FwUpd::DfuFile& file)
{
    struct Collector : FwUpd::DfuseVisitor {
        void onElement(const FwUpd::DfuseTarget&, int, const FwUpd::DfuseElement& e, const uint8_t* data) override
        {
            elements.push_back({e.address, std::vector<uint8_t>(data, data + e.size)});
        }
        std::vector<Element> elements;
    } collector;
    FwUpd::DfuseContainerWalker walker(context, file);
    walker.setQuiet(true);
    walker.walk(0, &collector);
    return collector.elements;
}

// Where the time of one DfuSe operation goes: from its DNLOAD to the next request that is not a
// status poll of it.
struct Share {
    const char* name;
    unsigned count = 0;
    double ms = 0;       // wall time from the DNLOAD to the next request of another operation
    double pollMs = 0;   // poll time-outs the device asked for in its GETSTATUS answers
};

struct Figures {
    bool sequential = false;
    bool readBack = false;
    size_t elements = 0;
    bool ok = false;
    bool flashMatches = false;
    double totalMs = 0;
    size_t dataBytes = 0;
    size_t verifyBytes = 0;    // read back
    size_t verifyRequests = 0; // DFU requests of the read-back
    size_t verifyRuns = 0;     // address pointers the read-back set: each starts a run of UPLOADs
    double uploadBusMs = 0;    // the bus time the emulated device models for its UPLOADs
    size_t transfers = 0;
    Share erase{"erase"}, write{"write"}, address{"set address"}, verify{"read-back"}, other{"other"};
    double allPollMs = 0;
    long peakRssKiB = 0;
};

void account(Figures& f, const UsbEmu::TransferLog& log, const UsbEmu::Timing& timing)
{
    // The read-back: from the SET_ADDRESS before the first UPLOAD to the first request after the
    // last UPLOAD that is not a status poll or an abort (the leave request).
    const std::vector<UsbEmu::TransferRecord>& records = log.records();
    size_t verifyBegin = records.size(), verifyEnd = records.size();
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].isDfu(UsbEmu::DFU_UPLOAD)) {
            if (verifyBegin == records.size())
                for (verifyBegin = i; verifyBegin > 0 && !records[verifyBegin].isDfu(UsbEmu::DFU_DNLOAD);)
                    --verifyBegin;
            verifyEnd = i + 1;
        }
    while (verifyEnd < records.size() &&
           !(records[verifyEnd].isDfu() && !records[verifyEnd].isDfu(UsbEmu::DFU_GETSTATUS) &&
             !records[verifyEnd].isDfu(UsbEmu::DFU_ABORT)))
        ++verifyEnd;
    if (verifyBegin < records.size())
        f.verify.ms = (verifyEnd < records.size() ? records[verifyEnd].timeMs : records.back().timeMs) -
                      records[verifyBegin].timeMs;

    Share* current = nullptr;
    double since = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const UsbEmu::TransferRecord& r = records[i];
        if (!r.isDfu())
            continue;
        ++f.transfers;
        const bool inVerify = i >= verifyBegin && i < verifyEnd;
        f.verifyRequests += inVerify;
        if (r.isDfu(UsbEmu::DFU_GETSTATUS)) {
            if (r.reply.size() >= 6) {
                const double poll = double(r.reply[1] | r.reply[2] << 8 | r.reply[3] << 16);
                f.allPollMs += poll;
                if (Share* s = inVerify ? &f.verify : current)
                    s->pollMs += poll;
            }
            continue;
        }
        if (inVerify) {
            if (current)
                current->ms += r.timeMs - since;
            current = nullptr;
            f.verifyRuns += r.isDfu(UsbEmu::DFU_DNLOAD) && r.setup.wValue == 0 && r.out.size() == 5 &&
                            r.out[0] == UsbEmu::DFUSE_SET_ADDRESS;
            if (r.isDfu(UsbEmu::DFU_UPLOAD)) {
                ++f.verify.count;
                f.verifyBytes += r.reply.size();
                f.uploadBusMs += std::chrono::duration<double, std::milli>(timing.uploadTime(r.reply.size())).count();
            }
            continue;
        }
        if (current)
            current->ms += r.timeMs - since;
        current = nullptr;
        if (!r.isDfu(UsbEmu::DFU_DNLOAD))
            continue;
        if (r.setup.wValue == 0 && r.out.size() == 5 && r.out[0] == UsbEmu::DFUSE_ERASE)
            current = &f.erase;
        else if (r.setup.wValue == 0 && r.out.size() == 5 && r.out[0] == UsbEmu::DFUSE_SET_ADDRESS)
            current = &f.address;
        else if (r.setup.wValue >= 2 && !r.out.empty()) {
            current = &f.write;
            f.dataBytes += r.out.size();
        }
        if (current) {
            ++current->count;
            since = r.timeMs;
        }
    }
    // The last operation (the leave request) is not timed: it ends when the device goes away.
    f.other.ms = f.totalMs - f.erase.ms - f.write.ms - f.address.ms - f.verify.ms;
    f.other.pollMs = f.allPollMs - f.erase.pollMs - f.write.pollMs - f.address.pollMs - f.verify.pollMs;
}

// What the flash holds of the file before an update.
enum class FlashBefore { Erased, OtherFirmware, TheFile, HalfOfTheFile };

// Each erasable page the bytes [address, address + size) touch, as (start, size).
std::vector<std::pair<uint32_t, uint32_t>> pagesOf(const UsbEmu::FlashMemory& memory, uint32_t address, size_t size)
{
    std::vector<std::pair<uint32_t, uint32_t>> pages;
    const uint64_t end = uint64_t(address) + size;
    for (const UsbEmu::MemorySegment& s : memory.segments())
        for (uint64_t page = s.start; page < uint64_t(s.start) + uint64_t(s.pageSize) * s.pages; page += s.pageSize)
            if (s.erasable && page < end && page + s.pageSize > address)
                pages.emplace_back(uint32_t(page), s.pageSize);
    return pages;
}

// Sets the flash up as the update is to find it: another firmware in every page of the file (each
// differs from its first block on), the file as an update leaves it, or what an update that stopped
// after half of the file's blocks (of 2 KiB, in file order) leaves: the pages it reached erased,
// those blocks written, the rest the other firmware.
void prepareFlash(UsbEmu::DfuseDevice& stm32, const std::vector<Element>& elements, FlashBefore before)
{
    if (before == FlashBefore::Erased)
        return;
    const UsbEmu::FlashMemory memory = stm32.memory(0);
    for (const Element& e : elements)
        for (const auto& page : pagesOf(memory, e.address, e.data.size())) {
            std::vector<uint8_t> other(page.second);
            for (size_t i = 0; i < other.size(); ++i)
                other[i] = uint8_t(i * 7 + 0x5A);
            stm32.load(0, page.first, other);
        }
    if (before == FlashBefore::OtherFirmware)
        return;
    size_t blocks = 0;
    for (const Element& e : elements)
        blocks += (e.data.size() + 2047) / 2048;
    size_t left = before == FlashBefore::TheFile ? blocks : blocks / 2;
    for (const Element& e : elements) {
        const size_t length = std::min(e.data.size(), left * 2048);
        left -= (length + 2047) / 2048;
        if (length == 0)
            continue;
        for (const auto& page : pagesOf(memory, e.address, length))
            stm32.load(0, page.first, std::vector<uint8_t>(page.second, 0xFF));
        stm32.load(0, e.address, std::vector<uint8_t>(e.data.begin(), e.data.begin() + std::ptrdiff_t(length)));
    }
}

Figures runUpdate(const std::string& path, const UsbEmu::Timing& timing, bool sequential, bool verify,
                  FlashBefore before = FlashBefore::Erased, bool skipUnchanged = false)
{
    Figures f;
    f.sequential = sequential;
    f.readBack = verify;
    UsbEmu::Bus bus; // before the engine's libusb context, destroyed after it
    UsbEmu::DfuseDevice::Config config;
    config.memoryMaps = {kF4Map};
    config.timing = timing;
    auto stm32 = std::make_shared<UsbEmu::DfuseDevice>(config);
    bus.plug(stm32);

    std::vector<Element> elements;
    {
        auto context = std::make_shared<FwUpd::Context>();
        context->setLogLevel(FwUpd::LogLevel::Warning); // as the application
        context->setLogCallback([](const FwUpd::LogMsg& msg) {
            fprintf(stderr, "  [%s] %s%s", FwUpd::logLevelName(msg.level), msg.text.c_str(),
                    !msg.text.empty() && msg.text.back() == '\n' ? "" : "\n");
        });
        auto file = std::make_shared<FwUpd::DfuFile>(context);
        file->load(path);
        elements = elementsOf(context, *file);
        prepareFlash(*stm32, elements, before);

        FwUpd::DfuUpdater updater(context, file);
        updater.finder.runtimeIds = FwUpd::VidPid{0x0483, 0xDF11};
        updater.finder.dfuIds = FwUpd::VidPid{0x0483, 0xDF11};
        updater.finder.altIndex = 0;
        updater.dfuseOptions->leave = true;
        updater.dfuseOptions->sequentialBlocks = sequential;
        updater.dfuseOptions->verify = verify;
        updater.dfuseOptions->skipUnchanged = skipUnchanged;
        const auto start = Clock::now();
        f.ok = updater.update();
        f.totalMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    account(f, bus.log(), timing);
    f.elements = elements.size();

    f.flashMatches = !elements.empty();
    for (const Element& e : elements)
        f.flashMatches = f.flashMatches && stm32->read(0, e.address, e.data.size()) == e.data;

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    f.peakRssKiB = usage.ru_maxrss;
    return f;
}

void print(const char* title, const Figures& f)
{
    printf("== %s ==\n", title);
    printf("  %-28s %10.1f ms   %s, flash %s, %zu DFU requests\n", "whole update", f.totalMs,
           f.ok ? "Success" : "Failed", f.flashMatches ? "equals every element" : "DIFFERS", f.transfers);
    for (const Share* s : {&f.erase, &f.write, &f.address, &f.verify}) {
        if (s == &f.verify && !f.readBack)
            continue;
        char label[64];
        snprintf(label, sizeof label, "%s (%u)", s->name, s->count);
        printf("  %-28s %10.1f ms   %5.1f %%   device poll time-outs %8.0f ms\n", label, s->ms,
               f.totalMs > 0 ? 100.0 * s->ms / f.totalMs : 0.0, s->pollMs);
    }
    printf("  %-28s %10.1f ms   %5.1f %%   device poll time-outs %8.0f ms\n", "other (find, status, leave)",
           f.other.ms, f.totalMs > 0 ? 100.0 * f.other.ms / f.totalMs : 0.0, f.other.pollMs);
    printf("  %-28s %10.1f ms of poll time-outs, %.1f ms everything else\n", "device's own wait", f.allPollMs,
           f.totalMs - f.allPollMs);
    const double seconds = f.totalMs / 1000.0;
    printf("  %-28s %10.1f KiB/s  (%zu data bytes over the whole update)\n", "throughput",
           seconds > 0 ? double(f.dataBytes) / 1024.0 / seconds : 0.0, f.dataBytes);
    if (f.write.ms > 0)
        printf("  %-28s %10.1f KiB/s  (data bytes over the write time alone)\n", "write rate",
               double(f.dataBytes) / 1024.0 / (f.write.ms / 1000.0));
    if (f.verify.ms > 0)
        printf("  %-28s %10.1f KiB/s  (%zu bytes read back in %u UPLOADs)\n", "read-back rate",
               double(f.verifyBytes) / 1024.0 / (f.verify.ms / 1000.0), f.verifyBytes, f.verify.count);
    printf("  %-28s %10ld KiB\n", "peak RSS so far", f.peakRssKiB);
}

// The least the device dictates: the poll time-outs of the erases, the blocks and one address per
// element plus the leave's, and the requests of that sequence (each operation a DNLOAD and two
// status polls, the leave a DNLOAD and one) at what one request costs here (from a zero-wait run).
double floorMs(const Figures& f, double msPerRequest)
{
    const double addresses = double(f.elements) + 1;
    const double addressPollMs = f.address.count ? f.address.pollMs / f.address.count : 0;
    const double requests = 3.0 * (f.erase.count + f.write.count + addresses) + 2;
    return f.erase.pollMs + f.write.pollMs + addressPollMs * addresses + requests * msPerRequest;
}

void printFloor(const char* profile, const Figures& off, const Figures& on, double msPerRequest)
{
    for (const Figures* f : {&off, &on}) {
        const double floor = floorMs(*f, msPerRequest);
        printf("  %-5s %-22s whole %9.1f ms  device waits %9.1f ms  requests %5zu  floor %9.1f ms  ratio %.2f\n",
               profile, f->sequential ? "sequential blocks" : "address per chunk", f->totalMs, f->allPollMs,
               f->transfers, floor, floor > 0 ? f->totalMs / floor : 0.0);
    }
}

// The least an update started again after a half-way stop can cost, under two rules: a page is
// written only after it was erased in the same update (a page that holds the file, and erased
// bytes around it, is compared and kept; any other is erased and written whole), and a page kept
// by its comparison is read again once an erase or a block was sent after that comparison (file
// order: every kept page before the last changed one). What that costs: each kept page read once
// whole, each changed page read up to its first differing block, erased, its blocks written and
// read back, the kept pages before the last change read again; the device's poll time-outs, the
// UPLOADs' bus time, one address pointer per page compared and per element written and read back,
// and the requests (an operation a DNLOAD and two status polls, an UPLOAD one) at the zero-wait
// run's cost each.
// With readRules, also what the rules of the comparison and the read-back ask for on top, which
// keep a device's misplaced or stale reads from proving anything: a page compared past its first
// run, and a kept page read again, takes two address pointers (its first bytes read alone, then
// the rest in one run); a page is written from an address pointer set after its erase; each
// stretch of written pages is read back through two (its first block alone, then one run); and
// before the first page is kept, one read more shows that reads land where asked.
double retryFloorMs(const std::string& path, const UsbEmu::Timing& timing, double msPerRequest, bool readRules)
{
    UsbEmu::DfuseDevice::Config config;
    config.memoryMaps = {kF4Map};
    UsbEmu::DfuseDevice stm32(config);
    std::vector<Element> elements;
    {
        auto context = std::make_shared<FwUpd::Context>();
        context->setLogLevel(FwUpd::LogLevel::Error);
        auto file = std::make_shared<FwUpd::DfuFile>(context);
        file->load(path);
        elements = elementsOf(context, *file);
    }
    prepareFlash(stm32, elements, FlashBefore::HalfOfTheFile);
    const UsbEmu::FlashMemory memory = stm32.memory(0);
    const size_t block = config.transferSize;
    auto blocks = [block](size_t bytes) { return double((bytes + block - 1) / block); };

    double pollMs = 0, busMs = 0, requests = 2; // the leave request and its poll
    double addresses = 0;
    struct Page {
        uint32_t start, size;
        size_t element; // the first element in it
        size_t fileBytes = 0;
        bool kept = false;
    };
    std::vector<Page> pages;
    for (size_t e = 0; e < elements.size(); ++e)
        for (const auto& page : pagesOf(memory, elements[e].address, elements[e].data.size()))
            if (pages.empty() || pages.back().start != page.first)
                pages.push_back({page.first, page.second, e});
    size_t lastChanged = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        Page& p = pages[i];
        std::vector<uint8_t> expected(p.size, 0xFF);
        for (const Element& e : elements) {
            const uint64_t from = std::max<uint64_t>(p.start, e.address);
            const uint64_t to = std::min<uint64_t>(uint64_t(p.start) + p.size, uint64_t(e.address) + e.data.size());
            for (uint64_t a = from; a < to; ++a)
                expected[size_t(a - p.start)] = e.data[size_t(a - e.address)];
            p.fileBytes += to > from ? size_t(to - from) : 0;
        }
        const std::vector<uint8_t> held = stm32.read(0, p.start, p.size);
        size_t differs = 0; // bytes read up to and including the first differing block
        while (differs < p.size && std::equal(held.begin() + std::ptrdiff_t(differs),
                                              held.begin() + std::ptrdiff_t(std::min<size_t>(p.size, differs + block)),
                                              expected.begin() + std::ptrdiff_t(differs)))
            differs += block;
        p.kept = differs >= p.size;
        const size_t compared = p.kept ? p.size : std::min<size_t>(p.size, differs + block);
        busMs += std::chrono::duration<double, std::milli>(timing.uploadTime(block)).count() * blocks(compared);
        const double pointers = readRules && (p.kept || differs > 0) ? 2 : 1;
        requests += 3 * pointers + blocks(compared) + (pointers - 1);
        addresses += pointers;
        if (p.kept)
            continue;
        lastChanged = i + 1;
        pollMs += timing.eraseTime(p.size) + timing.writeTime(block) * blocks(p.fileBytes);
        requests += 3 + 3 * blocks(p.fileBytes);
        if (readRules) { // the write run's address pointer, after the erase
            addresses += 1;
            requests += 3;
        }
    }
    const double blockBusMs = std::chrono::duration<double, std::milli>(timing.uploadTime(block)).count();
    const bool anyKept = std::any_of(pages.begin(), pages.end(), [](const Page& p) { return p.kept; });
    if (readRules && anyKept) { // the second read of the check that reads land where asked
        addresses += 1;
        requests += 3 + 1;
        busMs += blockBusMs;
    }
    for (size_t i = 0; i < pages.size(); ++i)
        if (!pages[i].kept || i < lastChanged) { // written, or kept before the last change: read back
            busMs += blockBusMs * blocks(pages[i].fileBytes);
            requests += blocks(pages[i].fileBytes);
            const bool stretchStarts =
                pages[i].kept || i == 0 || pages[i - 1].kept || pages[i - 1].element != pages[i].element;
            if (readRules && stretchStarts) { // a kept page, or the first of a stretch of written pages
                addresses += 2;
                requests += 3 * 2 + 1;
            }
        }
    if (!readRules) {
        addresses += 2.0 * double(elements.size()); // the writes' and the read-back's runs, one per element
        requests += 3 * 2.0 * double(elements.size());
    }
    pollMs += timing.commandMs * (addresses + 1); // and the leave's address pointer
    return pollMs + busMs + requests * msPerRequest;
}

// As the application runs it (sequential blocks, read-back, pages that hold the file left as they
// were), each case's whole update against the full update of the same file over another firmware:
// measured, and as the floor (the device's poll time-outs, the UPLOADs' bus time and the requests at
// the zero-wait run's cost each), which a busy machine does not decide.
void printSkipRatios(const std::string& path, double msPerRequest, int& failures)
{
    struct Cost {
        double ms = 0, floorMs = 0;
    };
    struct Row {
        const char* profile;
        UsbEmu::Timing timing;
        Cost full, cases[3]; // same, retry, changed
    };
    std::vector<Row> rows = {{"datasheet", UsbEmu::Timing::stm32f4(), {}, {}},
                             {"field", UsbEmu::Timing::reportedInField(), {}, {}}};
    printf("== pages that already hold the file left as they were (application settings) ==\n");
    for (Row& row : rows) {
        auto cost = [&](FlashBefore before, bool skip) {
            const Figures f = runUpdate(path, row.timing, true, true, before, skip);
            failures += !(f.ok && f.flashMatches);
            return Cost{f.totalMs, f.allPollMs + f.uploadBusMs + double(f.transfers) * msPerRequest};
        };
        row.full = cost(FlashBefore::OtherFirmware, false);
        row.cases[0] = cost(FlashBefore::TheFile, true);
        row.cases[1] = cost(FlashBefore::HalfOfTheFile, true);
        row.cases[2] = cost(FlashBefore::OtherFirmware, true);
        printf("  %-9s full update %9.1f ms (floor %9.1f)   same %9.1f (%9.1f)   retry %9.1f (%9.1f)   changed %9.1f "
               "(%9.1f)\n",
               row.profile, row.full.ms, row.full.floorMs, row.cases[0].ms, row.cases[0].floorMs, row.cases[1].ms,
               row.cases[1].floorMs, row.cases[2].ms, row.cases[2].floorMs);
    }
    printf("retry after a half-way stop against the least it can cost (a page written only after its erase in the "
           "same update; kept pages read again after a later erase or write), as a share of the full update:\n");
    for (const Row& row : rows) {
        const double least = retryFloorMs(path, row.timing, msPerRequest, false);
        const double leastWithReads = retryFloorMs(path, row.timing, msPerRequest, true);
        const double leastRatio = least / row.full.floorMs, readsRatio = leastWithReads / row.full.floorMs;
        const double measuredRatio = row.cases[1].ms / row.full.ms, floorRatio = row.cases[1].floorMs / row.full.floorMs;
        printf("  %-9s retry %9.1f ms (floor %9.1f)   least %9.1f ms, with the reads' rules %9.1f ms   skip ratio "
               "%.3f (floor %.3f), least %.3f (%.3f): measured %.2fx, floor %.2fx the least; with the reads' "
               "rules %.2fx, %.2fx\n",
               row.profile, row.cases[1].ms, row.cases[1].floorMs, least, leastWithReads, measuredRatio, floorRatio,
               leastRatio, readsRatio, measuredRatio / leastRatio, floorRatio / leastRatio, measuredRatio / readsRatio,
               floorRatio / readsRatio);
    }
    const char* const names[] = {"same", "retry", "changed"};
    for (int i = 0; i < 3; ++i) {
        printf("skip ratio %s:", names[i]);
        for (const Row& row : rows)
            printf(" %s %.3f (floor %.3f)", row.profile, row.cases[i].ms / row.full.ms,
                   row.cases[i].floorMs / row.full.floorMs);
        printf("\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    UsbEmu::ensurePreloaded(argc, argv);
    bool quick = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (argv[i][0] == '-' || !path.empty()) {
            fprintf(stderr, "usage: %s [--quick] [file.dfu]\n", argv[0]);
            return 2;
        } else {
            path = argv[i];
        }
    }
    std::unique_ptr<TestSupport::TempFile> built;
    std::string shown = path;
    if (path.empty()) {
        built = std::make_unique<TestSupport::TempFile>(TestSupport::twoElementF4Image(), "f4-image.dfu");
        path = built->path();
        shown = "no file given, so an image built here of the shape of a real STM32F407 firmware (14784 bytes at "
                "0x08000000, 307392 bytes at 0x08020000)";
    }
    printf("bench_update: %s on an emulated STM32F4 bootloader (%s)\n", shown.c_str(), kF4Map);

    int failures = 0;
    auto run = [&](const char* title, const UsbEmu::Timing& timing, bool sequential, bool verify = false) {
        const Figures f = runUpdate(path, timing, sequential, verify);
        print(title, f);
        failures += !(f.ok && f.flashMatches);
        return f;
    };
    const Figures zero = run("every poll time-out 0, sequential blocks (engine + libusb + emulated bus)", UsbEmu::Timing{}, true);
    const Figures zeroVerify = run("every poll time-out 0, sequential blocks, read back", UsbEmu::Timing{}, true, true);
    if (quick)
        return failures ? 1 : 0;
    const Figures zeroOff = run("every poll time-out 0, an address per chunk", UsbEmu::Timing{}, false);
    const double msPerRequest = zero.transfers ? zero.totalMs / double(zero.transfers) : 0;

    const Figures f4Off = run("STM32F4 datasheet timing, an address per chunk", UsbEmu::Timing::stm32f4(), false);
    const Figures f4 = run("STM32F4 datasheet timing, sequential blocks", UsbEmu::Timing::stm32f4(), true);
    const Figures fieldOff = run("field timing, an address per chunk", UsbEmu::Timing::reportedInField(), false);
    const Figures field = run("field timing, sequential blocks", UsbEmu::Timing::reportedInField(), true);

    printf("== floor: what the device dictates (%.3f ms per request, from the zero-wait run) ==\n", msPerRequest);
    printFloor("zero", zeroOff, zero, msPerRequest);
    printFloor("f4", f4Off, f4, msPerRequest);
    printFloor("field", fieldOff, field, msPerRequest);

    // As the application runs it: sequential blocks, then the read-back before the leave request.
    const Figures f4Verify = run("STM32F4 datasheet timing, sequential blocks, read back", UsbEmu::Timing::stm32f4(), true, true);
    const Figures fieldVerify = run("field timing, sequential blocks, read back", UsbEmu::Timing::reportedInField(), true, true);
    // Measured here, and as the floor: what the device and the bus dictate (the UPLOADs' bus time,
    // the poll time-outs, the requests at the zero-wait run's cost each) against the whole
    // update's floor, so that a busy machine does not decide the figure.
    printf("== read-back: its share of the whole update (%.3f ms per request) ==\n", msPerRequest);
    for (const auto& row : {std::make_tuple("zero", &zeroVerify, &zero), std::make_tuple("f4", &f4Verify, &f4),
                            std::make_tuple("field", &fieldVerify, &field)}) {
        const Figures& with = *std::get<1>(row);
        const Figures& without = *std::get<2>(row);
        const double readBackFloor = with.uploadBusMs + with.verify.pollMs + double(with.verifyRequests) * msPerRequest;
        const double wholeFloor = floorMs(with, msPerRequest) + readBackFloor;
        printf("  %-5s measured %8.1f ms of %9.1f ms = %4.1f %% (without read-back %9.1f ms)   floor %7.1f ms "
               "of %9.1f ms = %4.1f %% (UPLOAD bus time %.1f ms, %zu requests, %zu runs)\n",
               std::get<0>(row), with.verify.ms, with.totalMs, 100.0 * with.verify.ms / with.totalMs, without.totalMs,
               readBackFloor, wholeFloor, 100.0 * readBackFloor / wholeFloor, with.uploadBusMs, with.verifyRequests,
               with.verifyRuns);
    }
    // With the application's settings (sequential blocks, read-back): the whole update against the
    // floor of writing the file plus the floor of reading it back.
    auto appFloorMs = [&](const Figures& f) {
        return floorMs(f, msPerRequest) + f.uploadBusMs + f.verify.pollMs + double(f.verifyRequests) * msPerRequest;
    };
    printf("floor ratio f4: %.2f\n", f4Verify.totalMs / appFloorMs(f4Verify));
    printf("floor ratio field: %.2f\n", fieldVerify.totalMs / appFloorMs(fieldVerify));
    printSkipRatios(path, msPerRequest, failures);
    return failures ? 1 : 0;
}
