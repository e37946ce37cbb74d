// The STM32 DfuSe bootloader model through plain libusb calls.
#include <numeric>

#include "dfusedevice.h"
#include "runtimedevice.h"
#include "support.h"

using namespace UsbEmu;
using namespace SelfTest;
using ::testing::ElementsAre;

namespace {

// Bytes counting up from seed and wrapping from 255 to 0, so pattern(904, 77) starts 77, 78, 79.
// Different seeds make two blocks distinguishable when they land in the wrong place.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), seed);
    return b;
}

// A failure comes back as text such as "<-9>", so a failed comparison shows libusb's error code
// instead of an empty string.
std::string asciiString(libusb_device_handle* h, uint8_t index) {
    unsigned char s[256];
    const int n = libusb_get_string_descriptor_ascii(h, index, s, sizeof s);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(reinterpret_cast<char*>(s), size_t(n));
}

// Starts with a default model. Tests that need another configuration replace stm32 before they
// build the Rig, since the Rig is given the model to put on the bus.
class DfuseTest : public BusTest {
protected:
    std::shared_ptr<DfuseDevice> stm32 = std::make_shared<DfuseDevice>();
};

TEST_F(DfuseTest, EnumeratesWithTheBootloaderDescriptorsAndStrings) {
    Rig rig(bus, stm32);
    ASSERT_TRUE(rig.h);
    libusb_device* dev = libusb_get_device(rig.h);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
    EXPECT_EQ(d.idVendor, 0x0483);
    EXPECT_EQ(d.idProduct, 0xDF11);
    EXPECT_EQ(d.bcdUSB, 0x0100);
    EXPECT_EQ(d.bcdDevice, 0x2200);
    EXPECT_EQ(d.bMaxPacketSize0, 64);
    EXPECT_EQ(d.bNumConfigurations, 1);
    EXPECT_EQ(asciiString(rig.h, d.iManufacturer), "STMicroelectronics");
    EXPECT_EQ(asciiString(rig.h, d.iProduct), "STM32  BOOTLOADER");
    EXPECT_EQ(asciiString(rig.h, d.iSerialNumber), "3276375E3036");

    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &cfg), 0);
    ASSERT_EQ(cfg->bNumInterfaces, 1);
    EXPECT_EQ(cfg->extra_length, 0);
    const libusb_interface& itf = cfg->interface[0];
    ASSERT_EQ(itf.num_altsetting, 4);
    // The name of each alternate setting is its memory map, so the strings read over USB must
    // match this list in order.
    const std::vector<std::string> maps = DfuseDevice::f405Maps();
    for (int a = 0; a < itf.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = itf.altsetting[a];
        EXPECT_EQ(alt.bAlternateSetting, a);
        EXPECT_EQ(alt.bNumEndpoints, 0);
        EXPECT_EQ(alt.bInterfaceClass, 0xFE);
        EXPECT_EQ(alt.bInterfaceSubClass, 0x01);
        EXPECT_EQ(alt.bInterfaceProtocol, 0x02);
        EXPECT_EQ(asciiString(rig.h, alt.iInterface), maps[size_t(a)]);
    }
    // one 9-byte functional descriptor, after the last alternate setting
    for (int a = 0; a < 3; ++a)
        EXPECT_EQ(itf.altsetting[a].extra_length, 0);
    const libusb_interface_descriptor& last = itf.altsetting[3];
    ASSERT_EQ(last.extra_length, 9);
    // Length 9, type 0x21, attributes 0x0B, then three little-endian values: detach time-out
    // 0x00FF = 255, transfer size 0x0800 = 2048 and DFU version 0x011A.
    EXPECT_EQ(Bytes(last.extra, last.extra + 9), (Bytes{9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01}));
    libusb_free_config_descriptor(cfg);
    EXPECT_EQ(getStatus(rig.h).state, dfuIDLE);
}

TEST_F(DfuseTest, UploadOfBlockZeroListsTheCommands) {
    Rig rig(bus, stm32);
    // Four bytes come back for the 2048 asked for. That makes the frame short, so the device is in
    // dfuIDLE again without an ABORT.
    EXPECT_EQ(upload(rig.h, 0, 2048), (Bytes{0x00, 0x21, 0x41, 0x92}));
    EXPECT_EQ(getStatus(rig.h).state, dfuIDLE) << "a short frame ends the upload";
}

