// Plain DFU download and the abort to dfuIDLE, through the real libusb against emulated devices.
#include "dfudownload.h"
#include "dfufinder.h"
#include "dfusebuilder.h"
#include "logrecorder.h"
#include "usbtestsupport.h"

#include "bus.h"
#include "plaindfudevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using FwUpd::DfuDownload;
using FwUpd::DfuInterface;
using TestSupport::Bytes;
using TestSupport::concat;
using TestSupport::pattern;
using TestSupport::Suffix;
using TestSupport::withSuffix;
using UsbEmu::Fault;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
namespace LogLevel = FwUpd::LogLevel;

namespace {

// The text for status 0, shared by the state lines the log is expected to hold.
const char* const kNoError = "No error condition is present";

// The bus first: it must exist before the engine's libusb context and outlive it.
class PlainDownloadTest : public ::testing::Test {
protected:
    PlainDownloadTest()
    {
        // Keeps the reports in the order they arrive, so a test can compare the whole sequence and
        // not just the last fraction.
        log.context->setProgressCallback([this](float fraction, std::string text) {
            progress.emplace_back(fraction, std::move(text));
        });
    }

    // Plugs the device, opens and claims its DFU interface, and starts the transfer log afresh.
    std::shared_ptr<DfuInterface> plugAndClaim(const UsbEmu::PlainDfuDevice::Config& config)
    {
        // The fixture keeps its own reference, so a test can still ask for the device's state and
        // image after the transfer.
        device = std::make_shared<UsbEmu::PlainDfuDevice>(config);
        bus.plug(device);
        // Callers assert on the returned pointer before using it, as a failed open should end the
        // test there.
        return TestSupport::openOnlyInterface(bus, log);
    }

    // Takes the bytes through the file loader, so a suffix or prefix is recognized as it would be
    // in a file on disk.
    std::shared_ptr<FwUpd::DfuFile> fileOf(const Bytes& bytes)
    {
        return TestSupport::loadFile(log, bytes);
    }

    // The DNLOAD requests that reached the device, as "DNLOAD block length".
    std::vector<std::string> downloads() const
    {
        // Searching backwards from index 0 can match only at the start, which makes this a prefix
        // test.
        std::vector<std::string> out;
        for (const std::string& request : bus.log().dfuRequests())
            if (request.rfind("DNLOAD", 0) == 0)
                out.push_back(request);
        return out;
    }

    std::vector<float> fractions() const
    {
        std::vector<float> out;
        for (const auto& report : progress)
            out.push_back(report.first);
        return out;
    }

