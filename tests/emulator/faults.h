#pragma once
// Fault injection for the emulated DFU devices: each Fault picks control transfers
// (by DFU request, DfuSe command, block number and occurrence) and says what goes wrong.
//
//   faults.transfers.push_back(Fault::on(DFU_DNLOAD).block(2).nth(3).stall());
//   faults.transfers.push_back(Fault::on(DFU_GETSTATUS).nth(2).shortReply(4));
//   faults.transfers.push_back(Fault::onCommand(DFUSE_SET_ADDRESS).answerAtOnce(dfuDNLOAD_IDLE, OK));
//   faults.transfers.push_back(Fault::onData().nth(5).endIn(dfuERROR, errWRITE));
//   faults.transfers.push_back(Fault::onAny().nth(12).vanish());

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "dfuconstants.h"
#include "devicemodel.h"

namespace UsbEmu {

struct Fault {
    enum class Action {
        Stall,      // the transfer fails with LIBUSB_ERROR_PIPE (a DFU-mode device enters dfuERROR, errSTALLEDPKT)
        NoReply,    // the transfer never completes (LIBUSB_ERROR_TIMEOUT)
        Vanish,     // the device leaves the bus during the transfer (LIBUSB_ERROR_NO_DEVICE)
        BusError,   // the transfer fails on the bus (LIBUSB_ERROR_IO); the device does not see it
        ShortReply, // an IN transfer returns only `length` bytes
        EndIn,      // the operation started by this DNLOAD ends in `state`/`status` instead of its own result
        AnswerAtOnce, // ... and the first GETSTATUS already reports it (no dfuDNBUSY)
        BusyPolls,  // the operation started by this DNLOAD stays dfuDNBUSY for `length` extra polls
        Drop,       // the operation started by this DNLOAD reports success and does nothing (a lost write)
        EnterError, // the device enters dfuERROR with `status` before it takes this transfer (an
                    // operation under way is lost): a GETSTATUS reports it, a DNLOAD, UPLOAD or ABORT stalls
        Ignore,     // the request is acknowledged and the device does nothing (an ABORT that leaves it where it was)
    };

    // Which transfers: a DFU class request on the DFU interface (bmRequestType 0x21/0xA1).
    int request = -1;     // DfuRequest; -1 = any
    int command = -1;     // first byte of a DNLOAD with block 0 (DfuseCommand); -1 = any
    int blockNumber = -1; // wValue of DNLOAD / UPLOAD; -1 = any
    bool dataOnly = false; // a DNLOAD that carries data and is not a DfuSe command (block != 0)
    unsigned occurrence = 1; // the n-th matching transfer since the fault was given; 0 = every one

    Action action = Action::Stall;
    uint8_t length = 0;
    uint8_t state = dfuERROR;
    uint8_t status = errUNKNOWN;

    static Fault onAny() { return Fault{}; }
    static Fault on(uint8_t dfuRequest);
    static Fault onCommand(uint8_t dfuseCommand); // DNLOAD block 0 starting with this byte
    static Fault onData();                        // DNLOAD with data, block != 0

    Fault& block(uint16_t b) { return blockNumber = b, *this; }
    Fault& nth(unsigned n) { return occurrence = n, *this; }
    Fault& every() { return occurrence = 0, *this; }

    Fault& stall() { return action = Action::Stall, *this; }
    Fault& noReply() { return action = Action::NoReply, *this; }
    Fault& vanish() { return action = Action::Vanish, *this; }
    Fault& busError() { return action = Action::BusError, *this; }
    Fault& shortReply(uint8_t bytes) { return action = Action::ShortReply, length = bytes, *this; }
    Fault& endIn(uint8_t s, uint8_t st) { return action = Action::EndIn, state = s, status = st, *this; }
    Fault& answerAtOnce(uint8_t s, uint8_t st) { return action = Action::AnswerAtOnce, state = s, status = st, *this; }
    Fault& busyPolls(uint8_t k) { return action = Action::BusyPolls, length = k, *this; }
    Fault& drop() { return action = Action::Drop, state = dfuDNLOAD_IDLE, status = OK, *this; }
    Fault& enterError(uint8_t st) { return action = Action::EnterError, state = dfuERROR, status = st, *this; }
    Fault& ignore() { return action = Action::Ignore, *this; }

    bool matches(const Setup& setup, const Bytes& out) const;
};

// The fault switches of one device.
struct Faults {
    std::vector<Fault> transfers;
    uint8_t startState = dfuIDLE; // dfuERROR or dfuDNLOAD_IDLE: left over from an earlier session
    uint8_t startStatus = OK;     // e.g. errFIRMWARE or errVENDOR with dfuERROR
    unsigned extraBusyPolls = 0;  // every operation stays dfuDNBUSY this many polls past its poll time-out
    bool stallClrStatusOutsideError = false;
    bool refuseOpen = false;        // opening the device fails with LIBUSB_ERROR_ACCESS
    uint8_t stringLengthExcess = 0; // string descriptors claim more bytes than they send
};

// Counts matches per fault and tells which one fires for a transfer; not thread-safe
// by itself (the owning model locks).
class FaultInjector {
public:
    explicit FaultInjector(std::vector<Fault> faults = {}) : m_faults(std::move(faults)), m_seen(m_faults.size()) {}
    void add(const Fault& f) {
        m_faults.push_back(f);
        m_seen.push_back(0);
    }
    // Every fault that fires on this transfer (in the order they were given).
    std::vector<Fault> fire(const Setup& setup, const Bytes& out);

private:
    std::vector<Fault> m_faults;
    std::vector<unsigned> m_seen;
};

// Poll time-outs a device reports per operation (ms), 0 in tests.
struct Timing {
    uint32_t commandMs = 0;         // SET_ADDRESS and other DfuSe commands
    uint32_t eraseMs = 0;           // one page, unless eraseMsByPageSize names its size
    std::vector<std::pair<uint32_t, uint32_t>> eraseMsByPageSize; // page size -> ms
    uint32_t writeMs = 0;           // one data block, plus...
    uint32_t writeUsPerWord = 0;    // ... this per 32-bit word
    uint32_t massEraseMs = 0;
    uint32_t manifestMs = 0;
    uint32_t uploadUsPerPacket = 0; // an UPLOAD's data stage, per 64-byte packet: the reply is that late
    bool takesThatLong = false;     // the device stays busy until the time has really passed

    uint32_t eraseTime(uint32_t pageSize) const;
    uint32_t writeTime(size_t bytes) const;
    std::chrono::microseconds uploadTime(size_t bytes) const;

    // STM32F405/407 datasheet typical times: sector erase 16 KiB 250 ms, 64 KiB 550 ms,
    // 128 KiB 1 s, mass erase 8 s, 16 us per 32-bit word; SET_ADDRESS 1 ms. The device
    // really takes that long. An UPLOAD answers after the bus time of its data stage at full
    // speed, 13 packets of 64 bytes per 1 ms frame (77 us a packet, ~2.5 ms for 2 KiB): the part
    // reads its flash at once and has no poll time-out for an UPLOAD.
    static Timing stm32f4();
    // Fixed poll time-outs as reported by a bootloader seen in the field: 100 ms for commands,
    // ~104 ms per 2 KiB block (the ~8 KiB/s users see); erases as stm32f4(). UPLOAD is
    // stm32f4()'s bus time too (nobody reported upload times for that bootloader).
    static Timing reportedInField();
};

} // namespace UsbEmu
