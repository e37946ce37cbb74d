/*
 * Carries the requests of a DfuSe update to the device and turns their outcomes into results or
 * raised errors. A special command travels as a DNLOAD of block 0 and is then polled with
 * GETSTATUS until the device is no longer busy; a data block takes the same DNLOAD path but has
 * its own polling loop. The try variants return a RequestResult, and their counterparts raise it
 * through m_transfer. Commands and data blocks meet in tryDnload, which counts the requests that
 * change the device; the handling of a refused erase rests on that count.
 */
#include "dfuserequests.h"

#include "advice.h"
#include "format.h"
#include "packeddata.h"

namespace FwUpd {

namespace {

constexpr uint16_t kCommandBlock = 0;
// Also read back by tryDnload, which tells a harmless block 0 request from a changing one by this
// first byte.
constexpr uint8_t kSetAddressByte = 0x21;
constexpr uint8_t kEraseByte = 0x41;
constexpr uint8_t kReadUnprotectByte = 0x92;
// One command byte and a four-byte address.
constexpr uint32_t kCommandBufferSize = 5;
constexpr uint32_t kMassEraseRequestedPollMs = 100;
constexpr uint32_t kMassEraseTimeoutMs = 35000;

} // namespace

const char* dfuseCommandName(int command)
{
    // Indexed by the command number, so the order must match the values of DfuseCommand.
    static const char* const names[] = {"SET_ADDRESS", "ERASE_PAGE", "MASS_ERASE", "READ_UNPROTECT"};
    return command >= 0 && command < 4 ? names[command] : "UNKNOWN";
}

// Raises on failure. An erase the device itself rejected goes through raiseRefused, which can add
// advice; other failures, including a rejected SET_ADDRESS, are raised as they are. On success the
// value is that of the last GETSTATUS, since tryCommand overwrites the DNLOAD's.
int DfuseRequests::command(uint32_t address, int command)
{
    const RequestResult result = tryCommand(address, command);
    if (!result.ok()) {
        if (result.refused && (command == DfuseCommand::ErasePage || command == DfuseCommand::MassErase))
            raiseRefused(result.failure);
        m_transfer.raise(result);
    }
    return result.lastResult;
}

// Sends the command, then polls until the device leaves dfuDNBUSY. Only a command that was
// accepted as busy and then ended with a bad bStatus comes back with refused set; transport
// errors, timeouts and a wrong first state do not set it.
RequestResult DfuseRequests::tryCommand(uint32_t address, int command)
{
    uint8_t buffer[kCommandBufferSize] = {};
    PackedData::Writer writer(buffer, kCommandBufferSize);
    uint16_t length = 0;
    switch (command) {
    case DfuseCommand::SetAddress:
        context()->logf(LogLevel::Trace, "Setting address pointer to 0x%08x\n", address);
        writer.putU8(kSetAddressByte);
        length = 5;
        break;
    case DfuseCommand::ErasePage:
        writer.putU8(kEraseByte);
        length = 5;
        break;
    case DfuseCommand::MassErase:
        writer.putU8(kEraseByte);
        length = 1;
        break;
    case DfuseCommand::ReadUnprotect:
        writer.putU8(kReadUnprotectByte);
        length = 1;
        break;
    default:
        return RequestResult::failed(UsbOutcome::Failed, ErrorCode::General,
                                     format("Non-supported special command %d", command));
    }
    // Keeps the buffer defined for one-byte commands too; the four zero bytes are written but not
    // sent, because length is 1.
    writer.putU32(length == 5 ? address : 0);

    RequestResult result = tryDnload(length, buffer, kCommandBlock);
    if (!result.ok())
        return result;

    const char* name = dfuseCommandName(command);
    PollBudget budget(*context(), m_transfer.pollLimits, *m_transfer.updateWaits,
                      format("the special command \"%s\"", name));
    DfuStatus status;
    std::string failure;
    for (bool first = true;; first = false) {
        result.lastResult = iface().getStatus(status);
        noteRequest();
        if (result.lastResult < 0)
            return RequestResult::failed(iface().lastOutcome(), ErrorCode::General,
                                         format("Error during special command \"%s\" get_status", name));
        if (first) {
            // A DfuSe device starts a command on the first GETSTATUS and answers dfuDNBUSY. Later
            // polls may show another state, which ends the loop instead of failing here.
            if (status.bState != DfuState::DfuDnbusy) {
                context()->logf(LogLevel::Info, "state(%u) = %s, status(%u) = %s", unsigned(status.bState),
                                dfuStateName(status.bState), unsigned(status.bStatus), dfuStatusString(status.bStatus));
                return RequestResult::failed(UsbOutcome::Failed, ErrorCode::General,
                                             format("Wrong state after command \"%s\" download", name));
            }
            // Replaced before the budget sees it, so both the budget check and the wait use 35000
            // ms. Any other requested time is used as reported.
            if (command == DfuseCommand::MassErase && status.bwPollTimeout == kMassEraseRequestedPollMs) {
                // The bootloader asks for 100 ms but a mass erase takes many seconds.
                status.bwPollTimeout = kMassEraseTimeoutMs;
                context()->logText(LogLevel::Info, "Setting timeout to 35 seconds\n");
            }
        }
        uint32_t timeout = 0;
        if (!budget.tryPollTimeout(status, timeout, failure))
            return RequestResult::failed(UsbOutcome::TimedOut, ErrorCode::Usb, failure);
        context()->logf(LogLevel::Verbose, "Poll timeout %u ms", unsigned(timeout));
        m_transfer.waitPollTimeout(timeout);
        if (command == DfuseCommand::ReadUnprotect)
            return result; // the device is gone by now
        if (status.bState != DfuState::DfuDnbusy)
            break;
        if (!budget.tryNext(status, failure))
            return RequestResult::failed(UsbOutcome::TimedOut, ErrorCode::Usb, failure);
    }

    // failed() builds a new result, so the GETSTATUS return value is saved and put back.
    if (status.bStatus != DfuStatusCode::OK) {
        const int lastResult = result.lastResult;
        result = RequestResult::failed(UsbOutcome::Failed, ErrorCode::General, format("%s not correctly executed", name));
        result.refused = true;
        result.lastResult = lastResult;
    }
    return result;
}

int DfuseRequests::dnload(int length, const uint8_t* data, uint16_t block)
{
    const RequestResult result = tryDnload(length, data, block);
    if (!result.ok())
        m_transfer.raise(result);
    return result.lastResult;
}

// Makes one DNLOAD without polling for its outcome. Block 0 starting with 0x21 is not counted as a
// change, block 0 starting with 0x41 is, and so is block 2 with data. A zero-length request is not
// counted, and testing length first keeps data[0] from being read when data is null.
RequestResult DfuseRequests::tryDnload(int length, const uint8_t* data, uint16_t block)
{
    // A data block or an erase changes the device; setting the address pointer does not. Sent is
    // counted, whatever the answer: from here on nobody knows what the device holds.
    const bool changing = length > 0 && (block != kCommandBlock || data[0] != kSetAddressByte);
    if (changing)
        ++m_changeRequests;
    RequestResult result;
    result.lastResult = iface().download(block, data, uint16_t(length));
    // Describes the latest changing request only: a SET_ADDRESS or zero-length DNLOAD in between
    // leaves it as it was.
    if (changing) {
        iface().noteChangingDownload(result.lastResult);
        m_lastChangeStalled = iface().lastOutcome() == UsbOutcome::Stalled && !iface().leftBus();
    }
    noteRequest();
    if (result.lastResult < 0) {
        const int rc = result.lastResult;
        result = RequestResult::failed(iface().lastOutcome(), ErrorCode::Usb,
                                       format("%s: libusb_control_transfer returned %d", "req_dnload", rc));
        result.lastResult = rc;
    }
    return result;
}

// Returns the DNLOAD's result, or -1 when the device reports a bad status for the block. Failed
// transfers and timeouts raise instead.
int DfuseRequests::dataBlock(const uint8_t* data, int length, uint16_t block)
{
    const int rc = dnload(length, length ? data : nullptr, block);
    DfuStatus status;
    waitForBlock(status, false);
    return blockStatusOk(status) ? rc : -1;
}

// False means one thing only: the device is gone and the caller allowed that. True says the wait
// ended, not that the block was written; status tells that.
bool DfuseRequests::waitForBlock(DfuStatus& status, bool deviceMayLeave)
{
    const RequestResult result = tryWaitForBlock(status);
    if (result.ok())
        return true;
    if (deviceMayLeave && result.outcome == UsbOutcome::Gone)
        return false;
    m_transfer.raise(result);
}

// Ends well in dfuERROR too, so callers must check bStatus afterwards. The poll timeout is waited
// out before the state is looked at, even when that state is final.
RequestResult DfuseRequests::tryWaitForBlock(DfuStatus& status)
{
    PollBudget budget(*context(), m_transfer.pollLimits, *m_transfer.updateWaits, "the download of a block");
    std::string failure;
    for (;;) {
        if (iface().getStatus(status) < 0)
            return RequestResult::failed(iface().lastOutcome(), ErrorCode::Usb, "Error during download get_status");
        uint32_t timeout = 0;
        if (!budget.tryPollTimeout(status, timeout, failure))
            return RequestResult::failed(UsbOutcome::TimedOut, ErrorCode::Usb, failure);
        m_transfer.waitPollTimeout(timeout);
        if (status.bState == DfuState::DfuDnloadIdle || status.bState == DfuState::DfuError)
            return {};
        if (status.bState == DfuState::DfuManifest) {
            context()->logText(LogLevel::Info, "Transitioning to dfuMANIFEST state");
            return {};
        }
        if (!budget.tryNext(status, failure))
            return RequestResult::failed(UsbOutcome::TimedOut, ErrorCode::Usb, failure);
    }
}

bool DfuseRequests::blockStatusOk(const DfuStatus& status)
{
    if (status.bStatus == DfuStatusCode::OK)
        return true;
    context()->logf(LogLevel::Warning, "Chunk write failed! state(%u) = %s, status(%u) = %s", unsigned(status.bState),
                    dfuStateName(status.bState), unsigned(status.bStatus), dfuStatusString(status.bStatus));
    return false;
}

int DfuseRequests::upload(uint16_t block, uint8_t* data, uint16_t length)
{
    const int rc = iface().upload(block, data, length);
    noteRequest();
    return rc;
}

bool DfuseRequests::abortToIdle(bool deviceMayLeave) { return m_transfer.abortToIdle(deviceMayLeave); }

RequestResult DfuseRequests::tryAbortToIdle() { return m_transfer.tryAbortToIdle(); }

void DfuseRequests::clearError(const char* what, bool wait)
{
    const RequestResult result = tryClearError(what, wait);
    if (!result.ok())
        m_transfer.raise(result);
}

// Sends CLRSTATUS only in dfuERROR; in another state the device stays where it is and the result
// is still ok. The text in what is used only when GETSTATUS fails.
RequestResult DfuseRequests::tryClearError(const char* what, bool wait)
{
    DfuStatus status;
    const int polled = iface().getStatus(status);
    noteRequest();
    if (polled < 0)
        return RequestResult::failed(iface().lastOutcome(), ErrorCode::Usb, what);
    if (wait) {
        PollBudget budget(*context(), m_transfer.pollLimits, *m_transfer.updateWaits, "the read-back");
        uint32_t timeout = 0;
        std::string failure;
        if (!budget.tryPollTimeout(status, timeout, failure))
            return RequestResult::failed(UsbOutcome::TimedOut, ErrorCode::Usb, failure);
        // Comes before CLRSTATUS, so that the device gets the time it asked for before the next
        // request.
        m_transfer.waitPollTimeout(timeout);
    }
    if (status.bState == DfuState::DfuError) {
        const int cleared = iface().clearStatus();
        noteRequest();
        if (cleared < 0)
            return RequestResult::failed(iface().lastOutcome(), ErrorCode::Usb, "error clear_status");
    }
    return {};
}

void DfuseRequests::clearErrorQuietly()
{
    // A command the device refused (a protected part refuses even SET_ADDRESS) left it in dfuERROR,
    // which only CLRSTATUS ends. A device that has gone fails at what follows.
    DfuStatus status;
    const int polled = iface().getStatus(status);
    if (polled >= 0 && status.bState == DfuState::DfuError)
        iface().clearStatus();
}

// tryDnload counts a request before sending it, so the refused one is included. A first erase
// refused gives a count of 1 and the advice; a second erase refused after one that worked gives 2
// and the plain error.
void DfuseRequests::raiseRefused(const std::string& failure)
{
    iface().refusedChange = true;
    // Read or write protection refuses the first change, and every attempt alike: an update started
    // again fails the same way. A refusal after other changes went through leaves an incomplete
    // firmware, which starting again may well mend.
    if (m_changeRequests > 1)
        context()->raise(failure);
    iface().refusedFirstChange = true;
    context()->raiseWithAdvice(ErrorCode::General, failure, refusedFirstChangeAdvice(context()->deviceName()));
}

// With both sizes 2048, block 3 lands at pointer + 2048, right after block 2. With blocks of 2048
// on a device declaring 1024, it would land at pointer + 1024, inside block 2's data. Returning
// the first data block limits a run to one block per SET_ADDRESS.
uint32_t DfuseRequests::runLastBlock(uint32_t lastBlockNumber) const
{
    // The device places block n at pointer + (n - 2) * its own wTransferSize: when the block size
    // had to differ from it, every block needs its own address. So does every block of a device
    // that cannot be read back: nothing would then catch one that places blocks by another size
    // than the one it declares.
    const bool runsHold = blockSize() == iface().functional.wTransferSize && iface().functional.canUpload();
    return runsHold ? lastBlockNumber : kFirstDataBlock;
}

} // namespace FwUpd
