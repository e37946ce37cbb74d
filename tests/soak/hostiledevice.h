#pragma once
// A hostile STM32 bootloader for the soak: the emulated DfuSe device behind a model that bends
// what the host sees (descriptors, memory-map string, GETSTATUS answers), drops transfers, stalls,
// leaves the bus at a chosen request, and accepts writes it never carries out. Everything it does
// is drawn from a seed, so an attempt replays exactly.

#include "devicemodel.h"
#include "dfusedevice.h"
#include "faults.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace Soak {

using UsbEmu::Bytes;

// One element of the file an attempt writes to alternate setting 0.
struct Element {
    uint32_t address;
    Bytes data;
};

// Which bytes of the file the host has read back and found equal to the file, as the host sees
// its UPLOADs: block n of a run lands at the address the host set + (n - 2) * the length it asked
// for block 2 of that run. Only an answer as long as the host asked for counts: a shorter one is a
// failed read to the host.
class ReadBack {
public:
    explicit ReadBack(std::vector<Element> file);
    void setAddress(uint32_t address);
    void upload(uint16_t block, uint16_t asked, const Bytes& answered);
    // [start, end) may have changed: what was read there before counts no longer.
    void forget(uint64_t start, uint64_t end);
    // Every byte of the file was read back and matched (never with an empty file).
    bool matchedAll() const { return m_total > 0 && m_matched == m_total; }

private:
    std::vector<Element> m_file;
    std::vector<std::vector<bool>> m_seen; // per element, per byte: read back and equal
    size_t m_total = 0, m_matched = 0;
    uint32_t m_pointer = 0;
    uint32_t m_runBlockSize = 0; // 0 until block 2 of the run since the last address
};

// What the device of one attempt does; -1 / 0 / empty leaves the emulated device as it is.
struct Hostility {
    // Descriptors as the host reads them.
    int transferSize = -1;          // advertised wTransferSize ...
    bool usesAdvertisedSize = true; // ... and whether the device really moves blocks of that size
    int functionalLength = -1;      // bLength of the functional descriptor (bytes cut or padded)
    int dfuVersion = -1;
    int attributes = -1;
    int maxPacket0 = -1;
    int functionalPlacement = 0;    // 0 after the last alternate setting, 1 in the configuration's
                                    // extra bytes, 2 only through GET_DESCRIPTOR, 3 nowhere
    std::string hostMap;            // alternate setting 0's map string the host reads: a lying map
    std::vector<std::string> extraAlts; // more alternate settings, named by these strings
    int stringExcess = 0;

    // Answers. Probabilities are per DFU class transfer (stall) or per GETSTATUS (the rest).
    double pMangle = 0;             // rewrite bStatus, bState or bwPollTimeout
    int mangleField = 0;            // 0 any, 1 bStatus, 2 bState, 3 bwPollTimeout, 4 all three
    int pollRange = 0;              // 0 up to 50 ms, 1 up to 10 s, 2 up to 0xFFFFFF ms
    double pShort = 0;              // fewer than 6 bytes
    double pLong = 0;               // more bytes than asked for (the bus cuts them as usbfs does)
    double pStall = 0;
    unsigned vanishAt = 0;          // leaves the bus at this DFU class transfer (1-based)
    unsigned noReplyAt = 0;         // this DFU class transfer never completes
    int stuckState = -1;            // from transfer stuckFrom on, every GETSTATUS answers this state,
    int stuckStatus = 0;            // this status
    uint32_t stuckPoll = 0;         // and this poll time-out
    unsigned stuckFrom = 1;
    unsigned hugePollAt = 0;        // the first GETSTATUS at or after this transfer asks for hugePoll ms
    uint32_t hugePoll = 0;
    bool dropWrites = false;        // data blocks are acknowledged and never written
    bool vanishOnLeave = false;     // the leave request itself finds the device gone
    bool vanishAfterLeave = false;  // the leave request is taken; the next request finds the device gone
    // Once the host has read back every byte of the file and found it equal, the afterReadBackAt-th
    // DFU class transfer from then on (the abort after the read-back, the address pointer, the leave
    // request, their status requests) ends in afterReadBack: a stall, no reply, a bus error or the
    // device leaving the bus.
    unsigned afterReadBackAt = 0;
    UsbEmu::Fault::Action afterReadBack = UsbEmu::Fault::Action::Stall;
    // Faults at chosen DFU class transfers (1-based), for the fault sweep: each one whose filter
    // matches that transfer is given to the device just before it and fires on it.
    std::vector<std::pair<unsigned, UsbEmu::Fault>> faultsAt;
    // At these transfers a GETSTATUS answers dfuDNBUSY once more, the device behind not asked.
    std::vector<unsigned> busyAt;
    // At these transfers an answer carries more bytes than asked for (the bus cuts them as usbfs does).
    std::vector<unsigned> longAt;
};

