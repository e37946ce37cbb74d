// The read-back of a DfuSe update: every written element read back and compared before the leave,
// the plan of its reads, and the Success after a full match whatever the leave meets.
#include "dfusedownloadtest.h"

using namespace DfuseTest;

namespace {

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
                   "again will not help: contact the MERRIDEX's maker through the firmware page; the MERRIDEX is "
                   "unchanged.",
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
            expectRestartJudged(device);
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


} // namespace