TEST_F(DfuseTest, EraseWriteReadRoundTripLandsAtPointerPlusBlockOffset) {
    Rig rig(bus, stm32);
    // One full block and one short one; 904 bytes end in the middle of the erased sector, so the
    // untouched rest can be checked as well.
    const Bytes first = pattern(2048, 1), second = pattern(904, 77);
    EXPECT_EQ(dnloadAndWait(rig.h, 0, command(DFUSE_ERASE, 0x08004000)).state, dfuDNLOAD_IDLE);
    EXPECT_EQ(dnloadAndWait(rig.h, 0, command(DFUSE_SET_ADDRESS, 0x08004000)).state, dfuDNLOAD_IDLE);
    EXPECT_EQ(dnloadAndWait(rig.h, 2, first).state, dfuDNLOAD_IDLE);
    EXPECT_EQ(dnloadAndWait(rig.h, 3, second).state, dfuDNLOAD_IDLE);
    // An upload cannot start from dfuDNLOAD_IDLE. ABORT returns to dfuIDLE and keeps the address
    // pointer, which the uploads below rely on.
    ASSERT_EQ(request(rig.h, DFU_ABORT), 0);

    EXPECT_EQ(stm32->read(0, 0x08004000, 2048), first);
    // Block 3 belongs at pointer + (3 - 2) * 2048 = 0x08004800.
    EXPECT_EQ(stm32->read(0, 0x08004800, 904), second);
    // What is left of the 16 KiB sector: 0x4000 - 2048 - 904 = 13432 bytes.
    EXPECT_TRUE(stm32->isErased(0, 0x08004800 + 904, 0x4000 - 2048 - 904));
    EXPECT_TRUE(stm32->isErased(0, 0x08000000, 0x4000)) << "neighbouring page untouched";

    // Reading block 3 before block 2 shows that the place follows from the block number and not
    // from a running offset.
    EXPECT_EQ(upload(rig.h, 3, 904), second);
    EXPECT_EQ(upload(rig.h, 2, 2048), first);
    // Both uploads returned as many bytes as were asked for, so neither ended the upload.
    EXPECT_EQ(getStatus(rig.h).state, dfuUPLOAD_IDLE);
    EXPECT_THAT(bus.log().dfuseSequence(),
                ElementsAre("ERASE_PAGE 0x08004000", "SET_ADDRESS 0x08004000", "DNLOAD 2 2048", "DNLOAD 3 904",
                            "UPLOAD 3 904", "UPLOAD 2 2048"));
}

TEST_F(DfuseTest, WorkStartsOnlyWithTheFirstGetStatusWhichAnswersDnBusy) {
    Rig rig(bus, stm32);
    // The result is the number of bytes sent: one command byte and four address bytes.
    ASSERT_EQ(dnload(rig.h, 0, command(DFUSE_SET_ADDRESS, 0x08010000)), 5);
    // Preset to a value that is no DFU state, so a transfer that left the buffer alone could not
    // pass.
    uint8_t state = 0xFF;
    // GETSTATE only looks. The pending command stays in dfuDNLOAD_SYNC until a GETSTATUS arrives.
    ASSERT_EQ(libusb_control_transfer(rig.h, 0xA1, DFU_GETSTATE, 0, 0, &state, 1, kTimeoutMs), 1);
    EXPECT_EQ(state, dfuDNLOAD_SYNC);
    const Status busy = getStatus(rig.h);
    EXPECT_EQ(busy.state, dfuDNBUSY);
    EXPECT_EQ(busy.status, OK);
    // The old pointer must still be there after the first GETSTATUS: the command takes effect by
    // the second one, the one that reports dfuDNLOAD_IDLE.
    EXPECT_EQ(stm32->addressPointer(), 0x08000000u) << "not yet done";
    const Status done = getStatus(rig.h);
    EXPECT_EQ(done.state, dfuDNLOAD_IDLE);
    EXPECT_EQ(stm32->addressPointer(), 0x08010000u);
    EXPECT_THAT(bus.log().dfuRequests(true),
                ElementsAre("DNLOAD 0 5", "GETSTATE -> dfuDNLOAD-SYNC", "GETSTATUS -> dfuDNBUSY OK 0ms",
                            "GETSTATUS -> dfuDNLOAD-IDLE OK 0ms"));
}

