/*
 * Answers the DFU class requests of a device in DFU mode, with injected faults able to replace or
 * bend an answer. control() fires the injector first, then request() checks the setup packet and
 * moves m_state and m_status. A subclass queues the work of a DNLOAD with begin(); getStatus()
 * takes it through dfuDNLOAD_SYNC and dfuDNBUSY, and finish() runs it, so the work waits for the
 * host's polls. m_mutex has to be recursive, because a callback can replug the device and so come
 * back into attached() on the same thread.
 */
#include "dfumodedevice.h"

#include <algorithm>

namespace UsbEmu {

DfuModeDevice::DfuModeDevice(const Faults& faults, const Timing& timing)
    : m_faults(faults), m_timing(timing), m_injector(faults.transfers) {
    m_state = faults.startState;
    m_status = faults.startStatus;
}

uint8_t DfuModeDevice::state() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_state;
}

uint8_t DfuModeDevice::status() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_status;
}

uint8_t DfuModeDevice::altSetting() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_alt;
}

unsigned DfuModeDevice::resets() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_resets;
}

void DfuModeDevice::addFault(const Fault& fault) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_injector.add(fault);
}

// An operation already begun stays queued but loses its forced outcome and remaining busy polls,
// so it ends with its own result.
void DfuModeDevice::clearTransferFaults() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_injector = FaultInjector();
    m_faults.transfers.clear();
    m_faults.extraBusyPolls = 0;
    m_busyPollsLeft = 0;
    m_outcome.reset();
}

void DfuModeDevice::setTiming(const Timing& timing) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_timing = timing;
}

// m_injector and m_resets are left alone, so transfer faults and the reset count carry over from
// one appearance to the next.
void DfuModeDevice::attached() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_pending.reset();
    m_outcome.reset();
    m_alt = 0;
    m_state = m_faults.startState; // every appearance starts like a fresh power-up
    m_status = m_faults.startStatus;
    onAttached();
}

int DfuModeDevice::setAltSetting(uint8_t, uint8_t alt, Port&) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_alt = alt;
    return 0;
}

void DfuModeDevice::reset(Port& port) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ++m_resets;
    m_pending.reset();
    m_outcome.reset();
    onReset(port);
}

void DfuModeDevice::onReset(Port&) {
    m_state = dfuIDLE;
    m_status = OK;
}

// The host sees the refusal twice: as the failed transfer and as the status of the next GETSTATUS.
// Queued work is dropped and never runs.
ControlReply DfuModeDevice::stall(uint8_t status) {
    m_state = dfuERROR;
    m_status = status;
    m_pending.reset();
    return ControlReply::stall();
}

// Six bytes: status, the poll timeout as 24 bits with the low byte first, state, string index. A
// pollMs of 300 (0x12C) is sent as 2C 01 00.
ControlReply DfuModeDevice::statusReply(uint32_t pollMs) const {
    return ControlReply::ack({m_status, uint8_t(pollMs), uint8_t(pollMs >> 8), uint8_t(pollMs >> 16), m_state, 0});
}

void DfuModeDevice::begin(Operation op) {
    m_pending = std::move(op);
    m_state = dfuDNLOAD_SYNC;
    m_status = OK;
}

ControlReply DfuModeDevice::control(const Setup& setup, const Bytes& out, Port& port) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::optional<uint8_t> shortLength;
    std::optional<Fault> outcome;
    unsigned extraPolls = 0;
    // Faults that return from this loop skip request(): an ignored DNLOAD, for instance, is
    // acknowledged but queues nothing.
    for (const Fault& f : m_injector.fire(setup, out)) {
        switch (f.action) {
        case Fault::Action::Stall: return stall();
        case Fault::Action::NoReply: return ControlReply::noReply();
        case Fault::Action::Vanish: port.unplug(); return ControlReply::noReply();
        case Fault::Action::BusError: return ControlReply::busError();
        case Fault::Action::Ignore: return ControlReply::ack();
        case Fault::Action::ShortReply: shortLength = f.length; break;
        case Fault::Action::EndIn:
        case Fault::Action::AnswerAtOnce:
        case Fault::Action::Drop: outcome = f; break;
        case Fault::Action::BusyPolls: extraPolls = f.length; break;
        // Does not return: request() still runs, now in dfuERROR, so a GETSTATUS reports f.status,
        // while a DNLOAD stalls and replaces it with errSTALLEDPKT.
        case Fault::Action::EnterError:
            m_state = dfuERROR;
            m_status = f.status;
            m_pending.reset();
            m_outcome.reset();
            break;
        }
    }
    ControlReply r = request(setup, out, port);
    // Only a DNLOAD that leaves the device in dfuDNLOAD_SYNC takes these over; a leave drops them.
    // The assignment also clears whatever an earlier block left behind.
    if (m_state == dfuDNLOAD_SYNC && setup.bRequest == DFU_DNLOAD && r.kind == ControlReply::Kind::Ack) {
        m_outcome = outcome;
        m_busyPollsLeft = m_faults.extraBusyPolls + extraPolls;
    }
    if (shortLength && r.data.size() > *shortLength)
        r.data.resize(*shortLength);
    return r;
}

