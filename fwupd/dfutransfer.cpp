#include "dfutransfer.h"

#include "format.h"

#include <algorithm>

namespace FwUpd {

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
    if (size > kMaxControlTransferSize) {
        context()->logf(LogLevel::Info, "Limited transfer size to %i, the most one USB control transfer can carry",
                        kMaxControlTransferSize);
        size = kMaxControlTransferSize;
    }
    return size;
}

bool DfuTransfer::abortToIdle(bool deviceMayLeave)
{
    // A request that failed in any way may have been the device leaving (through WinUSB the request
    // in flight at an unplug can end as a stall): one look at the bus tells.
    auto left = [&] {
        const UsbOutcome outcome = iface->lastOutcome();
        return deviceMayLeave &&
               (outcome == UsbOutcome::Gone || (outcome != UsbOutcome::Done && iface->confirmLeftBus()));
    };
    iface->abort();
    if (left())
        return false;
    context()->checkUsbResult(iface->lastOutcome() == UsbOutcome::Done ? 0 : -1, "Error sending dfu abort request");
    DfuStatus status;
    iface->getStatus(status);
    if (left())
        return false;
    context()->checkUsbResult(iface->lastOutcome() == UsbOutcome::Done ? 0 : -1, "Error during abort get_status");
    if (status.bState != DfuState::DfuIdle)
        context()->raise("Failed to enter idle state on abort");
    PollBudget budget(*context(), pollLimits, *updateWaits, "the abort");
    waitPollTimeout(budget.pollTimeout(status));
    return true;
}

UsbOutcome DfuTransfer::tryAbortToIdle()
{
    iface->abort();
    if (iface->lastOutcome() != UsbOutcome::Done)
        return iface->lastOutcome();
    DfuStatus status;
    if (iface->getStatus(status) != 6 && iface->lastOutcome() == UsbOutcome::Done)
        return UsbOutcome::Failed; // a short answer
    if (iface->lastOutcome() != UsbOutcome::Done)
        return iface->lastOutcome();
    if (status.bState != DfuState::DfuIdle)
        return UsbOutcome::Failed;
    // Within the update's waits, which it never raises past here: a device asking for more is not
    // waited for.
    const uint32_t timeout = std::min<uint32_t>(status.bwPollTimeout, pollLimits.maxPollTimeoutMs);
    if (updateWaits->waitedMs() + timeout > updateWaits->limitMs(pollLimits))
        return UsbOutcome::TimedOut;
    updateWaits->add(*context(), pollLimits, timeout);
    waitPollTimeout(timeout);
    return UsbOutcome::Done;
}

} // namespace FwUpd