TEST_F(DfuseTest, WithoutSetAddressDataGoesToTheStartOfFlash) {
    Rig rig(bus, stm32);
    ASSERT_EQ(dnloadAndWait(rig.h, 2, {0x12, 0x34}).state, dfuDNLOAD_IDLE);
    // The third byte is still erased, so no more than the two bytes sent were programmed.
    EXPECT_EQ(stm32->read(0, 0x08000000, 3), (Bytes{0x12, 0x34, 0xFF}));
}

TEST_F(DfuseTest, ProgrammingOnlyClearsBitsAndWriteProtectedPagesStaySilentlyUnchanged) {
    // Two starting bytes that show the AND: 0x0F & 0xF3 = 0x03 and 0xFF & 0xA5 = 0xA5.
    stm32->load(0, 0x08000000, {0x0F, 0xFF});
    stm32->load(0, 0x08020000, {0x55});
    stm32->setWriteProtected(0, 0x08020000, 1, true); // the whole 128 KiB sector
    Rig rig(bus, stm32);
    EXPECT_EQ(dnloadAndWait(rig.h, 2, {0xF3, 0xA5}).status, OK);
    EXPECT_EQ(stm32->read(0, 0x08000000, 2), (Bytes{0x03, 0xA5}));

    // The erase, the address and the write on the protected sector all report success. Only
    // reading the memory shows that nothing happened.
    EXPECT_EQ(dnloadAndWait(rig.h, 0, command(DFUSE_ERASE, 0x08020000)).state, dfuDNLOAD_IDLE);
    EXPECT_EQ(dnloadAndWait(rig.h, 0, command(DFUSE_SET_ADDRESS, 0x08020000)).state, dfuDNLOAD_IDLE);
    EXPECT_EQ(dnloadAndWait(rig.h, 2, {0x00, 0x00}).state, dfuDNLOAD_IDLE);
    // 0x55 survived the erase, and the erased byte after it was not programmed to 0x00.
    EXPECT_EQ(stm32->read(0, 0x08020000, 2), (Bytes{0x55, 0xFF}));
}

TEST_F(DfuseTest, ADroppedBlockReportsSuccessAndLeavesTheFlashAsItWas) {
    DfuseDevice::Config cfg;
    // The rule counts downloads that carry data, so block 2 passes and block 3 is the one dropped.
    cfg.faults.transfers.push_back(Fault::onData().nth(2).drop());
    stm32 = std::make_shared<DfuseDevice>(cfg);
    Rig rig(bus, stm32);
    EXPECT_EQ(dnloadAndWait(rig.h, 2, {0x11, 0x22}).status, OK);
    const Status dropped = dnloadAndWait(rig.h, 3, {0x33, 0x44});
    EXPECT_EQ(dropped.state, dfuDNLOAD_IDLE);
    EXPECT_EQ(dropped.status, OK);
    EXPECT_EQ(stm32->read(0, 0x08000000, 2), (Bytes{0x11, 0x22}));
    // Block 3 would have landed at 0x08000000 + 2048 = 0x08000800.
    EXPECT_TRUE(stm32->isErased(0, 0x08000800, 2)) << "the second block never reached the flash";
}

// The published map says 2 KiB pages; the flash behind it has the F4's 16 KiB sectors, so an
// erase "of the second page" wipes the first one too.
TEST_F(DfuseTest, AMapThatLiesAboutThePageSizeErasesTheRealSector) {
    DfuseDevice::Config cfg;
    cfg.memoryMaps = {"@Internal Flash  /0x08000000/512*002Kg"};
    cfg.flashMaps = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"};
    stm32 = std::make_shared<DfuseDevice>(cfg);
    Rig rig(bus, stm32);
    // Index 4 is the name of the first alternate setting, so the host is shown the published map
    // and not the one behind it.
    EXPECT_EQ(asciiString(rig.h, 4), "@Internal Flash  /0x08000000/512*002Kg");
    // A marker in the second hardware sector, to show that the erase stops at the end of the
    // first.
    stm32->load(0, 0x08004000, {0x34});
    EXPECT_EQ(dnloadAndWait(rig.h, 2, {0x12}).status, OK); // at 0x08000000
    // By the published map this is the second 2 KiB page. It lies inside the first 16 KiB sector,
    // so the 0x12 just written at 0x08000000 goes too.
    EXPECT_EQ(dnloadAndWait(rig.h, 0, command(DFUSE_ERASE, 0x08000800)).status, OK);
    EXPECT_TRUE(stm32->isErased(0, 0x08000000, 0x4000));
    EXPECT_EQ(stm32->read(0, 0x08004000, 1), Bytes{0x34}) << "the next hardware sector is untouched";
    // The model's own memory is laid out by flashMaps: 0x4000 is 16 KiB.
    EXPECT_EQ(stm32->memory(0).find(0x08000800)->pageSize, 0x4000u);
}

