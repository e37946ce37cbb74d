// The plain DFU 1.1 device model through plain libusb calls.
#include "plaindfudevice.h"
#include "runtimedevice.h"
#include "support.h"

using namespace UsbEmu;
using namespace SelfTest;
using ::testing::ElementsAre;
using Placement = PlainDfuDevice::Placement;

namespace {

struct PlacementCase {
    const char* name;
    Placement placement;
    // Used both as the descriptor's length and as its first byte: 9 for the full form, 7 for the
    // form that ends after wTransferSize.
    uint8_t length;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class FunctionalDescriptorTest : public BusTest, public ::testing::WithParamInterface<PlacementCase> {};

// Where libusb finds the descriptor: configuration extra, interface extra, GET_DESCRIPTOR.
TEST_P(FunctionalDescriptorTest, SitsWhereConfigured) {
    const PlacementCase& c = GetParam();
    PlainDfuDevice::Config cfg;
    cfg.placement = c.placement;
    cfg.functionalLength = c.length;
    cfg.maxPacketSize0 = 8;
    Rig rig(bus, std::make_shared<PlainDfuDevice>(cfg));
    ASSERT_TRUE(rig.h);
    // bmAttributes 0x03, wDetachTimeOut 1000, wTransferSize 1024, bcdDFUVersion 0x0110 (not in 7 bytes)
    Bytes wanted = Bytes{c.length, 0x21, 0x03, 0xE8, 0x03, 0x00, 0x04, 0x10, 0x01};
    // Multi-byte fields are little-endian, so E8 03 is 1000 and 00 04 is 1024. Cutting to seven
    // bytes drops just the final 10 01.
    wanted.resize(c.length);

    libusb_device* dev = libusb_get_device(rig.h);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
    EXPECT_EQ(d.bMaxPacketSize0, 8);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &config), 0);
    const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
    EXPECT_EQ(alt.bInterfaceProtocol, 2);
    // The extra pointers refer to memory owned by config, so both are copied before it is freed.
    const Bytes inConfig(config->extra, config->extra + config->extra_length);
    const Bytes inInterface(alt.extra, alt.extra + alt.extra_length);
    libusb_free_config_descriptor(config);
    // In 0x2100 the high byte is descriptor type 0x21 and the low byte index 0. Nine bytes are
    // requested in every case; a seven-byte descriptor simply comes back shorter.
    Bytes asked(9);
    const int r = libusb_control_transfer(rig.h, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x2100, 0, asked.data(), 9,
                                          kTimeoutMs);
    // A negative result is an error code, not a size, and leaves the buffer empty.
    asked.resize(r > 0 ? size_t(r) : 0);

    // Both places are checked in every case, so a descriptor that also turned up in the wrong one
    // would fail the test. Absent expects nothing in either.
    EXPECT_EQ(inConfig, c.placement == Placement::InConfiguration ? wanted : Bytes{});
    EXPECT_EQ(inInterface, c.placement == Placement::InInterface ? wanted : Bytes{});
    // A descriptor embedded in the configuration is not served on its own: GET_DESCRIPTOR stalls
    // there just as it does when there is none.
    if (c.placement == Placement::OnRequestOnly) {
        EXPECT_EQ(asked, wanted);
    } else {
        EXPECT_EQ(r, LIBUSB_ERROR_PIPE);
    }
}

