#pragma once
// The DFU-mode state machine shared by the DfuSe bootloader and the plain DFU 1.1 device:
// GETSTATUS / GETSTATE / CLRSTATUS / ABORT, the dfuDNLOAD-SYNC -> dfuDNBUSY -> dfuDNLOAD-IDLE
// cycle of a download (the work happens when the host polls), stalls that enter dfuERROR,
// and the fault switches. Subclasses decide what DNLOAD, UPLOAD and manifestation do.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "devicemodel.h"
#include "dfuconstants.h"
#include "faults.h"

namespace UsbEmu {

class DfuModeDevice : public DeviceModel {
public:
    // Inspection and switches, from any thread.
    uint8_t state() const;
    uint8_t status() const;
    uint8_t altSetting() const;
    unsigned resets() const; // USB resets seen
    void addFault(const Fault& fault);
    // Ends every injected transfer fault and the extra busy polls; state and memory stay as they are.
    void clearTransferFaults();
    void setTiming(const Timing& timing);

    ControlReply control(const Setup& setup, const Bytes& out, Port& port) final;
    int setAltSetting(uint8_t interface, uint8_t alt, Port& port) override;
    void attached() override;

protected:
    DfuModeDevice(const Faults& faults, const Timing& timing);

    // Work that a DNLOAD starts and the device does while the host polls.
    struct Operation {
        uint32_t pollMs = 0;             // bwPollTimeout of the dfuDNBUSY answer
        std::function<uint8_t()> work;   // runs once the device is done; returns the status
        std::function<void(Port&)> afterFirstPoll; // e.g. the device resets itself
    };

    virtual ControlReply download(const Setup& setup, const Bytes& out, Port& port) = 0;
    virtual ControlReply upload(const Setup& setup, Port& port) = 0;
    // GETSTATUS in a manifestation state; the default reports the state as it is.
    virtual ControlReply manifestStatus(Port& port);
    virtual void onReset(Port& port);    // default: back to dfuIDLE
    virtual void onAttached() {}

    void begin(Operation op);            // DNLOAD accepted: dfuDNLOAD-SYNC
    ControlReply stall(uint8_t status = errSTALLEDPKT); // and dfuERROR
    ControlReply statusReply(uint32_t pollMs = 0) const;
    bool downloadState() const { return m_state == dfuIDLE || m_state == dfuDNLOAD_IDLE; }

    mutable std::recursive_mutex m_mutex; // everything below; callbacks run under the bus lock too
    Faults m_faults;
    Timing m_timing;
    uint8_t m_state = dfuIDLE;
    uint8_t m_status = OK;
    uint8_t m_alt = 0;
    unsigned m_resets = 0;
    bool m_busyState = true; // false: a download goes straight to dfuDNLOAD-IDLE on the first poll

private:
    ControlReply request(const Setup& setup, const Bytes& out, Port& port);
    ControlReply getStatus(Port& port);
    ControlReply finish();
    void reset(Port& port) final;

    FaultInjector m_injector;
    std::optional<Operation> m_pending;
    std::optional<Fault> m_outcome; // EndIn / AnswerAtOnce / Drop for the pending operation
    unsigned m_busyPollsLeft = 0;
    std::chrono::steady_clock::time_point m_busyUntil;
};

} // namespace UsbEmu