// Flash whose every 32-bit word holds its own address: any read names where it came from.
void loadAddresses(DfuseDevice& d, uint32_t from, uint32_t length) {
    // Words are stored low byte first, so the one at 0x08004010 reads 10 40 00 08. The inner loop
    // writes whole words, so length must be a multiple of 4 or it would run past the buffer.
    Bytes b(length);
    for (uint32_t k = 0; k < length; k += 4)
        for (uint32_t i = 0; i < 4; ++i)
            b[k + i] = uint8_t((from + k) >> (8 * i));
    d.load(0, from, b);
}

// One step of an upload scenario. The steps of a case run on the same device, so a later one
// depends on the pointer and the uploads of those before it.
struct UploadRead {
    std::optional<uint32_t> setAddress; // SET_ADDRESS before the UPLOAD
    uint16_t block;
    std::optional<uint32_t> from;       // where the 16 bytes answered come from; none: 0xFF
};

struct UploadCase {
    const char* name;
    // Changes the default configuration before the device is built from it.
    std::function<void(DfuseDevice::Config&)> configure;
    std::vector<UploadRead> reads;
};

// GoogleTest finds this by name and prints the case by its name; otherwise it would dump the
// struct's raw bytes.
void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class DfuseUploadTest : public BusTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(DfuseUploadTest, AnswersTheBytesOfTheExpectedPlace) {
    DfuseDevice::Config cfg;
    GetParam().configure(cfg);
    auto stm32 = std::make_shared<DfuseDevice>(cfg);
    // Fills the first 32 KiB, 0x08000000 to 0x08007FFF, which covers each address the table
    // expects an answer from.
    loadAddresses(*stm32, 0x08000000, 0x8000);
    Rig rig(bus, stm32);
    int n = 0;
    for (const UploadRead& r : GetParam().reads) {
        SCOPED_TRACE("read " + std::to_string(++n));
        if (r.setAddress) {
            // The previous read may have left the device in dfuUPLOAD_IDLE, where a DNLOAD is
            // refused. The second ABORT leaves dfuDNLOAD_IDLE, where an upload is.
            ASSERT_EQ(request(rig.h, DFU_ABORT), 0);
            ASSERT_EQ(dnloadAndWait(rig.h, 0, command(DFUSE_SET_ADDRESS, *r.setAddress)).state, dfuDNLOAD_IDLE);
            ASSERT_EQ(request(rig.h, DFU_ABORT), 0);
        }
        // The expected bytes come straight from the model's memory, so the table needs to name
        // only addresses.
        const Bytes expected = r.from ? stm32->read(0, *r.from, 16) : Bytes(16, 0xFF);
        EXPECT_EQ(upload(rig.h, r.block, 16), expected);
    }
}

// AsAsked adds 2048 bytes per block above 2. UploadIgnoresAddress takes its start from the first
// read and then goes on 16 bytes at a time, whatever address or block follows: 0x08004000,
// 0x08004010, 0x08004020. With StaleFirstUpload the first upload after a SET_ADDRESS answers from
// the place of the upload before it, or 0xFF when there was none, so the fifth read repeats
// 0x08000900 from the fourth.
const UploadCase kUploadCases[] = {
    {"AsAsked", [](DfuseDevice::Config&) {},
     {{0x08004000u, 2, 0x08004000u}, {std::nullopt, 3, 0x08004800u}, {0x08000100u, 2, 0x08000100u}}},
    {"UploadIgnoresAddress", [](DfuseDevice::Config& c) { c.uploadIgnoresAddress = true; },
     {{0x08004000u, 2, 0x08004000u}, {0x08000100u, 2, 0x08004010u}, {std::nullopt, 7, 0x08004020u}}},
    {"StaleFirstUpload", [](DfuseDevice::Config& c) { c.staleFirstUpload = true; },
     {{0x08004000u, 2, std::nullopt},
      {std::nullopt, 2, 0x08004000u},
      {0x08000100u, 2, 0x08004000u},
      {std::nullopt, 3, 0x08000900u},
      {0x08000100u, 2, 0x08000900u}}},
};

