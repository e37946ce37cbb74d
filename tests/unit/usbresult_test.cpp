// One reading of libusb's results: the same event gives other codes on Linux and through WinUSB on
// Windows, and reads as the same outcome.
#include "usbresult.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <ostream>
#include <string>

namespace {

using FwUpd::Listing;
using FwUpd::UsbOutcome;

struct ResultCase {
    const char* event;
    const char* host;
    int result;
    Listing listing; // what a fresh device list shows, where the reading asks it
    UsbOutcome outcome;
};
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.event << " on " << c.host; }

const ResultCase kCases[] = {
    {"an answer", "Linux", 6, Listing::NotAsked, UsbOutcome::Done},
    {"an answer", "Windows", 6, Listing::NotAsked, UsbOutcome::Done},
    {"a zero-length OUT", "Linux", 0, Listing::NotAsked, UsbOutcome::Done},
    {"a zero-length OUT", "Windows", 0, Listing::NotAsked, UsbOutcome::Done},
    {"a stall", "Linux", LIBUSB_ERROR_PIPE, Listing::NotAsked, UsbOutcome::Stalled},
    {"a stall", "Windows", LIBUSB_ERROR_PIPE, Listing::NotAsked, UsbOutcome::Stalled},
    {"no answer", "Linux", LIBUSB_ERROR_TIMEOUT, Listing::NotAsked, UsbOutcome::TimedOut},
    {"no answer", "Windows", LIBUSB_ERROR_TIMEOUT, Listing::NotAsked, UsbOutcome::TimedOut},
    // The request in flight at an unplug.
    {"an unplug in flight", "Linux", LIBUSB_ERROR_NO_DEVICE, Listing::Unlisted, UsbOutcome::Gone},
    {"an unplug in flight", "Windows", LIBUSB_ERROR_IO, Listing::Unlisted, UsbOutcome::Gone},
    // A request sent after the unplug.
    {"a request after an unplug", "Linux", LIBUSB_ERROR_NO_DEVICE, Listing::Unlisted, UsbOutcome::Gone},
    {"a request after an unplug", "Windows", LIBUSB_ERROR_IO, Listing::Unlisted, UsbOutcome::Gone},
    // The host still lists the device for a moment after its removal: NO_DEVICE is only ever given
    // for a device that left, an I/O error not.
    {"an unplug the list has not caught up with", "Linux", LIBUSB_ERROR_NO_DEVICE, Listing::Listed, UsbOutcome::Gone},
    {"an unplug the list has not caught up with", "Windows", LIBUSB_ERROR_IO, Listing::Listed, UsbOutcome::Failed},
    // A bus error on a device that stays.
    {"a bus error", "Linux", LIBUSB_ERROR_IO, Listing::Listed, UsbOutcome::Failed},
    {"a bus error", "Windows", LIBUSB_ERROR_IO, Listing::Listed, UsbOutcome::Failed},
    {"a bus error, the list not to be had", "Windows", LIBUSB_ERROR_IO, Listing::NotAsked, UsbOutcome::Failed},
    // A control transfer with more data than the backend takes.
    {"an oversized transfer", "Linux", LIBUSB_ERROR_INVALID_PARAM, Listing::NotAsked, UsbOutcome::Failed},
    {"an oversized transfer", "Windows", LIBUSB_ERROR_INVALID_PARAM, Listing::NotAsked, UsbOutcome::Failed},
    // Opening a device another program holds, or without a driver libusb can use.
    {"a device held elsewhere", "Linux", LIBUSB_ERROR_BUSY, Listing::NotAsked, UsbOutcome::Failed},
    {"a device held elsewhere", "Windows", LIBUSB_ERROR_ACCESS, Listing::NotAsked, UsbOutcome::Failed},
    {"no usable driver", "Windows", LIBUSB_ERROR_NOT_SUPPORTED, Listing::NotAsked, UsbOutcome::Failed},
};

class UsbResultTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(UsbResultTest, ReadsAsOneOutcome)
{
    const ResultCase& c = GetParam();
    EXPECT_EQ(FwUpd::usbOutcome(c.result, c.listing), c.outcome) << FwUpd::usbOutcomeName(c.outcome);
}

INSTANTIATE_TEST_SUITE_P(Events, UsbResultTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

} // namespace
