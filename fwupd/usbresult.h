#pragma once
// One reading of libusb's results for the whole engine. The same event reads as different codes on
// different platforms: a device unplugged in the middle of an update fails the request in flight
// with LIBUSB_ERROR_NO_DEVICE on Linux, and with NO_DEVICE, PIPE or IO through the WinUSB backend,
// which then fails every later request at once with IO (it has no hotplug to learn of the removal).
// So a code alone never says that the device has left: after IO or NO_DEVICE the device is looked
// up again in a fresh device list.

#include <cstdint>
#include <vector>

struct libusb_context;
struct libusb_device;

namespace FwUpd {

enum class UsbOutcome {
    Done,     // the request went through (a count of bytes moved, maybe short)
    Stalled,  // the device refused it (LIBUSB_ERROR_PIPE)
    TimedOut, // no answer in time (LIBUSB_ERROR_TIMEOUT)
    Gone,     // the device is no longer on the bus
    Failed,   // anything else: a bus error with the device still there, a refused parameter, ...
};

const char* usbOutcomeName(UsbOutcome outcome);

// Whether a device that gave an IO or NO_DEVICE result is still listed on the bus.
enum class Listing { NotAsked, Listed, Unlisted };

// The outcome of one libusb result. listing says what a fresh device list showed, when it was asked
// (only IO and NO_DEVICE need it, see needsListing). NO_DEVICE is gone whatever the list says: the
// list may trail the removal, never the other way round.
UsbOutcome usbOutcome(int result, Listing listing);
bool needsListing(int result);

// Where a device sits: its bus, its port path and the address it was given when it enumerated.
// A device that re-enumerates on the same port gets another address: it is another enumeration.
struct UsbLocation {
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
    uint8_t address = 0;

    static UsbLocation of(libusb_device* device);
    bool operator==(const UsbLocation& other) const
    {
        return bus == other.bus && ports == other.ports && address == other.address;
    }
};

// Reads the results of the requests to one device during one update. Once the device is found gone,
// it stays gone: every later result reads as Gone, and nothing sent after that reaches it.
class UsbResultReader {
public:
    UsbResultReader(libusb_context* context, libusb_device* device);

    UsbOutcome read(int result);
    bool gone() const { return m_gone; }
    // Looks the device up again (after a result that could mean either, or at the end of an update
    // whose failure may have come from a device leaving): true, and gone from then on, when it is
    // no longer listed. waitMs gives a device that is on its way off the bus that long to leave the
    // list (the host may list a device for a moment after its last request failed).
    bool confirmGone(unsigned waitMs = 0);

private:
    Listing lookUp() const;

    libusb_context* m_context;
    UsbLocation m_location;
    bool m_gone = false;
};

} // namespace FwUpd
