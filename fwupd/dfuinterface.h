#pragma once

#include "context.h"
#include "dfuprotocol.h"
#include "usbresult.h"
#include "vidpid.h"

#include <cstdint>
#include <memory>
#include <string>

struct libusb_device;
struct libusb_device_handle;

namespace FwUpd {

constexpr int kDfuFunctionalDescriptorSize = 9;
constexpr unsigned kDfuRequestTimeoutMs = 5000;

// The DFU functional descriptor (descriptor type 0x21).
struct DfuFunctionalDescriptor {
    uint8_t bLength = 0;
    uint8_t bDescriptorType = 0;
    uint8_t bmAttributes = 0;
    uint16_t wDetachTimeOut = 0;
    uint16_t wTransferSize = 0;
    uint16_t bcdDFUVersion = 0;

    void clear() { *this = DfuFunctionalDescriptor(); }
    // Reads the descriptor from raw bytes; false when they run out early (the fields read so far are kept).
    bool parse(const uint8_t* bytes, int count);

    int canDownload() const { return bmAttributes & 1; }
    int canUpload() const { return (bmAttributes >> 1) & 1; }
    int manifestationTolerant() const { return (bmAttributes >> 2) & 1; }
    int willDetach() const { return (bmAttributes >> 3) & 1; }
};

// One DFU-capable alternate setting of one device, made by DfuFinder and shared by the update.
// Owns the device handle while open. The class requests return libusb's result unchanged.
class DfuInterface {
    std::shared_ptr<Context> m_context;

public:
    DfuInterface(std::shared_ptr<Context> context, libusb_device* device);
    virtual ~DfuInterface();

    DfuInterface(const DfuInterface&) = delete;
    DfuInterface& operator=(const DfuInterface&) = delete;

    ContextImpl* context() const { return m_context->impl(); }
    const std::shared_ptr<Context>& contextHandle() const { return m_context; }
    bool isDfuMode() const { return flags & 1; }

    // Raise through the context on failure ("Cannot open device", "Cannot claim interface", code 1).
    void open();
    void claim();
    void release();
    void close();

    int requestIn(uint8_t request, uint16_t value, uint8_t* data, uint16_t length);
    int requestOut(uint8_t request, uint16_t value, const uint8_t* data, uint16_t length);
    int detach(uint16_t timeoutMs);
    int download(uint16_t block, const uint8_t* data, uint16_t length);
    int upload(uint16_t block, uint8_t* data, uint16_t length);
    int getStatus(DfuStatus& status);
    int clearStatus();
    int getState();
    int abort();

    // Notes the result of a DNLOAD that erases or writes memory (not an address pointer or a
    // completion packet): unless the device refused it outright with a stall, or had already left
    // the bus before it was sent, it may have acted on it.
    void noteChangingDownload(int result);
    // Reads the result of any request on the open device (see UsbResultReader) and returns it
    // unchanged; lastOutcome() and leftBus() follow it.
    int noteResult(int result);
    // What the last request's result means, read once: a device gone from the bus is looked up then.
    UsbOutcome lastOutcome() const { return m_lastOutcome; }
    // Looks once more whether the device has left the bus (see UsbResultReader::confirmGone).
    bool confirmLeftBus(unsigned waitMs = 0);

    DfuFunctionalDescriptor functional;
    uint16_t quirks = 0;
    uint16_t busNumber = 0;
    uint16_t deviceAddress = 0;
    VidPid ids;
    uint16_t bcdDevice = 0;
    uint8_t configuration = 0;
    uint8_t interfaceNumber = 0;
    uint8_t altSetting = 0;
    uint8_t flags = 0;
    uint8_t maxPacketSize0 = 0;
    std::string altName;
    std::string serial;
    libusb_device* device = nullptr;
    libusb_device_handle* handle = nullptr;
    bool isOpen = false;
    bool isClaimed = false;
    // An erase or write request may have reached the device: its memory may no longer be what it was.
    bool deviceChanged = false;
    // The device answered an erase or a write with a status error; the first erase or write of the
    // update, before anything was changed (its memory may be protected).
    bool refusedChange = false;
    bool refusedFirstChange = false;
    // A request found the device gone from the bus (unplugged, or its cable or port failed). It stays
    // so for the rest of the update.
    bool leftBus() const { return m_results.gone(); }

private:
    UsbResultReader m_results;
    UsbOutcome m_lastOutcome = UsbOutcome::Done;
    bool m_leftBeforeLastRequest = false;
};

} // namespace FwUpd
