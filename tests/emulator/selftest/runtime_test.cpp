// The run-time device and re-enumeration, seen by a running and by a fresh libusb context.
#include <atomic>

#include "dfusedevice.h"
#include "plaindfudevice.h"
#include "runtimedevice.h"
#include "support.h"

using namespace UsbEmu;
using namespace SelfTest;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kRuntimeProduct = 0x5740;

struct ReenumerationCase {
    const char* name;
    bool willDetach;     // leaves by itself after DETACH, no reset
    int delayMs;         // gap between leaving and coming back
    bool plainDfu;       // comes back as the plain DFU device instead of the DfuSe bootloader
};

void PrintTo(const ReenumerationCase& c, std::ostream* os) { *os << c.name; }

int countEvent(libusb_context*, libusb_device*, libusb_hotplug_event event, void* user) {
    auto* counts = static_cast<std::pair<std::atomic<int>, std::atomic<int>>*>(user);
    (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? counts->first : counts->second)++;
    return 0;
}

class ReenumerationTest : public BusTest, public ::testing::WithParamInterface<ReenumerationCase> {};

TEST_P(ReenumerationTest, DetachThenResetBringsUpTheDfuModeDeviceInARunningContext) {
    const ReenumerationCase& c = GetParam();
    RuntimeDevice::Config rt;
    if (c.willDetach)
        rt.attributes |= DFU_WILL_DETACH;
    rt.reenumerationDelay = std::chrono::milliseconds(c.delayMs);
    if (c.plainDfu)
        rt.dfuMode = std::make_shared<PlainDfuDevice>();
    else
        rt.dfuMode = std::make_shared<DfuseDevice>();
    auto runtime = std::make_shared<RuntimeDevice>(rt);
    const Bus::DeviceId id = bus.plug(runtime);
    const uint8_t runtimeAddress = bus.address(id);

    Context ctx; // exists before the change and stays across it
    std::pair<std::atomic<int>, std::atomic<int>> events{0, 0};
    libusb_hotplug_callback_handle callback;
    ASSERT_EQ(libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                               LIBUSB_HOTPLUG_NO_FLAGS, 0x0483, LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_HOTPLUG_MATCH_ANY, countEvent, &events, &callback),
              0);
    {
        Handle h = openClaimed(ctx, 0x0483, kRuntimeProduct);
        ASSERT_TRUE(h);
        const Status before = getStatus(h);
        EXPECT_EQ(before.state, appIDLE);
        ASSERT_EQ(request(h, DFU_DETACH, 1000), 0);
        if (!c.willDetach) {
            EXPECT_EQ(runtime->state(), appDETACH);
            EXPECT_EQ(libusb_reset_device(h), LIBUSB_ERROR_NOT_FOUND);
        }
        // The old handle is dead: only release and close it.
        EXPECT_EQ(getStatus(h).result, LIBUSB_ERROR_NO_DEVICE);
        EXPECT_EQ(libusb_release_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);
    }
    if (c.delayMs == 0 && !c.willDetach) {
        // the uevents went out before the reset returned: no waiting needed
        EXPECT_EQ(countListed(ctx, 0x0483, 0xDF11), 1u);
    }
    ASSERT_TRUE(waitUntil([&] { return countListed(ctx, 0x0483, 0xDF11) == 1; }, 2000ms));
    EXPECT_EQ(countListed(ctx, 0x0483, kRuntimeProduct), 0u);
    EXPECT_EQ(list(ctx).size(), 1u);
    EXPECT_NE(bus.address(id), runtimeAddress) << "a new address, as after a real re-enumeration";
    EXPECT_EQ(runtime->detaches(), 1u);

    Handle dfu = openClaimed(ctx);
    ASSERT_TRUE(dfu);
    EXPECT_EQ(getStatus(dfu).state, dfuIDLE);
    dfu.close();
    timeval zero{0, 0};
    libusb_handle_events_timeout_completed(ctx, &zero, nullptr); // hotplug callbacks run here
    EXPECT_EQ(events.first.load(), 1);
    EXPECT_EQ(events.second.load(), 1);
    libusb_hotplug_deregister_callback(ctx, callback);

    Context fresh;
    EXPECT_EQ(countListed(fresh, 0x0483, 0xDF11), 1u);
    EXPECT_EQ(list(fresh).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Runtime, ReenumerationTest,
                         ::testing::Values(ReenumerationCase{"ResetToDfuse", false, 0, false},
                                           ReenumerationCase{"ResetToPlainDfu", false, 0, true},
                                           ReenumerationCase{"ResetAfter100ms", false, 100, false},
                                           ReenumerationCase{"WillDetachAfter50ms", true, 50, false},
                                           ReenumerationCase{"WillDetachAtOnce", true, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class RuntimeTest : public BusTest {};

TEST_F(RuntimeTest, ADeviceCanComeBackInRuntimeModeOrNotAtAll) {
    for (auto comeback : {RuntimeDevice::Comeback::RuntimeMode, RuntimeDevice::Comeback::Never}) {
        const bool back = comeback == RuntimeDevice::Comeback::RuntimeMode;
        SCOPED_TRACE(back ? "RuntimeMode" : "Never");
        RuntimeDevice::Config rt;
        rt.dfuMode = std::make_shared<DfuseDevice>();
        rt.comeback = comeback;
        auto runtime = std::make_shared<RuntimeDevice>(rt);
        Rig rig(bus, runtime, 0x0483, kRuntimeProduct);
        ASSERT_EQ(request(rig.h, DFU_DETACH, 1000), 0);
        EXPECT_EQ(libusb_reset_device(rig.h), LIBUSB_ERROR_NOT_FOUND);
        rig.h.close();
        Context fresh;
        EXPECT_EQ(countListed(fresh, 0x0483, 0xDF11), 0u);
        EXPECT_EQ(countListed(fresh, 0x0483, kRuntimeProduct), back ? 1u : 0u);
        EXPECT_EQ(bus.isPresent(rig.id), back);
        if (back) {
            EXPECT_EQ(runtime->state(), appIDLE);
            bus.unplug(rig.id);
        }
    }
}

TEST_F(RuntimeTest, AResetAfterTheDetachTimeOutKeepsTheDeviceInRuntimeMode) {
    RuntimeDevice::Config rt;
    rt.dfuMode = std::make_shared<DfuseDevice>();
    auto runtime = std::make_shared<RuntimeDevice>(rt);
    Rig rig(bus, runtime, 0x0483, kRuntimeProduct);
    ASSERT_EQ(request(rig.h, DFU_DETACH, 5), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(libusb_reset_device(rig.h), 0);
    EXPECT_EQ(runtime->state(), appIDLE);
    EXPECT_EQ(getStatus(rig.h).state, appIDLE);
}

TEST_F(RuntimeTest, StatusRequestsMayStallOrReportADfuState) {
    RuntimeDevice::Config stalls;
    stalls.getStatusStalls = true;
    RuntimeDevice::Config confused;
    confused.reportedState = dfuERROR;
    confused.reportedStatus = errFIRMWARE;
    confused.product = 0x5741;
    Rig a(bus, std::make_shared<RuntimeDevice>(stalls), 0x0483, kRuntimeProduct);
    EXPECT_EQ(getStatus(a.h).result, LIBUSB_ERROR_PIPE);
    Rig b(bus, std::make_shared<RuntimeDevice>(confused), 0x0483, 0x5741);
    const Status s = getStatus(b.h);
    EXPECT_EQ(s.state, dfuERROR);
    EXPECT_EQ(s.status, errFIRMWARE);
}

TEST_F(RuntimeTest, DfuRequestsGoToTheDfuInterfaceNumber) {
    RuntimeDevice::Config rt;
    rt.dfuInterface = 1;
    Rig rig(bus, std::make_shared<RuntimeDevice>(rt), 0x0483, kRuntimeProduct);
    ASSERT_EQ(libusb_claim_interface(rig.h, 1), 0);
    uint8_t b[6];
    EXPECT_EQ(libusb_control_transfer(rig.h, 0xA1, DFU_GETSTATUS, 0, 1, b, 6, kTimeoutMs), 6);
    EXPECT_EQ(libusb_control_transfer(rig.h, 0xA1, DFU_GETSTATUS, 0, 0, b, 6, kTimeoutMs), LIBUSB_ERROR_PIPE);
    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(rig.h), &cfg), 0);
    EXPECT_EQ(cfg->bNumInterfaces, 2);
    EXPECT_EQ(cfg->interface[1].altsetting[0].bInterfaceProtocol, 1);
    EXPECT_EQ(cfg->interface[1].altsetting[0].extra_length, 9);
    libusb_free_config_descriptor(cfg);
}

} // namespace
