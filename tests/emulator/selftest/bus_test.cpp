// The bus itself: events in the log, where handlers run, usbfs paths libusb takes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <unistd.h>

#include <atomic>

#include "dfusedevice.h"
#include "plaindfudevice.h"
#include "support.h"

using namespace UsbEmu;
using namespace SelfTest;
using ::testing::ElementsAre;

namespace {

// Holds the DfuSe model by shared pointer next to the bus, so a test can still inspect it after
// the device was plugged, reset or unplugged. Each test gets a fresh fixture and so a fresh model.
class BusLevelTest : public BusTest {
protected:
    std::shared_ptr<DfuseDevice> stm32 = std::make_shared<DfuseDevice>();
};

TEST_F(BusLevelTest, LogKeepsPlugAltSettingResetAndTransfersInOrderPerDevice) {
    // A second device is plugged first so that its PLUG entry would show up below if the log for
    // one id were not filtered.
    const Bus::DeviceId other = bus.plug(std::make_shared<PlainDfuDevice>());
    Rig rig(bus, stm32);
    ASSERT_TRUE(rig.h);
    ASSERT_EQ(libusb_set_interface_alt_setting(rig.h, 0, 1), 0);
    ASSERT_EQ(getStatus(rig.h).state, dfuIDLE);
    ASSERT_EQ(libusb_reset_device(rig.h), 0);
    EXPECT_EQ(stm32->resets(), 1u);

    // The exact list also proves what is not logged: opening the device and claiming its interface
    // leave no entry between PLUG and SET_INTERFACE.
    std::vector<std::string> lines;
    for (const TransferRecord& r : bus.log(rig.id).records())
        lines.push_back(r.describe());
    const std::string id = "[" + std::to_string(rig.id) + "] ";
    EXPECT_THAT(lines, ElementsAre(id + "PLUG 0483:df11 at address " + std::to_string(bus.address(rig.id)),
                                   id + "SET_INTERFACE 0 alt 1", id + "GETSTATUS -> dfuIDLE OK 0ms", id + "RESET"));
    // The other device was never spoken to, so its own PLUG is its single entry.
    EXPECT_EQ(bus.log(other).size(), 1u);
    bus.clearLog();
    EXPECT_EQ(bus.log().size(), 0u);
}

TEST_F(BusLevelTest, HandlersRunOnOneWorkerThreadAndInspectionIsSafeMeanwhile) {
    Rig rig(bus, stm32);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> looks{0};
    // Reads the model's memory and the log over and over from a second thread while the transfers
    // below change both, to exercise the locking.
    std::thread inspector([&] {
        while (!stop) {
            (void)stm32->read(0, 0x08000000, 64);
            (void)bus.log().dfuseSequence();
            ++looks;
        }
    });
    // 32 blocks, numbered 2 to 33, each filled with its own number. Block 2 is the first data
    // block, so block 33 lands 31 * 2048 bytes into the flash, which is where the check below
    // looks.
    for (uint16_t block = 2; block < 34; ++block)
        ASSERT_EQ(dnloadAndWait(rig.h, block, Bytes(2048, uint8_t(block))).state, dfuDNLOAD_IDLE);
    // The flag must be set before join(), or the inspector would loop for ever.
    stop = true;
    inspector.join();
    // Without at least one look the test would have shown nothing about concurrent reading.
    EXPECT_GT(looks.load(), 0u);
    EXPECT_EQ(stm32->read(0, 0x08000000 + 31 * 2048, 2048), Bytes(2048, 33));
    const Bus::Stats stats = bus.stats();
    // The handlers ran on a single thread, and the next check shows that it is not the thread
    // making the libusb calls.
    ASSERT_EQ(stats.handlerThreads.size(), 1u);
    EXPECT_NE(*stats.handlerThreads.begin(), std::this_thread::get_id());
    // Each of the 32 blocks needs at least a DNLOAD and a GETSTATUS, hence 64 submitted transfers
    // or more.
    EXPECT_GE(stats.ioctls.at(USBDEVFS_SUBMITURB), 64u);
}

TEST_F(BusLevelTest, ASecondOpenFileCannotClaimUntilTheFirstCloses) {
    Rig rig(bus, stm32);
    Handle second;
    {
        libusb_device* dev = find(rig.ctx, 0x0483, 0xDF11);
        ASSERT_NE(dev, nullptr);
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(libusb_open(dev, &h), 0);
        // The open handle holds its own reference to the device, so the one from find() can be
        // given back here.
        libusb_unref_device(dev);
        second = Handle(h);
    }
    // Interface 0 exists but belongs to the first handle, so the answer is BUSY. Interface 1 is
    // not in the configuration at all, which gives a different code.
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(second, 1), LIBUSB_ERROR_NOT_FOUND);
    rig.h.close();
    // umockdev notices the closed file on its worker thread
    EXPECT_TRUE(waitUntil([&] { return libusb_claim_interface(second, 0) == 0; }, std::chrono::seconds(1)));
}

