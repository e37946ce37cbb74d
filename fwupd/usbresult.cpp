#include "usbresult.h"

#include "format.h"

#include <libusb.h>

namespace FwUpd {

namespace {
constexpr unsigned kLookUpIntervalMs = 50;
constexpr int kMaxPortDepth = 8; // USB allows 7 tiers of hubs below the root
} // namespace

const char* usbOutcomeName(UsbOutcome outcome)
{
    switch (outcome) {
    case UsbOutcome::Done: return "done";
    case UsbOutcome::Stalled: return "stalled";
    case UsbOutcome::TimedOut: return "timed out";
    case UsbOutcome::Gone: return "gone";
    case UsbOutcome::Failed: return "failed";
    }
    return "failed";
}

bool needsListing(int result) { return result == LIBUSB_ERROR_IO || result == LIBUSB_ERROR_NO_DEVICE; }

UsbOutcome usbOutcome(int result, Listing listing)
{
    if (result >= 0)
        return UsbOutcome::Done;
    switch (result) {
    case LIBUSB_ERROR_PIPE: return UsbOutcome::Stalled;
    case LIBUSB_ERROR_TIMEOUT: return UsbOutcome::TimedOut;
    case LIBUSB_ERROR_NO_DEVICE: return UsbOutcome::Gone;
    case LIBUSB_ERROR_IO: return listing == Listing::Unlisted ? UsbOutcome::Gone : UsbOutcome::Failed;
    default: return UsbOutcome::Failed;
    }
}

UsbLocation UsbLocation::of(libusb_device* device)
{
    UsbLocation location;
    if (!device)
        return location;
    location.bus = libusb_get_bus_number(device);
    location.address = libusb_get_device_address(device);
    uint8_t ports[kMaxPortDepth] = {};
    const int depth = libusb_get_port_numbers(device, ports, kMaxPortDepth);
    if (depth > 0)
        location.ports.assign(ports, ports + depth);
    return location;
}

UsbResultReader::UsbResultReader(libusb_context* context, libusb_device* device)
    : m_context(context), m_location(UsbLocation::of(device))
{
}

UsbOutcome UsbResultReader::read(int result)
{
    if (result >= 0)
        return UsbOutcome::Done;
    if (m_gone)
        return UsbOutcome::Gone;
    const Listing listing = needsListing(result) ? lookUp() : Listing::NotAsked;
    const UsbOutcome outcome = usbOutcome(result, listing);
    if (outcome == UsbOutcome::Gone)
        m_gone = true;
    return outcome;
}

bool UsbResultReader::confirmGone(unsigned waitMs)
{
    for (unsigned waited = 0; !m_gone; waited += kLookUpIntervalMs) {
        if (lookUp() == Listing::Unlisted)
            m_gone = true;
        else if (waited >= waitMs)
            break;
        else
            sleepMs(kLookUpIntervalMs);
    }
    return m_gone;
}

Listing UsbResultReader::lookUp() const
{
    if (!m_context)
        return Listing::NotAsked;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(m_context, &list);
    if (count < 0)
        return Listing::NotAsked; // no verdict: an IO result then reads as a plain failure
    bool listed = false;
    for (ssize_t i = 0; i < count && !listed; ++i)
        listed = UsbLocation::of(list[i]) == m_location;
    libusb_free_device_list(list, 1);
    return listed ? Listing::Listed : Listing::Unlisted;
}

} // namespace FwUpd
