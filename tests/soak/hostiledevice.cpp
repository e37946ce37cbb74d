/*
 * Stands between the bus and a DfuseDevice and makes that device misbehave on schedule or by
 * chance. control() numbers the DFU class requests, then either answers one with a fault of its
 * own or hands it on and may bend or resize the reply. Acknowledged requests also feed a ReadBack,
 * which marks the file's bytes that the device has sent back correctly, so a test can tell whether
 * a failure came after a full match. One mutex guards the schedule, counters and events; calm()
 * ends the scheduled and random faults and restarts the numbering.
 */
#include "hostiledevice.h"

#include "dfuconstants.h"

#include <algorithm>

namespace Soak {

using namespace UsbEmu;

namespace {

bool isFailure(uint8_t status, uint8_t state) { return status != OK || state == dfuERROR; }

std::string describe(const Setup& setup, const Bytes& out) {
    std::string name = dfuRequestName(setup.bRequest);
    // The zero-length test comes first because a leave request may carry block number 0 too, where
    // it would pass for a command.
    if (setup.bmRequestType == 0x21 && setup.bRequest == DFU_DNLOAD) {
        if (setup.wLength == 0)
            name += "(leave)";
        else if (setup.wValue == 0 && !out.empty())
            name += out[0] == DFUSE_SET_ADDRESS ? "(SET_ADDRESS)" : out[0] == DFUSE_ERASE ? "(ERASE)" : "(command)";
        else
            name += "(data)";
    }
    return name;
}

const char* faultActionName(Fault::Action action) {
    switch (action) {
    case Fault::Action::Stall: return "a stall";
    case Fault::Action::NoReply: return "no reply";
    case Fault::Action::BusError: return "a bus error";
    case Fault::Action::Vanish: return "the device leaving the bus";
    default: return "a fault";
    }
}

// The caller must make sure that four bytes follow from `at`. The bytes 00 12 00 08 give
// 0x08001200.
uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

} // namespace

ReadBack::ReadBack(std::vector<Element> file) : m_file(std::move(file)) {
    // Walks m_file, not the parameter, which has been moved from. Each element gets one flag per
    // byte, and m_total is the number of flags in all.
    for (const Element& e : m_file) {
        m_seen.emplace_back(e.data.size(), false);
        m_total += e.data.size();
    }
}

// A new address ends the current run: later blocks are ignored until a block 2 sets the block size
// again.
void ReadBack::setAddress(uint32_t address) {
    m_pointer = address;
    m_runBlockSize = 0;
}

void ReadBack::upload(uint16_t block, uint16_t asked, const Bytes& answered) {
    // Memory reads start at block 2 in DfuSe. A later block without a block 2 before it has no
    // known run size, so its address cannot be worked out.
    if (block < 2 || (block > 2 && m_runBlockSize == 0))
        return;
    // The size of block 2 places the whole run, so a shorter last block is still found: with 2048
    // here, block 4 starts 4096 bytes past the pointer even if only 952 were asked for.
    if (block == 2)
        m_runBlockSize = asked;
    if (answered.size() < asked)
        return; // a short answer is a failed read to the host
    // Computed in 64 bits so that a read near the top of the 32-bit address space does not wrap
    // around.
    const uint64_t start = m_pointer + uint64_t(block - 2) * m_runBlockSize;
    const size_t length = asked;
    for (size_t i = 0; i < m_file.size(); ++i) {
        const Element& e = m_file[i];
        // Clips the read to the element; without an overlap the loop below does not run. A read of
        // 2048 bytes at 0x08001000 against 1200 bytes at 0x08001200 compares 0x08001200 up to
        // 0x080016B0, starting at answered[512].
        const uint64_t from = std::max<uint64_t>(start, e.address);
        const uint64_t to = std::min<uint64_t>(start + length, uint64_t(e.address) + e.data.size());
        for (uint64_t a = from; a < to; ++a) {
            const size_t at = size_t(a - e.address);
            // A byte is counted once however often it is read, and a later mismatch does not take
            // its mark away; only forget() does.
            if (!m_seen[i][at] && answered[size_t(a - start)] == e.data[at]) {
                m_seen[i][at] = true;
                ++m_matched;
            }
        }
    }
}

// Clears the marks in the half-open range from start to end, keeping m_matched equal to the number
// of flags set.
void ReadBack::forget(uint64_t start, uint64_t end) {
    if (m_matched == 0)
        return;
    for (size_t i = 0; i < m_file.size(); ++i) {
        const Element& e = m_file[i];
        const uint64_t from = std::max<uint64_t>(start, e.address);
        const uint64_t to = std::min<uint64_t>(end, uint64_t(e.address) + e.data.size());
        for (uint64_t a = from; a < to; ++a)
            if (m_seen[i][size_t(a - e.address)]) {
                m_seen[i][size_t(a - e.address)] = false;
                --m_matched;
            }
    }
}

// m_readBack is built from m_file, not from the moved parameter, so the class must declare m_file
// before m_readBack.
HostileDevice::HostileDevice(std::shared_ptr<DfuseDevice> inner, Hostility hostility, uint64_t seed,
                             unsigned transferLimit, std::vector<Element> file)
    : m_inner(std::move(inner)), m_hostility(std::move(hostility)), m_transferLimit(transferLimit),
      m_file(std::move(file)), m_readBack(m_file), m_random(seed) {}

// For going on with the same device: the next DFU request is number 1 again and the read-back
// starts empty. The events and the count of fired sweep faults are kept, and so are the descriptor
// settings.
void HostileDevice::calm() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Hostility& h = m_hostility;
    h.pMangle = h.pShort = h.pLong = h.pStall = 0;
    h.vanishAt = h.noReplyAt = 0;
    // Off is -1 rather than 0, because bendStatus() takes any value from 0 up as a state to
    // report.
    h.stuckState = -1;
    h.hugePollAt = 0;
    h.vanishOnLeave = h.vanishAfterLeave = false;
    h.afterReadBackAt = 0;
    h.faultsAt.clear();
    h.busyAt.clear();
    h.longAt.clear();
    m_readBack = ReadBack(m_file);
    m_matchedAllAt = m_firstMatchedAllAt = m_lastChangeAt = m_changesSent = 0;
    m_readBackEvent = false;
    m_transfers = 0;
    m_fakeBusy = false;
    m_leaveTaken = false;
    // Faults already handed to the inner device but not yet due would otherwise still strike
    // later.
    m_inner->clearTransferFaults();
}