ControlReply DfuModeDevice::request(const Setup& s, const Bytes& out, Port& port) {
    const bool classOut = s.bmRequestType == 0x21, classIn = s.bmRequestType == 0xA1;
    if (!classOut && !classIn)
        return ControlReply::stall(); // no vendor or other standard requests here
    if (s.wIndex != 0)
        return stall();
    const bool inRequest = s.bRequest == DFU_UPLOAD || s.bRequest == DFU_GETSTATUS || s.bRequest == DFU_GETSTATE;
    if (inRequest != classIn)
        return stall();

    switch (s.bRequest) {
    case DFU_GETSTATUS: return getStatus(port);
    case DFU_GETSTATE: return ControlReply::ack({m_state});
    case DFU_CLRSTATUS:
        // Outside dfuERROR the request stalls in dfuDNBUSY, and in the other states only when the
        // fault switch is set.
        if (m_state != dfuERROR && (m_faults.stallClrStatusOutsideError || m_state == dfuDNBUSY))
            return stall();
        m_state = dfuIDLE;
        m_status = OK;
        return ControlReply::ack();
    default: break;
    }
    // Only the three above are accepted in dfuERROR, and none of the others while busy.
    if (m_state == dfuERROR || m_state == dfuDNBUSY)
        return stall();
    switch (s.bRequest) {
    case DFU_ABORT:
        if (m_state == dfuMANIFEST || m_state == dfuMANIFEST_WAIT_RESET)
            return stall();
        // Work still waiting for a poll is given up, so its function is never called.
        m_pending.reset();
        m_state = dfuIDLE;
        m_status = OK;
        return ControlReply::ack();
    case DFU_DNLOAD: return download(s, out, port);
    case DFU_UPLOAD: return upload(s, port);
    default: return stall(); // DETACH has no meaning in DFU mode
    }
}

ControlReply DfuModeDevice::getStatus(Port& port) {
    if (m_state == dfuDNLOAD_SYNC && m_pending) {
        if (m_outcome && m_outcome->action == Fault::Action::AnswerAtOnce)
            return finish();
        if (!m_busyState && m_busyPollsLeft == 0)
            return finish();
        m_state = dfuDNBUSY;
        m_busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_pending->pollMs);
        // Built before the hook runs, since a replug in the hook may reset m_state. The hook is
        // copied for the same reason: clearing m_pending would destroy the function while it
        // executes.
        const ControlReply r = statusReply(m_pending->pollMs);
        if (m_pending->afterFirstPoll) {
            auto hook = m_pending->afterFirstPoll;
            hook(port);
        }
        return r;
    }
    if (m_state == dfuDNBUSY && m_pending) {
        // With m_busyPollsLeft at 2, the first GETSTATUS enters dfuDNBUSY, the second and third
        // stay there, and the fourth is the earliest that can finish.
        if (m_busyPollsLeft > 0) {
            --m_busyPollsLeft;
            return statusReply(m_pending->pollMs);
        }
        const auto now = std::chrono::steady_clock::now();
        if (m_timing.takesThatLong && now < m_busyUntil) {
            // The cast truncates, so 0.4 ms left becomes 0; the minimum of 1 keeps a busy answer
            // from asking for no wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_busyUntil - now).count();
            return statusReply(uint32_t(std::max<long long>(1, left)));
        }
        return finish();
    }
    if (m_state == dfuMANIFEST_SYNC || m_state == dfuMANIFEST || m_state == dfuMANIFEST_WAIT_RESET)
        return manifestStatus(port);
    if ((m_state == dfuDNLOAD_SYNC || m_state == dfuDNBUSY) && !m_pending) {
        // Left over from an earlier session (a start state): that block is over by now.
        m_state = m_status == OK ? dfuDNLOAD_IDLE : dfuERROR;
    }
    return statusReply();
}

// The operation is done: its own result, or the one a fault forces.
ControlReply DfuModeDevice::finish() {
    Operation op = std::move(*m_pending);
    m_pending.reset();
    const std::optional<Fault> forced = std::move(m_outcome);
    m_outcome.reset();
    if (forced) {
        // A forced end runs the work only if it reports OK and is not a Drop, and ignores the
        // status the work returns. A Drop with status OK thus reports success for work that never
        // ran.
        if (forced->status == OK && op.work && forced->action != Fault::Action::Drop)
            op.work();
        m_state = forced->state;
        m_status = forced->status;
    } else {
        m_status = op.work ? op.work() : uint8_t(OK);
        m_state = m_status == OK ? dfuDNLOAD_IDLE : dfuERROR;
    }
    return statusReply();
}

ControlReply DfuModeDevice::manifestStatus(Port&) {
    return statusReply();
}

} // namespace UsbEmu
