// Pages that already hold what the update would leave: compared before their erase, kept, and
// neither erased nor written.
#include "dfusedownloadtest.h"

using namespace DfuseTest;

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Counts the bytes the heap holds while switched on, and their peak: the comparison's and the
// read-back's memory must follow the block size, not the page size.
namespace HeapMeter {
std::atomic<bool> on{false};
std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void start()
{
    live = 0;
    peak = 0;
    on = true;
}

long long stop()
{
    on = false;
    return peak;
}
} // namespace HeapMeter

void* operator new(std::size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    if (HeapMeter::on) {
        const long long now = HeapMeter::live += (long long)malloc_usable_size(p);
        long long before = HeapMeter::peak;
        while (now > before && !HeapMeter::peak.compare_exchange_weak(before, now)) {
        }
    }
    return p;
}

void operator delete(void* p) noexcept
{
    if (p && HeapMeter::on)
        HeapMeter::live -= (long long)malloc_usable_size(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

struct SkipCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> elements; // address, size
    // The flash before the update, given the file's pieces.
    std::function<void(UsbEmu::DfuseDevice&, const std::vector<Piece>&)> flashBefore;
    std::vector<std::string> erases;
    std::string keptLine;
    std::function<void(UsbEmu::DfuseDevice::Config&)> device = {};
    std::string warning = {}; // the one Warning, or none (then the update is verified)
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class DfuseSkipCaseTest : public DfuseSkipUnchangedTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(DfuseSkipCaseTest, ErasesAndWritesOnlyThePagesThatDiffer)
{
    const SkipCase& c = GetParam();
    UsbEmu::DfuseDevice::Config config;
    config.strictProgramming = true; // a write into a page that was not erased fails
    if (c.device)
        c.device(config);
    plug(config);
    log.context->setDeviceName("MERRIDEX");
    const std::vector<Piece> pieces = piecesOf(c.elements);
    c.flashBefore(*stm32, pieces);

    const bool ok = update(fileOf(containerOf(pieces)), appOptions());

    SCOPED_TRACE(bus.log().dump());
    expectSuccessHolding(ok, pieces);
    EXPECT_THAT(linesStartingWith(bus.log().dfuseSequence(), "ERASE_PAGE"), ElementsAreArray(c.erases));
    EXPECT_EQ(count(log.texts(LogLevel::Info), c.keptLine), 1u);
    if (c.warning.empty())
        EXPECT_THAT(log.texts(LogLevel::Warning), IsEmpty());
    else
        EXPECT_THAT(log.texts(LogLevel::Warning), ElementsAre(c.warning));
    EXPECT_EQ(verified, c.warning.empty());
}



INSTANTIATE_TEST_SUITE_P(
    Pages, DfuseSkipCaseTest,
    ::testing::Values(
        // Neither erased nor written, nor read again at the end.
        SkipCase{"AlreadyHoldsTheFile", kTwoSectors, asAnUpdateLeavesIt, {}, keptLine(2, 2)},
        SkipCase{"OneByteDiffersInTheSecondSector", kTwoSectors, changedAt(0x08004000 + 2999),
                 {"ERASE_PAGE 0x08004000"}, keptLine(1, 2)},
        SkipCase{"OneByteDiffersInTheFirstSector", kTwoSectors, changedAt(kFlash + 4500), {"ERASE_PAGE 0x08000000"},
                 keptLine(1, 2)},
        // The element's second chunk reaches into the sector that is kept: the comparison has moved
        // the address pointer, so the chunk's part in the first sector starts a run of its own.
        SkipCase{"ChunkAcrossIntoAKeptSector", {{0x08004000 - 3000, 8000}}, changedAt(0x08003500),
                 {"ERASE_PAGE 0x08003448"}, keptLine(1, 2)},
        // Both elements' bytes and the 0xFF between them make up the sector's content.
        SkipCase{"SectorSharedByTwoElements", kSharedSector, asAnUpdateLeavesIt, {}, keptLine(1, 1)},
        SkipCase{"SectorSharedByTwoElementsDiffersInTheSecond", kSharedSector, changedAt(kFlash + 9999),
                 {"ERASE_PAGE 0x08000000"}, keptLine(0, 1)},
        SkipCase{"SectorSharedByTwoElementsDiffersBetweenThem", kSharedSector, changedAt(kFlash + 4000),
                 {"ERASE_PAGE 0x08000000"}, keptLine(0, 1)},
        // The file's bytes over the old firmware: the rest of each sector is not what an erase leaves.
        SkipCase{"HoldsTheBytesButNotTheErasedRest", kTwoSectors,
                 [](UsbEmu::DfuseDevice& d, const std::vector<Piece>& pieces) {
                     for (const Piece& piece : pieces)
                         d.load(0, piece.address, piece.data);
                 },
                 {"ERASE_PAGE 0x08000000", "ERASE_PAGE 0x08004000"}, keptLine(0, 2)},
        // Anything short of proof erases the page.
        SkipCase{"CannotBeReadBack", kTwoSectors, asAnUpdateLeavesIt, {"ERASE_PAGE 0x08000000", "ERASE_PAGE 0x08004000"},
                 keptLine(0, 2),
                 [](UsbEmu::DfuseDevice::Config& d) { d.attributes = UsbEmu::DFU_CAN_DOWNLOAD | UsbEmu::DFU_WILL_DETACH; },
                 kNotVerified},
        SkipCase{"EveryUploadStalls", kTwoSectors, asAnUpdateLeavesIt, {"ERASE_PAGE 0x08000000", "ERASE_PAGE 0x08004000"},
                 keptLine(0, 2),
                 [](UsbEmu::DfuseDevice::Config& d) {
                     d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_UPLOAD).every().stall());
                 },
                 kNotVerified},
        // Asked again after a stall, the first sector's read succeeds.
        SkipCase{"FirstUploadStallsOnce", kTwoSectors, asAnUpdateLeavesIt, {}, keptLine(2, 2),
                 [](UsbEmu::DfuseDevice::Config& d) {
                     d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_UPLOAD).nth(1).stall());
                 }},
        SkipCase{"SectorNotReadable", kTwoSectors, asAnUpdateLeavesIt, {"ERASE_PAGE 0x08004000"}, keptLine(1, 2),
                 [](UsbEmu::DfuseDevice::Config& d) { d.memoryMaps = {kWriteOnlySectorMap}; },
                 "3000 bytes " + kCannotReadBack + " (from 0x08004000)."},
        // The map lists a segment over part of the first sector: that sector is not wholly one
        // segment's page.
        SkipCase{"SectorOverlapsAnotherSegment", {{kFlash, 3000}}, asAnUpdateLeavesIt, {"ERASE_PAGE 0x08000000"},
                 keptLine(0, 1),
                 [](UsbEmu::DfuseDevice::Config& d) {
                     d.memoryMaps = {"@Internal Flash  /0x08000000/04*016Kg/0x08002000/01*001Kg"};
                     d.flashMaps = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"};
                 }}),
    [](const ::testing::TestParamInfo<SkipCase>& info) { return std::string(info.param.name); });

