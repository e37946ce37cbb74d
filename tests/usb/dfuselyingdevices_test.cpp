// Bootloaders that lie about their memory: blocks placed by another size than the one declared,
// erases that reach further than the map says, reads that do not land where asked.
#include "dfusedownloadtest.h"

using namespace DfuseTest;

namespace {


// Where an element starts and how long it is; the F4's first sectors are 16 KiB.
struct Shape {
    const char* name;
    uint32_t address;
    uint32_t size;
};

// The block size a bootloader declares and the one it really places blocks by.
struct BlockSizes {
    uint16_t declared;
    uint16_t placed;
};

void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }
void PrintTo(const BlockSizes& c, std::ostream* os) { *os << "declares " << c.declared << ", places by " << c.placed; }

class DfuseLyingBlockSizeTest : public DfuseDownloadTest,
                                public ::testing::WithParamInterface<std::tuple<BlockSizes, Shape>> {
protected:
    // Plugs the bootloader of the row; the file is one element of the row's shape.
    Bytes plugTheLiar()
    {
        UsbEmu::DfuseDevice::Config config;
        config.transferSize = sizes.declared;
        config.placementSize = sizes.placed;
        plug(config);
        log.context->setDeviceName("MERRIDEX");
        return DfuseBuilder().target(0).element(shape.address, data).build();
    }

    // An honest bootloader succeeds; any update ends in a failure, or in "Success" with the flash
    // holding the file.
    void expectFailureOrTheFile(bool ok)
    {
        if (sizes.declared == sizes.placed) {
            EXPECT_TRUE(ok) << "an honest bootloader";
        }
        if (ok) {
            EXPECT_TRUE(stm32->read(0, shape.address, shape.size) == data) << "Success with the flash wrong";
            EXPECT_TRUE(verified);
        } else {
            EXPECT_EQ(errors().size(), 1u);
            EXPECT_EQ(stm32->leaves(), 0u);
        }
    }

    const BlockSizes sizes = std::get<0>(GetParam());
    const Shape shape = std::get<1>(GetParam());
    const Bytes data = pattern(shape.size, 0x21);
};

// Every row ends in a failure, or in "Success" with the flash holding the file.
TEST_P(DfuseLyingBlockSizeTest, FailsOrTheFlashHoldsTheFile)
{
    const Bytes file = plugTheLiar();
    DfuseOptions dfuse; // as the application
    dfuse.sequentialBlocks = true;
    dfuse.verify = true;

    const bool ok = update(fileOf(file), dfuse);

    const UsbEmu::TransferLog transfers = bus.log();
    SCOPED_TRACE(transfers.dump());
    expectFailureOrTheFile(ok);
    expectNoReadRepeatsAWrite(transfers.dfuseSequence(), sizes.declared);
}

INSTANTIATE_TEST_SUITE_P(
    Placements, DfuseLyingBlockSizeTest,
    ::testing::Combine(::testing::Values(BlockSizes{2048, 2048}, BlockSizes{2047, 2048}, BlockSizes{2040, 2048},
                                         BlockSizes{2000, 2048}, BlockSizes{1024, 2048}, BlockSizes{1000, 2048},
                                         BlockSizes{2048, 2047}, BlockSizes{2048, 1024}, BlockSizes{1024, 1000}),
                       ::testing::Values(
                           // A soak seed (1307372): its second chunk crosses into the next sector,
                           // which is erased, and the write run starts again one block in.
                           Shape{"Seed1307372", 0x08003540, 4788},
                           Shape{"JustBeforeABoundary", 0x08004000 - 100, 5000},
                           Shape{"AtABoundary", 0x08004000, 5000},
                           Shape{"FarFromABoundary", 0x08001000, 6000},
                           Shape{"SecondChunkNeedsAnErase", 0x08004000 - 3000, 8000})),
    [](const ::testing::TestParamInfo<std::tuple<BlockSizes, Shape>>& info) {
        const BlockSizes sizes = std::get<0>(info.param);
        return "Declares" + std::to_string(sizes.declared) + "Places" + std::to_string(sizes.placed) +
               std::get<1>(info.param).name;
    });



// A bootloader that declares one block size and places by another, updated twice with the same
// file: the second update compares what the first one placed, through runs that never start where
// the writes' runs start. Neither ends in a wrong Success.
TEST_P(DfuseLyingBlockSizeTest, UpdatedTwiceWithTheSameFileNeverAWrongSuccess)
{
    const Bytes file = plugTheLiar();
    DfuseOptions dfuse; // as the application
    dfuse.sequentialBlocks = dfuse.verify = dfuse.skipUnchanged = true;

    std::vector<std::string> sequence;
    for (int update = 1; update <= 2; ++update) {
        SCOPED_TRACE("update " + std::to_string(update));
        const bool ok = this->update(fileOf(file), dfuse);
        const UsbEmu::TransferLog transfers = bus.log();
        SCOPED_TRACE(transfers.dump());
        expectFailureOrTheFile(ok);
        const std::vector<std::string> more = transfers.dfuseSequence();
        sequence.insert(sequence.end(), more.begin(), more.end());
        plugAgainWithTheSameFlash();
    }
    // The writes of both updates against the reads of both, the second update's comparison included.
    expectNoReadRepeatsAWrite(sequence, sizes.declared);
}

// ---------------------------------------------------------------------------------------------
// Erases wider than the map says, writes that drift, reads that do not land where asked

// What the flash holds before the first update, given the file's pieces.
using FlashBefore = std::function<void(UsbEmu::DfuseDevice&, const std::vector<Piece>&)>;

struct LyingCase {
    std::string name;
    std::function<void(UsbEmu::DfuseDevice::Config&)> device;
    std::vector<std::pair<uint32_t, uint32_t>> elements; // address, size
    FlashBefore flashBefore;
};

