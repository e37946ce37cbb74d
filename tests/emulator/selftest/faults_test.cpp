// Each fault switch once, as libusb sees it.
#include <sstream>

#include "dfusedevice.h"
#include "runtimedevice.h"
#include "support.h"

using namespace UsbEmu;
using namespace SelfTest;

namespace {

// Drops the shared prefix so that traces stay short: LIBUSB_ERROR_PIPE becomes PIPE. Names without
// the prefix come back whole, and compare() copes with names shorter than the prefix.
std::string errorName(int r) {
    std::string name = libusb_error_name(r);
    const std::string prefix = "LIBUSB_ERROR_";
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

// Runs one short DfuSe session and describes what the host saw, step by step:
// GETSTATUS, SET_ADDRESS + polls, two 16-byte data blocks + polls. "D:<n>" is a DNLOAD
// result, "S:<state>[/<status>]" a GETSTATUS ("S:short<n>" when it moved fewer than 6 bytes).
// The trace stops at the first failed transfer or dfuERROR.
std::string trace(libusb_device_handle* h) {
    std::ostringstream out;
    bool stop = false;
    // Appends one GETSTATUS result and returns the state byte. Anything but a full six-byte reply
    // returns 0xFF, which is not dfuDNBUSY and so ends the polling loop in step. A short reply
    // leaves stop unset, so the session goes on after it; a failed transfer ends it.
    auto status = [&] {
        uint8_t b[6] = {};
        const int r = libusb_control_transfer(h, 0xA1, DFU_GETSTATUS, 0, 0, b, 6, 50);
        if (r < 0) {
            out << " S:" << errorName(r);
            stop = true;
        } else if (r < 6) {
            out << " S:short" << r;
        } else {
            out << " S:" << dfuStateName(b[4]);
            if (b[0] != OK)
                out << "/" << dfuStatusName(b[0]);
            // Overwriting stop is harmless because status() only runs while stop is still false:
            // once at the start, then behind the loop's !stop check.
            stop = b[4] == dfuERROR;
        }
        return r == 6 ? b[4] : uint8_t(0xFF);
    };
    auto step = [&](uint16_t block, const Bytes& data) {
        if (stop)
            return;
        const int r = dnload(h, block, data);
        out << " D:" << (r < 0 ? errorName(r) : std::to_string(r));
        if (r < 0) {
            stop = true;
            return;
        }
        // status() does the work in the loop condition. Polling ends at the first state other than
        // dfuDNBUSY, or after six polls, so a device stuck in busy cannot hang the test. The
        // longest case in the table needs four.
        for (int i = 0; i < 6 && !stop && status() == dfuDNBUSY; ++i) {
        }
    };
    status();
    // Block 0 carries DfuSe commands, and data starts at block 2. The command is one opcode byte
    // plus a four-byte address, hence D:5 in the expected traces.
    step(0, command(DFUSE_SET_ADDRESS, 0x08000000));
    step(2, Bytes(16, 0xA0));
    step(3, Bytes(16, 0x0B));
    // Each entry starts with a space, so the first character is dropped. The opening status()
    // writes an entry whatever happens, so the string is never empty here.
    return out.str().substr(1);
}

struct FaultCase {
    const char* name;
    // Edits the fault switches of a config before the device is built from it.
    std::function<void(Faults&)> inject;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase. Failures then show the case name instead of raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public BusTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, HostSeesTheFault) {
    DfuseDevice::Config cfg;
    GetParam().inject(cfg.faults);
    Rig rig(bus, std::make_shared<DfuseDevice>(cfg));
    ASSERT_TRUE(rig.h);
    EXPECT_EQ(trace(rig.h), GetParam().expected) << bus.log().dump();
}

// The trace without faults: each operation answers one poll with dfuDNBUSY and the next with
// dfuDNLOAD-IDLE. The other cases differ from this only from the point where their fault strikes.
const char* const kClean = "S:dfuIDLE D:5 S:dfuDNBUSY S:dfuDNLOAD-IDLE D:16 S:dfuDNBUSY S:dfuDNLOAD-IDLE "
                           "D:16 S:dfuDNBUSY S:dfuDNLOAD-IDLE";

// nth() counts from 1 and only counts transfers its filter matches. onAny().nth(4) passes
// GETSTATUS, DNLOAD and GETSTATUS, then hits the second poll after SET_ADDRESS. onData() skips the
// command, so nth(2) is block 3, not block 2. A fault that fails a transfer or ends in dfuERROR
// must be the last entry of its expected trace.
const FaultCase kFaultCases[] = {
    {"None", [](Faults&) {}, kClean},
    {"StallSecondDataBlock", [](Faults& f) { f.transfers.push_back(Fault::onData().nth(2).stall()); },
     "S:dfuIDLE D:5 S:dfuDNBUSY S:dfuDNLOAD-IDLE D:16 S:dfuDNBUSY S:dfuDNLOAD-IDLE D:PIPE"},
    {"StallFourthTransfer", [](Faults& f) { f.transfers.push_back(Fault::onAny().nth(4).stall()); },
     "S:dfuIDLE D:5 S:dfuDNBUSY S:PIPE"},
    {"StallEveryDataBlock", [](Faults& f) { f.transfers.push_back(Fault::onData().every().stall()); },
     "S:dfuIDLE D:5 S:dfuDNBUSY S:dfuDNLOAD-IDLE D:PIPE"},
    {"NoReplyToThirdStatus", [](Faults& f) { f.transfers.push_back(Fault::on(DFU_GETSTATUS).nth(3).noReply()); },
     "S:dfuIDLE D:5 S:dfuDNBUSY S:TIMEOUT"},
    {"ShortFirstStatus", [](Faults& f) { f.transfers.push_back(Fault::on(DFU_GETSTATUS).nth(1).shortReply(4)); },
     "S:short4 D:5 S:dfuDNBUSY S:dfuDNLOAD-IDLE D:16 S:dfuDNBUSY S:dfuDNLOAD-IDLE D:16 S:dfuDNBUSY "
     "S:dfuDNLOAD-IDLE"},
    {"VanishAtThirdTransfer", [](Faults& f) { f.transfers.push_back(Fault::onAny().nth(3).vanish()); },
     "S:dfuIDLE D:5 S:NO_DEVICE"},
    {"FirstBlockEndsInErrWrite",
     [](Faults& f) { f.transfers.push_back(Fault::onData().nth(1).endIn(dfuERROR, errWRITE)); },
     "S:dfuIDLE D:5 S:dfuDNBUSY S:dfuDNLOAD-IDLE D:16 S:dfuDNBUSY S:dfuERROR/errWRITE"},
    {"SetAddressAnswersAtOnce",
     [](Faults& f) { f.transfers.push_back(Fault::onCommand(DFUSE_SET_ADDRESS).answerAtOnce(dfuDNLOAD_IDLE, OK)); },
     "S:dfuIDLE D:5 S:dfuDNLOAD-IDLE D:16 S:dfuDNBUSY S:dfuDNLOAD-IDLE D:16 S:dfuDNBUSY S:dfuDNLOAD-IDLE"},
    {"SecondBlockBusyForTwoMorePolls", [](Faults& f) { f.transfers.push_back(Fault::onData().nth(2).busyPolls(2)); },
     "S:dfuIDLE D:5 S:dfuDNBUSY S:dfuDNLOAD-IDLE D:16 S:dfuDNBUSY S:dfuDNLOAD-IDLE "
     "D:16 S:dfuDNBUSY S:dfuDNBUSY S:dfuDNBUSY S:dfuDNLOAD-IDLE"},
    {"EveryOperationBusyOneMorePoll", [](Faults& f) { f.extraBusyPolls = 1; },
     "S:dfuIDLE D:5 S:dfuDNBUSY S:dfuDNBUSY S:dfuDNLOAD-IDLE D:16 S:dfuDNBUSY S:dfuDNBUSY S:dfuDNLOAD-IDLE "
     "D:16 S:dfuDNBUSY S:dfuDNBUSY S:dfuDNLOAD-IDLE"},
    {"StartsInDfuErrorWithErrFirmware",
     [](Faults& f) {
         // The very first GETSTATUS already reports dfuERROR, which sets stop, so no download is
         // sent and the trace has a single entry.
         f.startState = dfuERROR;
         f.startStatus = errFIRMWARE;
     },
     "S:dfuERROR/errFIRMWARE"},
    {"StartsInDnloadIdle", [](Faults& f) { f.startState = dfuDNLOAD_IDLE; },
     "S:dfuDNLOAD-IDLE D:5 S:dfuDNBUSY S:dfuDNLOAD-IDLE D:16 S:dfuDNBUSY S:dfuDNLOAD-IDLE "
     "D:16 S:dfuDNBUSY S:dfuDNLOAD-IDLE"},
};

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Dfuse, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

class FaultSwitchTest : public BusTest {};

TEST_F(FaultSwitchTest, AVanishedDeviceIsGoneForRunningAndFreshContexts) {
    DfuseDevice::Config cfg;
    cfg.faults.transfers.push_back(Fault::on(DFU_DNLOAD).nth(1).vanish());
    Rig rig(bus, std::make_shared<DfuseDevice>(cfg));
    EXPECT_EQ(dnload(rig.h, 2, {1}), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE(bus.isPresent(rig.id));
    // The context was running before the device went away and may learn of the removal a little
    // later, so its list is polled for up to two seconds.
    EXPECT_TRUE(waitUntil([&] { return list(rig.ctx).empty(); }, std::chrono::seconds(2)));
    EXPECT_EQ(bus.log().dfuRequests(true).back(), "DNLOAD 2 1 -> NO REPLY");
}

TEST_F(FaultSwitchTest, AnIgnoredAbortIsAcknowledgedAndLeavesTheDeviceWhereItWas) {
    DfuseDevice::Config cfg;
    cfg.faults.transfers.push_back(Fault::on(DFU_ABORT).nth(1).ignore());
    Rig rig(bus, std::make_shared<DfuseDevice>(cfg));
    EXPECT_EQ(dnloadAndWait(rig.h, 2, {1}).state, dfuDNLOAD_IDLE);
    // The host sees success although nothing happened; only the GETSTATUS that follows shows that
    // the state did not change.
    EXPECT_EQ(request(rig.h, DFU_ABORT), 0);
    EXPECT_EQ(getStatus(rig.h).state, dfuDNLOAD_IDLE);
    EXPECT_EQ(request(rig.h, DFU_ABORT), 0);
    EXPECT_EQ(getStatus(rig.h).state, dfuIDLE) << "only the first one was ignored";
}

TEST_F(FaultSwitchTest, ClrStatusOutsideDfuErrorStallsOnlyWhenSwitchedOn) {
    DfuseDevice::Config strict;
    strict.faults.stallClrStatusOutsideError = true;
    // The two devices need different product IDs because each Rig picks its device by vendor and
    // product.
    strict.product = 0xDF12;
    Rig lenient(bus, std::make_shared<DfuseDevice>());
    Rig picky(bus, std::make_shared<DfuseDevice>(strict), 0x0483, 0xDF12);
    EXPECT_EQ(request(lenient.h, DFU_CLRSTATUS), 0);
    EXPECT_EQ(getStatus(lenient.h).state, dfuIDLE);
    EXPECT_EQ(request(picky.h, DFU_CLRSTATUS), LIBUSB_ERROR_PIPE);
    // The refused request itself moved the device to dfuERROR, which is the state where the same
    // request is accepted next.
    EXPECT_EQ(getStatus(picky.h).state, dfuERROR);
    EXPECT_EQ(request(picky.h, DFU_CLRSTATUS), 0) << "in dfuERROR it clears";
    EXPECT_EQ(getStatus(picky.h).state, dfuIDLE);
}

TEST_F(FaultSwitchTest, RefusedOpenFailsWithAccessEveryTimeWhileTheDeviceIsListed) {
    DfuseDevice::Config cfg;
    cfg.faults.refuseOpen = true;
    // Plugged in directly rather than through a Rig, since a Rig also opens the device.
    bus.plug(std::make_shared<DfuseDevice>(cfg));
    Context ctx;
    libusb_device* dev = find(ctx, 0x0483, 0xDF11);
    ASSERT_NE(dev, nullptr);
    libusb_config_descriptor* config = nullptr;
    EXPECT_EQ(libusb_get_config_descriptor(dev, 0, &config), 0) << "descriptors come from sysfs";
    libusb_free_config_descriptor(config);
    for (int i = 0; i < 60; ++i) { // more than umockdev's 50 slots for failed opens
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(libusb_open(dev, &h), LIBUSB_ERROR_ACCESS) << "attempt " << i;
    }
    // Gives back the reference held on dev, which has to happen before ctx is destroyed at the end
    // of the scope.
    libusb_unref_device(dev);
}

TEST_F(FaultSwitchTest, StringsThatClaimMoreThanTheySendFailToRead) {
    DfuseDevice::Config cfg;
    cfg.faults.stringLengthExcess = 4;
    Rig rig(bus, std::make_shared<DfuseDevice>(cfg));
    unsigned char s[256];
    // libusb compares the descriptor's length byte with the bytes received and reports an error
    // when it claims more.
    EXPECT_LT(libusb_get_string_descriptor_ascii(rig.h, 2, s, sizeof s), 0);
    Bytes raw(255);
    const int n = libusb_get_string_descriptor(rig.h, 2, 0x0409, raw.data(), 255);
    ASSERT_GT(n, 2);
    // The raw read does no such check and returns what arrived. If 20 bytes came, the first byte
    // says 24.
    EXPECT_EQ(raw[0], n + 4);
}

TEST_F(FaultSwitchTest, TwoIdenticalDevicesAreListedAndWrittenSeparately) {
    auto first = std::make_shared<DfuseDevice>(), second = std::make_shared<DfuseDevice>();
    bus.plug(first);
    bus.plug(second);
    Context ctx;
    const std::vector<Listed> seen = list(ctx);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(countListed(ctx, 0x0483, 0xDF11), 2u);
    EXPECT_NE(seen[0].address, seen[1].address);
    Handle h = openClaimed(ctx); // the first one libusb lists
    ASSERT_TRUE(h);
    EXPECT_EQ(dnloadAndWait(h, 2, {0x00}).state, dfuDNLOAD_IDLE);
    // Which of the two libusb lists first is not fixed, so the test only asks that exactly one has
    // lost its erased first byte.
    EXPECT_NE(first->isErased(0, 0x08000000, 1), second->isErased(0, 0x08000000, 1));
}

TEST_F(FaultSwitchTest, RuntimeDeviceFaultsToo) {
    RuntimeDevice::Config rt;
    // Each fault counts its own kind of request, so the GETSTATUS calls below do not use up the
    // DETACH fault.
    rt.faults.transfers.push_back(Fault::on(DFU_GETSTATUS).nth(1).shortReply(2));
    rt.faults.transfers.push_back(Fault::on(DFU_DETACH).nth(1).stall());
    auto runtime = std::make_shared<RuntimeDevice>(rt);
    Rig rig(bus, runtime, 0x0483, 0x5740);
    EXPECT_EQ(getStatus(rig.h).result, 2);
    EXPECT_EQ(getStatus(rig.h).state, appIDLE);
    EXPECT_EQ(request(rig.h, DFU_DETACH, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(runtime->state(), appIDLE);
    // One DETACH has already been sent and stalled, yet nth(1) hits the next one, because a fault
    // added later starts its own count.
    runtime->addFault(Fault::on(DFU_DETACH).nth(1).vanish()); // counted from now on
    EXPECT_EQ(request(rig.h, DFU_DETACH, 1000), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE(bus.isPresent(rig.id));
}

} // namespace