INSTANTIATE_TEST_SUITE_P(Plain, FunctionalDescriptorTest,
                         ::testing::Values(PlacementCase{"InConfiguration", Placement::InConfiguration, 9},
                                           PlacementCase{"InInterface", Placement::InInterface, 9},
                                           PlacementCase{"InInterfaceDfu10", Placement::InInterface, 7},
                                           PlacementCase{"OnRequestOnly", Placement::OnRequestOnly, 9},
                                           PlacementCase{"OnRequestOnlyDfu10", Placement::OnRequestOnly, 7},
                                           PlacementCase{"Absent", Placement::Absent, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameter says whether the device is manifestation tolerant.
class ManifestationTest : public BusTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ManifestationTest, DownloadStoresBlocksInOrderThenManifests) {
    const bool tolerant = GetParam();
    PlainDfuDevice::Config cfg;
    if (tolerant)
        cfg.attributes |= DFU_MANIFESTATION_TOLERANT;
    cfg.firmware = std::make_shared<RuntimeDevice>(); // what a reset after manifestation starts
    auto dev = std::make_shared<PlainDfuDevice>(cfg);
    Rig rig(bus, dev);
    Bytes image(2500);
    // The pattern repeats every 256 bytes, so blocks 0 and 1 hold equal data. Their order is
    // proved by the blocks() check further down, not by comparing images.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7);
    for (uint16_t block = 0; block < 3; ++block) {
        // For block 2, at is 2048 and n is min(1024, 452), so the last block is a short one.
        const size_t at = block * 1024u, n = std::min<size_t>(1024, image.size() - at);
        EXPECT_EQ(dnloadAndWait(rig.h, block, Bytes(image.begin() + long(at), image.begin() + long(at + n))).state,
                  dfuDNLOAD_IDLE);
    }
    EXPECT_EQ(dev->image(), image);
    EXPECT_EQ(dev->manifestations(), 0u);
    // A zero-length download ends the image. Until then the blocks are stored but not manifested.
    ASSERT_EQ(dnload(rig.h, 3, {}), 0);
    EXPECT_EQ(getStatus(rig.h).state, dfuMANIFEST);
    EXPECT_EQ(dev->manifestedImage(), image);
    // The first poll reported dfuMANIFEST in both variants; they part at the second. A tolerant
    // device returns to dfuIDLE and can be used again, while the other waits for a reset.
    EXPECT_EQ(getStatus(rig.h).state, tolerant ? dfuIDLE : dfuMANIFEST_WAIT_RESET);
    EXPECT_THAT(dev->blocks(), ElementsAre(std::make_pair(uint16_t(0), size_t(1024)),
                                           std::make_pair(uint16_t(1), size_t(1024)),
                                           std::make_pair(uint16_t(2), size_t(452))));
    // Every poll made above has its entry in this list, so adding or removing a getStatus call
    // means changing the list too.
    EXPECT_THAT(bus.log().dfuRequests(true),
                ElementsAre("DNLOAD 0 1024", "GETSTATUS -> dfuDNBUSY OK 0ms", "GETSTATUS -> dfuDNLOAD-IDLE OK 0ms",
                            "DNLOAD 1 1024", "GETSTATUS -> dfuDNBUSY OK 0ms", "GETSTATUS -> dfuDNLOAD-IDLE OK 0ms",
                            "DNLOAD 2 452", "GETSTATUS -> dfuDNBUSY OK 0ms", "GETSTATUS -> dfuDNLOAD-IDLE OK 0ms",
                            "DNLOAD 3 0", "GETSTATUS -> dfuMANIFEST OK 0ms",
                            tolerant ? "GETSTATUS -> dfuIDLE OK 0ms" : "GETSTATUS -> dfuMANIFEST-WAIT-RESET OK 0ms"));
    // A reset makes only the non-tolerant device run its new firmware.
    EXPECT_EQ(libusb_reset_device(rig.h), tolerant ? 0 : LIBUSB_ERROR_NOT_FOUND);
    // A new context scans the bus from scratch, so it shows what is plugged in now: the runtime
    // device in place of the DFU one, or the DFU device still there.
    rig.h.close();
    Context fresh;
    EXPECT_EQ(countListed(fresh, 0x0483, 0x5740), tolerant ? 0u : 1u);
    EXPECT_EQ(countListed(fresh, 0x0483, 0xDF11), tolerant ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Plain, ManifestationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tolerant" : "NotTolerant"; });

class PlainDfuTest : public BusTest {
protected:
    // GoogleTest builds a new fixture for each test, so no device state carries over. Tests that
    // need another config replace dev before they create the Rig.
    std::shared_ptr<PlainDfuDevice> dev = std::make_shared<PlainDfuDevice>();
};

TEST_F(PlainDfuTest, InDfuErrorOnlyStatusRequestsAreAccepted) {
    Rig rig(bus, dev);
    EXPECT_EQ(dnload(rig.h, 0, {}), LIBUSB_ERROR_PIPE) << "zero-length download in dfuIDLE";
    EXPECT_EQ(getStatus(rig.h).state, dfuERROR);
    // Reading the status does not clear the error: the second GETSTATUS still finds it, and only
    // CLRSTATUS below leads back to dfuIDLE.
    EXPECT_EQ(getStatus(rig.h).status, errSTALLEDPKT);
    EXPECT_EQ(request(rig.h, DFU_ABORT), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(dnload(rig.h, 0, {1}), LIBUSB_ERROR_PIPE);
    // upload() hands back data, so the transfer result is fetched through this extra argument to
    // tell a stall from an empty upload.
    int r = 0;
    upload(rig.h, 0, 16, &r);
    EXPECT_EQ(r, LIBUSB_ERROR_PIPE);
    uint8_t state = 0;
    EXPECT_EQ(libusb_control_transfer(rig.h, 0xA1, DFU_GETSTATE, 0, 0, &state, 1, kTimeoutMs), 1);
    EXPECT_EQ(state, dfuERROR);
    EXPECT_EQ(request(rig.h, DFU_CLRSTATUS), 0);
    EXPECT_EQ(getStatus(rig.h).state, dfuIDLE);
}

TEST_F(PlainDfuTest, AbortEndsADownloadAndTheNextDownloadStartsAFreshImage) {
    Rig rig(bus, dev);
    EXPECT_EQ(dnloadAndWait(rig.h, 0, {1, 2, 3}).state, dfuDNLOAD_IDLE);
    EXPECT_EQ(request(rig.h, DFU_ABORT), 0);
    EXPECT_EQ(getStatus(rig.h).state, dfuIDLE);
    EXPECT_EQ(dnloadAndWait(rig.h, 0, {4}).state, dfuDNLOAD_IDLE);
    // The image is 4 alone, not 1, 2, 3, 4: a download begun from dfuIDLE discards what the
    // aborted one had stored.
    EXPECT_EQ(dev->image(), Bytes{4});
    EXPECT_EQ(dnload(rig.h, 1, Bytes(1025, 0)), LIBUSB_ERROR_PIPE) << "longer than wTransferSize";
}

TEST_F(PlainDfuTest, UploadReturnsTheImageInOrderAndAShortFrameEndsIt) {
    PlainDfuDevice::Config cfg;
    cfg.uploadImage = Bytes(1500, 0x5A);
    // Marks the first byte of the second block. The 1500 bytes split into 1024 and 476, so rest[0]
    // shows that block 1 continues exactly where block 0 ended.
    cfg.uploadImage[1024] = 0x01;
    dev = std::make_shared<PlainDfuDevice>(cfg);
    Rig rig(bus, dev);
    EXPECT_EQ(upload(rig.h, 0, 1024), Bytes(1024, 0x5A));
    EXPECT_EQ(getStatus(rig.h).state, dfuUPLOAD_IDLE);
    const Bytes rest = upload(rig.h, 1, 1024);
    ASSERT_EQ(rest.size(), 476u);
    EXPECT_EQ(rest[0], 0x01);
    // 476 bytes is less than the 1024 requested, which ends the upload and returns the device to
    // dfuIDLE without an abort. The abort after it is accepted all the same.
    EXPECT_EQ(getStatus(rig.h).state, dfuIDLE);
    EXPECT_EQ(request(rig.h, DFU_ABORT), 0);
}

TEST_F(PlainDfuTest, WithoutBusyStateTheFirstPollAlreadySaysDnloadIdle) {
    PlainDfuDevice::Config cfg;
    cfg.busyState = false;
    dev = std::make_shared<PlainDfuDevice>(cfg);
    Rig rig(bus, dev);
    // Uses dnload() instead of dnloadAndWait() so that the next line sees the very first poll.
    ASSERT_EQ(dnload(rig.h, 0, {9}), 1);
    EXPECT_EQ(getStatus(rig.h).state, dfuDNLOAD_IDLE);
    EXPECT_EQ(dev->image(), Bytes{9});
}

TEST_F(PlainDfuTest, ADeviceThatLeavesAfterManifestationCannotBeAskedAgain) {
    PlainDfuDevice::Config cfg;
    cfg.leavesAfterManifest = true;
    dev = std::make_shared<PlainDfuDevice>(cfg);
    Rig rig(bus, dev);
    EXPECT_EQ(dnloadAndWait(rig.h, 0, {7}).state, dfuDNLOAD_IDLE);
    ASSERT_EQ(dnload(rig.h, 1, {}), 0);
    // This poll is still answered; the device is gone by the next one, so the host never reads a
    // state after dfuMANIFEST.
    EXPECT_EQ(getStatus(rig.h).state, dfuMANIFEST);
    EXPECT_EQ(getStatus(rig.h).result, LIBUSB_ERROR_NO_DEVICE);
    // The model object outlives its unplugging because the test shares ownership of it, so the
    // image can still be inspected.
    EXPECT_EQ(dev->manifestedImage(), Bytes{7});
    EXPECT_FALSE(bus.isPresent(rig.id));
}

} // namespace