// Without sysfs (a wrapped fd) libusb reads descriptors from the node and uses USBDEVFS_CONTROL.
TEST_F(BusLevelTest, WrappedFileDescriptorUsesTheSynchronousControlIoctl) {
    const Bus::DeviceId id = bus.plug(stm32);
    Context ctx;
    const int fd = ::open(Bus::devnodePath(1, bus.address(id)).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Clears the counters just before libusb gets the descriptor, so the count checked below comes
    // from the wrapped handle.
    bus.resetStats();
    libusb_device_handle* raw = nullptr;
    // Wrapping does not hand over the file descriptor: libusb_close() leaves it open, and the test
    // has to close it.
    ASSERT_EQ(libusb_wrap_sys_device(ctx, fd, &raw), 0);
    Handle h(raw);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &d), 0);
    EXPECT_EQ(d.idProduct, 0xDF11);
    EXPECT_EQ(libusb_get_device_speed(libusb_get_device(h)), LIBUSB_SPEED_FULL);
    EXPECT_EQ(getStatus(h).state, dfuIDLE);
    EXPECT_GE(bus.stats().ioctls[USBDEVFS_CONTROL], 1u);
    // The handle goes first, because libusb still uses the descriptor until then.
    h.close();
    ::close(fd);
}

TEST_F(BusLevelTest, DelayedReplugFromTheTestSide) {
    const Bus::DeviceId id = bus.plug(stm32);
    auto plain = std::make_shared<PlainDfuDevice>();
    Context ctx;
    // The old device leaves at once and the new one arrives 30 ms later, so the id is absent in
    // between.
    bus.replug(id, plain, std::chrono::milliseconds(30));
    EXPECT_FALSE(bus.isPresent(id));
    bus.waitForPendingPlugs();
    EXPECT_EQ(bus.model(id), plain);
    // Both models use 0483:DF11, so a count of exactly 1 shows that the old device has gone as
    // well as that the new one has come. The context learns of both through events, hence the
    // polling.
    EXPECT_TRUE(waitUntil([&] { return countListed(ctx, 0x0483, 0xDF11) == 1; }, std::chrono::seconds(2)));
    EXPECT_THAT(bus.log(id).records().back().kind, TransferRecord::Kind::Plug);
}

// The sysfs record carries the whole descriptor blob on one line: 40 alternate settings make a
// configuration descriptor of 378 bytes, which libusb must read whole.
TEST_F(BusLevelTest, ALongConfigurationDescriptorReachesLibusbWhole) {
    DfuseDevice::Config config;
    config.memoryMaps.clear();
    // Each memory map becomes one alternate setting, so 40 strings give 40 interface descriptors
    // of 9 bytes.
    for (int i = 0; i < 40; ++i)
        config.memoryMaps.push_back("@Bank " + std::to_string(i) + " /0x08000000/04*016Kg");
    bus.plug(std::make_shared<DfuseDevice>(config));
    Context ctx;
    libusb_device* dev = find(ctx, 0x0483, 0xDF11);
    ASSERT_NE(dev, nullptr);
    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(dev, &cfg), 0);
    // 9 + 360 + 9 = 378 bytes.
    EXPECT_EQ(cfg->wTotalLength, 9u + 40u * 9u + 9u); // configuration, interfaces, functional
    ASSERT_EQ(cfg->bNumInterfaces, 1);
    ASSERT_EQ(cfg->interface[0].num_altsetting, 40);
    const libusb_interface_descriptor& last = cfg->interface[0].altsetting[39];
    EXPECT_EQ(last.extra_length, 9); // the functional descriptor after the last alternate setting
    libusb_free_config_descriptor(cfg);
    libusb_unref_device(dev);
}

// Counts the entries of /proc/self/fd, leaving out "." and "..". The descriptor opendir() itself
// uses is counted too, but equally in each call, so two results can be compared.
int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

TEST(BusLifetime, ADestroyedBusLeavesNoDescriptorOpen) {
    // A lambda without a return value, because ASSERT_TRUE returns from the function it stands in
    // and needs that to be void.
    auto oneBus = [] {
        Bus bus;
        bus.plug(std::make_shared<DfuseDevice>());
        Context ctx;
        Handle h = openClaimed(ctx);
        ASSERT_TRUE(h);
        EXPECT_EQ(getStatus(h).state, dfuIDLE);
        // Checks that the open handle is seen at all; otherwise the empty list after close() would
        // prove nothing.
        EXPECT_EQ(bus.openNodes(std::chrono::milliseconds(0)).size(), 1u);
        h.close();
        EXPECT_THAT(bus.openNodes(), ::testing::IsEmpty());
    };
    oneBus(); // what the process keeps once: GLib's default context and worker, libusb's globals
    const int before = openDescriptors();
    // Repeating it makes a leak of one descriptor per bus show up as a difference of five.
    for (int i = 0; i < 5; ++i)
        oneBus();
    EXPECT_EQ(openDescriptors(), before);
}

