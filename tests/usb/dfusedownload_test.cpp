// DfuSe downloads and whole DfuSe updates through the real libusb against the emulated STM32
// system bootloader: what reaches the device, in which order, and what ends up in its flash.
#include "dfufile.h"
#include "dfufinder.h"
#include "dfusedownload.h"
#include "dfuupdater.h"
#include "pollbudget.h"

#include "dfusebuilder.h"
#include "firmwarefolder.h"
#include "logrecorder.h"
#include "usbtestsupport.h"

#include "bus.h"
#include "dfusedevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using FwUpd::DfuseOptions;
using TestSupport::Bytes;
using TestSupport::DfuseBuilder;
using TestSupport::pattern;
using UsbEmu::Fault;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using ::testing::IsEmpty;
namespace LogLevel = FwUpd::LogLevel;
namespace ErrorCode = FwUpd::ErrorCode;

namespace {

constexpr uint32_t kFlash = 0x08000000;
// Flash content before a test writes: anything but the erased 0xFF, so a write into a page that
// was not erased first shows (programming only clears bits).
constexpr uint32_t kOldContentSize = 0x40000;

std::string hex(const char* what, uint32_t address)
{
    char text[40];
    snprintf(text, sizeof text, "%s 0x%08x", what, address);
    return text;
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& start)
{
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    return out;
}

std::vector<std::string> linesNotStartingWith(const std::vector<std::string>& lines, const std::string& start)
{
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [&](const std::string& line) { return line.rfind(start, 0) != 0; });
    return out;
}

size_t count(const std::vector<std::string>& texts, const std::string& text)
{
    return size_t(std::count(texts.begin(), texts.end(), text));
}

// An element as the tests state it: where it goes and what it holds.
struct Piece {
    uint32_t address;
    Bytes data;
};

// Elements of the given addresses and sizes, each with its own byte pattern.
std::vector<Piece> piecesOf(const std::vector<std::pair<uint32_t, uint32_t>>& elements)
{
    std::vector<Piece> pieces;
    for (size_t i = 0; i < elements.size(); ++i)
        pieces.push_back({elements[i].first, pattern(elements[i].second, uint8_t(17 * i + 1))});
    return pieces;
}

// A container with one target for alternate setting 0 that holds the pieces in their order.
Bytes containerOf(const std::vector<Piece>& pieces)
{
    DfuseBuilder builder;
    builder.target(0);
    for (const Piece& piece : pieces)
        builder.element(piece.address, piece.data);
    return builder.build();
}

// What the device should see for the elements, one SET_ADDRESS + data block per chunk of the
// transfer size, erases left out.
std::vector<std::string> chunkSequence(const std::vector<Piece>& pieces, uint32_t transferSize = 2048)
{
    std::vector<std::string> out;
    for (const Piece& piece : pieces)
        for (uint32_t offset = 0; offset < piece.data.size(); offset += transferSize) {
            out.push_back(hex("SET_ADDRESS", piece.address + offset));
            out.push_back("DNLOAD 2 " + std::to_string(std::min<size_t>(transferSize, piece.data.size() - offset)));
        }
    return out;
}

// A download whose poll waits are recorded instead of slept.
struct RecordingDownload : FwUpd::DfuseDownload {
    using DfuseDownload::DfuseDownload;
    void waitPollTimeout(unsigned milliseconds) override { waits.push_back(milliseconds); }
    std::vector<unsigned> waits;
};

// The bus first: it must exist before the engine's libusb context and outlive it.
class DfuseDownloadTest : public ::testing::Test {
protected:
    DfuseDownloadTest()
    {
        options->leave = true; // as the application runs it
        log.context->setProgressCallback(
            [this](float fraction, std::string text) { progress.emplace_back(fraction, std::move(text)); });
    }

    // Plugs the bootloader with old content in its first flash pages.
    void plug(UsbEmu::DfuseDevice::Config config = {})
    {
        stm32 = std::make_shared<UsbEmu::DfuseDevice>(std::move(config));
        stm32->load(0, kFlash, oldContent);
        device = bus.plug(stm32);
    }

    // Plugs the bootloader and hands over its first alternate setting opened, claimed and in
    // dfuIDLE, as the update procedure does; the transfer log starts empty.
    std::shared_ptr<FwUpd::DfuInterface> plugAndOpen(UsbEmu::DfuseDevice::Config config = {})
    {
        plug(std::move(config));
        return TestSupport::openOnlyInterface(bus, log, 0);
    }

    // The same bootloader plugged in again with its flash as it is now (after an unplug, or after
    // it left DFU mode), with no faults.
    void plugAgainWithTheSameFlash()
    {
        const UsbEmu::FlashMemory flash = stm32->memory(0);
        UsbEmu::DfuseDevice::Config config = stm32->config();
        config.faults = {};
        if (bus.isPresent(device))
            bus.unplug(device);
        stm32 = std::make_shared<UsbEmu::DfuseDevice>(config);
        for (const UsbEmu::MemorySegment& s : flash.segments())
            stm32->load(0, s.start, flash.peek(s.start, size_t(s.pageSize) * s.pages));
        device = bus.plug(stm32);
        bus.clearLog();
        log.clear();
    }

    std::shared_ptr<FwUpd::DfuFile> fileOf(const Bytes& bytes)
    {
        progress.clear();
        return TestSupport::loadFile(log, bytes);
    }

    // A whole update with the settings of the application: the bootloader's ids, the first
    // alternate setting, leave after the download (and any other DfuSe options given).
    bool update(std::shared_ptr<FwUpd::DfuFile> file, const DfuseOptions& dfuse = DfuseOptions{})
    {
        FwUpd::DfuUpdater updater(log.context, std::move(file));
        updater.finder.runtimeIds = FwUpd::VidPid{0x0483, 0xDF11};
        updater.finder.dfuIds = FwUpd::VidPid{0x0483, 0xDF11};
        updater.finder.altIndex = 0;
        *updater.dfuseOptions = dfuse;
        updater.dfuseOptions->leave = true;
        const bool ok = updater.update();
        verified = updater.verified;
        restarted = updater.restarted;
        return ok;
    }

    std::vector<FwUpd::LogMsg> errors() const
    {
        std::vector<FwUpd::LogMsg> out;
        for (const FwUpd::LogMsg& msg : log.records())
            if (msg.level == LogLevel::Error)
                out.push_back(msg);
        return out;
    }

    // The flash holds each piece, and the old content outside the erased pages is still there.
    void expectFlashHolds(const std::vector<Piece>& pieces, const std::vector<std::pair<uint32_t, uint32_t>>& keptOld)
    {
        for (const Piece& piece : pieces)
            EXPECT_TRUE(stm32->read(0, piece.address, piece.data.size()) == piece.data)
                << hex("element at", piece.address) << " differs";
        for (const auto& range : keptOld)
            EXPECT_TRUE(stm32->read(0, range.first, range.second) ==
                        Bytes(oldContent.begin() + (range.first - kFlash),
                              oldContent.begin() + (range.first - kFlash + range.second)))
                << hex("old content at", range.first) << " changed";
    }

    UsbEmu::Bus bus;
    LogRecorder log{LogLevel::Debug}; // Trace would switch on libusb's own debug output
    const Bytes oldContent = pattern(kOldContentSize, 0x5C);
    std::shared_ptr<UsbEmu::DfuseDevice> stm32;
    UsbEmu::Bus::DeviceId device = 0;
    std::shared_ptr<DfuseOptions> options = std::make_shared<DfuseOptions>();
    std::vector<std::pair<float, std::string>> progress;
    bool verified = false;  // what the last update() said it did
    bool restarted = false;
};

// ---------------------------------------------------------------------------------------------
// The whole sequence of one element, end to end

TEST_F(DfuseDownloadTest, OneElementIsErasedWrittenInChunksThenTheDeviceLeaves)
{
    auto iface = plugAndOpen();
    ASSERT_TRUE(iface);
    const Bytes data = pattern(5000, 3);
    RecordingDownload download(iface, options, fileOf(DfuseBuilder().target(0).element(kFlash, data).build()));

    EXPECT_EQ(download.run(), 0);

    const UsbEmu::TransferLog transfers = bus.log();
    SCOPED_TRACE(transfers.dump());
    EXPECT_THAT(transfers.dfuseSequence(),
                ElementsAre("ERASE_PAGE 0x08000000", "SET_ADDRESS 0x08000000", "DNLOAD 2 2048",
                            "SET_ADDRESS 0x08000800", "DNLOAD 2 2048", "SET_ADDRESS 0x08001000", "DNLOAD 2 904",
                            "SET_ADDRESS 0x08000000", "DNLOAD 2 0"));
    // Back to dfuIDLE between the last chunk and the leave request.
    EXPECT_THAT(linesNotStartingWith(transfers.dfuRequests(), "GETSTATUS"),
                ElementsAre("DNLOAD 0 5", "DNLOAD 0 5", "DNLOAD 2 2048", "DNLOAD 0 5", "DNLOAD 2 2048", "DNLOAD 0 5",
                            "DNLOAD 2 904", "ABORT", "DNLOAD 0 5", "DNLOAD 2 0"));
    EXPECT_THAT(download.erasedPages, ElementsAre(kFlash));
    EXPECT_EQ(download.startAddress, kFlash);

    // The element, the rest of its page erased, the next page as it was.
    expectFlashHolds({{kFlash, data}}, {{kFlash + 0x4000, 0x4000}});
    EXPECT_TRUE(stm32->isErased(0, kFlash + 5000, 0x4000 - 5000));

    // The leave request: the device answered dfuMANIFEST and went away.
    EXPECT_EQ(stm32->leaves(), 1u);
    EXPECT_FALSE(bus.isPresent(device));
    EXPECT_EQ(count(log.texts(LogLevel::Info), "Transitioning to dfuMANIFEST state"), 1u);

    // The container's lines once, from the writing walk only.
    EXPECT_EQ(count(log.texts(LogLevel::Info), "file contains 1 DFU images"), 1u);
    EXPECT_EQ(count(log.texts(LogLevel::Info), "done parsing DfuSe file"), 1u);
    EXPECT_THAT(errors(), IsEmpty());

    // Progress from 0.05 to 0.95, never backwards.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(0.05f, std::string("Downloading")));
    EXPECT_FLOAT_EQ(progress.back().first, 0.95f);
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1].first, progress[i].first);
}

// ---------------------------------------------------------------------------------------------
// Erase on demand: which pages are erased, each before its first write, once per update

struct EraseCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> elements; // address, size
    std::vector<std::string> erases;
    std::vector<uint32_t> erasedPages;
    std::string map = {}; // the bootloader's F405 flash when empty
};

void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }

class DfuseEraseTest : public DfuseDownloadTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(DfuseEraseTest, ErasesExactlyThePagesTheChunksTouch)
{
    const EraseCase& c = GetParam();
    UsbEmu::DfuseDevice::Config config;
    if (!c.map.empty())
        config.memoryMaps = {c.map};
    auto iface = plugAndOpen(config);
    ASSERT_TRUE(iface);
    const std::vector<Piece> pieces = piecesOf(c.elements);
    RecordingDownload download(iface, options, fileOf(containerOf(pieces)));

    EXPECT_EQ(download.run(), 0);