// Starts from the inner device's own description and replaces only what the Hostility sets; a
// negative number there means "leave as it is".
DeviceDescription HostileDevice::description() const {
    const Hostility& h = m_hostility;
    DeviceDescription d = m_inner->description();
    if (h.maxPacket0 >= 0)
        d.device.bMaxPacketSize0 = uint8_t(h.maxPacket0);
    d.stringLengthExcess = uint8_t(h.stringExcess);
    Configuration& config = d.configs.at(0);
    Interface& itf = config.interfaces.at(0);
    if (!h.hostMap.empty())
        d.strings[itf.alts.at(0).iInterface] = h.hostMap;
    for (size_t i = 0; i < h.extraAlts.size(); ++i) {
        // Indices run from 100 to 249 and then repeat: the 151st extra setting gets 100 again, and
        // its name replaces the first one's.
        const uint8_t index = uint8_t(100 + i % 150);
        itf.alts.push_back(AltSetting{0xFE, 0x01, 0x02, index, {}});
        d.strings[index] = h.extraAlts[i];
    }

    const DfuseDevice::Config& c = m_inner->config();
    Bytes functional = dfuFunctionalDescriptor(
        uint8_t(h.attributes >= 0 ? h.attributes : c.attributes), c.detachTimeout,
        uint16_t(h.transferSize >= 0 ? h.transferSize : c.transferSize),
        uint16_t(h.dfuVersion >= 0 ? h.dfuVersion : c.dfuVersion));
    // The length byte may claim less than 2, but at least two bytes are kept. A longer claim is
    // padded with zeros.
    if (h.functionalLength >= 0) {
        functional[0] = uint8_t(h.functionalLength);
        functional.resize(size_t(std::max(2, h.functionalLength)), 0);
    }
    // Cleared first, so the descriptor appears only where the placement below puts it; any
    // placement other than 0, 1 or 2 leaves it out.
    for (AltSetting& alt : itf.alts)
        alt.extra.clear();
    switch (h.functionalPlacement) {
    case 0: itf.alts.back().extra = functional; break;
    case 1: config.extra = functional; break;
    case 2: d.functionalOnRequest = functional; break;
    default: break;
    }
    return d;
}

