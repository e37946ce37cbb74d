// DfuSe downloads through the real libusb against the emulated STM32 system bootloader: what the
// writing walk sends, in which order, what ends up in the flash, and how it fails.
#include "dfusedownloadtest.h"

using namespace DfuseTest;

namespace {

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

    EXPECT_EQ(count(log.texts(LogLevel::Info), "Limited transfer size to 4096, the most one USB control transfer can carry"),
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
// A device that answers the update's first erase or write with a status error: it is unchanged, and
// another attempt will not help. A refusal after a page was erased is the updater's to advise on
// (the firmware may be incomplete: start again).
const char* const kRefused =
    "The USB device refused to change its memory: the memory may be protected. Starting the update again will not help: "
    "contact the USB device's maker through the firmware page; the USB device is unchanged.";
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
                    ""},
        FailureCase{"LastChunkEndsInErrVerify", {Fault::onData().nth(3).endIn(UsbEmu::dfuERROR, UsbEmu::errVERIFY)},
                    ErrorCode::General, "Failed to write whole chunk: -1 of 904 bytes", kAllChunks,
                    "Chunk write failed! state(10) = dfuERROR, status(7) = Programmed memory failed verification",
                    {}, ""},
        // An idle state does not make a bad status good.
        FailureCase{"ChunkIdleWithErrProg", {Fault::onData().nth(1).endIn(UsbEmu::dfuDNLOAD_IDLE, UsbEmu::errPROG)},
                    ErrorCode::General, "Failed to write whole chunk: -1 of 2048 bytes", kFirstChunk,
                    "Chunk write failed! state(5) = dfuDNLOAD-IDLE, status(6) = Program memory function failed",
                    {}, ""},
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