INSTANTIATE_TEST_SUITE_P(Dfuse, DfuseUploadTest, ::testing::ValuesIn(kUploadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DfuseTest, ReadProtectionStallsEveryUploadWithErrVendor) {
    stm32->setReadProtected(true);
    Rig rig(bus, stm32);
    // Block 0, the command list, is refused just like memory data.
    for (uint16_t block : {0, 2}) {
        int result = 0;
        EXPECT_TRUE(upload(rig.h, block, 2048, &result).empty());
        EXPECT_EQ(result, LIBUSB_ERROR_PIPE) << "block " << block;
        const Status s = getStatus(rig.h);
        EXPECT_EQ(s.state, dfuERROR);
        EXPECT_EQ(s.status, errVENDOR);
        // Takes the device out of dfuERROR, so that the next round meets the protection itself and
        // not the error left by this one.
        EXPECT_EQ(request(rig.h, DFU_CLRSTATUS), 0);
    }
}

TEST(DfuseTiming, AnUploadTakesTheBusTimeOfItsPackets) {
    // The default timing costs nothing, so tests that do not ask for realistic times run at full
    // speed.
    EXPECT_EQ(Timing().uploadTime(2048).count(), 0);
    EXPECT_EQ(Timing::stm32f4().uploadTime(2048).count(), 32 * 77); // 32 full packets
    EXPECT_EQ(Timing::stm32f4().uploadTime(65).count(), 2 * 77);    // a short last packet is one more
    // 904 bytes are 14 full packets of 64 and one of 8, so 15.
    EXPECT_EQ(Timing::reportedInField().uploadTime(904).count(), 15 * 77);
}

TEST_F(DfuseTest, MassEraseClearsTheSelectedMemoryButNotProtectedPages) {
    stm32->load(0, 0x08000000, {1, 2, 3});
    // 0x080E0000 starts the last 128 KiB sector of the flash. It is protected below, so the erased
    // range checked is the 0xE0000 bytes in front of it.
    stm32->load(0, 0x080E0000, {4});
    stm32->setWriteProtected(0, 0x080E0000, 1, true);
    stm32->load(2, 0x1FFF7800, {5});
    Rig rig(bus, stm32);
    // The erase command without an address, a single byte, means the whole memory of the selected
    // alternate setting.
    const Status s = dnloadAndWait(rig.h, 0, {DFUSE_ERASE});
    EXPECT_EQ(s.state, dfuDNLOAD_IDLE);
    EXPECT_TRUE(stm32->isErased(0, 0x08000000, 0xE0000));
    EXPECT_EQ(stm32->read(0, 0x080E0000, 1), Bytes{4});
    EXPECT_EQ(stm32->read(2, 0x1FFF7800, 1), Bytes{5}) << "other alternate settings keep their memory";
    EXPECT_THAT(bus.log().dfuseSequence(), ElementsAre("MASS_ERASE"));
}

TEST_F(DfuseTest, AlternateSettingSelectsTheMemory) {
    Rig rig(bus, stm32);
    ASSERT_EQ(libusb_set_interface_alt_setting(rig.h, 0, 2), 0);
    // The model and the bus each keep the alternate setting, and both must have followed the
    // request.
    EXPECT_EQ(stm32->altSetting(), 2);
    EXPECT_EQ(bus.altSetting(rig.id), 2);
    EXPECT_EQ(dnloadAndWait(rig.h, 0, command(DFUSE_SET_ADDRESS, 0x1FFF7A00)).state, dfuDNLOAD_IDLE);
    EXPECT_EQ(dnloadAndWait(rig.h, 2, {0xAB, 0xCD}).state, dfuDNLOAD_IDLE);
    EXPECT_EQ(stm32->read(2, 0x1FFF7A00, 2), (Bytes{0xAB, 0xCD})) << "second OTP segment";
    // This address is valid in alternate setting 0, so the error comes from checking against the
    // selected map alone.
    EXPECT_EQ(dnloadAndWait(rig.h, 0, command(DFUSE_SET_ADDRESS, 0x08000000)).status, errTARGET)
        << "flash is not in this alternate setting's map";
}

// Each row: what the host sends (after an optional SET_ADDRESS), and how the device ends.
struct ErrorCase {
    const char* name;
    uint8_t alt;
    // Without a value the device keeps its starting pointer, 0x08000000.
    std::optional<uint32_t> pointer;
    uint16_t block;
    Bytes data;
    // A stall refuses the request at once. Otherwise the DNLOAD is accepted and the error appears
    // while polling GETSTATUS.
    bool stalls;     // the DNLOAD itself stalls
    uint8_t status;  // final status (state dfuERROR)
    // Empty for rows that use the default device, so it has to be tested before it is called.
    std::function<void(DfuseDevice::Config&)> configure = nullptr;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class DfuseErrorTest : public BusTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(DfuseErrorTest, EndsInDfuErrorWithTheRightStatus) {
    const ErrorCase& c = GetParam();
    DfuseDevice::Config cfg;
    if (c.configure)
        c.configure(cfg);
    auto stm32 = std::make_shared<DfuseDevice>(cfg);
    // A programmed byte at the start of flash: any erase there would turn it into 0xFF, which the
    // last check would notice. The row for strict programming also needs it as its unerased byte.
    stm32->load(0, 0x08000000, {0x00});
    Rig rig(bus, stm32);
    ASSERT_TRUE(rig.h);
    ASSERT_EQ(libusb_set_interface_alt_setting(rig.h, 0, c.alt), 0);
    // Must succeed, so that the failure checked below belongs to the row's own request.
    if (c.pointer) {
        ASSERT_EQ(dnloadAndWait(rig.h, 0, command(DFUSE_SET_ADDRESS, *c.pointer)).state, dfuDNLOAD_IDLE);
    }
    if (c.stalls) {
        EXPECT_EQ(dnload(rig.h, c.block, c.data), LIBUSB_ERROR_PIPE);
        const Status s = getStatus(rig.h);
        EXPECT_EQ(s.state, dfuERROR);
        EXPECT_EQ(s.status, c.status);
    } else {
        const Status s = dnloadAndWait(rig.h, c.block, c.data);
        EXPECT_EQ(s.state, dfuERROR);
        EXPECT_EQ(s.status, c.status);
    }
    // The error state is sticky: even a well-formed block is refused until CLRSTATUS.
    EXPECT_EQ(dnload(rig.h, 2, {0}), LIBUSB_ERROR_PIPE) << "dfuERROR refuses downloads";
    EXPECT_EQ(request(rig.h, DFU_CLRSTATUS), 0);
    EXPECT_EQ(getStatus(rig.h).state, dfuIDLE);
    EXPECT_EQ(stm32->read(0, 0x08000000, 1), Bytes{0x00}) << "nothing was erased";
}

// Addresses sit just beyond a limit where that matters. The flash ends at 0x08100000, so 2048
// bytes from 0x080FFC00 run 1 KiB past it, and 2049 bytes are one more than the transfer size. In
// the strict row the flash holds 0x00, and writing 0xFF would need bits to go from 0 to 1, which
// takes an erase.
const ErrorCase kErrorCases[] = {
    {"SetAddressOutsideMap", 0, std::nullopt, 0, command(DFUSE_SET_ADDRESS, 0x20000000), false, errTARGET},
    {"ErasePageOutsideMap", 0, std::nullopt, 0, command(DFUSE_ERASE, 0x08100000), false, errTARGET},
    {"EraseOfNonErasableOptionBytes", 1, std::nullopt, 0, command(DFUSE_ERASE, 0x1FFFC000), false, errTARGET},
    {"WriteRunningPastTheMapEnd", 0, 0x080FFC00u, 2, Bytes(2048, 0), false, errTARGET},
    {"UnknownCommandStalls", 0, std::nullopt, 0, {0x55}, true, errSTALLEDPKT},
    {"BlockOneStalls", 0, std::nullopt, 1, {0x00}, true, errSTALLEDPKT},
    {"BlockLongerThanTransferSizeStalls", 0, std::nullopt, 2, Bytes(2049, 0), true, errSTALLEDPKT},
    {"ReadProtectedRefusesErase", 0, std::nullopt, 0, command(DFUSE_ERASE, 0x08000000), false, errVENDOR,
     [](DfuseDevice::Config& c) { c.readProtected = true; }},
    {"StrictPartRefusesUnerasedBits", 0, std::nullopt, 2, {0xFF}, false, errPROG,
     [](DfuseDevice::Config& c) { c.strictProgramming = true; }},
};

INSTANTIATE_TEST_SUITE_P(Dfuse, DfuseErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DfuseTest, DownloadIsRefusedOutsideIdleStatesAndAbortReturnsToIdle) {
    Rig rig(bus, stm32);
    // A full frame, so the upload stays open in dfuUPLOAD_IDLE, from which a download must be
    // refused.
    ASSERT_EQ(upload(rig.h, 2, 2048).size(), 2048u);
    EXPECT_EQ(getStatus(rig.h).state, dfuUPLOAD_IDLE);
    EXPECT_EQ(dnload(rig.h, 2, {0}), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(getStatus(rig.h).state, dfuERROR);
    EXPECT_EQ(request(rig.h, DFU_CLRSTATUS), 0);
    // After CLRSTATUS the same block goes through, so the refusal came from the state and not from
    // the data.
    EXPECT_EQ(dnloadAndWait(rig.h, 2, {0}).state, dfuDNLOAD_IDLE);
    EXPECT_EQ(request(rig.h, DFU_ABORT), 0);
    EXPECT_EQ(getStatus(rig.h).state, dfuIDLE);
}

TEST_F(DfuseTest, LeaveAnswersDfuManifestThenTheDeviceLeavesTheBus) {
    Rig rig(bus, stm32);
    ASSERT_EQ(dnloadAndWait(rig.h, 0, command(DFUSE_SET_ADDRESS, 0x08000000)).state, dfuDNLOAD_IDLE);
    // An empty DNLOAD is the leave request. It is only acknowledged here; the device goes when the
    // next GETSTATUS is answered.
    ASSERT_EQ(dnload(rig.h, 2, {}), 0);
    const Status s = getStatus(rig.h);
    // The full six bytes arrive although the device has left by the time the test looks at the
    // bus.
    EXPECT_EQ(s.result, 6);
    EXPECT_EQ(s.state, dfuMANIFEST);
    EXPECT_EQ(s.status, OK);
    EXPECT_FALSE(bus.isPresent(rig.id));
    EXPECT_EQ(stm32->leaves(), 1u);
    EXPECT_EQ(getStatus(rig.h).result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_THAT(bus.log().dfuseSequence(), ElementsAre("SET_ADDRESS 0x08000000", "DNLOAD 2 0"));
    rig.h.close();
    // A new context lists the bus from scratch, so nothing it returns can be a leftover of the
    // first one.
    Context fresh;
    EXPECT_TRUE(list(fresh).empty());
}

TEST_F(DfuseTest, LeaveStartsTheFirmwareWhenOneIsGiven) {
    DfuseDevice::Config cfg;
    // A default RuntimeDevice has the product id 0x5740, which tells it apart from the
    // bootloader's 0xDF11 in the listings below.
    cfg.firmware = std::make_shared<RuntimeDevice>();
    stm32 = std::make_shared<DfuseDevice>(cfg);
    Rig rig(bus, stm32);
    ASSERT_EQ(dnload(rig.h, 2, {}), 0) << "leave is accepted in dfuIDLE too";
    EXPECT_EQ(getStatus(rig.h).state, dfuMANIFEST);
    // The context hears of the new device through an event, so the test polls for it.
    EXPECT_TRUE(waitUntil([&] { return countListed(rig.ctx, 0x0483, 0x5740) == 1; }, std::chrono::seconds(2)));
    EXPECT_EQ(countListed(rig.ctx, 0x0483, 0xDF11), 0u);
}

TEST_F(DfuseTest, ReadUnprotectErasesEverythingAndResetsAfterTheFirstPoll) {
    DfuseDevice::Config cfg;
    cfg.readProtected = true;
    stm32 = std::make_shared<DfuseDevice>(cfg);
    stm32->load(0, 0x08000000, {1, 2, 3});
    stm32->load(2, 0x1FFF7800, {4});
    Rig rig(bus, stm32);
    EXPECT_EQ(upload(rig.h, 2, 16).size(), 0u) << "protected memory cannot be read";
    // The refused upload left the device in dfuERROR, where the next DNLOAD would stall.
    EXPECT_EQ(request(rig.h, DFU_CLRSTATUS), 0);
    // Kept for comparison: the chip returns under the same Bus id but with a new address.
    const uint8_t before = bus.address(rig.id);
    ASSERT_EQ(dnload(rig.h, 0, {DFUSE_READ_UNPROTECT}), 1);
    // The first poll is still answered. The erase and the reset come with the second one, which
    // therefore finds no device.
    EXPECT_EQ(getStatus(rig.h).state, dfuDNBUSY);
    EXPECT_EQ(getStatus(rig.h).result, LIBUSB_ERROR_NO_DEVICE) << "the chip reset itself";
    EXPECT_FALSE(stm32->readProtected());
    EXPECT_TRUE(stm32->isErased(0, 0x08000000, 3));
    EXPECT_EQ(stm32->read(2, 0x1FFF7800, 1), Bytes{4}) << "OTP cannot be erased";
    EXPECT_TRUE(bus.isPresent(rig.id));
    EXPECT_NE(bus.address(rig.id), before);
    // The old handle refers to the address that has gone, so the device has to be opened again.
    rig.h.close();
    Handle again = openClaimed(rig.ctx);
    ASSERT_TRUE(again);
    EXPECT_EQ(getStatus(again).state, dfuIDLE);
    // The read that was refused at the start now works and finds erased flash.
    EXPECT_EQ(upload(again, 2, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(DfuseTest, ReportsThePollTimeoutOfEachOperation) {
    DfuseDevice::Config cfg;
    cfg.timing.commandMs = 3;
    cfg.timing.eraseMsByPageSize = {{16 * 1024, 250}, {128 * 1024, 1000}};
    // The time depends on the size of the sector hit: 0x08000000 lies in one of 16 KiB and
    // 0x08020000 in one of 128 KiB, which gives the 250 and 1000 below.
    cfg.timing.writeMs = 2;
    cfg.timing.writeUsPerWord = 16; // 512 words: +8.2 ms -> 9
    cfg.timing.massEraseMs = 8000;
    stm32 = std::make_shared<DfuseDevice>(cfg);
    Rig rig(bus, stm32);
    // Sends one download and returns the poll time-out of its first GETSTATUS. The second
    // GETSTATUS follows without waiting and must already report the end, since takesThatLong is
    // off.
    auto firstPoll = [&](uint16_t block, const Bytes& data) {
        EXPECT_EQ(dnload(rig.h, block, data), int(data.size()));
        const Status busy = getStatus(rig.h);
        EXPECT_EQ(busy.state, dfuDNBUSY);
        EXPECT_EQ(getStatus(rig.h).state, dfuDNLOAD_IDLE) << "the device does not really take that long";
        return busy.pollMs;
    };
    EXPECT_EQ(firstPoll(0, command(DFUSE_SET_ADDRESS, 0x08000000)), 3u);
    EXPECT_EQ(firstPoll(0, command(DFUSE_ERASE, 0x08000000)), 250u);
    EXPECT_EQ(firstPoll(0, command(DFUSE_ERASE, 0x08020000)), 1000u);
    // 2048 bytes are 512 words of 16 us, 8.192 ms, rounded up to 9 and added to the fixed 2.
    EXPECT_EQ(firstPoll(2, Bytes(2048, 0)), 2u + 9u);
    EXPECT_EQ(firstPoll(0, {DFUSE_ERASE}), 8000u);
}

TEST_F(DfuseTest, RealisticTimingKeepsTheDeviceBusyUntilThePollTimeoutHasPassed) {
    DfuseDevice::Config cfg;
    cfg.timing.commandMs = 40;
    cfg.timing.takesThatLong = true;
    stm32 = std::make_shared<DfuseDevice>(cfg);
    Rig rig(bus, stm32);
    // Taken before the DNLOAD, so the measured time is never shorter than the time the device has
    // been busy.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(dnload(rig.h, 0, command(DFUSE_SET_ADDRESS, 0x08000000)), 5);
    EXPECT_EQ(getStatus(rig.h).pollMs, 40u);
    const Status early = getStatus(rig.h);
    // On a slow machine the 40 ms may already be over. The early answer is judged only if less
    // than 35 ms have passed, when the device must still be busy.
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(35)) {
        EXPECT_EQ(early.state, dfuDNBUSY);
        // While busy the device reports the time that is left, so the value lies between 1 and the
        // full 40.
        EXPECT_GE(early.pollMs, 1u);
        EXPECT_LE(early.pollMs, 40u);
    }
    // Longer than the whole 40 ms, so the command has finished however little time passed before.
    std::this_thread::sleep_for(std::chrono::milliseconds(45));
    EXPECT_EQ(getStatus(rig.h).state, dfuDNLOAD_IDLE);
}

} // namespace