TEST_F(DfuseSkipUnchangedTest, OffByDefaultAndWithoutVerify)
{
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify, skipUnchanged off" : "skipUnchanged without verify");
        plug();
        const std::vector<Piece> pieces = piecesOf(kTwoSectors);
        holdAsAnUpdateLeavesIt(pieces);
        DfuseOptions dfuse = appOptions();
        dfuse.verify = verify;
        dfuse.skipUnchanged = !verify;
        log.clear();
        bus.clearLog();
        EXPECT_TRUE(update(fileOf(containerOf(pieces)), dfuse));
        EXPECT_THAT(linesStartingWith(bus.log().dfuseSequence(), "ERASE_PAGE"),
                    ElementsAre("ERASE_PAGE 0x08000000", "ERASE_PAGE 0x08004000"));
        EXPECT_EQ(bus.log().count(UsbEmu::DFU_UPLOAD), verify ? 5u : 0u);
        EXPECT_THAT(log.texts(LogLevel::Info), ::testing::Not(::testing::Contains(keptLine(0, 2))));
        if (bus.isPresent(device))
            bus.unplug(device);
    }
}

// The first update stops half-way (the device is unplugged at its fourth block, the first of the
// second sector); started again, the first sector is left as it was, the rest erased and written.
TEST_F(DfuseSkipUnchangedTest, UpdateStartedAgainAfterAnUnplugLeavesTheWrittenSectors)
{
    UsbEmu::DfuseDevice::Config config;
    config.strictProgramming = true;
    config.faults.transfers.push_back(Fault::onData().nth(4).vanish());
    plug(config);
    log.context->setDeviceName("MERRIDEX");
    const std::vector<Piece> pieces = piecesOf({{kFlash, 5000}, {0x08004000, 3000}, {0x08008000, 3000}});
    const Bytes file = containerOf(pieces);
    ASSERT_FALSE(update(fileOf(file), appOptions()));
    ASSERT_TRUE(stm32->read(0, kFlash, 5000) == pieces[0].data);

    plugAgainWithTheSameFlash();
    const bool ok = update(fileOf(file), appOptions());

    SCOPED_TRACE(bus.log().dump());
    expectSuccessHolding(ok, pieces);
    EXPECT_TRUE(verified);
    const std::vector<std::string> sequence = bus.log().dfuseSequence();
    EXPECT_THAT(linesStartingWith(sequence, "ERASE_PAGE"), ElementsAre("ERASE_PAGE 0x08004000", "ERASE_PAGE 0x08008000"));
    EXPECT_EQ(sectorsWritten(sequence), (std::set<uint32_t>{0x08004000, 0x08008000}));
    EXPECT_EQ(count(log.texts(LogLevel::Info), keptLine(1, 3)), 1u);
    EXPECT_EQ(stm32->leaves(), 1u);
}