TEST(BusWithoutRemoveUevent, ARunningContextKeepsTheStaleDevice) {
    Bus::Options options;
    options.sendRemoveUevent = false;
    Bus bus(options);
    const Bus::DeviceId id = bus.plug(std::make_shared<DfuseDevice>(), 2);
    Context ctx;
    ASSERT_EQ(countListed(ctx, 0x0483, 0xDF11), 1u);
    bus.unplug(id);
    // Gives the running context time to act on an event, so that the unchanged count below means
    // none came and not that it was read too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(countListed(ctx, 0x0483, 0xDF11), 1u) << "why Bus sends \"remove\" before removing";
    // A new context lists the devices from scratch and does not depend on a remove event, so it no
    // longer finds this one.
    Context fresh;
    EXPECT_EQ(countListed(fresh, 0x0483, 0xDF11), 0u);
}

// Windows' answers, as libusb's WinUSB backend gives them: the device that leaves is gone from a
// fresh list, the request in flight ends as the knob says, every later one as an I/O error at once;
// a device that resets while it answers ends that request as a stall. Linux's: NO_DEVICE throughout.
struct HostAnswersCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    Bus::Answers answers;
    Bus::InflightEnd inflight;
    // What the request being served while the device vanishes returns; laterResult is for the
    // requests after it.
    int inflightResult;
    int laterResult;
};

class HostAnswersTest : public ::testing::TestWithParam<HostAnswersCase> {
protected:
    // Static, because it runs while the bus member is being initialized. GetParam() can already be
    // used at that point.
    static Bus::Options options() {
        Bus::Options options;
        options.answers = GetParam().answers;
        options.inflightAtUnplug = GetParam().inflight;
        return options;
    }
    Bus bus{options()};
};

TEST_P(HostAnswersTest, AnUnplugReadsAsThatHostsCodes) {
    const HostAnswersCase& c = GetParam();
    DfuseDevice::Config config;
    // The first GETSTATUS is answered with its 6 bytes, the second is in flight when the device
    // vanishes, and the third finds it gone. The three checks below follow that order.
    config.faults.transfers = {Fault::on(DFU_GETSTATUS).nth(2).vanish()};
    Rig rig(bus, std::make_shared<DfuseDevice>(config));
    ASSERT_TRUE(rig.h);
    EXPECT_EQ(getStatus(rig.h).result, 6);
    EXPECT_EQ(getStatus(rig.h).result, c.inflightResult);
    EXPECT_EQ(getStatus(rig.h).result, c.laterResult);
    // A request in the other direction must fail with the same code as the GETSTATUS before it.
    EXPECT_EQ(dnload(rig.h, 2, Bytes(16, 0x55)), c.laterResult);
    Context fresh;
    EXPECT_EQ(countListed(fresh, 0x0483, 0xDF11), 0u);
}

TEST_P(HostAnswersTest, TheLeaveRequestsStatusReadsAsThatHostGivesIt) {
    const HostAnswersCase& c = GetParam();
    Rig rig(bus, std::make_shared<DfuseDevice>());
    ASSERT_TRUE(rig.h);
    // Puts the device in dfuDNLOAD_IDLE with a valid address before the empty DNLOAD. The device
    // leaves on the GETSTATUS that follows, not on the DNLOAD, which still succeeds.
    ASSERT_EQ(dnloadAndWait(rig.h, 0, command(DFUSE_SET_ADDRESS, 0x08000000)).state, dfuDNLOAD_IDLE);
    ASSERT_EQ(dnload(rig.h, 2, {}), 0); // the leave request
    // Linux delivers the answer the device gave before it left; WinUSB ends it as a stall.
    const Status status = getStatus(rig.h);
    if (c.answers == Bus::Answers::Windows)
        EXPECT_EQ(status.result, LIBUSB_ERROR_PIPE);
    else
        EXPECT_EQ(status.state, dfuMANIFEST);
    EXPECT_EQ(getStatus(rig.h).result, c.laterResult);
}

// The Linux row also carries InflightEnd::Io yet expects NO_DEVICE for the request in flight, so
// that setting changes the result only with the Windows answers. The three Windows rows differ in
// the request in flight alone; later ones give an I/O error in each.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HostAnswersTest,
    ::testing::Values(HostAnswersCase{"Linux", Bus::Answers::Linux, Bus::InflightEnd::Io, LIBUSB_ERROR_NO_DEVICE,
                                      LIBUSB_ERROR_NO_DEVICE},
                      HostAnswersCase{"WindowsIo", Bus::Answers::Windows, Bus::InflightEnd::Io, LIBUSB_ERROR_IO,
                                      LIBUSB_ERROR_IO},
                      HostAnswersCase{"WindowsStall", Bus::Answers::Windows, Bus::InflightEnd::Pipe, LIBUSB_ERROR_PIPE,
                                      LIBUSB_ERROR_IO},
                      HostAnswersCase{"WindowsNoDevice", Bus::Answers::Windows, Bus::InflightEnd::NoDevice,
                                      LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_IO}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
