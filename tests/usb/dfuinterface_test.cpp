// DFU class requests and handle management, through the real libusb against emulated devices.
#include "dfufinder.h"
#include "dfuinterface.h"
#include "logrecorder.h"
#include "usbtestsupport.h"

#include "bus.h"
#include "dfusedevice.h"
#include "plaindfudevice.h"
#include "runtimedevice.h"

#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <functional>
#include <memory>

using FwUpd::DfuInterface;
using FwUpd::DfuStatus;
using UsbEmu::Bytes;

namespace {

// The bus first: it must exist before the engine's libusb context and outlive it.
class DfuInterfaceTest : public ::testing::Test {
protected:
    // The model is moved into the bus, so a test that needs its device afterwards keeps its own
    // shared_ptr copy. Callers assert the returned record before using it, and
    // CloseReleasesAClaimedInterfaceFirstAndIsIdempotent relies on it coming back both open and
    // claimed.
    std::shared_ptr<DfuInterface> plugAndOpen(std::shared_ptr<UsbEmu::DeviceModel> model)
    {
        bus.plug(std::move(model));
        return TestSupport::openOnlyInterface(bus, log, 0);
    }

    // Members are built in declaration order and destroyed in reverse, so swapping these two would
    // break the lifetime rule above.
    UsbEmu::Bus bus;
    LogRecorder log{FwUpd::LogLevel::Debug}; // Trace would switch on libusb's own debug output
};

// One row pairs a call with the setup packet it must produce. wIndex has no field because the test
// expects 1 for every row, and out stays empty for reads and for requests without a data stage.
struct RequestCase {
    const char* name;
    std::function<int(DfuInterface&)> issue;
    // 0x21 is a class request to an interface, host to device; 0xA1 is the same with the direction
    // bit 0x80 set, for requests that read.
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wLength;
    Bytes out;
};

class DfuRequestTest : public DfuInterfaceTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(DfuRequestTest, IssuesExactlyOneControlTransferOnTheDfuInterface)
{
    const RequestCase& c = GetParam();
    // The DFU interface sits behind a vendor interface, so wIndex must be 1, not 0.
    UsbEmu::RuntimeDevice::Config config;
    config.dfuInterface = 1;
    auto iface = plugAndOpen(std::make_shared<UsbEmu::RuntimeDevice>(config));
    ASSERT_TRUE(iface);
    ASSERT_EQ(iface->interfaceNumber, 1);

