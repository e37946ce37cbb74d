#pragma once
// What an emulated device is to the bus: its descriptors and strings, and a
// model that answers the control transfers the bus does not answer itself.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "usbdescriptors.h"

namespace UsbEmu {

struct Setup {
    uint8_t bmRequestType = 0, bRequest = 0;
    uint16_t wValue = 0, wIndex = 0, wLength = 0;
    bool isIn() const { return bmRequestType & 0x80; }
};

struct ControlReply {
    enum class Kind {
        Ack,     // status stage OK; an IN transfer returns `data` (cut to wLength)
        Stall,   // the transfer fails with LIBUSB_ERROR_PIPE
        NoReply, // the transfer never completes: libusb times out and cancels it
        BusError, // the transfer ends in a protocol error on the bus (LIBUSB_ERROR_IO)
    };
    Kind kind = Kind::Ack;
    Bytes data;
    static ControlReply ack(Bytes data = {}) { return {Kind::Ack, std::move(data)}; }
    static ControlReply stall() { return {Kind::Stall, {}}; }
    static ControlReply noReply() { return {Kind::NoReply, {}}; }
    static ControlReply busError() { return {Kind::BusError, {}}; }
};

// Everything the host can learn about a device without talking to its model.
struct DeviceDescription {
    DeviceDescriptor device;
    std::vector<Configuration> configs;
    std::map<uint8_t, std::string> strings; // index -> ASCII text; the LANGID list (index 0) is automatic
    Bytes functionalOnRequest;   // answer to GET_DESCRIPTOR(0x21); empty = the request stalls
    uint8_t stringLengthExcess = 0; // string descriptors whose bLength claims this many bytes more than sent
    unsigned speedMbps = 12;
    bool refuseOpen = false;     // open() of the device node fails with EACCES (no usable driver / permission)
};

class DeviceModel;

// A model's handle on its own place on the bus, valid during a callback only.
class Port {
public:
    virtual ~Port() = default;
    // The device leaves the bus now. The transfer being answered still completes.
    virtual void unplug() = 0;
    // The device leaves the bus now and `next` (may be the same model) appears on the same
    // port after `delay` (0: before the current request returns to the host).
    virtual void replug(std::shared_ptr<DeviceModel> next, std::chrono::milliseconds delay) = 0;
    virtual std::shared_ptr<DeviceModel> self() const = 0;
};

// Callbacks run on umockdev's worker thread, one at a time (under the bus lock).
class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    // Read whenever the model is plugged (again).
    virtual DeviceDescription description() const = 0;
    // Called when the model appears on the bus (again), before the host can see it.
    virtual void attached() {}
    // Class and vendor requests, and standard requests other than GET_DESCRIPTOR (device,
    // configuration, string), GET_STATUS, GET_CONFIGURATION and GET_INTERFACE.
    virtual ControlReply control(const Setup& setup, const Bytes& out, Port& port) = 0;
    // SET_INTERFACE; return 0 or an errno (EPIPE: the device stalled it).
    virtual int setAltSetting(uint8_t interface, uint8_t alt, Port& port) {
        (void)interface, (void)alt, (void)port;
        return 0;
    }
    // A USB port reset. When the model unplugs or replugs itself here, libusb_reset_device()
    // returns LIBUSB_ERROR_NOT_FOUND, as for a real device that re-enumerates differently.
    virtual void reset(Port& port) { (void)port; }
};

} // namespace UsbEmu