void HostileDevice::attached() { static_cast<DeviceModel&>(*m_inner).attached(); }

int HostileDevice::setAltSetting(uint8_t interface, uint8_t alt, Port& port) {
    // Extra alternate settings are only names: the device behind serves its own.
    if (alt >= m_inner->config().memoryMaps.size())
        return 0;
    return static_cast<DeviceModel&>(*m_inner).setAltSetting(interface, alt, port);
}

void HostileDevice::reset(Port& port) { static_cast<DeviceModel&>(*m_inner).reset(port); }

ControlReply HostileDevice::control(const Setup& setup, const Bytes& out, Port& port) {
    // Held for the whole request. followReadBack(), bendStatus() and chance() rely on it and take
    // no lock; calling a public getter from here would lock the same mutex twice.
    std::lock_guard<std::mutex> lock(m_mutex);
    const Hostility& h = m_hostility;
    // Class requests to the interface, out and in. Everything else passes through uncounted, so
    // request numbers mean DFU requests only.
    const bool dfuRequest = setup.bmRequestType == 0x21 || setup.bmRequestType == 0xA1;
    if (!dfuRequest)
        return static_cast<DeviceModel&>(*m_inner).control(setup, out, port);

    // Numbers start at 1, which lets 0 in vanishAt and noReplyAt mean "off".
    const unsigned n = ++m_transfers;
    if (n > m_transferLimit) {
        if (!m_looped)
            m_events.push_back("transfer limit reached: left the bus");
        m_looped = true;
        port.unplug();
        return ControlReply::noReply();
    }
    const bool isCommand = setup.bmRequestType == 0x21 && setup.bRequest == DFU_DNLOAD && setup.wValue == 0;
    if ((isCommand && out.size() == 5 && out[0] == DFUSE_ERASE) ||
        (setup.bmRequestType == 0x21 && setup.bRequest == DFU_DNLOAD && setup.wValue >= 2 && !out.empty())) {
        // Counted before any fault is applied: what matters is that the host sent the change, even
        // if it is then stalled or dropped.
        m_lastChangeAt = n;
        ++m_changesSent;
    }
    // A matching fault is armed in the inner device as due on the next match, which is this same
    // request once it is handed on below. One that does not match is not counted as fired.
    for (const auto& at : h.faultsAt)
        if (at.first == n && at.second.matches(setup, out)) {
            Fault fault = at.second;
            m_inner->addFault(fault.nth(1));
            ++m_sweepFired;
        }
    if (h.vanishAt == n) {
        m_events.push_back("left the bus at transfer " + std::to_string(n) + " " + describe(setup, out));
        port.unplug();
        return ControlReply::noReply();
    }
    if (h.noReplyAt == n) {
        m_events.push_back("no reply to transfer " + std::to_string(n) + " " + describe(setup, out));
        return ControlReply::noReply();
    }
    if (h.pStall > 0 && chance(h.pStall)) {
        m_events.push_back("stalled transfer " + std::to_string(n) + " " + describe(setup, out));
        return ControlReply::stall();
    }

    const bool isStatus = setup.bmRequestType == 0xA1 && setup.bRequest == DFU_GETSTATUS;
    const bool isDownload = setup.bmRequestType == 0x21 && setup.bRequest == DFU_DNLOAD;
    const bool isData = isDownload && setup.wValue >= 2 && !out.empty();
    const bool isLeave = isDownload && setup.wLength == 0;
    // Here the leave request itself was answered, and the device goes at the next DFU request;
    // with vanishOnLeave the leave request gets no answer.
    if (m_leaveTaken) {
        m_events.push_back("left the bus after the leave request, at " + describe(setup, out));
        port.unplug();
        return ControlReply::noReply();
    }
    if (isLeave && h.vanishOnLeave) {
        m_events.push_back("left the bus on the leave request");
        port.unplug();
        return ControlReply::noReply();
    }
    // The block is acknowledged but never reaches the inner device, so its flash stays as it was.
    // The next status then reports dfuDNBUSY once, as if a write were under way.
    if (isData && h.dropWrites) {
        m_droppedWrite = true;
        m_fakeBusy = true;
        return ControlReply::ack();
    }
    // Answered without asking the inner device, whose state therefore waits unchanged for the next
    // poll.
    if (isStatus && std::find(h.busyAt.begin(), h.busyAt.end(), n) != h.busyAt.end()) {
        ++m_sweepFired;
        m_events.push_back("dfuDNBUSY once more at transfer " + std::to_string(n));
        return ControlReply::ack({OK, 0, 0, 0, dfuDNBUSY, 0});
    }
    if (isStatus && m_fakeBusy) {
        m_fakeBusy = false;
        return ControlReply::ack({OK, 0, 0, 0, dfuDNBUSY, 0});
    }

    ControlReply reply = static_cast<DeviceModel&>(*m_inner).control(setup, out, port);
    followReadBack(setup, out, reply);
    // An UPLOAD of 2048 bytes comes back as 2112. Status replies are lengthened further down,
    // after bendStatus() has had its six bytes.
    if (setup.bmRequestType == 0xA1 && !isStatus && reply.kind == ControlReply::Kind::Ack &&
        std::find(h.longAt.begin(), h.longAt.end(), n) != h.longAt.end()) {
        ++m_sweepFired;
        reply.data.resize(size_t(setup.wLength) + 64, 0xA5);
    }
    if (isLeave && h.vanishAfterLeave)
        m_leaveTaken = true;
    if (isStatus && reply.kind == ControlReply::Kind::Ack && reply.data.size() == 6) {
        // Kept from before the bending, to notice when a real failure is reported to the host as
        // none.
        const uint8_t status = reply.data[0], state = reply.data[4];
        bendStatus(reply.data);
        if (isFailure(status, state) && !isFailure(reply.data[0], reply.data[4]))
            m_hidFailure = true;
        if (std::find(h.longAt.begin(), h.longAt.end(), n) != h.longAt.end()) {
            ++m_sweepFired;
            // At most one change of length per reply: 47 bytes when scheduled, otherwise by chance
            // 0 to 5 or 7 to 46.
            reply.data.resize(6 + 1 + 40, 0xA5);
        } else if (h.pShort > 0 && chance(h.pShort))
            reply.data.resize(size_t(m_random() % 6));
        else if (h.pLong > 0 && chance(h.pLong))
            reply.data.resize(6 + 1 + size_t(m_random() % 40), uint8_t(m_random()));
    }
    return reply;
}