// A device that already holds the file leaves the bus at each UPLOAD of the comparison in turn.
// Once every byte of the file has been read and matched, the rest of its last sector is still
// being compared with what an erase leaves: gone from then on, the device holds the file and the
// update is a Success with the Warning to unplug it. Gone before that, the update fails. A file
// smaller than the reads that show where reads land: those reads leave one of its bytes to the
// comparison, so no byte matched before them is wasted by a device that leaves during them.
class DfuseDeviceGoneTest : public DfuseSkipUnchangedTest,
                            public ::testing::WithParamInterface<std::pair<uint32_t, uint32_t>> {};

INSTANTIATE_TEST_SUITE_P(Files, DfuseDeviceGoneTest,
                         ::testing::Values(std::make_pair(0x08003134u, 4971u), // across two 16 KiB sectors
                                           std::make_pair(0x08000804u, 957u)));

TEST_P(DfuseDeviceGoneTest, DeviceGoneAfterEveryFileByteMatchedIsASuccess)
{
    const std::vector<Piece> pieces = piecesOf({GetParam()});
    const Bytes file = containerOf(pieces);
    plug();
    holdAsAnUpdateLeavesIt(pieces);
    log.context->setDeviceName("MERRIDEX");
    bus.clearLog();
    ASSERT_TRUE(update(fileOf(file), appOptions()));
    // For each UPLOAD of the clean update, whether every byte of the file was read before it.
    std::vector<bool> fileReadBefore;
    std::vector<bool> fileByteRead(pieces[0].data.size(), false);
    uint64_t runAddress = 0;
    for (const std::string& line : bus.log().dfuseSequence()) {
        if (line.rfind("SET_ADDRESS ", 0) == 0)
            runAddress = std::stoul(line.substr(12), nullptr, 16);
        if (line.rfind("UPLOAD ", 0) != 0)
            continue;
        fileReadBefore.push_back(std::count(fileByteRead.begin(), fileByteRead.end(), false) == 0);
        const uint64_t length = std::stoul(line.substr(line.rfind(' ') + 1));
        for (uint64_t a = runAddress; a < runAddress + length; ++a)
            if (a >= pieces[0].address && a < pieces[0].address + fileByteRead.size())
                fileByteRead[a - pieces[0].address] = true;
        runAddress += length;
    }
    ASSERT_GT(std::count(fileReadBefore.begin(), fileReadBefore.end(), true), 0) << "no UPLOAD after the file's bytes";
    ASSERT_GT(std::count(fileReadBefore.begin(), fileReadBefore.end(), false), 0);

    for (size_t nth = 1; nth <= fileReadBefore.size(); ++nth) {
        SCOPED_TRACE("leaves at UPLOAD #" + std::to_string(nth));
        UsbEmu::DfuseDevice::Config config;
        config.faults.transfers = {Fault::on(UsbEmu::DFU_UPLOAD).nth(unsigned(nth)).vanish()};
        if (bus.isPresent(device))
            bus.unplug(device);
        plug(config);
        holdAsAnUpdateLeavesIt(pieces);
        bus.clearLog();
        log.clear();

        const bool ok = update(fileOf(file), appOptions());

        EXPECT_EQ(ok, bool(fileReadBefore[nth - 1])) << bus.log().dump();
        EXPECT_EQ(verified, ok);
        // Gone after every byte matched: it has left DFU mode as the leave request would have had
        // it; nothing to warn about.
        EXPECT_EQ(restarted, ok);
        EXPECT_THAT(linesStartingWith(bus.log().dfuseSequence(), "ERASE_PAGE"), IsEmpty());
        expectFlashHolds(pieces, {});
        if (ok)
            EXPECT_THAT(log.texts(LogLevel::Warning), IsEmpty());
        else
            EXPECT_THAT(errors(), ::testing::Not(IsEmpty()));
    }
}