    UsbEmu::Bus bus;
    LogRecorder log{LogLevel::Debug}; // Trace would switch on libusb's own debug output
    std::vector<std::pair<float, std::string>> progress;
    std::shared_ptr<UsbEmu::PlainDfuDevice> device;
};

// ---------------------------------------------------------------------------------------------
// Downloads that succeed: blocks, the completion packet, what the device holds, progress, log.

struct PlainCase {
    const char* name;
    Bytes file;
    // The block size used is the larger of this and maxPacketSize0: 8 with a packet size of 64
    // gives blocks of 64.
    uint16_t transferSize;
    uint8_t maxPacketSize0;
    std::vector<std::string> sizeLines;  // the Info lines of the transfer-size choice
    std::vector<std::string> downloads;  // every DNLOAD, completion packet included
    // A suffix is missing from it, while a prefix is part of it.
    Bytes image;                         // what the device holds afterwards
    // Starts at 0.05 and ends at 0.95 after the completion packet. In between, each block reports
    // 0.05 + 0.9 * sent / (image size + length of that block). For 2500 bytes in blocks of 1024,
    // the first gives 1024 / 3524, about 0.31, and the short last one 2500 / 2952, about 0.81. An
    // empty image has no middle reports.
    std::vector<double> progress;
};
void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

// PlainDownloadTest is already a ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class PlainDownloadCaseTest : public PlainDownloadTest, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainDownloadCaseTest, SendsTheImageInBlocksThenTheCompletionPacket)
{
    const PlainCase& c = GetParam();
    UsbEmu::PlainDfuDevice::Config config;
    config.transferSize = c.transferSize;
    config.maxPacketSize0 = c.maxPacketSize0;
    // The template argument is spelled out because the two fields have different integer types,
    // from which std::max could not deduce one.
    config.largestBlock = std::max<uint16_t>(c.transferSize, c.maxPacketSize0); // as large as its pipe takes
    config.acceptsEmptyDownload = true; // so that an empty image can manifest
    config.manifestPolls = 0;           // manifestation over with the first status
    auto iface = plugAndClaim(config);
    ASSERT_TRUE(iface);
    auto file = fileOf(c.file);

    DfuDownload download(iface, file);
    // The result counts the bytes sent as image data: 108 for the prefixed case, its 8 prefix
    // bytes included, and 100 where only a suffix was attached.
    EXPECT_EQ(download.run(), int(c.image.size()));

    EXPECT_THAT(downloads(), ElementsAreArray(c.downloads)) << bus.log().dump();
    EXPECT_EQ(device->manifestations(), 1u);
    EXPECT_EQ(device->manifestedImage(), c.image);

    // Stops on a different count, because the loop uses the index of one list to read the other.
    ASSERT_EQ(progress.size(), c.progress.size());
    for (size_t i = 0; i < progress.size(); ++i) {
        EXPECT_FLOAT_EQ(progress[i].first, float(c.progress[i])) << "report " << i;
        EXPECT_EQ(progress[i].second, "Downloading");
    }

    // Info records are compared as one ordered list, with the size lines first. The byte total is
    // logged at Verbose, so its place among them is not checked.
    std::vector<std::string> infos = c.sizeLines;
    infos.push_back("Copying data from PC to USB device");
    // With no manifestation polls configured, the first status after the completion packet already
    // shows state 8, and nothing further is polled. The line break belongs to the logged text.
    infos.push_back(std::string("state(8) = dfuMANIFEST-WAIT-RESET, status(0) = ") + kNoError + "\n");
    infos.push_back("Done!");
    EXPECT_THAT(log.texts(LogLevel::Info), ElementsAreArray(infos));
    EXPECT_THAT(log.texts(LogLevel::Verbose), ElementsAre("Sent a total of " + std::to_string(c.image.size()) + " bytes"));
    EXPECT_THAT(log.texts(LogLevel::Warning), IsEmpty());
    EXPECT_THAT(log.texts(LogLevel::Error), IsEmpty());
}

// Takes up 8 bytes, which is why 100 bytes of data behind it go out as "DNLOAD 0 108".
const Bytes kTiPrefix = TestSupport::tiPrefix(0x0008, 100);
// DFU 1.1 in BCD, which marks a plain file; DfuSe files carry 0x011A.
const Suffix kPlainSuffix = Suffix{}.withDfuVersion(0x0110);

// Block numbers count up from 0, and the empty completion packet takes the next one: 2500 bytes go
// as 1024, 1024 and 452 in blocks 0 to 2, then block 3 with length 0. The empty packet is needed
// after a full last block too, as the 64-byte case shows, and it is the sole request for an empty
// image.
INSTANTIATE_TEST_SUITE_P(
    Images, PlainDownloadCaseTest,
    ::testing::Values(
        PlainCase{"EmptyImageSendsOnlyTheCompletionPacket", {}, 1024, 64,
                  {"Device returned transfer size 1024"}, {"DNLOAD 0 0"}, {}, {0.05, 0.95}},
        PlainCase{"LastBlockShortThenEmptyBlock", pattern(2500), 1024, 64,
                  {"Device returned transfer size 1024"},
                  {"DNLOAD 0 1024", "DNLOAD 1 1024", "DNLOAD 2 452", "DNLOAD 3 0"}, pattern(2500),
                  {0.05, 0.05 + 0.9 * 1024 / 3524, 0.05 + 0.9 * 2048 / 3524, 0.05 + 0.9 * 2500 / 2952, 0.95}},
        PlainCase{"TransferSizeRaisedToThePacketSize", pattern(150), 8, 64,
                  {"Device returned transfer size 8", "Adjusted transfer size to 64"},
                  {"DNLOAD 0 64", "DNLOAD 1 64", "DNLOAD 2 22", "DNLOAD 3 0"}, pattern(150),
                  {0.05, 0.05 + 0.9 * 64 / 214, 0.05 + 0.9 * 128 / 214, 0.05 + 0.9 * 150 / 172, 0.95}},
        PlainCase{"TransferSizeEqualToThePacketSizeKept", pattern(64), 64, 64,
                  {"Device returned transfer size 64"}, {"DNLOAD 0 64", "DNLOAD 1 0"}, pattern(64),
                  {0.05, 0.05 + 0.9 * 64 / 128, 0.95}},
        PlainCase{"SuffixLeftOff", withSuffix(pattern(100), kPlainSuffix), 1024, 64,
                  {"Device returned transfer size 1024"}, {"DNLOAD 0 100", "DNLOAD 1 0"}, pattern(100),
                  {0.05, 0.05 + 0.9 * 100 / 200, 0.95}},
        PlainCase{"PrefixSentWithTheImage", withSuffix(concat(kTiPrefix, pattern(100)), kPlainSuffix), 1024, 64,
                  {"Device returned transfer size 1024"}, {"DNLOAD 0 108", "DNLOAD 1 0"},
                  concat(kTiPrefix, pattern(100)), {0.05, 0.05 + 0.9 * 108 / 216, 0.95}}),
    [](const ::testing::TestParamInfo<PlainCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Waiting for the device.

TEST_F(PlainDownloadTest, BusyDeviceIsPolledAgainAfterItsPollTimeout)
{
    UsbEmu::PlainDfuDevice::Config config;
    config.timing.writeMs = 20;
    config.faults.extraBusyPolls = 2; // dfuDNBUSY three times per block
    config.manifestPolls = 0;
    auto iface = plugAndClaim(config);
    ASSERT_TRUE(iface);

    DfuDownload download(iface, fileOf(pattern(1500)));
    EXPECT_EQ(download.run(), 1500);
    EXPECT_EQ(device->manifestedImage(), pattern(1500));

    // The usual busy reply plus the two extra ones, each asking for 20 ms, then the idle reply
    // that lets the next block go out.
    const std::vector<std::string> perBlock = {
        "GETSTATUS -> dfuDNBUSY OK 20ms", "GETSTATUS -> dfuDNBUSY OK 20ms", "GETSTATUS -> dfuDNBUSY OK 20ms",
        "GETSTATUS -> dfuDNLOAD-IDLE OK 0ms"};
    // 1500 bytes split into 1024 and 476. The completion packet gets a single status request
    // because manifestation takes no polls here.
    std::vector<std::string> expected = {"DNLOAD 0 1024"};
    expected.insert(expected.end(), perBlock.begin(), perBlock.end());
    expected.push_back("DNLOAD 1 476");
    expected.insert(expected.end(), perBlock.begin(), perBlock.end());
    expected.push_back("DNLOAD 2 0");
    expected.push_back("GETSTATUS -> dfuMANIFEST-WAIT-RESET OK 0ms");
    // Filtering out other traffic makes the record after a status request the next DFU request,
    // which the timing check below relies on.
    const UsbEmu::TransferLog transfers = bus.log().dfuOnly();
    ASSERT_THAT(transfers.dfuRequests(true), ElementsAreArray(expected)) << transfers.dump();

    // Never earlier than the device asked for.
    for (size_t i = 0; i + 1 < transfers.size(); ++i) {
        // In a status reply, byte 0 is the status, bytes 1 to 3 the poll timeout and byte 4 the
        // state. Only busy replies demand a wait.
        if (transfers[i].isDfu(UsbEmu::DFU_GETSTATUS) && transfers[i].reply.at(4) == UsbEmu::dfuDNBUSY) {
            EXPECT_GE(transfers[i + 1].timeMs - transfers[i].timeMs, 20.0) << transfers[i + 1].describe();
        }
    }
}

TEST_F(PlainDownloadTest, ManifestationIsFollowedUntilTheDeviceLeavesIt)
{
    UsbEmu::PlainDfuDevice::Config config;
    // Adds the bit to the default attributes without replacing them. A manifestation-tolerant
    // device goes back to dfuIDLE when done and does not wait for a reset.
    config.attributes |= UsbEmu::DFU_MANIFESTATION_TOLERANT;
    config.manifestPolls = 3;
    auto iface = plugAndClaim(config);
    ASSERT_TRUE(iface);

    DfuDownload download(iface, fileOf(pattern(300)));
    EXPECT_EQ(download.run(), 300);
    EXPECT_EQ(device->manifestedImage(), pattern(300));
    EXPECT_EQ(device->state(), UsbEmu::dfuIDLE);

    const std::string manifest = std::string("state(7) = dfuMANIFEST, status(0) = ") + kNoError + "\n";
    // Three polls find the device still in dfuMANIFEST and the fourth finds dfuIDLE, with one Info
    // line for each. "Done!" follows only after the last.
    EXPECT_THAT(log.texts(LogLevel::Info),
                ElementsAre("Device returned transfer size 1024", "Copying data from PC to USB device", manifest,
                            manifest, manifest, std::string("state(2) = dfuIDLE, status(0) = ") + kNoError + "\n",
                            "Done!"));

    // Four polls after the completion packet, each of the first three a second after the one before.
    const std::vector<UsbEmu::TransferRecord> transfers = bus.log().dfuOnly().records();
    size_t completion = 0;
    // The bounds test comes first so that the index is valid. If no empty DNLOAD is found,
    // completion equals the size and the assertion below ends the test before the loops run.
    while (completion < transfers.size() && !(transfers[completion].isDfu(UsbEmu::DFU_DNLOAD) &&
                                               transfers[completion].setup.wLength == 0))
        ++completion;
    // The completion packet itself plus its four status requests, with nothing after them.
    ASSERT_EQ(transfers.size(), completion + 5) << bus.log().dump();
    for (size_t i = completion + 1; i < transfers.size(); ++i)
        EXPECT_TRUE(transfers[i].isDfu(UsbEmu::DFU_GETSTATUS)) << transfers[i].describe();
    // Starts at the second poll, since no minimum delay is required between the completion packet
    // and the first one.
    for (size_t i = completion + 2; i < transfers.size(); ++i)
        EXPECT_GE(transfers[i].timeMs - transfers[i - 1].timeMs, 1000.0) << transfers[i].describe();
}

TEST_F(PlainDownloadTest, DeviceThatResetsDuringManifestationEndsWellWithAWarning)
{
    UsbEmu::PlainDfuDevice::Config config;
    config.leavesAfterManifest = true;
    auto iface = plugAndClaim(config);
    ASSERT_TRUE(iface);

    DfuDownload download(iface, fileOf(pattern(2000)));
    // The device disappears once it has the whole image, so a status that cannot be read at this
    // point counts as a warning and the full byte count is still returned.
    EXPECT_EQ(download.run(), 2000);
    EXPECT_EQ(device->manifestedImage(), pattern(2000));
    EXPECT_THAT(log.texts(LogLevel::Warning), ElementsAre("unable to read DFU status after completion"));
    EXPECT_THAT(log.texts(LogLevel::Error), IsEmpty());
    const std::vector<std::string> infos = log.texts(LogLevel::Info);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back(), std::string("state(7) = dfuMANIFEST, status(0) = ") + kNoError + "\n"); // no "Done!"
    // The completion report comes before the status is followed, so it is present although "Done!"
    // is not.
    EXPECT_FLOAT_EQ(progress.back().first, 0.95f);
}

// ---------------------------------------------------------------------------------------------
// Downloads that fail: the Error record, what was sent, and no completion report.

struct FailCase {
    const char* name;
    std::vector<Fault> faults;
    // Says where the device shows its transfer size. With Absent there is none to find, and the
    // download must fail before the first block.
    UsbEmu::PlainDfuDevice::Placement placement;
    // In these cases Usb stands for a request that failed on the bus. General covers a reply that
    // reports or reads as an error, and the missing transfer size.
    int code;
    std::string text;
    // Includes the request a fault struck, because it did reach the device.
    std::vector<std::string> downloads; // every DNLOAD that reached the device
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class PlainDownloadFailureTest : public PlainDownloadTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(PlainDownloadFailureTest, RaisesAndStopsSending)
{
    const FailCase& c = GetParam();
    UsbEmu::PlainDfuDevice::Config config;
    config.faults.transfers = c.faults;
    config.placement = c.placement;
    auto iface = plugAndClaim(config);
    ASSERT_TRUE(iface);

    // Without a fault this would go out as 1024, 1024, 452 and an empty packet, given the default
    // transfer size of 1024.
    DfuDownload download(iface, fileOf(pattern(2500)));
    log.expectRaise([&] { download.run(); }, c.code, c.text);

    EXPECT_THAT(downloads(), ElementsAreArray(c.downloads)) << bus.log().dump();
    EXPECT_EQ(device->manifestations(), 0u);
    // 0.95 is kept for an accepted completion packet, so a failed download must stay below it,
    // even when that packet is the one refused.
    for (float fraction : fractions())
        EXPECT_LT(fraction, 0.95f);
    EXPECT_THAT(log.texts(LogLevel::Warning), IsEmpty());
}

const auto kInInterface = UsbEmu::PlainDfuDevice::Placement::InInterface;
// What is sent when the second block or its status goes wrong: that block is on the list, the
// third is not.
const std::vector<std::string> kTwoBlocks = {"DNLOAD 0 1024", "DNLOAD 1 1024"};

// The second status request falls while only block 0 has been sent, the third after block 1, which
// explains the different lists. A reply cut to 4 bytes lacks the state at index 4, so it is read
// as dfuERROR with the unknown-error status 14 and not as a transfer failure. The last case
// selects by block number: 2500 bytes use blocks 0 to 2, so block 3 is the empty packet.
INSTANTIATE_TEST_SUITE_P(
    Failures, PlainDownloadFailureTest,
    ::testing::Values(
        FailCase{"NoTransferSize", {}, UsbEmu::PlainDfuDevice::Placement::Absent, FwUpd::ErrorCode::General,
                 "Transfer size must be specified", {}},
        FailCase{"DeviceReportsAnErrorStatusMidDownload",
                 {Fault::on(UsbEmu::DFU_DNLOAD).nth(2).endIn(UsbEmu::dfuERROR, UsbEmu::errWRITE)}, kInInterface,
                 FwUpd::ErrorCode::General,
                 "Error during download: state(10) = dfuERROR, status(3) = Device is unable to write memory",
                 kTwoBlocks},
        FailCase{"ShortStatusReply", {Fault::on(UsbEmu::DFU_GETSTATUS).nth(2).shortReply(4)}, kInInterface,
                 FwUpd::ErrorCode::General,
                 "Error during download: state(10) = dfuERROR, status(14) = Something went wrong, but the device "
                 "does not know what it was",
                 {"DNLOAD 0 1024"}},
        FailCase{"BlockStalled", {Fault::on(UsbEmu::DFU_DNLOAD).nth(2).stall()}, kInInterface,
                 FwUpd::ErrorCode::Usb, "Error during download", kTwoBlocks},
        FailCase{"StatusStalled", {Fault::on(UsbEmu::DFU_GETSTATUS).nth(3).stall()}, kInInterface,
                 FwUpd::ErrorCode::Usb, "Error during download get_status", kTwoBlocks},
        FailCase{"DeviceVanishesDuringABlock", {Fault::on(UsbEmu::DFU_DNLOAD).nth(2).vanish()}, kInInterface,
                 FwUpd::ErrorCode::Usb, "Error during download", kTwoBlocks},
        FailCase{"CompletionPacketStalled", {Fault::on(UsbEmu::DFU_DNLOAD).block(3).stall()}, kInInterface,
                 FwUpd::ErrorCode::Usb, "Error sending completion packet",
                 {"DNLOAD 0 1024", "DNLOAD 1 1024", "DNLOAD 2 452", "DNLOAD 3 0"}}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Abort to dfuIDLE.

struct AbortCase {
    const char* name;
    // The state the emulated device begins in, so an abort can be tried without downloading first.
    uint8_t startState;
    std::vector<Fault> faults;
    // The test takes any negative value as success and then ignores text.
    int code; // -1: succeeds
    std::string text;
    // The complete list of DFU requests, compared on success and failure alike, so an extra or
    // missing one fails the case.
    std::vector<std::string> requests;
};
void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class AbortToIdleTest : public PlainDownloadTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(AbortToIdleTest, AbortsAndChecksTheState)
{
    const AbortCase& c = GetParam();
    UsbEmu::PlainDfuDevice::Config config;
    config.faults.startState = c.startState;
    config.faults.transfers = c.faults;
    auto iface = plugAndClaim(config);
    ASSERT_TRUE(iface);

    // Uses the transfer object directly, as an abort needs an interface but no file.
    FwUpd::DfuTransfer transfer(iface);
    if (c.code < 0) {
        EXPECT_NO_THROW(transfer.abortToIdle());
        // Asks the device itself as well, since returning without an exception shows only what the
        // host concluded.
        EXPECT_EQ(device->state(), UsbEmu::dfuIDLE);
        EXPECT_THAT(log.texts(LogLevel::Error), IsEmpty());
    } else {
        log.expectRaise([&] { transfer.abortToIdle(); }, c.code, c.text);
    }
    EXPECT_THAT(bus.log().dfuRequests(), ElementsAreArray(c.requests));
}

// The abort is confirmed with a status request, which is left out when the abort itself is
// refused: a device in dfuERROR leaves that state by clearing its status, not by an abort. In the
// last case the abort went through, but the shortened reply has no state byte and cannot show
// dfuIDLE, so it ends in a General error and not a Usb one.
INSTANTIATE_TEST_SUITE_P(
    States, AbortToIdleTest,
    ::testing::Values(
        AbortCase{"FromDownloadIdle", UsbEmu::dfuDNLOAD_IDLE, {}, -1, "", {"ABORT", "GETSTATUS"}},
        AbortCase{"AbortRefusedInError", UsbEmu::dfuERROR, {}, FwUpd::ErrorCode::Usb,
                  "Error sending dfu abort request", {"ABORT"}},
        AbortCase{"StatusStalled", UsbEmu::dfuDNLOAD_IDLE, {Fault::on(UsbEmu::DFU_GETSTATUS).stall()},
                  FwUpd::ErrorCode::Usb, "Error during abort get_status", {"ABORT", "GETSTATUS"}},
        AbortCase{"NotIdleAfterwards", UsbEmu::dfuDNLOAD_IDLE, {Fault::on(UsbEmu::DFU_GETSTATUS).shortReply(4)},
                  FwUpd::ErrorCode::General, "Failed to enter idle state on abort", {"ABORT", "GETSTATUS"}}),
    [](const ::testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

} // namespace