// Follows only acknowledged requests while the inner device is on alternate setting 0, so a
// stalled erase or write leaves the matches standing.
void HostileDevice::followReadBack(const Setup& setup, const Bytes& out, const ControlReply& reply) {
    if (reply.kind != ControlReply::Kind::Ack || m_inner->altSetting() != 0)
        return;
    // Followed to the end: a page compared before it was erased and written is read again.
    const bool matchedBefore = m_readBack.matchedAll();
    if (setup.bmRequestType == 0x21 && setup.bRequest == DFU_DNLOAD && setup.wValue == 0 && out.size() == 5 &&
        out[0] == DFUSE_SET_ADDRESS)
        m_readBack.setAddress(le32(out, 1));
    else if (setup.bmRequestType == 0x21 && setup.bRequest == DFU_DNLOAD && !out.empty() &&
             (setup.wValue >= 2 || (setup.wValue == 0 && out.size() == 5 && out[0] == DFUSE_ERASE)))
        // Bytes read before an erase or a write request count no longer, wherever they lie: the
        // erase unit may be wider than the map says and a run may drift, so only reads made after
        // the last change prove what the flash holds.
        m_readBack.forget(0, UINT64_MAX);
    else if (setup.bmRequestType == 0xA1 && setup.bRequest == DFU_UPLOAD)
        m_readBack.upload(setup.wValue, setup.wLength, reply.data);
    // Goes on only at the step from incomplete to complete. After an erase or write this can
    // happen again and moves m_matchedAllAt, while the first match, its event and its follow-up
    // fault come once.
    if (matchedBefore || !m_readBack.matchedAll())
        return;
    m_matchedAllAt = m_transfers;
    if (m_readBackEvent)
        return;
    m_firstMatchedAllAt = m_transfers;
    m_readBackEvent = true;
    std::string event = "every byte of the file read back and matched by transfer " + std::to_string(m_transfers);
    if (m_hostility.afterReadBackAt)
        event += "; transfer " + std::to_string(m_transfers + m_hostility.afterReadBackAt) + " is to end in " +
                 faultActionName(m_hostility.afterReadBack);
    m_events.push_back(event);
    if (m_hostility.afterReadBackAt) {
        // Counted from the request after this one: a match at transfer 40 with afterReadBackAt 2
        // strikes transfer 42.
        Fault fault = Fault::onAny().nth(m_hostility.afterReadBackAt);
        fault.action = m_hostility.afterReadBack;
        m_inner->addFault(fault);
    }
}