class HostileDevice : public UsbEmu::DeviceModel {
public:
    // After transferLimit DFU class transfers an attempt counts as an endless loop: the device then
    // leaves the bus, so that the attempt still ends. A status loop that the engine ends by its
    // round limit takes about ten thousand; the caller adds what the file needs.
    // file is what the update writes to alternate setting 0 (empty: nothing), to follow its read-back.
    HostileDevice(std::shared_ptr<UsbEmu::DfuseDevice> inner, Hostility hostility, uint64_t seed,
                  unsigned transferLimit, std::vector<Element> file);

    // From now on only the lasting properties act (descriptors, the lying map, dropped writes):
    // no more stalls, leaving, missing, mangled, short or long replies, busy or stuck answers. The
    // read-back is followed afresh.
    void calm();

    UsbEmu::DeviceDescription description() const override;
    void attached() override;
    UsbEmu::ControlReply control(const UsbEmu::Setup& setup, const Bytes& out, UsbEmu::Port& port) override;
    int setAltSetting(uint8_t interface, uint8_t alt, UsbEmu::Port& port) override;
    void reset(UsbEmu::Port& port) override;

    // What happened, from any thread.
    unsigned transfers() const;
    bool looped() const;             // hit the transfer limit
    unsigned transferLimit() const { return m_transferLimit; }
    bool hidFailure() const;         // a GETSTATUS turned a failure of the device into a fine answer
    bool droppedWrite() const;       // a data block was acknowledged and not written
    bool readBackMatchedAll() const; // the host read back every byte of the file and found it equal
    // The DFU class transfer at which the host had last come to have read back every byte of the
    // file and found it equal (0: never), and the last erase or data block the host sent (0: none),
    // whatever became of it.
    unsigned matchedAllAt() const;
    unsigned firstMatchedAllAt() const;
    unsigned lastChangeAt() const;
    unsigned changesSent() const; // erase commands and data blocks the host sent
    // How many of faultsAt, busyAt, longAt and a stuck state found a transfer they apply to.
    unsigned sweepFaultsFired() const;
    std::vector<std::string> events() const;

private:
    void bendStatus(Bytes& reply);
    bool chance(double p);
    // Follows the host's read-back in the file's alternate setting; the first time it has matched
    // every byte, gives the device its fault after the read-back.
    void followReadBack(const UsbEmu::Setup& setup, const Bytes& out, const UsbEmu::ControlReply& reply);

    std::shared_ptr<UsbEmu::DfuseDevice> m_inner;
    Hostility m_hostility;
    const unsigned m_transferLimit;
    const std::vector<Element> m_file;
    ReadBack m_readBack;
    bool m_readBackEvent = false; // the read-back first matched every byte: its event and fault are out
    mutable std::mutex m_mutex;
    std::mt19937_64 m_random;
    unsigned m_transfers = 0;
    bool m_looped = false;
    bool m_hidFailure = false;
    bool m_droppedWrite = false;
    bool m_fakeBusy = false;   // the GETSTATUS after a dropped block answers dfuDNBUSY
    bool m_leaveTaken = false;
    bool m_hugePollDone = false;
    unsigned m_sweepFired = 0;
    bool m_stuckFired = false;
    unsigned m_matchedAllAt = 0, m_firstMatchedAllAt = 0, m_lastChangeAt = 0, m_changesSent = 0;
    std::vector<std::string> m_events;
};

} // namespace Soak