    const std::vector<std::string> sequence = bus.log().dfuseSequence();
    SCOPED_TRACE(::testing::PrintToString(sequence));
    EXPECT_THAT(linesStartingWith(sequence, "ERASE_PAGE"), ElementsAreArray(c.erases));
    std::vector<std::string> chunks = chunkSequence(pieces);
    chunks.push_back(hex("SET_ADDRESS", pieces.front().address));
    chunks.push_back("DNLOAD 2 0");
    EXPECT_THAT(linesNotStartingWith(sequence, "ERASE_PAGE"), ElementsAreArray(chunks));
    EXPECT_THAT(download.erasedPages, ElementsAreArray(c.erasedPages));
    // Every element is in the flash: no page was erased after something was written into it.
    expectFlashHolds(pieces, {});
}

INSTANTIATE_TEST_SUITE_P(
    Pages, DfuseEraseTest,
    ::testing::Values(
        // The second chunk of a page does not erase it again, nor does a later element in it.
        EraseCase{"ElementsSharingAPage", {{0x08000000, 3000}, {0x08002000, 100}}, {"ERASE_PAGE 0x08000000"},
                  {0x08000000}},
        EraseCase{"ElementsInTwoPages",
                  {{0x08000000, 100}, {0x08004000, 100}},
                  {"ERASE_PAGE 0x08000000", "ERASE_PAGE 0x08004000"},
                  {0x08000000, 0x08004000}},
        // A chunk that starts 1 KiB before a page boundary erases the page of its last byte too.
        EraseCase{"ChunkAcrossAPageBoundary",
                  {{0x08003C00, 2048}},
                  {"ERASE_PAGE 0x08003c00", "ERASE_PAGE 0x080043ff"},
                  {0x08000000, 0x08004000}},
        EraseCase{"ShortChunkAcrossAPageBoundary",
                  {{0x08003F00, 300}},
                  {"ERASE_PAGE 0x08003f00", "ERASE_PAGE 0x0800402b"},
                  {0x08000000, 0x08004000}},
        // From the last 16 KiB sector into the 64 KiB one: each erased with its own page size.
        EraseCase{"FromA16KiBIntoA64KiBSector",
                  {{0x0800F800, 4096}},
                  {"ERASE_PAGE 0x0800f800", "ERASE_PAGE 0x08010000"},
                  {0x0800C000, 0x08010000}},
        EraseCase{"A128KiBSectorIsErasedOnceForAllItsChunks", {{0x08020000, 0x20000}}, {"ERASE_PAGE 0x08020000"},
                  {0x08020000}},
        // Elements out of address order: a page already erased in this update is never erased
        // again, so what was written there stays.
        EraseCase{"ComingBackToAnEarlierPageLeavesIt",
                  {{0x08004000, 16}, {0x08000000, 16}, {0x08004100, 16}},
                  {"ERASE_PAGE 0x08004000", "ERASE_PAGE 0x08000000"},
                  {0x08000000, 0x08004000}},
        // Pages that are no power of two, and a segment that does not start on a page boundary:
        // pages count from the segment's start.
        EraseCase{"ThreeKiBPages",
                  {{0x08000000, 5000}},
                  {"ERASE_PAGE 0x08000000", "ERASE_PAGE 0x08000fff"},
                  {0x08000000, 0x08000C00},
                  "@Internal Flash  /0x08000000/128*003Kg"},
        EraseCase{"PagesOf1536BytesOutOfOrder",
                  {{0x08000600, 1536}, {0x08000000, 1536}},
                  {"ERASE_PAGE 0x08000600", "ERASE_PAGE 0x08000000"},
                  {0x08000000, 0x08000600},
                  "@Internal Flash  /0x08000000/256*1536 g"},
        EraseCase{"SegmentOffAPageBoundary",
                  {{0x08000200, 4096}},
                  {"ERASE_PAGE 0x08000200", "ERASE_PAGE 0x08000600", "ERASE_PAGE 0x08000a00", "ERASE_PAGE 0x08000e00"},
                  {0x08000200, 0x08000600, 0x08000A00, 0x08000E00},
                  "@Internal Flash  /0x08000000/01*512 g,256*001Kg"}),
    [](const ::testing::TestParamInfo<EraseCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Sequential blocks: one SET_ADDRESS per run of consecutive chunks of one element

struct RunCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> elements; // address, size
    std::vector<std::string> sequence;                    // without the leave request
    uint32_t lastBlockNumber = 65535;
    uint8_t attributes = UsbEmu::DFU_CAN_DOWNLOAD | UsbEmu::DFU_CAN_UPLOAD | UsbEmu::DFU_WILL_DETACH;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class DfuseRunTest : public DfuseDownloadTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(DfuseRunTest, SetsTheAddressOncePerRun)
{
    const RunCase& c = GetParam();
    UsbEmu::DfuseDevice::Config config;
    config.attributes = c.attributes;
    auto iface = plugAndOpen(config);
    ASSERT_TRUE(iface);
    const std::vector<Piece> pieces = piecesOf(c.elements);
    options->sequentialBlocks = true;
    RecordingDownload download(iface, options, fileOf(containerOf(pieces)));
    download.lastBlockNumber = c.lastBlockNumber;

    EXPECT_EQ(download.run(), 0);

    std::vector<std::string> expected = c.sequence;
    expected.push_back(hex("SET_ADDRESS", pieces.front().address));
    expected.push_back("DNLOAD 2 0");
    EXPECT_THAT(bus.log().dfuseSequence(), ElementsAreArray(expected));
    expectFlashHolds(pieces, {});
}

INSTANTIATE_TEST_SUITE_P(
    Sequential, DfuseRunTest,
    ::testing::Values(
        RunCase{"OneElementOnePage",
                {{0x08000000, 5000}},
                {"ERASE_PAGE 0x08000000", "SET_ADDRESS 0x08000000", "DNLOAD 2 2048", "DNLOAD 3 2048", "DNLOAD 4 904"}},
        // The pointer after an erase is nothing to rely on: the run starts again.
        RunCase{"EraseInsideTheElement",
                {{0x08003000, 8192}},
                {"ERASE_PAGE 0x08003000", "SET_ADDRESS 0x08003000", "DNLOAD 2 2048", "DNLOAD 3 2048",
                 "ERASE_PAGE 0x08004000", "SET_ADDRESS 0x08004000", "DNLOAD 2 2048", "DNLOAD 3 2048"}},
        // Adjacent elements still each get their address.
        RunCase{"TwoAdjacentElements",
                {{0x08000000, 2048}, {0x08000800, 2048}},
                {"ERASE_PAGE 0x08000000", "SET_ADDRESS 0x08000000", "DNLOAD 2 2048", "SET_ADDRESS 0x08000800",
                 "DNLOAD 2 2048"}},
        // Before the block number would pass the last one, a new address and block 2 again.
        RunCase{"BlockNumberWouldWrap",
                {{0x08020000, 5 * 2048}},
                {"ERASE_PAGE 0x08020000", "SET_ADDRESS 0x08020000", "DNLOAD 2 2048", "DNLOAD 3 2048", "DNLOAD 4 2048",
                 "SET_ADDRESS 0x08021800", "DNLOAD 2 2048", "DNLOAD 3 2048"},
                4},
        // A device that cannot be read back: nothing would catch blocks placed by another size than
        // the declared one, so each block gets its own address.
        RunCase{"DeviceThatCannotBeReadBack",
                {{0x08000000, 5000}},
                {"ERASE_PAGE 0x08000000", "SET_ADDRESS 0x08000000", "DNLOAD 2 2048", "SET_ADDRESS 0x08000800",
                 "DNLOAD 2 2048", "SET_ADDRESS 0x08001000", "DNLOAD 2 904"},
                65535,
                UsbEmu::DFU_CAN_DOWNLOAD | UsbEmu::DFU_WILL_DETACH}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Mass erase: one command, the bootloader's 100 ms turned into 35 s, no page erases

struct MassEraseCase {
    const char* name;
    uint32_t devicePollMs;
    unsigned expectedWait;
    bool longTimeoutLine;
};

void PrintTo(const MassEraseCase& c, std::ostream* os) { *os << c.name; }

class DfuseMassEraseTest : public DfuseDownloadTest, public ::testing::WithParamInterface<MassEraseCase> {};

TEST_P(DfuseMassEraseTest, ErasesEverythingOnceAndNoPages)
{
    const MassEraseCase& c = GetParam();
    UsbEmu::DfuseDevice::Config config;
    config.timing.massEraseMs = c.devicePollMs; // reported only: the model does not take that long
    auto iface = plugAndOpen(config);
    ASSERT_TRUE(iface);
    options->massErase = true;
    options->force = true;
    const Bytes data = pattern(3000, 9);
    RecordingDownload download(iface, options, fileOf(DfuseBuilder().target(0).element(kFlash, data).build()));

    EXPECT_EQ(download.run(), 0);

    EXPECT_THAT(bus.log().dfuseSequence(),
                ElementsAre("MASS_ERASE", "SET_ADDRESS 0x08000000", "DNLOAD 2 2048", "SET_ADDRESS 0x08000800",
                            "DNLOAD 2 952", "SET_ADDRESS 0x08000000", "DNLOAD 2 0"));
    // The first poll of the mass erase waits what the rule says, then the device is done.
    ASSERT_GE(download.waits.size(), 2u);
    EXPECT_EQ(download.waits[0], c.expectedWait);
    EXPECT_EQ(download.waits[1], 0u);
    EXPECT_EQ(count(log.texts(LogLevel::Info), "Setting timeout to 35 seconds\n"), c.longTimeoutLine ? 1u : 0u);
    EXPECT_EQ(count(log.texts(LogLevel::Verbose), "Poll timeout " + std::to_string(c.expectedWait) + " ms"), 1u);
    EXPECT_EQ(count(log.texts(LogLevel::Info), "Performing mass erase, this can take a moment"), 1u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(0.1f, std::string("Mass erase")));

    // Everything erased, the element written without page erases.
    expectFlashHolds({{kFlash, data}}, {});
    EXPECT_TRUE(stm32->isErased(0, kFlash + 3000, kOldContentSize - 3000));
}

INSTANTIATE_TEST_SUITE_P(Timeout, DfuseMassEraseTest,
                         ::testing::Values(MassEraseCase{"BootloaderAsksFor100ms", 100, 35000, true},
                                           MassEraseCase{"OtherTimeoutIsKept", 250, 250, false}),
                         [](const ::testing::TestParamInfo<MassEraseCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Read unprotect with force: the one command, then the device is gone; nothing else is sent

TEST_F(DfuseDownloadTest, ReadUnprotectWithForceSendsOnlyTheCommand)
{
    auto iface = plugAndOpen();
    ASSERT_TRUE(iface);
    options->unprotect = true;
    options->force = true;
    RecordingDownload download(iface, options, fileOf(DfuseBuilder().target(0).element(kFlash, 100).build()));

    EXPECT_EQ(download.run(), 0);

    const UsbEmu::TransferLog transfers = bus.log();
    SCOPED_TRACE(transfers.dump());
    EXPECT_THAT(transfers.dfuRequests(), ElementsAre("DNLOAD 0 1", "GETSTATUS"));
    EXPECT_THAT(transfers.dfuseSequence(), ElementsAre("READ_UNPROTECT"));
    EXPECT_EQ(download.waits.size(), 1u);
    EXPECT_EQ(log.texts(LogLevel::Info).back(), "Device disconnects, erases flash and resets now");
    EXPECT_EQ(count(log.texts(LogLevel::Info), "file contains 1 DFU images"), 0u);
    EXPECT_THAT(errors(), IsEmpty());
    EXPECT_TRUE(stm32->isErased(0, kFlash, kOldContentSize));
}

// ---------------------------------------------------------------------------------------------
// A target for another alternate setting

TEST_F(DfuseDownloadTest, TargetForAnotherAlternateSettingIsSkippedYetGivesTheStartAddress)
{
    auto iface = plugAndOpen();
    ASSERT_TRUE(iface);
    const Bytes data = pattern(100, 4);
    const Bytes file = DfuseBuilder()
                           .target(1)
                           .element(0x08004000, pattern(64, 200))
                           .target(0)
                           .element(kFlash, data)
                           .build();
    RecordingDownload download(iface, options, fileOf(file));

    EXPECT_EQ(download.run(), 0);

    EXPECT_THAT(bus.log().dfuseSequence(), ElementsAre("ERASE_PAGE 0x08000000", "SET_ADDRESS 0x08000000",
                                                       "DNLOAD 2 100", "SET_ADDRESS 0x08004000", "DNLOAD 2 0"));
    EXPECT_EQ(download.startAddress, 0x08004000u);
    EXPECT_EQ(stm32->addressPointer(), 0x08004000u);
    EXPECT_THAT(log.texts(LogLevel::Warning),
                ElementsAre("Image does not match current alternate setting.\n"
                            "Please rerun with the correct -a option setting to download this image!"));
    expectFlashHolds({{kFlash, data}}, {{0x08004000, 0x4000}});
}

// An element of 2 GiB or more never reaches the device, whatever the file around it says.
TEST_F(DfuseDownloadTest, ElementOf2GiBIsRefusedAsTooBig)
{
    auto iface = plugAndOpen();
    ASSERT_TRUE(iface);
    RecordingDownload download(iface, options, fileOf(DfuseBuilder().target(0).element(kFlash, 16).build()));
    ASSERT_TRUE(download.layout.parse(log.context, iface->altName));
    download.setupTransferSize();
    const uint8_t byte = 0;

    EXPECT_THROW(download.downloadElement(kFlash, 0x80000000u, &byte), FwUpd::Error);

    const std::vector<FwUpd::LogMsg> errorRecords = errors();
    ASSERT_EQ(errorRecords.size(), 1u);
    EXPECT_EQ(errorRecords[0].code, ErrorCode::FileRead);
    EXPECT_EQ(errorRecords[0].text, "File size is too big");
    EXPECT_THAT(bus.log().dfuRequests(), IsEmpty());
}

// A transfer size above what one control transfer can carry here: blocks of that most, and the
// pages are erased only once the block size is settled.
TEST_F(DfuseDownloadTest, TransferSizeAboveTheControlTransferLimitIsLimited)
{
    UsbEmu::DfuseDevice::Config config;
    config.transferSize = 8192;
    plug(config);
    const Bytes data = pattern(10000, 9);
    // As the application runs it: the device places block n at pointer + (n - 2) * its own
    // transfer size, so with another block size every block gets its own address, read-back too.
    DfuseOptions application;
    application.sequentialBlocks = true;
    application.verify = true;

    EXPECT_TRUE(update(fileOf(DfuseBuilder().target(0).element(kFlash, data).build()), application));

    EXPECT_EQ(count(log.texts(LogLevel::Info), "Limited transfer size to 4096, the most one USB control transfer can carry here"),
              1u);
    const std::vector<std::string> sequence = bus.log().dfuseSequence();
    EXPECT_THAT(linesStartingWith(sequence, "DNLOAD"),
                ElementsAre("DNLOAD 2 4096", "DNLOAD 2 4096", "DNLOAD 2 1808", "DNLOAD 2 0"))
        << ::testing::PrintToString(sequence);
    EXPECT_EQ(count(log.texts(LogLevel::Info), "Read back and compared 10000 bytes"), 1u);
    expectFlashHolds({{kFlash, data}}, {});
}

// A poll time-out of hours is slept as the cap at most; a device busy for ever is given up on
// with an error that names where it is stuck.
TEST_F(DfuseDownloadTest, PollTimeoutsAreCappedAndEndlessBusyIsGivenUpOn)
{
    UsbEmu::DfuseDevice::Config config;
    config.timing.eraseMs = 0xFFFFFF;
    config.faults.transfers.push_back(Fault::onCommand(UsbEmu::DFUSE_SET_ADDRESS).busyPolls(255));
    auto iface = plugAndOpen(config);
    ASSERT_TRUE(iface);
    RecordingDownload download(iface, options, fileOf(DfuseBuilder().target(0).element(kFlash, 100).build()));
    download.pollLimits.maxLoopRounds = 100;
    download.updateWaits->allow(60000); // room for the one capped wait: the limits of one wait and one loop are tested here

    EXPECT_THROW(download.run(), FwUpd::Error);

    ASSERT_FALSE(download.waits.empty());
    EXPECT_EQ(download.waits.front(), 60000u) << "the erase's 0xFFFFFF ms, capped";
    EXPECT_EQ(count(log.texts(LogLevel::Info), "The device asked to wait 16777215 ms; waiting 60000 ms instead"), 1u);
    const std::vector<FwUpd::LogMsg> errorRecords = errors();
    ASSERT_EQ(errorRecords.size(), 1u);
    EXPECT_EQ(errorRecords[0].code, ErrorCode::Usb);
    EXPECT_THAT(errorRecords[0].text,
                ::testing::StartsWith("Gave up on the special command \"SET_ADDRESS\": the device stayed in state "
                                      "dfuDNBUSY, status No error condition is present, for 100 status requests ("));
    EXPECT_THAT(linesStartingWith(bus.log().dfuseSequence(), "DNLOAD"), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Failures of the download itself: options, memory map, file version, device statuses

struct FailureCase {
    const char* name;
    std::vector<Fault> faults;
    int code;
    std::string text;
    std::vector<std::string> sequence; // what reached the device (DfuSe view), in order
    std::string lineBefore = "";       // the Warning or Info record right before the Error record
    std::function<void(UsbEmu::DfuseDevice::Config&, DfuseOptions&, TestSupport::Suffix&)> setUp = {};
    std::string lineAfter = ""; // the Warning right after the Error record, the last record
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DfuseFailureTest : public DfuseDownloadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DfuseFailureTest, RaisesWithItsCodeAndTextAndStopsThere)
{
    const FailureCase& c = GetParam();
    UsbEmu::DfuseDevice::Config config;
    config.faults.transfers = c.faults;
    TestSupport::Suffix suffix;
    if (c.setUp)
        c.setUp(config, *options, suffix);
    auto iface = plugAndOpen(config);
    ASSERT_TRUE(iface);
    const Bytes file = DfuseBuilder().target(0).element(kFlash, pattern(5000, 3)).suffix(suffix).build();
    RecordingDownload download(iface, options, fileOf(file));

    if (c.lineAfter.empty()) {
        log.expectRaise([&] { download.run(); }, c.code, c.text);
    } else {
        EXPECT_THROW(download.run(), FwUpd::Error);
        const std::vector<FwUpd::LogMsg> records = log.records();
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records[records.size() - 2].level, LogLevel::Error);
        EXPECT_EQ(records[records.size() - 2].code, c.code);
        EXPECT_EQ(records[records.size() - 2].text, c.text);
        EXPECT_EQ(records.back().level, LogLevel::Warning);
        EXPECT_EQ(records.back().text, c.lineAfter);
    }

    const UsbEmu::TransferLog transfers = bus.log();
    SCOPED_TRACE(transfers.dump());
    EXPECT_THAT(transfers.dfuseSequence(), ElementsAreArray(c.sequence));
    if (c.sequence.empty()) {
        EXPECT_EQ(transfers.dfuOnly().size(), 0u) << "no USB traffic at all";
    }
    if (!c.lineBefore.empty()) {
        const std::vector<FwUpd::LogMsg> records = log.records();
        const size_t before = c.lineAfter.empty() ? 2 : 3;
        ASSERT_GE(records.size(), before);
        EXPECT_EQ(records[records.size() - before].text, c.lineBefore);
    }
    EXPECT_EQ(stm32->leaves(), 0u);
}

const char* const kNotAFirmwareFile = "This is not a complete USB device firmware file: choose the .dfu file made "
                                      "for the USB device, or download it again.";
// A device that answers an erase or a write with a status error: another attempt will not help.
const char* const kRefused =
    "The USB device refused to change its memory: the memory may be protected. Starting the update again will not help.";
const std::vector<std::string> kFirstChunk = {"ERASE_PAGE 0x08000000", "SET_ADDRESS 0x08000000", "DNLOAD 2 2048"};
const std::vector<std::string> kAllChunks = {"ERASE_PAGE 0x08000000", "SET_ADDRESS 0x08000000", "DNLOAD 2 2048",
                                             "SET_ADDRESS 0x08000800", "DNLOAD 2 2048", "SET_ADDRESS 0x08001000",
                                             "DNLOAD 2 904"};

INSTANTIATE_TEST_SUITE_P(
    Table, DfuseFailureTest,
    ::testing::Values(
        // Refused before any USB traffic.
        FailureCase{"MemoryMapWithoutName", {}, ErrorCode::Usb, "Failed to parse memory layout", {}, "",
                    [](UsbEmu::DfuseDevice::Config& d, DfuseOptions&, TestSupport::Suffix&) {
                        d.memoryMaps = {"@/0x08000000/16*016Kg"};
                    }},
        FailureCase{"UnprotectWithoutForce", {}, ErrorCode::NeedsForce,
                    "The read unprotect command will erase the flash memoryand can only be used with force", {}, "",
                    [](UsbEmu::DfuseDevice::Config&, DfuseOptions& o, TestSupport::Suffix&) { o.unprotect = true; }},
        FailureCase{"MassEraseWithoutForce", {}, ErrorCode::NeedsForce,
                    "The mass erase command can only be used with force", {}, "",
                    [](UsbEmu::DfuseDevice::Config&, DfuseOptions& o, TestSupport::Suffix&) { o.massErase = true; }},
        FailureCase{"FileVersion0100", {}, ErrorCode::General,
                    "Only DfuSe file version 1.1a is supported for DfuSe format files", {}, "",
                    [](UsbEmu::DfuseDevice::Config&, DfuseOptions&, TestSupport::Suffix& s) { s.bcdDfu = 0x0100; },
                    kNotAFirmwareFile},
        FailureCase{"FileVersion0100WithMassEraseErasesNothing", {}, ErrorCode::General,
                    "Only DfuSe file version 1.1a is supported for DfuSe format files", {}, "",
                    [](UsbEmu::DfuseDevice::Config&, DfuseOptions& o, TestSupport::Suffix& s) {
                        o.massErase = o.force = true;
                        s.bcdDfu = 0x0100;
                    },
                    kNotAFirmwareFile},
        // Commands: the first poll must show dfuDNBUSY, the last an OK status.
        FailureCase{"WrongStateAfterSetAddress",
                    {Fault::onCommand(UsbEmu::DFUSE_SET_ADDRESS).answerAtOnce(UsbEmu::dfuDNLOAD_IDLE, UsbEmu::OK)},
                    ErrorCode::General, "Wrong state after command \"SET_ADDRESS\" download",
                    {"ERASE_PAGE 0x08000000", "SET_ADDRESS 0x08000000"},
                    "state(5) = dfuDNLOAD-IDLE, status(0) = No error condition is present"},
        FailureCase{"EraseEndsInError",
                    {Fault::onCommand(UsbEmu::DFUSE_ERASE).endIn(UsbEmu::dfuERROR, UsbEmu::errERASE)},
                    ErrorCode::General, "ERASE_PAGE not correctly executed", {"ERASE_PAGE 0x08000000"}, "", {},
                    kRefused},
        FailureCase{"SecondSetAddressEndsInError",
                    {Fault::onCommand(UsbEmu::DFUSE_SET_ADDRESS).nth(2).endIn(UsbEmu::dfuERROR, UsbEmu::errTARGET)},
                    ErrorCode::General, "SET_ADDRESS not correctly executed",
                    {"ERASE_PAGE 0x08000000", "SET_ADDRESS 0x08000000", "DNLOAD 2 2048", "SET_ADDRESS 0x08000800"}},
        FailureCase{"ReadProtectedDevice", {}, ErrorCode::General, "ERASE_PAGE not correctly executed",
                    {"ERASE_PAGE 0x08000000"}, "",
                    [](UsbEmu::DfuseDevice::Config& d, DfuseOptions&, TestSupport::Suffix&) {
                        d.readProtected = true;
                    },
                    kRefused},
        // Device statuses at the end of a chunk: a Warning, then the whole chunk counts as lost.
        FailureCase{"FirstChunkEndsInErrWrite", {Fault::onData().nth(1).endIn(UsbEmu::dfuERROR, UsbEmu::errWRITE)},
                    ErrorCode::General, "Failed to write whole chunk: -1 of 2048 bytes", kFirstChunk,
                    "Chunk write failed! state(10) = dfuERROR, status(3) = Device is unable to write memory", {},
                    kRefused},
        FailureCase{"LastChunkEndsInErrVerify", {Fault::onData().nth(3).endIn(UsbEmu::dfuERROR, UsbEmu::errVERIFY)},
                    ErrorCode::General, "Failed to write whole chunk: -1 of 904 bytes", kAllChunks,
                    "Chunk write failed! state(10) = dfuERROR, status(7) = Programmed memory failed verification",
                    {}, kRefused},
        // An idle state does not make a bad status good.
        FailureCase{"ChunkIdleWithErrProg", {Fault::onData().nth(1).endIn(UsbEmu::dfuDNLOAD_IDLE, UsbEmu::errPROG)},
                    ErrorCode::General, "Failed to write whole chunk: -1 of 2048 bytes", kFirstChunk,
                    "Chunk write failed! state(5) = dfuDNLOAD-IDLE, status(6) = Program memory function failed",
                    {}, kRefused},
        // USB failures. GETSTATUS 1-2 answer the erase, 3-4 the SET_ADDRESS, 5 the first chunk.
        FailureCase{"StatusStallsAfterACommand", {Fault::on(UsbEmu::DFU_GETSTATUS).nth(1).stall()},
                    ErrorCode::General, "Error during special command \"ERASE_PAGE\" get_status",
                    {"ERASE_PAGE 0x08000000"}},
        FailureCase{"StatusStallsAfterAChunk", {Fault::on(UsbEmu::DFU_GETSTATUS).nth(5).stall()}, ErrorCode::Usb,
                    "Error during download get_status", kFirstChunk},
        FailureCase{"ChunkStalls", {Fault::onData().nth(1).stall()}, ErrorCode::Usb,
                    "req_dnload: libusb_control_transfer returned -9", kFirstChunk},
        FailureCase{"DeviceVanishesDuringAChunk", {Fault::onData().nth(2).vanish()}, ErrorCode::Usb,
                    "req_dnload: libusb_control_transfer returned -4",
                    {"ERASE_PAGE 0x08000000", "SET_ADDRESS 0x08000000", "DNLOAD 2 2048", "SET_ADDRESS 0x08000800",
                     "DNLOAD 2 2048"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A bad file is refused whole, before the device is touched, and the update ends "Failed"

struct BadFileCase {
    const char* name;
    std::function<Bytes()> file;
    int code;
    std::string text;
    std::vector<std::string> memoryMaps = UsbEmu::DfuseDevice::f405Maps();
    DfuseOptions options = {};
    std::string lineAfter = ""; // the Warning right after the Error record, when there is one
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class DfuseBadFileTest : public DfuseDownloadTest, public ::testing::WithParamInterface<BadFileCase> {};

// Every STM32 bootloader file names the same USB ids: a file for another chip shows in the map.
const char* const kNotForThisMap = "This file writes outside the memory of the USB device: it is not a firmware "
                                   "file for the USB device. Choose the .dfu file made for the USB device.";

// A first element that would be written without complaint, so a refusal shows as nothing written.
DfuseBuilder goodStart() { return std::move(DfuseBuilder().target(0).element(kFlash, 5000)); }

TEST_P(DfuseBadFileTest, NothingIsErasedOrWrittenAndTheUpdateFails)
{
    const BadFileCase& c = GetParam();
    UsbEmu::DfuseDevice::Config config;
    config.memoryMaps = c.memoryMaps;
    plug(config);

    EXPECT_FALSE(update(fileOf(c.file()), c.options));

    const std::vector<FwUpd::LogMsg> errorRecords = errors();
    ASSERT_EQ(errorRecords.size(), 1u);
    EXPECT_EQ(errorRecords[0].code, c.code);
    EXPECT_EQ(errorRecords[0].text, c.text);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(1.0f, std::string("Failed")));
    if (!c.lineAfter.empty()) {
        const std::vector<FwUpd::LogMsg> records = log.records();
        EXPECT_EQ(records.back().level, LogLevel::Warning);
        EXPECT_EQ(records.back().text, c.lineAfter);
    }

    const UsbEmu::TransferLog transfers = bus.log();
    SCOPED_TRACE(transfers.dump());
    EXPECT_THAT(transfers.dfuseSequence(), IsEmpty()) << "no erase, no address, no data";
    expectFlashHolds({}, {{kFlash, kOldContentSize}});
    // The check logs nothing but its failure.
    EXPECT_EQ(count(log.texts(LogLevel::Info), "file contains 1 DFU images"), 0u);
    EXPECT_EQ(count(log.texts(LogLevel::Info), "file contains 2 DFU images"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, DfuseBadFileTest,
    ::testing::Values(
        BadFileCase{"TruncatedHeader", [] { return goodStart().truncateTo(292).build(); }, ErrorCode::FileInvalid,
                    "File too small for a DfuSe file"},
        BadFileCase{"PrefixSignature", [] { return goodStart().signature("DfuSx").build(); },
                    ErrorCode::FileInvalid, "No valid DfuSe signature"},
        BadFileCase{"PrefixVersion", [] { return goodStart().version(2).build(); }, ErrorCode::FileInvalid,
                    "DFU format revision 2 not supported"},
        BadFileCase{"SecondTargetSignature",
                    [] { return goodStart().target(0).element(0x08004000, 100).targetSignature("Tarjet").build(); },
                    ErrorCode::FileInvalid, "No valid target signature"},
        BadFileCase{"SecondElementDataPastTheEnd",
                    [] { return goodStart().element(0x08004000, 100).elementSize(101).build(); },
                    ErrorCode::FileInvalid, "File too small for element size"},
        BadFileCase{"MoreTargetsPromisedThanPresent", [] { return goodStart().targetCount(2).build(); },
                    ErrorCode::FileInvalid, "DfuSe file is truncated: header of target 2 is missing"},
        BadFileCase{"MoreElementsPromisedThanPresent", [] { return goodStart().elementCount(2).build(); },
                    ErrorCode::FileInvalid, "DfuSe file is truncated: header of element 2 of target 1 is missing"},
        BadFileCase{"SecondElementEndsOutsideWriteableMemory",
                    [] { return goodStart().element(0x080FFFF0, 32).build(); }, ErrorCode::General,
                    "Last page at 0x0810000f is not writeable", UsbEmu::DfuseDevice::f405Maps(), {}, kNotForThisMap},
        BadFileCase{"SecondElementStartsOutsideWriteableMemory",
                    [] { return goodStart().element(0x07FFF800, 4096).build(); }, ErrorCode::General,
                    "Page at 0x07fff800 is not writeable", UsbEmu::DfuseDevice::f405Maps(), {}, kNotForThisMap},
        // A writeable but not erasable page inside a chunk: the erase the writing walk would
        // attempt there, with the address it would name.
        BadFileCase{"ChunkReachesAPageThatCannotBeErased",
                    [] { return DfuseBuilder().target(0).element(kFlash, 5000).build(); }, ErrorCode::General,
                    "Page at 0x08000400 can not be erased",
                    {"@Internal Flash  /0x08000000/01*001Kg,01*001Ke,254*001Kg"}, {}, kNotForThisMap},
        // A later element over an earlier one would land on flash that is not erased again.
        BadFileCase{"OverlappingElements", [] { return goodStart().element(0x08001000, 16).build(); },
                    ErrorCode::FileInvalid, "DfuSe elements at 0x08000000 and 0x08001000 overlap"},
        BadFileCase{"OverlappingElementsOutOfOrder",
                    [] { return DfuseBuilder().target(0).element(0x08004000, 64).element(0x08003FF0, 17).build(); },
                    ErrorCode::FileInvalid, "DfuSe elements at 0x08003ff0 and 0x08004000 overlap"},
        // Nothing for the alternate setting in use: no "Success" for a device left as it was.
        BadFileCase{"OnlyATargetForAnotherAlternateSetting",
                    [] { return DfuseBuilder().target(1).element(0x1FFFC000, 16).build(); }, ErrorCode::FileInvalid,
                    "The file holds no image for alternate setting 0 (\"Internal Flash\")"},
        BadFileCase{"OnlyEmptyElements",
                    [] { return DfuseBuilder().target(0).element(0x08004000, Bytes{}).build(); },
                    ErrorCode::FileInvalid, "The file holds no image for alternate setting 0 (\"Internal Flash\")"},
        // A mass erase would wipe the device: the file is refused before it too.
        BadFileCase{"BadFileWithMassErase", [] { return goodStart().targetCount(2).build(); },
                    ErrorCode::FileInvalid, "DfuSe file is truncated: header of target 2 is missing",
                    UsbEmu::DfuseDevice::f405Maps(), DfuseOptions{true, true, false, true}}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Real files on an emulated STM32F4 bootloader, and one of the same shape built here

struct RealFileCase {
    const char* file; // in the firmware folder, unless built
    std::vector<std::pair<uint32_t, uint32_t>> elements; // address, size, as the file's README lists them
    std::vector<std::string> erases;
    std::string failure; // empty: the update succeeds
    Bytes (*build)() = nullptr;
};

void PrintTo(const RealFileCase& c, std::ostream* os) { *os << c.file; }

// Start and size of the F4's sectors that hold old content before a test.
const std::vector<std::pair<uint32_t, uint32_t>> kF4SectorsWithOldContent = {
    {0x08000000, 0x4000}, {0x08004000, 0x4000}, {0x08008000, 0x4000},
    {0x0800C000, 0x4000}, {0x08010000, 0x10000}, {0x08020000, 0x20000}};

class DfuseRealFileTest : public DfuseDownloadTest, public ::testing::WithParamInterface<RealFileCase> {
protected:
    // Plugs a bootloader with the F4's 1 MiB flash map and loads the real file, its log lines dropped.
    std::shared_ptr<FwUpd::DfuFile> plugF4AndLoad(const std::string& path)
    {
        UsbEmu::DfuseDevice::Config config;
        config.memoryMaps = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"};
        plug(config);
        auto file = std::make_shared<FwUpd::DfuFile>(log.context);
        file->load(path);
        log.clear();
        return file;
    }

    // The case's file: built into a temporary folder, or the real one (missing says why it is not there).
    TestSupport::RealFirmware fileOnDisk(const RealFileCase& c)
    {
        if (!c.build)
            return TestSupport::realFirmware(c.file);
        built = std::make_unique<TestSupport::TempFile>(c.build());
        return {built->path(), ""};
    }

    std::unique_ptr<TestSupport::TempFile> built;
};

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t le32(const Bytes& bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

TEST_P(DfuseRealFileTest, WholeUpdateWritesEveryElementByteExact)
{
    const RealFileCase& c = GetParam();
    const TestSupport::RealFirmware onDisk = fileOnDisk(c);
    if (!onDisk.missing.empty())
        GTEST_SKIP() << onDisk.missing;
    const std::string& path = onDisk.path;
    const Bytes bytes = readFile(path);
    ASSERT_FALSE(bytes.empty()) << path;

    // The elements where the file keeps them: one target, its header after the 11-byte prefix.
    std::vector<Piece> pieces;
    size_t at = 11 + 274;
    for (const auto& element : c.elements) {
        ASSERT_LE(at + 8 + element.second, bytes.size());
        ASSERT_EQ(le32(bytes, at), element.first);
        ASSERT_EQ(le32(bytes, at + 4), element.second);
        const auto data = bytes.begin() + long(at + 8);
        pieces.push_back({element.first, Bytes(data, data + long(element.second))});
        at += 8 + element.second;
    }

    auto file = plugF4AndLoad(path);

    const bool ok = update(file);

    const std::vector<std::string> sequence = bus.log().dfuseSequence();
    if (!c.failure.empty()) {
        EXPECT_FALSE(ok);
        const std::vector<FwUpd::LogMsg> errorRecords = errors();
        ASSERT_EQ(errorRecords.size(), 1u);
        EXPECT_EQ(errorRecords[0].code, ErrorCode::General);
        EXPECT_EQ(errorRecords[0].text, c.failure);
        EXPECT_THAT(sequence, IsEmpty());
        EXPECT_EQ(progress.back(), std::make_pair(1.0f, std::string("Failed")));
        expectFlashHolds({}, {{kFlash, kOldContentSize}});
        return;
    }
    EXPECT_TRUE(ok);
    EXPECT_THAT(errors(), IsEmpty());
    EXPECT_EQ(progress.front(), std::make_pair(0.0f, std::string("Searching USB devices")));
    EXPECT_EQ(progress.back(), std::make_pair(1.0f, std::string("Success")));
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1].first, progress[i].first) << "progress went back at report " << i;
    EXPECT_THAT(linesStartingWith(sequence, "ERASE_PAGE"), ElementsAreArray(c.erases));
    std::vector<std::string> chunks = chunkSequence(pieces);
    chunks.push_back(hex("SET_ADDRESS", pieces.front().address));
    chunks.push_back("DNLOAD 2 0");
    EXPECT_THAT(linesNotStartingWith(sequence, "ERASE_PAGE"), ElementsAreArray(chunks));

    // Every element byte for byte; the sectors the file does not reach keep their content.
    std::vector<std::pair<uint32_t, uint32_t>> untouched;
    for (const auto& sector : kF4SectorsWithOldContent)
        if (std::find(c.erases.begin(), c.erases.end(), hex("ERASE_PAGE", sector.first)) == c.erases.end())
            untouched.push_back(sector);
    expectFlashHolds(pieces, untouched);
    EXPECT_EQ(stm32->leaves(), 1u);
    EXPECT_EQ(stm32->addressPointer(), pieces.front().address);
}

// One address per run of blocks: the same bytes land in the flash with far fewer commands.
TEST_P(DfuseRealFileTest, SequentialBlocksWriteEveryElementByteExact)
{
    const RealFileCase& c = GetParam();
    if (!c.failure.empty())
        GTEST_SKIP() << "refused before anything is written";
    const TestSupport::RealFirmware onDisk = fileOnDisk(c);
    if (!onDisk.missing.empty())
        GTEST_SKIP() << onDisk.missing;
    const std::string& path = onDisk.path;
    auto file = plugF4AndLoad(path);
    DfuseOptions sequential;
    sequential.sequentialBlocks = true;

    EXPECT_TRUE(update(file, sequential));

    const std::vector<std::string> sequence = bus.log().dfuseSequence();
    EXPECT_THAT(linesStartingWith(sequence, "ERASE_PAGE"), ElementsAreArray(c.erases));
    // An address for each element, again after each erase inside one, and for the leave request.
    size_t erasesInsideElements = c.erases.size();
    for (const auto& element : c.elements)
        erasesInsideElements -= size_t(count(c.erases, hex("ERASE_PAGE", element.first)));
    EXPECT_EQ(linesStartingWith(sequence, "SET_ADDRESS").size(), c.elements.size() + erasesInsideElements + 1);
    // Within a run the block numbers count up by one.
    unsigned expected = 2;
    for (const std::string& line : sequence) {
        if (line.rfind("SET_ADDRESS", 0) == 0)
            expected = 2;
        unsigned block = 0;
        if (sscanf(line.c_str(), "DNLOAD %u", &block) == 1) {
            EXPECT_EQ(block, expected++) << ::testing::PrintToString(sequence);
        }
    }

    Bytes bytes = readFile(path);
    size_t at = 11 + 274;
    for (const auto& element : c.elements) {
        const auto data = bytes.begin() + long(at + 8);
        EXPECT_TRUE(stm32->read(0, element.first, element.second) == Bytes(data, data + long(element.second)))
            << hex("element at", element.first) << " differs";
        at += 8 + element.second;
    }
    EXPECT_EQ(stm32->leaves(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, DfuseRealFileTest,
    ::testing::Values(
        RealFileCase{"micropython-f407.dfu",
                     {{0x08000000, 14784}, {0x08020000, 307392}},
                     {"ERASE_PAGE 0x08000000", "ERASE_PAGE 0x08020000", "ERASE_PAGE 0x08040000",
                      "ERASE_PAGE 0x08060000"},
                     ""},
        RealFileCase{"spike-mboot.dfu",
                     {{0x08008000, 32752}},
                     {"ERASE_PAGE 0x08008000", "ERASE_PAGE 0x0800c000"},
                     ""},
        RealFileCase{"spike-firmware.dfu",
                     {{0x08010000, 397104}},
                     {},
                     "Error: File ID 0694:0008 does not match device (0483:df11 or 0483:df11)"},
        RealFileCase{"built-f4-image",
                     {{0x08000000, 14784}, {0x08020000, 307392}},
                     {"ERASE_PAGE 0x08000000", "ERASE_PAGE 0x08020000", "ERASE_PAGE 0x08040000",
                      "ERASE_PAGE 0x08060000"},
                     "",
                     &TestSupport::twoElementF4Image}),
    [](const ::testing::TestParamInfo<RealFileCase>& info) {
        std::string name;
        for (const char* p = info.param.file; *p && *p != '.'; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)))
                name += *p;
        return name;
    });

// ---------------------------------------------------------------------------------------------
// Read-back: with DfuseOptions::verify every written element is read back before the leave

TEST_F(DfuseDownloadTest, VerificationReadsEveryElementBackBetweenTheWritesAndTheLeave)
{
    auto iface = plugAndOpen();
    ASSERT_TRUE(iface);
    options->verify = true;
    options->sequentialBlocks = true;
    const std::vector<Piece> pieces = {{kFlash, pattern(5000, 3)}, {0x08004000, pattern(100, 0x41)}};
    RecordingDownload download(
        iface, options,
        fileOf(DfuseBuilder().target(0).element(pieces[0].address, pieces[0].data).element(pieces[1].address,
                                                                                             pieces[1].data).build()));

    EXPECT_EQ(download.run(), 0);

    const UsbEmu::TransferLog transfers = bus.log();
    SCOPED_TRACE(transfers.dump());
    // Written in one run per element. Read back per element: the pointer to its start, back to
    // dfuIDLE, its first block; the pointer to its second block, back to dfuIDLE, blocks 2, 3, ...
    // of the transfer size with a short last one, back to dfuIDLE; then the leave request.
    std::vector<std::string> expected = {"SET_ADDRESS 0x08000000", "DNLOAD 2 2048", "DNLOAD 3 2048", "DNLOAD 4 904",
                                         "SET_ADDRESS 0x08004000", "DNLOAD 2 100"};
    for (const char* line :
         {"SET_ADDRESS 0x08000000", "UPLOAD 2 2048", "SET_ADDRESS 0x08000800", "UPLOAD 2 2048", "UPLOAD 3 904",
          "SET_ADDRESS 0x08004000", "UPLOAD 2 100", "SET_ADDRESS 0x08000000", "DNLOAD 2 0"})
        expected.push_back(line);
    EXPECT_THAT(linesNotStartingWith(transfers.dfuseSequence(), "ERASE_PAGE"), ElementsAreArray(expected));
    std::vector<std::string> requests = linesNotStartingWith(transfers.dfuRequests(), "GETSTATUS");
    const auto verification = std::find(requests.begin(), requests.end(), "ABORT");
    ASSERT_NE(verification, requests.end());
    EXPECT_THAT(std::vector<std::string>(verification, requests.end()),
                ElementsAre("ABORT", "DNLOAD 0 5", "ABORT", "UPLOAD 2 2048", "ABORT", "DNLOAD 0 5", "ABORT",
                            "UPLOAD 2 2048", "UPLOAD 3 904", "ABORT", "DNLOAD 0 5", "ABORT", "UPLOAD 2 100", "ABORT",
                            "DNLOAD 0 5", "DNLOAD 2 0"));
    EXPECT_THAT(errors(), IsEmpty());
    EXPECT_THAT(log.texts(LogLevel::Warning), IsEmpty());
    EXPECT_EQ(count(log.texts(LogLevel::Info), "Read back and compared 5100 bytes"), 1u);
    EXPECT_EQ(stm32->leaves(), 1u);

    // "Downloading" ends at 0.85; "Verifying" goes on from there to 0.95 over the bytes read.
    const auto first = std::find_if(progress.begin(), progress.end(),
                                    [](const auto& p) { return p.second == "Verifying"; });
    ASSERT_NE(first, progress.end());
    EXPECT_EQ(*first, std::make_pair(0.85f, std::string("Verifying")));
    EXPECT_FLOAT_EQ(std::prev(first)->first, 0.85f);
    std::vector<float> verifying;
    for (auto it = first; it != progress.end(); ++it) {
        EXPECT_EQ(it->second, "Verifying");
        verifying.push_back(it->first);
    }
    EXPECT_THAT(verifying, ElementsAre(FloatEq(0.85f), FloatEq(0.85f + 0.1f * 2048 / 5100),
                                       FloatEq(0.85f + 0.1f * 4096 / 5100), FloatEq(0.85f + 0.1f * 5000 / 5100),
                                       FloatEq(0.95f)));
    EXPECT_TRUE(download.verified());
}

// With the read-back the bar never moves back: the writes take it from 0.05 to 0.85, the read-back
// on to 0.95, the end to 1.0.
TEST_F(DfuseDownloadTest, VerifiedUpdateProgressOnlyMovesForward)
{
    plug();
    log.context->setDeviceName("MERRIDEX");
    auto file = fileOf(DfuseBuilder().target(0).element(kFlash, pattern(40000, 3)).element(0x08020000, 9000).build());
    DfuseOptions dfuse; // as the application
    dfuse.sequentialBlocks = true;
    dfuse.verify = true;

    ASSERT_TRUE(update(file, dfuse));
    EXPECT_TRUE(verified);
    EXPECT_TRUE(restarted);

    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress.front(), std::make_pair(0.0f, std::string("Searching USB devices")));
    EXPECT_EQ(progress.back(), std::make_pair(1.0f, std::string("Success")));
    std::map<std::string, std::pair<float, float>> spans; // first and last fraction of each text
    for (size_t i = 0; i < progress.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(progress[i - 1].first, progress[i].first) << "went back at report " << i;
        }
        auto span = spans.emplace(progress[i].second, std::make_pair(progress[i].first, progress[i].first));
        span.first->second.second = progress[i].first;
    }
    EXPECT_FLOAT_EQ(spans["Downloading"].first, 0.05f);
    EXPECT_FLOAT_EQ(spans["Downloading"].second, 0.85f);
    EXPECT_FLOAT_EQ(spans["Verifying"].first, 0.85f);
    EXPECT_FLOAT_EQ(spans["Verifying"].second, 0.95f);
    EXPECT_EQ(spans.size(), 4u);
}

// Block numbers end at lastBlockNumber: the read goes on from a new address pointer, blocks from 2.
TEST_F(DfuseDownloadTest, VerificationSetsTheAddressAgainBeforeTheBlockNumberRunsOut)
{
    auto iface = plugAndOpen();
    ASSERT_TRUE(iface);
    options->verify = true;
    options->sequentialBlocks = true; // written in runs of blocks 2 and 3, from 0x08000000 and 0x08001000
    const Bytes data = pattern(8000, 3);
    RecordingDownload download(iface, options, fileOf(DfuseBuilder().target(0).element(kFlash, data).build()));
    download.lastBlockNumber = 3;

    EXPECT_EQ(download.run(), 0);

    const std::vector<std::string> sequence = bus.log().dfuseSequence();
    const auto firstUpload = std::find_if(sequence.begin(), sequence.end(),
                                          [](const std::string& line) { return line.rfind("UPLOAD", 0) == 0; });
    ASSERT_NE(firstUpload, sequence.end());
    EXPECT_THAT(std::vector<std::string>(std::prev(firstUpload), sequence.end()),
                ElementsAre("SET_ADDRESS 0x08000000", "UPLOAD 2 2048", "SET_ADDRESS 0x08000800", "UPLOAD 2 2048",
                            "UPLOAD 3 2048", "SET_ADDRESS 0x08001800", "UPLOAD 2 1856", "SET_ADDRESS 0x08000000",
                            "DNLOAD 2 0"));
    EXPECT_THAT(errors(), IsEmpty());
}

struct VerifyCase {
    const char* name;
    std::function<void(UsbEmu::DfuseDevice::Config&)> device;
    std::function<void(UsbEmu::DfuseDevice&)> afterPlug;
    int code;            // of the Error record
    std::string error;   // empty: the update succeeds
    std::string warning; // the one Warning, or none
    size_t uploads;      // UPLOAD requests that reached the device
    const char* realFile = nullptr; // instead of the two test elements
    unsigned leaves = 1;            // leave requests carried out on success
    bool leftTheBus = false;        // the failure is the device's leaving
    Bytes (*builtFile)() = nullptr; // instead of the two test elements
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class DfuseVerifyTest : public DfuseDownloadTest, public ::testing::WithParamInterface<VerifyCase> {};

// A whole update as the application runs it: "Success" only when the device holds the file.
// The Warning after any failure in which the device left the bus.
const char* const kLeftTheBus =
    "The MERRIDEX left the USB bus during the update: it was unplugged, or its cable or USB port failed.";

TEST_P(DfuseVerifyTest, WholeUpdateSucceedsOnlyWhenTheFlashHoldsTheFile)
{
    const VerifyCase& c = GetParam();
    UsbEmu::DfuseDevice::Config config;
    if (c.device)
        c.device(config);
    plug(config);
    if (c.afterPlug)
        c.afterPlug(*stm32);
    log.context->setDeviceName("MERRIDEX");
    std::shared_ptr<FwUpd::DfuFile> file;
    if (c.realFile) {
        const TestSupport::RealFirmware real = TestSupport::realFirmware(c.realFile);
        if (!real.missing.empty())
            GTEST_SKIP() << real.missing;
        file = std::make_shared<FwUpd::DfuFile>(log.context);
        file->load(real.path);
        log.clear();
        progress.clear();
    } else if (c.builtFile) {
        file = fileOf(c.builtFile());
    } else {
        file = fileOf(DfuseBuilder()
                          .target(0)
                          .element(kFlash, pattern(5000, 3))
                          .element(0x08004000, pattern(3000, 0x41))
                          .build());
    }
    DfuseOptions dfuse; // as the application
    dfuse.sequentialBlocks = true;
    dfuse.verify = true;

    const bool ok = update(file, dfuse);

    const UsbEmu::TransferLog transfers = bus.log();
    SCOPED_TRACE(transfers.dump());
    const std::vector<FwUpd::LogMsg> errorRecords = errors();
    if (c.error.empty()) {
        EXPECT_TRUE(ok);
        EXPECT_THAT(errorRecords, IsEmpty());
        EXPECT_EQ(progress.back(), std::make_pair(1.0f, std::string("Success")));
        EXPECT_EQ(stm32->leaves(), c.leaves);
    } else {
        // The device stays in its bootloader: no leave request, so the user can try again.
        EXPECT_FALSE(ok);
        ASSERT_EQ(errorRecords.size(), 1u);
        EXPECT_EQ(errorRecords[0].code, c.code);
        EXPECT_EQ(errorRecords[0].text, c.error);
        EXPECT_EQ(progress.back(), std::make_pair(1.0f, std::string("Failed")));
        EXPECT_EQ(stm32->leaves(), 0u);
        EXPECT_THAT(linesStartingWith(transfers.dfuseSequence(), "DNLOAD 2 0"), IsEmpty());
        EXPECT_EQ(bus.isPresent(device), !c.leftTheBus);
    }
    if (c.warning.empty())
        EXPECT_THAT(log.texts(LogLevel::Warning), IsEmpty());
    else if (c.leftTheBus)
        EXPECT_THAT(log.texts(LogLevel::Warning), ElementsAre(kLeftTheBus, c.warning));
    else
        EXPECT_THAT(log.texts(LogLevel::Warning), ElementsAre(c.warning));
    EXPECT_EQ(transfers.count(UsbEmu::DFU_UPLOAD), c.uploads);
    // Verified: read back whole and equal, with no Warning that it was not.
    EXPECT_EQ(verified, ok && c.warning.empty());
    EXPECT_EQ(restarted, ok);
}

const char* const kNotVerified = "The MERRIDEX cannot be read back; the firmware was written but not verified";
const char* const kLeftBeforeReadBack = "The MERRIDEX left the USB bus before its firmware could be read back: put it "
                                        "back into firmware update mode and start the update again.";
const std::string kCannotReadBack = "in memory that the MERRIDEX cannot read back were written but not verified";
// The F405's flash with its second 16 KiB sector erasable and writeable but not readable.
const char* const kWriteOnlySectorMap = "@Internal Flash  /0x08000000/01*016Kg,01*016Kf,02*016Kg,01*064Kg,07*128Kg";
// After any failure once the device has been written to.
const char* const kChanged = "The MERRIDEX was being written when the update stopped: its firmware may be incomplete. "
                             "Keep it in firmware update mode (or put it back into that mode) and start the update "
                             "again before using it.";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DfuseVerifyTest,
    ::testing::Values(
        // The two test elements: 5000 bytes in 3 blocks, 3000 bytes in 2.
        VerifyCase{"FlashHoldsTheFile", {}, {}, 0, "", "", 5},
        // The sector acknowledges erase and writes and keeps its old content.
        VerifyCase{"WriteProtectedSector", {},
                   [](UsbEmu::DfuseDevice& d) { d.setWriteProtected(0, 0x08004000, 1, true); },
                   ErrorCode::Usb, "Verification failed at 0x08004000: wrote 0x41, read 0x9c", kChanged, 4},
        // The second block answers OK and never reaches the flash.
        VerifyCase{"DroppedWrite",
                   [](UsbEmu::DfuseDevice::Config& d) { d.faults.transfers.push_back(Fault::onData().nth(2).drop()); },
                   {}, ErrorCode::Usb, "Verification failed at 0x08000800: wrote 0x0b, read 0xff", kChanged, 2},
        // The map says 2 KiB pages on 16 KiB sectors: each "page" erase wipes what came before.
        VerifyCase{"MapClaimsSmallerPages",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.memoryMaps = {"@Internal Flash  /0x08000000/512*002Kg"};
                       d.flashMaps = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"};
                   },
                   {}, ErrorCode::Usb, "Verification failed at 0x08000000: wrote 0x03, read 0xff", kChanged, 1},
        // The map says 128 KiB pages on 16 KiB sectors: the second sector is never erased and
        // programming only clears bits of its old content.
        VerifyCase{"MapClaimsLargerPages",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.memoryMaps = {"@Internal Flash  /0x08000000/08*128Kg"};
                       d.flashMaps = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"};
                   },
                   {}, ErrorCode::Usb, "Verification failed at 0x08004000: wrote 0x41, read 0x00", kChanged, 4},
        // Read protection refuses the writes already; nothing is read back, and starting again will not help.
        VerifyCase{"ReadProtectedDevice", [](UsbEmu::DfuseDevice::Config& d) { d.readProtected = true; }, {},
                   ErrorCode::General, "ERASE_PAGE not correctly executed",
                   "The MERRIDEX refused to change its memory: the memory may be protected. Starting the update "
                   "again will not help.",
                   0},
        VerifyCase{"DescriptorSaysNoUpload",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.attributes = UsbEmu::DFU_CAN_DOWNLOAD | UsbEmu::DFU_WILL_DETACH;
                   },
                   {}, 0, "", kNotVerified, 0},
        // A device that refuses every UPLOAD cannot be read back (asked once and 3 times again);
        // one passing stall is asked again.
        VerifyCase{"EveryUploadStalls",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_UPLOAD).every().stall());
                   },
                   {}, 0, "", kNotVerified, 4},
        VerifyCase{"FirstUploadStallsOnce",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_UPLOAD).nth(1).stall());
                   },
                   {}, 0, "", "", 6},
        VerifyCase{"DroppedWriteAndAFirstUploadThatStallsOnce",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.faults.transfers.push_back(Fault::onData().nth(2).drop());
                       d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_UPLOAD).nth(1).stall());
                   },
                   {}, ErrorCode::Usb, "Verification failed at 0x08000800: wrote 0x0b, read 0xff", kChanged, 3},
        // Every block was confirmed, then the device went before it could be read back.
        VerifyCase{"DeviceLeavesAfterTheLastBlock",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_ABORT).nth(1).vanish());
                   },
                   {}, ErrorCode::Usb, kLeftBeforeReadBack, kChanged, 0, nullptr, 0, true},
        VerifyCase{"DeviceLeavesDuringTheReadBack",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_UPLOAD).nth(2).vanish());
                   },
                   {}, ErrorCode::Usb, kLeftBeforeReadBack, kChanged, 2, nullptr, 0, true},
        // A device that cannot upload was never going to be read back: its leaving changes nothing.
        VerifyCase{"DeviceWithoutUploadLeavesAfterTheLastBlock",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.attributes = UsbEmu::DFU_CAN_DOWNLOAD | UsbEmu::DFU_WILL_DETACH;
                       d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_ABORT).nth(1).vanish());
                   },
                   {}, 0, "", kNotVerified, 0, nullptr, 0},
        // A glitch on the bus is no sign that the device has gone.
        VerifyCase{"BusErrorOnTheFinalAbort",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_ABORT).nth(1).busError());
                   },
                   {}, ErrorCode::Usb, "Error sending dfu abort request", kChanged, 0},
        // Memory the map does not call readable is written and not uploaded; the rest must match.
        VerifyCase{"WriteOnlySector", [](UsbEmu::DfuseDevice::Config& d) { d.memoryMaps = {kWriteOnlySectorMap}; }, {},
                   0, "", "3000 bytes " + kCannotReadBack + " (from 0x08004000).", 3},
        VerifyCase{"DroppedWriteInAWriteOnlySector",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.memoryMaps = {kWriteOnlySectorMap};
                       d.faults.transfers.push_back(Fault::onData().nth(4).drop());
                   },
                   {}, 0, "", "3000 bytes " + kCannotReadBack + " (from 0x08004000).", 3},
        VerifyCase{"DroppedWriteBesideAWriteOnlySector",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.memoryMaps = {kWriteOnlySectorMap};
                       d.faults.transfers.push_back(Fault::onData().nth(2).drop());
                   },
                   {}, ErrorCode::Usb, "Verification failed at 0x08000800: wrote 0x0b, read 0xff", kChanged, 2},
        // 2 KiB pages, readable or not by turns: each element is read back in part.
        VerifyCase{"ElementsPartlyInWriteOnlyPages",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.memoryMaps = {"@Internal Flash  /0x08000000/02*002Kg,06*002Kf,01*002Kg,01*002Kf,22*002Kg,01*064Kg,07*128Kg"};
                   },
                   {}, 0, "", "1856 bytes " + kCannotReadBack + " (from 0x08001000).", 3},
        // A read changes nothing: a stalled, short or timed-out UPLOAD reads its run again from its
        // SET_ADDRESS (here the run of blocks 2 and 3 from 0x08000800 is read twice), 3 times at most.
        VerifyCase{"LaterUploadStallsOnce",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_UPLOAD).nth(3).stall());
                   },
                   {}, 0, "", "", 7},
        VerifyCase{"ShortUploadOnce",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_UPLOAD).nth(3).shortReply(100));
                   },
                   {}, 0, "", "", 7},
        VerifyCase{"UploadTimesOutOnce",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_UPLOAD).nth(3).noReply());
                   },
                   {}, 0, "", "", 7},
        VerifyCase{"UploadStallsEveryTime",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_UPLOAD).block(3).every().stall());
                   },
                   {}, ErrorCode::Usb, "Verification failed at 0x08001000: DFU_UPLOAD returned -9", kChanged, 9},
        VerifyCase{"ShortUploadEveryTime",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_UPLOAD).block(3).every().shortReply(100));
                   },
                   {}, ErrorCode::Usb, "Verification failed at 0x08001000: read 100 of 904 bytes", kChanged, 9},
        // A byte that differs is never read again.
        VerifyCase{"DroppedWriteAndAStallBeforeIt",
                   [](UsbEmu::DfuseDevice::Config& d) {
                       d.faults.transfers.push_back(Fault::onData().nth(3).drop());
                       d.faults.transfers.push_back(Fault::on(UsbEmu::DFU_UPLOAD).nth(2).stall());
                   },
                   {}, ErrorCode::Usb, "Verification failed at 0x08001000: wrote 0x13, read 0xff", kChanged, 4},
        // Real files: 8 + 151 and 16 blocks of 2048 bytes.
        VerifyCase{"RealFileMicropython", {}, {}, 0, "", "", 159, "micropython-f407.dfu"},
        VerifyCase{"RealFileSpikeMboot", {}, {}, 0, "", "", 16, "spike-mboot.dfu"},
        VerifyCase{"BuiltF4Image", {}, {}, 0, "", "", 159, nullptr, 1, false, &TestSupport::twoElementF4Image}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });


// ---------------------------------------------------------------------------------------------
// The read-back never repeats a write's placement

// Checks the read-back's invariant on a DfuSe sequence, placing block n at pointer + (n - 2) *
// blockSize as the host does: no byte is read back through the SET_ADDRESS and block number that
// wrote it, unless its block is read alone from its own address (block 2, the only UPLOAD after
// its SET_ADDRESS).
void expectNoReadRepeatsAWrite(const std::vector<std::string>& sequence, uint32_t blockSize)
{
    struct Transfer {
        uint32_t pointer;
        unsigned block;
        unsigned length;
    };
    std::map<uint32_t, std::pair<uint32_t, unsigned>> writtenBy; // byte -> pointer and block
    std::vector<std::vector<Transfer>> readRuns;                  // UPLOADs after each SET_ADDRESS
    uint32_t pointer = kFlash;
    for (const std::string& line : sequence) {
        unsigned a = 0, b = 0;
        if (sscanf(line.c_str(), "SET_ADDRESS 0x%x", &a) == 1) {
            pointer = a;
            readRuns.emplace_back();
        } else if (sscanf(line.c_str(), "DNLOAD %u %u", &a, &b) == 2 && a >= 2) {
            for (uint32_t i = 0; i < b; ++i)
                writtenBy[pointer + (a - 2) * blockSize + i] = {pointer, a};
        } else if (sscanf(line.c_str(), "UPLOAD %u %u", &a, &b) == 2 && a >= 2 && !readRuns.empty()) {
            readRuns.back().push_back({pointer, a, b});
        }
    }
    for (const std::vector<Transfer>& run : readRuns) {
        const bool alone = run.size() == 1 && run[0].block == 2;
        for (const Transfer& read : run) {
            const uint32_t start = read.pointer + (read.block - 2) * blockSize;
            for (uint32_t i = 0; i < read.length && !alone; ++i) {
                const auto writer = writtenBy.find(start + i);
                if (writer != writtenBy.end() && writer->second == std::make_pair(read.pointer, read.block)) {
                    ADD_FAILURE() << hex("byte at", start + i) << " read back through the pointer and block "
                                  << read.block << " that wrote it";
                    return;
                }
            }
        }
    }
}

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