// Needs a full status reply, which the caller checks. A stuck state goes before a huge poll time,
// and that before random mangling; one reply gets at most one of them.
void HostileDevice::bendStatus(Bytes& reply) {
    const Hostility& h = m_hostility;
    // The poll time is 24 bits, low byte first: 100 ms becomes 64 00 00 in hex.
    auto setPoll = [&reply](uint32_t ms) {
        reply[1] = uint8_t(ms);
        reply[2] = uint8_t(ms >> 8);
        reply[3] = uint8_t(ms >> 16);
    };
    // Holds for every status from stuckFrom on, but counts as one fired fault.
    if (h.stuckState >= 0 && m_transfers >= h.stuckFrom) {
        if (!m_stuckFired)
            ++m_sweepFired;
        m_stuckFired = true;
        reply[0] = uint8_t(h.stuckStatus);
        reply[4] = uint8_t(h.stuckState);
        setPoll(h.stuckPoll);
        return;
    }
    // Takes the first status at or after the given transfer, since that transfer itself may be
    // another request.
    if (h.hugePollAt && !m_hugePollDone && m_transfers >= h.hugePollAt) {
        m_hugePollDone = true;
        setPoll(h.hugePoll);
        return;
    }
    if (h.pMangle <= 0 || !chance(h.pMangle))
        return;
    // 1 is the status, 2 the state, 3 the poll time and 4 all three; 0 draws one of these.
    const int field = h.mangleField ? h.mangleField : int(m_random() % 4) + 1;
    // Two times in three the value stays among the codes DFU defines (status 0 to 15, state 0 to
    // 10 below), so that plausible lies outnumber nonsense.
    if (field == 1 || field == 4)
        reply[0] = uint8_t(m_random() % 3 == 0 ? m_random() % 256 : m_random() % 16);
    if (field == 2 || field == 4)
        reply[4] = uint8_t(m_random() % 3 == 0 ? m_random() % 256 : m_random() % 11);
    if (field == 3 || field == 4) {
        // pollRange must be 0, 1 or 2. Range 0 gives 0 to 49 ms; range 2 gives any 24-bit value,
        // and the largest one at least a quarter of the time.
        const uint32_t ranges[] = {50, 10000, 0x1000000};
        setPoll(m_random() % 4 == 0 && h.pollRange == 2 ? 0xFFFFFFu : uint32_t(m_random() % ranges[h.pollRange]));
    }
}

// Each call advances m_random. Callers test p > 0 first, so a fault that is switched off does not
// shift the sequence a seed gives to the others.
bool HostileDevice::chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_random) < p; }

unsigned HostileDevice::transfers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transfers;
}

bool HostileDevice::looped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_looped;
}

bool HostileDevice::hidFailure() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hidFailure;
}

bool HostileDevice::readBackMatchedAll() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readBack.matchedAll();
}

// The latest full match, or 0 if there was none. It is not reset by a later erase or write: the
// match still stands only while lastChangeAt() is smaller.
unsigned HostileDevice::matchedAllAt() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_matchedAllAt;
}

unsigned HostileDevice::sweepFaultsFired() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sweepFired;
}

unsigned HostileDevice::firstMatchedAllAt() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstMatchedAllAt;
}

unsigned HostileDevice::lastChangeAt() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastChangeAt;
}

unsigned HostileDevice::changesSent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_changesSent;
}

bool HostileDevice::droppedWrite() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_droppedWrite;
}

// Returns a copy, so the caller can walk it after the lock is released.
std::vector<std::string> HostileDevice::events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

} // namespace Soak
