/*
 * Settles how many bytes one download block carries and brings the device back to dfuIDLE between
 * transfers. The abort sequence lives in one non-raising routine; the raising form only translates
 * its result. Its wait is drawn from the update's shared waits, so it counts along with the
 * others.
 */
#include "dfutransfer.h"

#include "format.h"

namespace FwUpd {

// The parameter hides the member of the same name and is moved from here, so a body added later
// would need this->iface.
DfuTransfer::DfuTransfer(std::shared_ptr<DfuInterface> iface) : iface(std::move(iface)), pollWait(sleepMs) {}

int DfuTransfer::chooseTransferSize()
{
    const int deviceSize = iface->functional.wTransferSize;
    if (deviceSize == 0)
        context()->raise("Transfer size must be specified");
    context()->logf(LogLevel::Info, "Device returned transfer size %i", deviceSize);
    int size = deviceSize;
    if (iface->maxPacketSize0 > deviceSize) {
        context()->logf(LogLevel::Info, "Adjusted transfer size to %i", int(iface->maxPacketSize0));
        size = iface->maxPacketSize0;
    }
    // The cap comes last, so it also bounds a size raised above: 32 with a 64-byte endpoint 0
    // gives 64, while 8192 gives 4096.
    if (size > kMaxControlTransferSize) {
        context()->logf(LogLevel::Info, "Limited transfer size to %i, the most one USB control transfer can carry",
                        kMaxControlTransferSize);
        size = kMaxControlTransferSize;
    }
    return size;
}

bool DfuTransfer::abortToIdle(bool deviceMayLeave)
{
    const RequestResult result = tryAbortToIdle();
    if (result.ok())
        return true;
    if (deviceMayLeave && result.outcome == UsbOutcome::Gone)
        return false;
    raise(result);
}

RequestResult DfuTransfer::tryAbortToIdle()
{
    // A request that failed in any way may have been the device leaving (through WinUSB the request
    // in flight at an unplug can end as a stall): one look at the bus tells.
    auto failed = [&](int code, const char* text) {
        UsbOutcome outcome = iface->lastOutcome();
        if (outcome != UsbOutcome::Gone && iface->confirmLeftBus())
            outcome = UsbOutcome::Gone;
        // A Done outcome is turned into Failed here, so a negative request result cannot pass
        // ok().
        return RequestResult::failed(outcome, code, text);
    };
    if (iface->abort() < 0)
        return failed(ErrorCode::Usb, "Error sending dfu abort request");
    DfuStatus status;
    if (iface->getStatus(status) < 0)
        return failed(ErrorCode::Usb, "Error during abort get_status");
    // The device has just answered, so the bus is not checked again.
    if (status.bState != DfuState::DfuIdle)
        return RequestResult::failed(UsbOutcome::Failed, ErrorCode::General, "Failed to enter idle state on abort");
    PollBudget budget(*context(), pollLimits, *updateWaits, "the abort");
    uint32_t timeout = 0;
    std::string failure;
    if (!budget.tryPollTimeout(status, timeout, failure))
        return RequestResult::failed(UsbOutcome::TimedOut, ErrorCode::Usb, failure);
    // Waited out even in dfuIDLE, so the caller's next request respects the device's poll
    // time-out.
    waitPollTimeout(timeout);
    return {};
}

void DfuTransfer::raise(const RequestResult& result) { context()->raise(result.code, result.failure); }

} // namespace FwUpd