void PrintTo(const LyingCase& c, std::ostream* os) { *os << c.name; }

// The 16 KiB pages given hold what an update leaves in them; the rest keeps the old content.
FlashBefore pagesHold(std::vector<uint32_t> pages)
{
    return [pages](UsbEmu::DfuseDevice& d, const std::vector<Piece>& pieces) {
        for (uint32_t page : pages) {
            d.load(0, page, Bytes(0x4000, 0xFF));
            for (const Piece& piece : pieces) {
                const uint32_t from = std::max(piece.address, page);
                const uint32_t to = std::min(uint32_t(piece.address + piece.data.size()), page + 0x4000);
                if (from < to)
                    d.load(0, from, Bytes(piece.data.begin() + (from - piece.address),
                                          piece.data.begin() + (to - piece.address)));
            }
        }
    };
}

void holdsNothing(UsbEmu::DfuseDevice&, const std::vector<Piece>&) {}

// The file's bytes 1 KiB past where the file puts them, in erased pages.
void holdsTheBytesElsewhere(UsbEmu::DfuseDevice& d, const std::vector<Piece>& pieces)
{
    asAnUpdateLeavesIt(d, pieces);
    for (const Piece& piece : pieces)
        d.load(0, piece.address, Bytes(piece.data.size(), 0xFF));
    for (const Piece& piece : pieces)
        d.load(0, piece.address + 0x400, piece.data);
}

// As an update leaves it, but for old firmware where the second page starts with 3 KiB that the
// file leaves erased: a stale read of erased bytes matches that stretch.
void oldUnderAnErasedStretch(UsbEmu::DfuseDevice& d, const std::vector<Piece>& pieces)
{
    asAnUpdateLeavesIt(d, pieces);
    d.load(0, 0x08004000, Bytes(0x400 * 3, 0x5C));
}

// The published map's 16 KiB pages over sectors 2, 4 or 8 times as wide; the second element's page
// follows the first one's in the same sector.
std::vector<LyingCase> lyingCases()
{
    std::vector<LyingCase> cases;
    const std::vector<std::pair<uint32_t, uint32_t>> twoPages = {{kFlash, 5000}, {0x08004000, 3000}};
    for (const char* sectors : {"08*032Kg", "04*064Kg", "02*128Kg"})
        for (bool keptFirst : {true, false}) {
            const std::string wide = std::string("@Internal Flash  /0x08000000/") + sectors;
            cases.push_back({std::string("EraseUnit") + sectors[3] + sectors[4] + sectors[5] + "K" +
                                 (keptFirst ? "KeptPageBefore" : "KeptPageAfter"),
                             [wide](UsbEmu::DfuseDevice::Config& c) {
                                 c.memoryMaps = {"@Internal Flash  /0x08000000/16*016Kg"};
                                 c.flashMaps = {wide};
                             },
                             twoPages, pagesHold({keptFirst ? kFlash : 0x08004000})});
        }
    // A run of 8 blocks placed by 4096 instead of the 2048 declared: its second half lands in the
    // page after, which holds the file and was compared and kept before (its element comes first).
    cases.push_back({"WriteRunDriftsIntoAKeptPage", [](UsbEmu::DfuseDevice::Config& c) { c.placementSize = 4096; },
                     {{0x08004000, 3000}, {kFlash, 0x4000}}, pagesHold({0x08004000, 0x08008000, 0x0800C000})});
    const std::vector<std::pair<uint32_t, uint32_t>> gapFirst = {{kFlash, 5000}, {0x08004C00, 3000}};
    const std::vector<std::pair<std::string, FlashBefore>> flashes = {
        {"HoldsNothing", holdsNothing},
        {"HoldsTheFile", asAnUpdateLeavesIt},
        {"HoldsTheBytesElsewhere", holdsTheBytesElsewhere},
        {"OldUnderAnErasedStretch", oldUnderAnErasedStretch}};
    for (const auto& flash : flashes) {
        cases.push_back({"UploadIgnoresAddress" + flash.first,
                         [](UsbEmu::DfuseDevice::Config& c) { c.uploadIgnoresAddress = true; }, gapFirst, flash.second});
        cases.push_back({"StaleFirstUpload" + flash.first,
                         [](UsbEmu::DfuseDevice::Config& c) { c.staleFirstUpload = true; }, gapFirst, flash.second});
    }
    return cases;
}

class DfuseLyingDeviceTest : public DfuseSkipUnchangedTest, public ::testing::WithParamInterface<LyingCase> {};

// Each device is updated twice with the application's settings: every update ends in a failure, or in
// "Success" with the flash holding the file.
TEST_P(DfuseLyingDeviceTest, UpdatedTwiceFailsOrTheFlashHoldsTheFile)
{
    const LyingCase& c = GetParam();
    UsbEmu::DfuseDevice::Config config;
    c.device(config);
    plug(config);
    log.context->setDeviceName("MERRIDEX");
    const std::vector<Piece> pieces = piecesOf(c.elements);
    c.flashBefore(*stm32, pieces);
    const Bytes file = containerOf(pieces);

    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("update " + std::to_string(attempt));
        const bool ok = update(fileOf(file), appOptions());
        const UsbEmu::TransferLog transfers = bus.log();
        SCOPED_TRACE(transfers.dump());
        if (ok) {
            expectFlashHolds(pieces, {});
            EXPECT_TRUE(verified);
        } else {
            EXPECT_THAT(errors(), ::testing::Not(IsEmpty()));
        }
        plugAgainWithTheSameFlash();
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, DfuseLyingDeviceTest, ::testing::ValuesIn(lyingCases()),
                         [](const ::testing::TestParamInfo<LyingCase>& info) { return info.param.name; });

} // namespace