struct PlanCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> elements; // address, size
    bool sequentialBlocks;
    std::vector<std::string> reads; // SET_ADDRESS and UPLOAD lines of the read-back
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class DfuseReadBackPlanTest : public DfuseDownloadTest, public ::testing::WithParamInterface<PlanCase> {};

// The cheapest plan that keeps the invariant: a block where a write run started is read alone; from
// the first block boundary where none started, one run.
TEST_P(DfuseReadBackPlanTest, ReadsWriteRunStartsAloneAndTheRestInOneRun)
{
    const PlanCase& c = GetParam();
    auto iface = plugAndOpen();
    ASSERT_TRUE(iface);
    options->verify = true;
    options->sequentialBlocks = c.sequentialBlocks;
    RecordingDownload download(iface, options, fileOf(containerOf(piecesOf(c.elements))));

    EXPECT_EQ(download.run(), 0);

    const std::vector<std::string> sequence = bus.log().dfuseSequence();
    SCOPED_TRACE(bus.log().dump());
    const auto firstUpload = std::find_if(sequence.begin(), sequence.end(),
                                          [](const std::string& line) { return line.rfind("UPLOAD", 0) == 0; });
    ASSERT_NE(firstUpload, sequence.end());
    std::vector<std::string> reads(std::prev(firstUpload), sequence.end() - 2); // up to the leave
    EXPECT_THAT(reads, ElementsAreArray(c.reads));
    EXPECT_TRUE(download.verified());
    expectNoReadRepeatsAWrite(sequence, 2048);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, DfuseReadBackPlanTest,
    ::testing::Values(
        // One write run: its first block alone, the rest from the second block.
        PlanCase{"OneWriteRun", {{kFlash, 5000}}, true,
                 {"SET_ADDRESS 0x08000000", "UPLOAD 2 2048", "SET_ADDRESS 0x08000800", "UPLOAD 2 2048", "UPLOAD 3 904"}},
        // Erases split the element into write runs from 0x08003540, 0x08003d40 (its chunk reaches
        // into the sector at 0x08004000) and 0x08007d40 (into 0x08008000): the two single-block
        // runs at the start are read alone, then one run reaches across the third one's start.
        PlanCase{"RunsSplitByErases", {{0x08003540, 24000}}, true,
                 {"SET_ADDRESS 0x08003540", "UPLOAD 2 2048", "SET_ADDRESS 0x08003d40", "UPLOAD 2 2048",
                  "SET_ADDRESS 0x08004540", "UPLOAD 2 2048", "UPLOAD 3 2048", "UPLOAD 4 2048", "UPLOAD 5 2048",
                  "UPLOAD 6 2048", "UPLOAD 7 2048", "UPLOAD 8 2048", "UPLOAD 9 2048", "UPLOAD 10 2048",
                  "UPLOAD 11 1472"}},
        // A pointer per block when written: every block read alone.
        PlanCase{"AnAddressPerBlock", {{kFlash, 5000}}, false,
                 {"SET_ADDRESS 0x08000000", "UPLOAD 2 2048", "SET_ADDRESS 0x08000800", "UPLOAD 2 2048",
                  "SET_ADDRESS 0x08001000", "UPLOAD 2 904"}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// After a read-back that matched every byte, the update is a Success whatever the leave meets

const char* const kNotRestarted =
    "The MERRIDEX holds the new firmware, but did not confirm its restart: unplug it and plug it in again.";

// The DFU request of a line of TransferLog::dfuRequests.
uint8_t requestOf(const std::string& line)
{
    static const char* const names[] = {"DETACH", "DNLOAD", "UPLOAD", "GETSTATUS", "CLRSTATUS", "GETSTATE", "ABORT"};
    const std::string name = line.substr(0, line.find(' '));
    for (uint8_t request = 0; request < 7; ++request)
        if (name == names[request])
            return request;
    return 0xFF;
}

// Each request from the abort after the last read to the status after the leave request meets a
// stall, a bus error or the device leaving the bus (one a time-out): a Warning, no Error. A device
// gone at the leave request or after it has left DFU mode as asked.
TEST_F(DfuseDownloadTest, LeaveStageFailureAfterAFullMatchIsASuccessWithAWarning)
{
    const Bytes data = pattern(5000, 3);
    const Bytes file = DfuseBuilder().target(0).element(kFlash, data).build();
    DfuseOptions dfuse; // as the application
    dfuse.sequentialBlocks = true;
    dfuse.verify = true;
    log.context->setDeviceName("MERRIDEX");
    plug();
    ASSERT_TRUE(update(fileOf(file), dfuse));
    const std::vector<std::string> clean = bus.log().dfuRequests();
    const auto afterReads = std::find_if(clean.rbegin(), clean.rend(), [](const std::string& line) {
                                return line.rfind("UPLOAD", 0) == 0;
                            }).base();
    ASSERT_THAT(std::vector<std::string>(afterReads, clean.end()),
                ElementsAre("ABORT", "GETSTATUS", "DNLOAD 0 5", "GETSTATUS", "GETSTATUS", "DNLOAD 2 0", "GETSTATUS"));
    const auto leaveRequest = clean.end() - 2;

    enum Action { Stall, BusError, Vanish, NoReply };
    for (auto at = afterReads; at != clean.end(); ++at) {
        for (Action action : {Stall, BusError, Vanish, NoReply}) {
            if (action == NoReply && at != afterReads + 1)
                continue; // each time-out takes 5 s: one is enough
            const uint8_t request = requestOf(*at);
            const auto nth = unsigned(std::count_if(clean.begin(), at + 1, [&](const std::string& line) {
                return requestOf(line) == request;
            }));
            Fault fault = Fault::on(request).nth(nth);
            fault = action == Stall ? fault.stall() : action == BusError ? fault.busError()
                    : action == Vanish ? fault.vanish() : fault.noReply();
            SCOPED_TRACE(*at + " #" + std::to_string(nth) + ", action " + std::to_string(int(action)));
            if (bus.isPresent(device))
                bus.unplug(device);
            UsbEmu::DfuseDevice::Config config;
            config.faults.transfers = {fault};
            plug(config);
            bus.clearLog();
            log.clear();

            EXPECT_TRUE(update(fileOf(file), dfuse)) << bus.log().dump();

            EXPECT_THAT(errors(), IsEmpty());
            EXPECT_TRUE(verified);
            EXPECT_TRUE(stm32->read(0, kFlash, data.size()) == data);
            const bool leftAsAsked = at >= leaveRequest && (action == Vanish || action == BusError);
            EXPECT_EQ(restarted, leftAsAsked);
            if (leftAsAsked)
                EXPECT_THAT(log.texts(LogLevel::Warning), IsEmpty());
            else
                EXPECT_THAT(log.texts(LogLevel::Warning), ElementsAre(kNotRestarted));
        }
    }

    // Before the read-back has matched everything, nothing changes: with a sector that cannot be
    // read back, a stalled leave request fails the update.
    if (bus.isPresent(device))
        bus.unplug(device);
    UsbEmu::DfuseDevice::Config config;
    config.memoryMaps = {"@Internal Flash  /0x08000000/01*016Kf,03*016Kg,01*064Kg,07*128Kg"};
    config.faults.transfers = {Fault::on(UsbEmu::DFU_DNLOAD).nth(5).stall()}; // 3 blocks, 2 SET_ADDRESS
    plug(config);
    log.clear();
    EXPECT_FALSE(update(fileOf(file), dfuse)) << bus.log().dump();
    EXPECT_THAT(log.texts(LogLevel::Error), ElementsAre("req_dnload: libusb_control_transfer returned -9"));
    EXPECT_FALSE(restarted);
}

// ---------------------------------------------------------------------------------------------
// What the device may make an update wait grows with the work

// A device that stays busy just under every limit of one wait and one loop (59 s, twice) on a
// 4 KiB file is given up on once the waits pass the file's allowance: base, one erase, two blocks.
TEST_F(DfuseDownloadTest, BusyLiarIsGivenUpOnWithinAMinute)
{
    UsbEmu::DfuseDevice::Config config;
    config.timing.commandMs = config.timing.eraseMs = config.timing.writeMs = 59000;
    config.faults.extraBusyPolls = 1;
    auto iface = plugAndOpen(config);
    ASSERT_TRUE(iface);
    options->verify = options->sequentialBlocks = true;
    RecordingDownload download(iface, options, fileOf(DfuseBuilder().target(0).element(kFlash, 4096).build()));

    EXPECT_THROW(download.run(), FwUpd::Error);

    const uint64_t allowed = FwUpd::WaitAllowance::kBaseMs + FwUpd::WaitAllowance::kPerEraseMs +
                             2 * FwUpd::WaitAllowance::kPerBlockMs;
    EXPECT_LE(allowed, 60000u);
    EXPECT_EQ(download.updateWaits->limitMs(download.pollLimits), allowed);
    const std::vector<FwUpd::LogMsg> errorRecords = errors();
    ASSERT_EQ(errorRecords.size(), 1u);
    EXPECT_EQ(errorRecords[0].text, "Gave up on the update: the device asked for more than " +
                                        std::to_string(allowed / 1000) + " s of waits");
    uint64_t slept = 0;
    for (unsigned wait : download.waits)
        slept += wait;
    EXPECT_LE(slept, allowed);
}

// An F4 image of a real file's shape under the poll time-outs reported in the field, read back as
// the application does: its waits stay under a third of what it is allowed.
TEST_F(DfuseDownloadTest, F4UpdateKeepsThreeTimesItsFieldWaitsInHand)
{
    UsbEmu::DfuseDevice::Config config;
    config.memoryMaps = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"};
    config.timing = UsbEmu::Timing::reportedInField();
    config.timing.takesThatLong = false; // the waits are counted, not slept
    config.timing.uploadUsPerPacket = 0;
    auto iface = plugAndOpen(config);
    ASSERT_TRUE(iface);
    options->verify = options->sequentialBlocks = true;
    const TestSupport::TempFile image(TestSupport::twoElementF4Image());
    auto file = std::make_shared<FwUpd::DfuFile>(log.context);
    file->load(image.path());
    log.clear();
    RecordingDownload download(iface, options, file);

    EXPECT_EQ(download.run(), 0);

    EXPECT_TRUE(download.verified());
    uint64_t waited = 0;
    for (unsigned wait : download.waits)
        waited += wait;
    const uint64_t allowed = download.updateWaits->limitMs(download.pollLimits);
    EXPECT_EQ(download.updateWaits->waitedMs(), waited);
    EXPECT_GT(allowed, 3 * waited) << "waited " << waited << " ms of " << allowed << " ms";
    RecordProperty("waitedMs", std::to_string(waited));
    RecordProperty("allowedMs", std::to_string(allowed));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Pages that already hold what the update would leave are compared, not erased and written

namespace {

const char* const kKeptLine = "%u of %u pages already held the file and were left as they were";

std::string keptLine(unsigned kept, unsigned pages)
{
    char text[120];
    snprintf(text, sizeof text, kKeptLine, kept, pages);
    return text;
}

// The 16 KiB sectors at the start of the F405's flash that the data blocks of a transfer sequence
// went to (block n at the pointer + (n - 2) * 2048).
std::set<uint32_t> sectorsWritten(const std::vector<std::string>& sequence)
{
    std::set<uint32_t> sectors;
    uint32_t pointer = 0;
    for (const std::string& line : sequence) {
        unsigned a = 0, b = 0;
        if (sscanf(line.c_str(), "SET_ADDRESS 0x%x", &a) == 1)
            pointer = a;
        else if (sscanf(line.c_str(), "DNLOAD %u %u", &a, &b) == 2 && a >= 2 && b > 0)
            for (uint32_t at = pointer + (a - 2) * 2048; at < pointer + (a - 2) * 2048 + b; at += 0x4000)
                sectors.insert(at & ~0x3FFFu);
    }
    return sectors;
}

std::set<uint32_t> sectorsErased(const std::vector<std::string>& sequence)
{
    std::set<uint32_t> sectors;
    for (const std::string& line : sequence) {
        unsigned a = 0;
        if (sscanf(line.c_str(), "ERASE_PAGE 0x%x", &a) == 1)
            sectors.insert(a & ~0x3FFFu);
    }
    return sectors;
}

} // namespace

class DfuseSkipUnchangedTest : public DfuseDownloadTest {
protected:
    // As the application runs it.
    static DfuseOptions appOptions()
    {
        DfuseOptions dfuse;
        dfuse.sequentialBlocks = true;
        dfuse.verify = true;
        dfuse.skipUnchanged = true;
        return dfuse;
    }

    // The flash as an update of the pieces leaves it: every 16 KiB sector they touch erased, then
    // the pieces written.
    void holdAsAnUpdateLeavesIt(const std::vector<Piece>& pieces)
    {
        for (const Piece& piece : pieces)
            for (uint32_t sector = piece.address & ~0x3FFFu; sector < piece.address + piece.data.size();
                 sector += 0x4000)
                stm32->load(0, sector, Bytes(0x4000, 0xFF));
        holdBytesOnly(pieces);
    }

    void holdBytesOnly(const std::vector<Piece>& pieces)
    {
        for (const Piece& piece : pieces)
            stm32->load(0, piece.address, piece.data);
    }

    // Success, verified, the flash holds the pieces; only the sectors erased in this update were
    // written; the progress never moved back.
    void expectSuccessHolding(bool ok, const std::vector<Piece>& pieces)
    {
        const std::vector<std::string> sequence = bus.log().dfuseSequence();
        EXPECT_TRUE(ok);
        expectFlashHolds(pieces, {});
        const std::set<uint32_t> erased = sectorsErased(sequence);
        for (uint32_t sector : sectorsWritten(sequence))
            EXPECT_TRUE(erased.count(sector)) << hex("written, not erased: sector", sector);
        for (size_t i = 1; i < progress.size(); ++i)
            EXPECT_LE(progress[i - 1].first, progress[i].first) << progress[i].second;
    }
};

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

// Two elements in two sectors; each row says what the flash held before.
const std::vector<std::pair<uint32_t, uint32_t>> kTwoSectors = {{kFlash, 5000}, {0x08004000, 3000}};
// Two elements that share the first sector, a gap of 0xFF between them.
const std::vector<std::pair<uint32_t, uint32_t>> kSharedSector = {{kFlash, 3000}, {kFlash + 6000, 4000}};

void asAnUpdateLeavesIt(UsbEmu::DfuseDevice& d, const std::vector<Piece>& pieces)
{
    for (const Piece& piece : pieces)
        for (uint32_t sector = piece.address & ~0x3FFFu; sector < piece.address + piece.data.size(); sector += 0x4000)
            d.load(0, sector, Bytes(0x4000, 0xFF));
    for (const Piece& piece : pieces)
        d.load(0, piece.address, piece.data);
}

// As an update leaves it, with one byte changed.
std::function<void(UsbEmu::DfuseDevice&, const std::vector<Piece>&)> changedAt(uint32_t address)
{
    return [address](UsbEmu::DfuseDevice& d, const std::vector<Piece>& pieces) {
        asAnUpdateLeavesIt(d, pieces);
        d.load(0, address, Bytes(1, uint8_t(d.read(0, address, 1)[0] ^ 0x10)));
    };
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
// update is a Success with the Warning to unplug it. Gone before that, the update fails.
TEST_F(DfuseSkipUnchangedTest, DeviceGoneAfterEveryFileByteMatchedIsASuccess)
{
    const std::vector<Piece> pieces = piecesOf({{0x08003134, 4971}}); // across two 16 KiB sectors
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
        EXPECT_FALSE(restarted);
        EXPECT_THAT(linesStartingWith(bus.log().dfuseSequence(), "ERASE_PAGE"), IsEmpty());
        expectFlashHolds(pieces, {});
        if (ok)
            EXPECT_THAT(log.texts(LogLevel::Warning), ElementsAre(kNotRestarted));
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
    const auto firstRead = std::find_if(clean.begin(), clean.end(), [](const std::string& line) {
        return line.rfind("UPLOAD", 0) == 0;
    });
    ASSERT_NE(firstRead, clean.end());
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
            EXPECT_FALSE(restarted);
            EXPECT_THAT(linesStartingWith(bus.log().dfuseSequence(), "ERASE_PAGE"), IsEmpty());
            expectFlashHolds(pieces, {});
            EXPECT_THAT(log.texts(LogLevel::Warning), ElementsAre(kNotRestarted));
        }
    }
}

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
