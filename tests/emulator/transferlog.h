#pragma once
// Every control transfer that reached an emulated device, with what it answered, plus the
// other events a host causes (alternate setting, reset, plug, unplug), in bus order.

#include <cstdint>
#include <string>
#include <vector>

#include "devicemodel.h"

namespace UsbEmu {

struct TransferRecord {
    enum class Kind { Control, SetAltSetting, Reset, Plug, Unplug };
    enum class Outcome {
        Ack,     // completed; `reply` holds the IN data actually returned
        Stall,   // LIBUSB_ERROR_PIPE
        NoReply, // never completed (host time-out), or completed with a disconnect
        Gone,    // the device had left the bus (ENODEV)
        BusError, // LIBUSB_ERROR_IO: a glitch on the bus
    };
    Kind kind = Kind::Control;
    int device = 0;          // Bus::DeviceId
    double timeMs = 0;       // since the bus was created
    Setup setup;             // Control
    Bytes out;               // Control: data stage sent by the host
    Bytes reply;             // Control: data stage returned to the host
    Outcome outcome = Outcome::Ack;
    uint8_t interface = 0;   // SetAltSetting
    uint8_t alt = 0;         // SetAltSetting
    uint16_t vendor = 0, product = 0; // Plug
    uint8_t address = 0;     // Plug: the USB address the device got

    bool isDfu() const;      // a DFU class request (bmRequestType 0x21 / 0xA1)
    bool isDfu(uint8_t request) const { return isDfu() && setup.bRequest == request; }
    std::string describe() const; // one line, for failure messages
};

class TransferLog {
public:
    TransferLog() = default;
    explicit TransferLog(std::vector<TransferRecord> records) : m_records(std::move(records)) {}

    const std::vector<TransferRecord>& records() const& { return m_records; }
    std::vector<TransferRecord> records() && { return std::move(m_records); } // bus.log().records() is safe
    size_t size() const { return m_records.size(); }
    const TransferRecord& operator[](size_t i) const { return m_records[i]; }

    TransferLog ofDevice(int device) const;
    TransferLog dfuOnly() const; // DFU class requests only
    size_t count(uint8_t dfuRequest) const;

    // DFU class requests as short texts: "DETACH 1000", "DNLOAD 2 2048" (block, length),
    // "UPLOAD 0 4096" (block, wLength), "GETSTATUS", "CLRSTATUS", "GETSTATE", "ABORT".
    // With replies: " -> dfuDNBUSY OK 100ms" after a GETSTATUS, " -> STALL" after any stalled one.
    std::vector<std::string> dfuRequests(bool withReplies = false) const;

    // The DfuSe view of the downloads and uploads: "SET_ADDRESS 0x08000000",
    // "ERASE_PAGE 0x08004000", "MASS_ERASE", "READ_UNPROTECT", "COMMAND 0x55 len 1",
    // data blocks "DNLOAD 2 2048" (block, length; the leave request is "DNLOAD 2 0"),
    // "UPLOAD 0 4096" (block, wLength).
    std::vector<std::string> dfuseSequence() const;

    // Every record, one per line (for SCOPED_TRACE / failure output).
    std::string dump() const;

private:
    std::vector<TransferRecord> m_records;
};

} // namespace UsbEmu