// A device whose sector holds the file's bytes over old firmware: the comparison matches every
// byte of the file, then differs. The requests that would bring it back to dfuIDLE for the erase
// meet a stall or the device leaving the bus: the device holds the file, and the update is a
// Success with the Warning to unplug it. Without a fault, the sector is erased and written.
TEST_F(DfuseSkipUnchangedTest, DeviceThatCannotGetReadyToEraseAfterEveryFileByteMatchedHoldsIt)
{
    const std::vector<Piece> pieces = piecesOf({{kFlash, 751}});
    const Bytes file = containerOf(pieces);
    plug();
    holdBytesOnly(pieces);
    log.context->setDeviceName("MERRIDEX");
    bus.clearLog();
    ASSERT_TRUE(update(fileOf(file), appOptions()));
    ASSERT_TRUE(verified);
    const std::vector<std::string> clean = bus.log().dfuRequests();
    // The comparison's last read before the erase and the writes.
    const auto firstWrite = std::find_if(clean.begin(), clean.end(), [](const std::string& line) {
        return line.rfind("DNLOAD 2 ", 0) == 0;
    });
    const auto lastCompared = std::find_if(std::make_reverse_iterator(firstWrite), clean.rend(),
                                           [](const std::string& line) { return line.rfind("UPLOAD", 0) == 0; });
    ASSERT_NE(lastCompared, clean.rend());
    const auto firstRead = std::prev(lastCompared.base());
    ASSERT_THAT(std::vector<std::string>(firstRead, firstRead + 4),
                ElementsAre("UPLOAD 2 1024", "GETSTATUS", "ABORT", "GETSTATUS"));

    for (auto at = firstRead + 1; at != firstRead + 4; ++at) {
        for (bool stall : {true, false}) {
            const uint8_t request = requestOf(*at);
            const auto nth = unsigned(std::count_if(clean.begin(), at + 1, [&](const std::string& line) {
                return requestOf(line) == request;
            }));
            Fault fault = Fault::on(request).nth(nth);
            fault = stall ? fault.stall() : fault.vanish();
            SCOPED_TRACE(*at + " #" + std::to_string(nth) + (stall ? " stalls" : ": the device leaves"));
            if (bus.isPresent(device))
                bus.unplug(device);
            UsbEmu::DfuseDevice::Config config;
            config.faults.transfers = {fault};
            plug(config);
            holdBytesOnly(pieces);
            bus.clearLog();
            log.clear();

            EXPECT_TRUE(update(fileOf(file), appOptions())) << bus.log().dump();

            EXPECT_THAT(errors(), IsEmpty());
            EXPECT_TRUE(verified);
            EXPECT_THAT(linesStartingWith(bus.log().dfuseSequence(), "ERASE_PAGE"), IsEmpty());
            expectFlashHolds(pieces, {});
            expectRestartJudged(device);
        }
    }
}

// The same device, ready for the erase, refuses it (its request stalls, nothing is changed): it
// still holds every byte of the file, so the update is a Success, with no Error and no write.
TEST_F(DfuseSkipUnchangedTest, DeviceThatRefusesTheEraseAfterEveryFileByteMatchedHoldsIt)
{
    const std::vector<Piece> pieces = piecesOf({{kFlash, 751}});
    const Bytes file = containerOf(pieces);
    plug();
    holdBytesOnly(pieces);
    bus.clearLog();
    ASSERT_TRUE(update(fileOf(file), appOptions()));
    const std::vector<std::string> clean = bus.log().dfuseSequence();
    const auto erase = std::find_if(clean.begin(), clean.end(),
                                    [](const std::string& line) { return line.rfind("ERASE_PAGE ", 0) == 0; });
    ASSERT_NE(erase, clean.end());
    const auto isDnload = [](const std::string& line) {
        return line.rfind("DNLOAD ", 0) == 0 || line.rfind("SET_ADDRESS ", 0) == 0 || line.rfind("ERASE_PAGE ", 0) == 0;
    };
    const auto nth = unsigned(std::count_if(clean.begin(), erase + 1, isDnload));

    if (bus.isPresent(device))
        bus.unplug(device);
    UsbEmu::DfuseDevice::Config config;
    config.faults.transfers = {Fault::on(UsbEmu::DFU_DNLOAD).nth(nth).stall()};
    plug(config);
    holdBytesOnly(pieces);
    log.context->setDeviceName("MERRIDEX");
    bus.clearLog();
    log.clear();

    EXPECT_TRUE(update(fileOf(file), appOptions())) << bus.log().dump();

    EXPECT_THAT(errors(), IsEmpty());
    EXPECT_TRUE(verified);
    EXPECT_THAT(linesStartingWith(bus.log().dfuseSequence(), "DNLOAD 2 2"), IsEmpty()); // no block written
    expectFlashHolds(pieces, {});
    EXPECT_THAT(log.texts(LogLevel::Info),
                ::testing::Contains(::testing::HasSubstr("MERRIDEX refused the erase of the page at 0x08000000, but holds every byte")));
}

