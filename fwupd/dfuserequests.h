#pragma once

#include "dfutransfer.h"

#include <cstdint>
#include <functional>
#include <string>

namespace FwUpd {

namespace DfuseCommand {
enum : int {
    SetAddress = 0,
    ErasePage = 1,
    MassErase = 2,
    ReadUnprotect = 3,
};
} // namespace DfuseCommand

const char* dfuseCommandName(int command);

// The DfuSe requests of one update, under the writing walk and the read-back alike: the special
// commands with their status polls within the update's waits, a data block and the wait for it, an
// UPLOAD block, the abort to dfuIDLE, the clearing of dfuERROR and the waits. It counts the erase
// and write requests sent, and knows how far a run of blocks after one SET_ADDRESS may go.
class DfuseRequests {
public:
    explicit DfuseRequests(DfuTransfer& transfer) : m_transfer(transfer) {}

    static constexpr uint16_t kFirstDataBlock = 2; // the first block of a run after a SET_ADDRESS

    ContextImpl* context() const { return m_transfer.context(); }
    DfuInterface& iface() const { return *m_transfer.iface; }
    uint32_t blockSize() const { return uint32_t(m_transfer.transferSize); }

    // Each request or sequence below comes in two forms: one that raises when it fails, and a try
    // form that returns what it came to instead (RequestResult: the outcome, and the Error text the
    // raising form logs). The raising form is the try form followed by a raise.

    // A special command (block 0), then its status polls until the device is done; raises when it
    // fails (a refused erase with the Warning of raiseRefused). For ERASE_PAGE the caller has checked
    // the page. Returns the last DFU_GETSTATUS result.
    int command(uint32_t address, int command);
    RequestResult tryCommand(uint32_t address, int command);
    int setAddress(uint32_t address) { return command(address, DfuseCommand::SetAddress); }
    RequestResult trySetAddress(uint32_t address) { return tryCommand(address, DfuseCommand::SetAddress); }
    // DFU_DNLOAD; raises when the transfer fails. A zero length sends no data stage.
    int dnload(int length, const uint8_t* data, uint16_t block);
    RequestResult tryDnload(int length, const uint8_t* data, uint16_t block);
    // A data block, then the polls until the device is done with it: the bytes moved, or -1 when
    // the device reports a status other than OK.
    int dataBlock(const uint8_t* data, int length, uint16_t block);
    // Polls after a block download until the device is done with it. False when the device has
    // left the bus, which only deviceMayLeave tolerates.
    bool waitForBlock(DfuStatus& status, bool deviceMayLeave);
    RequestResult tryWaitForBlock(DfuStatus& status);
    // Logs the "Chunk write failed!" Warning when the status is not OK.
    bool blockStatusOk(const DfuStatus& status);
    // DFU_UPLOAD of one block: its libusb result.
    int upload(uint16_t block, uint8_t* data, uint16_t length);
    bool abortToIdle(bool deviceMayLeave = false);
    RequestResult tryAbortToIdle();
    // Raises with the result's code and text: the raising form of a request that failed.
    [[noreturn]] void raise(const RequestResult& result) { m_transfer.raise(result); }
    // GETSTATUS, and CLRSTATUS when the device reports dfuERROR; raises when either request fails.
    // With wait, the device's poll time-out is waited out first.
    void clearError(const char* what, bool wait);
    RequestResult tryClearError(const char* what, bool wait);
    // GETSTATUS, and CLRSTATUS when the device reports dfuERROR; failures are left to what follows.
    void clearErrorQuietly();
    // An erase or a write the device answered with a status error. The update's first change: the
    // failure, then a Warning that the device is unchanged and another attempt will not help. Any
    // later one: the failure, whose advice the updater gives (the firmware may be incomplete).
    [[noreturn]] void raiseRefused(const std::string& failure);

    // Erase and write requests sent since the last reset, answered or not.
    uint64_t changeRequests() const { return m_changeRequests; }
    // The last erase or data block was refused with a stall: the device did not take it.
    bool lastChangeStalled() const { return m_lastChangeStalled; }
    void reset()
    {
        m_changeRequests = 0;
        m_lastChangeStalled = false;
    }
    // The last block number a run may use before a new SET_ADDRESS.
    uint32_t runLastBlock(uint32_t lastBlockNumber) const;
    // Called after every request while set: the read-back fails a device gone from the bus between
    // the last block and its end.
    std::function<void()> afterRequest;

private:
    void noteRequest()
    {
        if (afterRequest)
            afterRequest();
    }

    DfuTransfer& m_transfer;
    uint64_t m_changeRequests = 0;
    bool m_lastChangeStalled = false;
};

} // namespace FwUpd