    // The return value is dropped on purpose: the subject is the packet sent, whatever the device
    // answers.
    c.issue(*iface);
    const UsbEmu::TransferLog transfers = bus.log().dfuOnly();
    // Must be an ASSERT, since transfers[0] is read next and an empty log has no such element. A
    // call that added a request of its own, say a GETSTATUS after a download, would give 2 and
    // fail here.
    ASSERT_EQ(transfers.size(), 1u) << transfers.dump();
    const UsbEmu::TransferRecord& r = transfers[0];
    EXPECT_EQ(r.setup.bmRequestType, c.bmRequestType);
    EXPECT_EQ(r.setup.bRequest, c.bRequest);
    EXPECT_EQ(r.setup.wValue, c.wValue);
    EXPECT_EQ(r.setup.wIndex, 1);
    EXPECT_EQ(r.setup.wLength, c.wLength);
    EXPECT_EQ(r.out, c.out);
}

// RequestOut sends only 2 of these 3 bytes and expects A5 5A, which shows that the length argument
// decides what goes out, not the array.
const uint8_t kBlock[3] = {0xA5, 0x5A, 0x01};
// At namespace scope so that the captureless Upload lambda can name it; its 16 bytes match the
// length that case requests.
uint8_t g_inBuffer[16];

// wValue carries the timeout for Detach, the block number for Download and Upload, and 0 for the
// status, state and abort requests. EmptyDownload passes a null pointer with length 0 and must
// still produce a transfer. The case names become test name suffixes, so they must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Requests, DfuRequestTest,
    ::testing::Values(
        RequestCase{"Detach", [](DfuInterface& i) { return i.detach(1000); }, 0x21, 0, 1000, 0, {}},
        RequestCase{"Download", [](DfuInterface& i) { return i.download(7, kBlock, 3); }, 0x21, 1, 7, 3,
                    {0xA5, 0x5A, 0x01}},
        RequestCase{"EmptyDownload", [](DfuInterface& i) { return i.download(3, nullptr, 0); }, 0x21, 1, 3, 0, {}},
        RequestCase{"Upload", [](DfuInterface& i) { return i.upload(2, g_inBuffer, 16); }, 0xA1, 2, 2, 16, {}},
        RequestCase{"GetStatus", [](DfuInterface& i) { DfuStatus s; return i.getStatus(s); }, 0xA1, 3, 0, 6, {}},
        RequestCase{"ClearStatus", [](DfuInterface& i) { return i.clearStatus(); }, 0x21, 4, 0, 0, {}},
        RequestCase{"GetState", [](DfuInterface& i) { return i.getState(); }, 0xA1, 5, 0, 1, {}},
        RequestCase{"Abort", [](DfuInterface& i) { return i.abort(); }, 0x21, 6, 0, 0, {}},
        RequestCase{"RequestOut", [](DfuInterface& i) { return i.requestOut(0x42, 0x1234, kBlock, 2); }, 0x21,
                    0x42, 0x1234, 2, {0xA5, 0x5A}}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

TEST_F(DfuInterfaceTest, GetStatusDecodesTheSixByteReply)
{
    UsbEmu::PlainDfuDevice::Config config;
    config.timing.writeMs = 10000; // reported only: the device does not take that long
    auto device = std::make_shared<UsbEmu::PlainDfuDevice>(config);
    auto iface = plugAndOpen(device);
    ASSERT_TRUE(iface);

    // The download has to come first: it gives the device a block to write, which the next
    // GETSTATUS reports as busy along with the write time.
    ASSERT_EQ(iface->download(0, kBlock, 3), 3);
    DfuStatus status;
    EXPECT_EQ(iface->getStatus(status), 6);
    EXPECT_EQ(status.bStatus, 0);
    // The three bytes are little-endian: 0x10 + 0x27 * 256 = 16 + 9984 = 10000.
    EXPECT_EQ(status.bwPollTimeout, 10000u); // bytes 10 27 00
    EXPECT_EQ(status.bState, FwUpd::DfuState::DfuDnbusy);
    EXPECT_EQ(status.iString, 0);
    EXPECT_EQ(iface->getState(), FwUpd::DfuState::DfuDnbusy); // until the next GETSTATUS
}

// The vendor and product pair selects the quirk. The device still reports 10000 ms, but getStatus
// hands back 5, while the length and state come through as usual.
TEST_F(DfuInterfaceTest, ShortPollTimeoutQuirkReportsFiveMilliseconds)
{
    UsbEmu::PlainDfuDevice::Config config;
    config.vendor = 0x1D50;
    config.product = 0x5118;
    config.timing.writeMs = 10000;
    auto iface = plugAndOpen(std::make_shared<UsbEmu::PlainDfuDevice>(config));
    ASSERT_TRUE(iface);
    EXPECT_EQ(iface->quirks, FwUpd::DfuQuirk::ShortPollTimeout);

    ASSERT_EQ(iface->download(0, kBlock, 3), 3);
    DfuStatus status;
    EXPECT_EQ(iface->getStatus(status), 6);
    EXPECT_EQ(status.bwPollTimeout, 5u);
    EXPECT_EQ(status.bState, FwUpd::DfuState::DfuDnbusy);
}

TEST_F(DfuInterfaceTest, ShortOrFailedRepliesKeepThePresetsAndGetStateSaysMinusOne)
{
    UsbEmu::PlainDfuDevice::Config config;
    // nth counts separately for each request, so these four faults line up with the two getStatus
    // and two getState calls below. An extra GETSTATUS or GETSTATE before them would shift the
    // faults onto the wrong calls.
    config.faults.transfers.push_back(UsbEmu::Fault::on(UsbEmu::DFU_GETSTATUS).nth(1).shortReply(4));
    config.faults.transfers.push_back(UsbEmu::Fault::on(UsbEmu::DFU_GETSTATUS).nth(2).stall());
    config.faults.transfers.push_back(UsbEmu::Fault::on(UsbEmu::DFU_GETSTATE).nth(1).stall());
    config.faults.transfers.push_back(UsbEmu::Fault::on(UsbEmu::DFU_GETSTATE).nth(2).shortReply(0));
    auto iface = plugAndOpen(std::make_shared<UsbEmu::PlainDfuDevice>(config));
    ASSERT_TRUE(iface);

    DfuStatus status;
    // A stale value that getStatus must overwrite. Four bytes would cover the status and the whole
    // timeout, yet a short reply is not decoded in part: the error presets stand and the timeout
    // becomes 0.
    status.bwPollTimeout = 77;
    EXPECT_EQ(iface->getStatus(status), 4);
    EXPECT_EQ(status.bStatus, FwUpd::DfuStatusCode::errUNKNOWN);
    EXPECT_EQ(status.bState, FwUpd::DfuState::DfuError);
    EXPECT_EQ(status.bwPollTimeout, 0u);
    EXPECT_EQ(status.iString, 0);

    EXPECT_EQ(iface->getStatus(status), -9); // LIBUSB_ERROR_PIPE, unchanged
    EXPECT_EQ(status.bState, FwUpd::DfuState::DfuError);

    EXPECT_EQ(iface->getState(), -1); // stalled
    // The transfer succeeds with zero bytes here. Returning 0 would be wrong, because 0 is itself
    // a DFU state (appIDLE).
    EXPECT_EQ(iface->getState(), -1); // moved nothing
}

TEST_F(DfuInterfaceTest, CloseReleasesAClaimedInterfaceFirstAndIsIdempotent)
{
    auto iface = plugAndOpen(std::make_shared<UsbEmu::DfuseDevice>());
    ASSERT_TRUE(iface);
    ASSERT_TRUE(iface->isOpen && iface->isClaimed);
    // Drops the claim made while opening, so the counts below cover only this test's own calls.
    bus.resetStats();

    iface->close();
    EXPECT_FALSE(iface->isClaimed);
    EXPECT_FALSE(iface->isOpen);
    EXPECT_EQ(iface->handle, nullptr);
    // The kernel also drops a claim when the file descriptor closes, without this ioctl, so a
    // count of 1 shows an explicit release.
    EXPECT_EQ(bus.stats().ioctls[USBDEVFS_RELEASEINTERFACE], 1u);

    iface->close();
    iface->release();
    EXPECT_EQ(bus.stats().ioctls[USBDEVFS_RELEASEINTERFACE], 1u);

    // open and claim are idempotent too, and the record can be opened again.
    iface->open();
    iface->open();
    iface->claim();
    iface->claim();
    // Two claim calls, one ioctl: the second sees the interface already claimed and sends nothing.
    EXPECT_EQ(bus.stats().ioctls[USBDEVFS_CLAIMINTERFACE], 1u);
    EXPECT_TRUE(iface->isOpen && iface->isClaimed);
}

TEST_F(DfuInterfaceTest, OpenFailureRaisesWithCodeOneAndStaysClosed)
{
    auto device = std::make_shared<UsbEmu::DfuseDevice>();
    bus.plug(device);
    FwUpd::DfuFinder finder(log.context);
    finder.altIndex = 0;
    FwUpd::DfuInterfaceList found = finder.find();
    ASSERT_EQ(found.size(), 1u);
    // The record in found outlives the device it describes, so discovery has to run before the
    // unplug.
    bus.unplug(1); // gone between discovery and open
    log.clear();
    log.expectRaise([&] { found[0]->open(); }, FwUpd::ErrorCode::Usb, "Cannot open device");
    EXPECT_FALSE(found[0]->isOpen);
}

TEST_F(DfuInterfaceTest, ClaimFailureRaisesWithCodeOneAndStaysOpenButUnclaimed)
{
    // holder must stay alive to the end of the test: its claim is what makes the second one fail.
    auto holder = plugAndOpen(std::make_shared<UsbEmu::DfuseDevice>());
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->isClaimed);

    // A second record of the same interface, opened through a handle of its own: the claim is taken.
    FwUpd::DfuFinder finder(log.context);
    finder.altIndex = 0;
    FwUpd::DfuInterfaceList found = finder.find();
    ASSERT_EQ(found.size(), 1u);
    // Opening succeeds although holder has the device open, since only the claim is exclusive.
    found[0]->open();
    log.clear();
    log.expectRaise([&] { found[0]->claim(); }, FwUpd::ErrorCode::Usb, "Cannot claim interface");
    EXPECT_TRUE(found[0]->isOpen);
    EXPECT_FALSE(found[0]->isClaimed);
    // A failed claim leaves the handle in place, so the record still has something to close.
    EXPECT_NE(found[0]->handle, nullptr);
}

} // namespace
