#include "dfufinder.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <memory>
#include <string>
#include <vector>

using namespace FwUpd;

namespace {

struct FindCase {
    const char* name;
    std::vector<uint8_t> list;
    int outSize;
    int expected;             // bytes copied or -1
    std::vector<uint8_t> out; // expected copied bytes
    bool warns;
};

class FindDescriptorTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindDescriptorTest, CopiesTheFirstDescriptorOfTheType)
{
    const FindCase& c = GetParam();
    auto context = std::make_shared<Context>();
    std::vector<LogMsg> records;
    context->setLogCallback([&](const LogMsg& msg) { records.push_back(msg); });
    DfuFinder finder(context);

    std::vector<uint8_t> out(size_t(c.outSize), 0xAA);
    const int copied = finder.findDescriptor(c.list.data(), int(c.list.size()), 0x21, out.data(), c.outSize);
    EXPECT_EQ(copied, c.expected);
    if (copied > 0) {
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + copied), c.out);
    }
    if (c.warns) {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, LogLevel::Warning);
        EXPECT_EQ(records[0].text, "Invalid descriptor list");
    } else {
        EXPECT_TRUE(records.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, FindDescriptorTest,
    ::testing::Values(
        FindCase{"OneByteList", {9}, 9, -1, {}, false},
        FindCase{"ZeroLengthByte", {0, 0x21, 1, 2}, 9, -1, {}, true},
        FindCase{"SecondDescriptor", {3, 0x24, 0, 4, 0x21, 7, 8}, 9, 4, {4, 0x21, 7, 8}, false},
        FindCase{"CutToOutSize", {9, 0x21, 1, 2, 3, 4, 5, 6, 7}, 4, 4, {9, 0x21, 1, 2}, false},
        FindCase{"CutAtListEnd", {2, 0x24, 9, 0x21, 1, 2}, 9, 4, {9, 0x21, 1, 2}, false},
        FindCase{"TypeByteOutsideList", {3, 0x24, 0, 9}, 9, -1, {}, false},
        FindCase{"ZeroLengthAfterFirst", {2, 0x24, 0, 0x21}, 9, -1, {}, true}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

TEST(VidPid, WildcardIsOnThePatternSideOnly)
{
    const VidPid device{0x0483, 0xDF11};
    EXPECT_TRUE(device.matches(VidPid{}));
    EXPECT_TRUE(device.matches(VidPid{0x0483, -1}));
    EXPECT_FALSE(device.matches(VidPid{0x0483, 0xDF12}));
    EXPECT_FALSE((VidPid{-1, 0xDF11}).matches(VidPid{0x0483, 0xDF11}));
    EXPECT_TRUE((VidPid{-1, 0xDF11}).matches(VidPid{-1, 0xDF11}));

    VidPid partial{0x1234, -1};
    partial.fillFrom(device);
    EXPECT_EQ(partial.vendor, 0x1234);
    EXPECT_EQ(partial.product, 0xDF11);
}

// ---- advice after a device that cannot be opened ----

const std::string kUdevHint =
    "Access to the device was denied. With the installed package, unplug the device and plug it in again while "
    "logged in at this computer (not remotely). With a build from source, first run sudo scripts/install-udev-rule "
    "in its folder, then unplug the device and plug it in again.";
// Both starting points: no driver yet, or another DFU driver already bound.
const std::string kWinUsbSteps =
    " (or the name of the DFU driver bound to it) > Update driver > Browse my computer for drivers > Let me pick from "
    "a list: choose Universal Serial Bus devices if asked for a device type, or untick \"Show compatible hardware\" "
    "if a list of drivers shows; then WinUsb Device as manufacturer and model > Next, confirm the warning, and unplug "
    "the device and plug it in again. The section \"The WinUSB driver\" of the README (README.txt beside the "
    "program) shows each step.";
const std::string kWinUsbBootloaderHint =
    "No usable driver is bound to the device. In Device Manager, right-click \"STM32 BOOTLOADER\" (0483:DF11)" +
    kWinUsbSteps;

struct HintCase {
    const char* name;
    HostOs os;
    int openResult;
    VidPid device;
    std::string hint; // empty: no second Warning
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

const std::vector<HintCase> kHintCases = {
    {"LinuxAccessDenied", HostOs::Linux, LIBUSB_ERROR_ACCESS, {0x0483, 0xDF11}, kUdevHint},
    {"LinuxNotSupported", HostOs::Linux, LIBUSB_ERROR_NOT_SUPPORTED, {0x0483, 0xDF11}, ""},
    {"LinuxBusy", HostOs::Linux, LIBUSB_ERROR_BUSY, {0x0483, 0xDF11}, ""},
    {"WindowsNoUsableDriver", HostOs::Windows, LIBUSB_ERROR_NOT_SUPPORTED, {0x0483, 0xDF11}, kWinUsbBootloaderHint},
    // Held by another program: the last word says so (UnopenedDeviceAdviceTest); no driver steps.
    {"WindowsAccessDenied", HostOs::Windows, LIBUSB_ERROR_ACCESS, {0x0483, 0xDF11}, ""},
    {"WindowsOtherDevice", HostOs::Windows, LIBUSB_ERROR_NOT_SUPPORTED, {0x1fc9, 0x000c},
     "No usable driver is bound to the device. In Device Manager, right-click the device 1FC9:000C" + kWinUsbSteps},
    {"WindowsNoDevice", HostOs::Windows, LIBUSB_ERROR_NO_DEVICE, {0x0483, 0xDF11}, ""},
    {"WindowsIoError", HostOs::Windows, LIBUSB_ERROR_IO, {0x0483, 0xDF11}, ""},
    {"OtherAccessDenied", HostOs::Other, LIBUSB_ERROR_ACCESS, {0x0483, 0xDF11}, ""},
    {"OtherNotSupported", HostOs::Other, LIBUSB_ERROR_NOT_SUPPORTED, {0x0483, 0xDF11}, ""},
};

class OpenFailureHintTest : public ::testing::TestWithParam<HintCase> {};

TEST_P(OpenFailureHintTest, NamesTheStepForTheSystem)
{
    const HintCase& c = GetParam();
    EXPECT_EQ(openFailureHint(c.os, c.openResult, c.device), c.hint);
}

INSTANTIATE_TEST_SUITE_P(Systems, OpenFailureHintTest, ::testing::ValuesIn(kHintCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The last word of a search that found the device but could not open it.
struct AdviceCase {
    const char* name;
    HostOs os;
    int openResult;
    std::string advice;
};

void PrintTo(const AdviceCase& c, std::ostream* os) { *os << c.name; }

const std::string kUdevAdvice = "The MERRIDEX was found, but this computer does not let the updater open it: the "
                                "udev rule must be in place (the package installs it; see \"The udev rule\" in the "
                                "README, /usr/share/doc/merridex-updater/README.md with the package), then unplug "
                                "the MERRIDEX and plug it in again.";
const std::string kWinUsbAdvice = "The MERRIDEX was found, but this computer does not let the updater open it: bind "
                                  "the WinUSB driver to it (see \"The WinUSB driver\" in the README), then unplug "
                                  "the MERRIDEX and plug it in again.";
// WinUSB opens a device for one program at a time; libusb-win32 gives the same code.
const std::string kHeldAdvice =
    "Another program may be using the MERRIDEX (a second copy of this updater, or another firmware tool): close it, "
    "then unplug the MERRIDEX and plug it in again. If no other program is open, its driver may be libusb-win32: "
    "bind WinUSB as \"The WinUSB driver\" in the README shows.";
const std::string kOtherAdvice = "The MERRIDEX was found, but could not be opened: close any other program that may "
                                 "be using it, then unplug the MERRIDEX and plug it in again.";

class UnopenedDeviceAdviceTest : public ::testing::TestWithParam<AdviceCase> {};

TEST_P(UnopenedDeviceAdviceTest, PointsToTheFixForTheSystem)
{
    const AdviceCase& c = GetParam();
    EXPECT_EQ(unopenedDeviceAdvice(c.os, c.openResult, "MERRIDEX"), c.advice);
}

INSTANTIATE_TEST_SUITE_P(Systems, UnopenedDeviceAdviceTest,
                         ::testing::Values(AdviceCase{"LinuxAccessDenied", HostOs::Linux, LIBUSB_ERROR_ACCESS, kUdevAdvice},
                                           AdviceCase{"LinuxBusy", HostOs::Linux, LIBUSB_ERROR_BUSY, kOtherAdvice},
                                           AdviceCase{"WindowsNoUsableDriver", HostOs::Windows,
                                                      LIBUSB_ERROR_NOT_SUPPORTED, kWinUsbAdvice},
                                           AdviceCase{"WindowsAccessDenied", HostOs::Windows, LIBUSB_ERROR_ACCESS,
                                                      kHeldAdvice},
                                           AdviceCase{"WindowsIoError", HostOs::Windows, LIBUSB_ERROR_IO, kOtherAdvice},
                                           AdviceCase{"OtherAccessDenied", HostOs::Other, LIBUSB_ERROR_ACCESS,
                                                      kOtherAdvice}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
