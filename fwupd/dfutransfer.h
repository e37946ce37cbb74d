#pragma once

#include "dfuinterface.h"
#include "pollbudget.h"

#include <functional>
#include <memory>

namespace FwUpd {

// The most data one control transfer may carry: libusb refuses more with LIBUSB_ERROR_INVALID_PARAM
// through its Linux usbfs backend and its WinUSB backend alike (4096 in both).
constexpr int kMaxControlTransferSize = 4096;

// What the plain and the DfuSe downloads share: the interface in use, its transfer size, the
// update's waits and the abort to dfuIDLE.
struct DfuTransfer {
    explicit DfuTransfer(std::shared_ptr<DfuInterface> iface);
    virtual ~DfuTransfer() = default;

    ContextImpl* context() const { return iface->context(); }
    // The transfer size the device allows, at most what one control transfer can carry; raises when
    // the device gives none.
    int chooseTransferSize();
    void setupTransferSize() { transferSize = chooseTransferSize(); }
    // DFU_ABORT, then makes sure the device is in dfuIDLE; raises otherwise. With deviceMayLeave a
    // device that has left the bus is no failure: the result is then false.
    bool abortToIdle(bool deviceMayLeave = false);
    // The same without raising: the outcome of the request that failed (Failed also for a device
    // that answered in a state other than dfuIDLE), or Done.
    UsbOutcome tryAbortToIdle();
    // Sleeps out a poll time-out the device asked for (already capped by a PollBudget).
    void waitPollTimeout(unsigned milliseconds) { pollWait(milliseconds); }

    int transferSize = 0;
    std::shared_ptr<DfuInterface> iface;
    PollLimits pollLimits;
    // The device waits of the whole update; the updater shares its own with the download.
    std::shared_ptr<UpdateWaits> updateWaits = std::make_shared<UpdateWaits>();
    // How a poll time-out is waited out: slept by default; tests record the time-outs instead.
    std::function<void(unsigned)> pollWait;
};

} // namespace FwUpd
