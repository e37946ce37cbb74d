#include "dfuinterface.h"

#include "packeddata.h"

#include <libusb.h>

namespace FwUpd {

namespace {
constexpr uint8_t kRequestTypeOut = LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE;
constexpr uint8_t kRequestTypeIn = LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE;
constexpr uint16_t kStatusReplySize = 6;
constexpr uint32_t kShortPollTimeoutMs = 5;
} // namespace

bool DfuFunctionalDescriptor::parse(const uint8_t* bytes, int count)
{
    clear();
    PackedData::Reader reader(bytes, count < 0 ? 0 : uint32_t(count));
    try {
        bLength = reader.readU8();
        bDescriptorType = reader.readU8();
        bmAttributes = reader.readU8();
        wDetachTimeOut = reader.readU16();
        wTransferSize = reader.readU16();
        bcdDFUVersion = reader.readU16();
    } catch (const PackedData::error_OutOfRange&) {
        return false; // a short descriptor: the fields read so far stay
    }
    return true;
}

DfuInterface::DfuInterface(std::shared_ptr<Context> context, libusb_device* dev)
    : m_context(std::move(context)), device(libusb_ref_device(dev)),
      m_results(m_context->impl()->usbContext(), device)
{
}

DfuInterface::~DfuInterface()
{
    close();
    if (device)
        libusb_unref_device(device);
}

void DfuInterface::open()
{
    if (isOpen)
        return;
    libusb_device_handle* opened = nullptr;
    if (libusb_open(device, &opened) != 0 || !opened)
        context()->raise(ErrorCode::Usb, "Cannot open device");
    handle = opened;
    isOpen = true;
}

void DfuInterface::claim()
{
    if (isClaimed)
        return;
    if (noteResult(libusb_claim_interface(handle, interfaceNumber)) < 0)
        context()->raise(ErrorCode::Usb, "Cannot claim interface");
    isClaimed = true;
}

void DfuInterface::release()
{
    if (!isClaimed)
        return;
    libusb_release_interface(handle, interfaceNumber);
    isClaimed = false;
}

void DfuInterface::close()
{
    if (!isOpen)
        return;
    release();
    libusb_close(handle);
    handle = nullptr;
    isOpen = false;
}

int DfuInterface::requestIn(uint8_t request, uint16_t value, uint8_t* data, uint16_t length)
{
    return noteResult(libusb_control_transfer(handle, kRequestTypeIn, request, value, interfaceNumber, data, length,
                                              kDfuRequestTimeoutMs));
}

int DfuInterface::requestOut(uint8_t request, uint16_t value, const uint8_t* data, uint16_t length)
{
    // libusb's API is not const-correct; an OUT transfer only reads the buffer.
    return noteResult(libusb_control_transfer(handle, kRequestTypeOut, request, value, interfaceNumber,
                                              const_cast<uint8_t*>(data), length, kDfuRequestTimeoutMs));
}

int DfuInterface::detach(uint16_t timeoutMs) { return requestOut(DfuRequest::Detach, timeoutMs, nullptr, 0); }

int DfuInterface::download(uint16_t block, const uint8_t* data, uint16_t length)
{
    return requestOut(DfuRequest::Dnload, block, length ? data : nullptr, length);
}

void DfuInterface::noteChangingDownload(int result)
{
    // A request sent after the device left reached nothing; the one in flight when it left may
    // have been acted on.
    if (m_leftBeforeLastRequest)
        return;
    // A stall refuses a request before the device acts on it, unless the stall is how the host saw
    // the device go (WinUSB may end the request in flight at an unplug so): then nobody knows.
    if (usbOutcome(result, Listing::NotAsked) == UsbOutcome::Stalled && !confirmLeftBus())
        return;
    deviceChanged = true;
}

int DfuInterface::noteResult(int result)
{
    m_leftBeforeLastRequest = m_results.gone();
    m_lastOutcome = m_results.read(result);
    return result;
}

bool DfuInterface::confirmLeftBus(unsigned waitMs)
{
    return m_results.confirmGone(waitMs);
}

int DfuInterface::upload(uint16_t block, uint8_t* data, uint16_t length)
{
    return requestIn(DfuRequest::Upload, block, data, length);
}

int DfuInterface::getStatus(DfuStatus& status)
{
    // A short or failed reply leaves these presets, which read as dfuERROR / errUNKNOWN.
    status.bStatus = DfuStatusCode::errUNKNOWN;
    status.bwPollTimeout = 0;
    status.bState = DfuState::DfuError;
    status.iString = 0;

    uint8_t reply[kStatusReplySize] = {};
    const int rc = requestIn(DfuRequest::GetStatus, 0, reply, kStatusReplySize);
    if (rc != kStatusReplySize)
        return rc;

    PackedData::Reader reader(reply, kStatusReplySize);
    status.bStatus = reader.readU8();
    if (quirks & DfuQuirk::ShortPollTimeout) {
        reader.skip(3);
        status.bwPollTimeout = kShortPollTimeoutMs;
    } else {
        status.bwPollTimeout = reader.readU24();
    }
    status.bState = reader.readU8();
    status.iString = reader.readU8();
    return rc;
}

int DfuInterface::clearStatus() { return requestOut(DfuRequest::ClrStatus, 0, nullptr, 0); }

int DfuInterface::getState()
{
    uint8_t state = 0;
    const int rc = requestIn(DfuRequest::GetState, 0, &state, 1);
    return rc < 1 ? -1 : state;
}

int DfuInterface::abort() { return requestOut(DfuRequest::Abort, 0, nullptr, 0); }

} // namespace FwUpd