// The comparison and the read-back hold a block at a time: a map of two 2 GiB pages costs no more
// than one of 2 KiB pages, but for the log of the emulated bus. 16 KiB of flash at 0 hold the file; the big page's comparison reads them
// and stops where the flash ends, so that page is erased and written, read back, and the update
// succeeds. What counts is the heap's peak over the update, not the time it takes.
TEST_F(DfuseSkipUnchangedTest, MemoryFollowsTheBlockNotThePage)
{
    // The meter sees a buffer of 1 MiB: a page-sized one could not hide.
    HeapMeter::start();
    {
        std::vector<uint8_t> buffer(1 << 20);
        EXPECT_EQ(buffer[12345], 0);
    }
    ASSERT_GE(HeapMeter::stop(), 1 << 20);

    const std::vector<Piece> pieces = piecesOf({{0, 3000}});
    long long peaks[2] = {};
    const char* const maps[2] = {"@Internal Flash  /0x00000000/08*002Kg", "@Internal Flash  /0x00000000/02*2048Mg"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(maps[i]);
        if (stm32 && bus.isPresent(device))
            bus.unplug(device);
        UsbEmu::DfuseDevice::Config config;
        config.memoryMaps = {maps[i]};
        config.flashMaps = {"@Internal Flash  /0x00000000/08*002Kg"};
        stm32 = std::make_shared<UsbEmu::DfuseDevice>(config);
        stm32->load(0, 0, pieces[0].data);
        device = bus.plug(stm32);
        bus.clearLog();
        log.clear();
        const std::shared_ptr<FwUpd::DfuFile> file = fileOf(containerOf(pieces));

        HeapMeter::start();
        const bool ok = update(file, appOptions());
        peaks[i] = HeapMeter::stop();

        EXPECT_TRUE(ok) << bus.log().dump();
        EXPECT_TRUE(verified);
        EXPECT_TRUE(stm32->read(0, 0, 3000) == pieces[0].data);
        EXPECT_GT(bus.log().count(UsbEmu::DFU_UPLOAD), 0u);
    }
    RecordProperty("peak2KiBPages", std::to_string(peaks[0]));
    RecordProperty("peak2GiBPages", std::to_string(peaks[1]));
    EXPECT_GT(peaks[0], 2048) << "a block's buffer at least";
    // The emulated bus logs every transfer with its data, and the big page's update has more of them
    // (its comparison reads to where the flash ends, asks again, then it writes and reads back): a
    // margin for that log, far below even one page of 1 MiB.
    EXPECT_LE(peaks[1], peaks[0] + 256 * 1024) << "2 KiB pages: " << peaks[0] << " bytes at the peak";
    EXPECT_LT(peaks[1], 1 << 20);
}

// The device leaves the bus at each of the first requests of the comparison, before any erase: the
// update fails, with no Warning that the firmware may be incomplete, and the flash is as it was.
TEST_F(DfuseSkipUnchangedTest, DeviceGoneBeforeAnyEraseLeavesNothingChanged)
{
    const std::vector<Piece> pieces = piecesOf(kTwoSectors);
    for (unsigned nth = 2; nth <= 6; ++nth) {
        SCOPED_TRACE("gone at DFU request #" + std::to_string(nth));
        if (stm32 && bus.isPresent(device))
            bus.unplug(device);
        UsbEmu::DfuseDevice::Config config;
        config.faults.transfers = {Fault::onAny().nth(nth).vanish()};
        plug(config);
        log.context->setDeviceName("MERRIDEX");
        bus.clearLog();
        log.clear();

        EXPECT_FALSE(update(fileOf(containerOf(pieces)), appOptions()));

        SCOPED_TRACE(bus.log().dump());
        EXPECT_THAT(linesStartingWith(bus.log().dfuseSequence(), "ERASE_PAGE"), IsEmpty());
        EXPECT_THAT(log.texts(LogLevel::Warning), ::testing::Not(::testing::Contains(kChanged)));
        expectFlashHolds({}, {{kFlash, 0x8000}});
    }
}

} // namespace
