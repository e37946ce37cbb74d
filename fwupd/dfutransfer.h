#pragma once

#include "dfuinterface.h"
#include "pollbudget.h"

#include <functional>
#include <memory>
#include <string>

namespace FwUpd {

// The most data one control transfer may carry: libusb refuses more with LIBUSB_ERROR_INVALID_PARAM
// through its Linux usbfs backend and its WinUSB backend alike (4096 in both).
constexpr int kMaxControlTransferSize = 4096;

// What a sequence of requests sent without raising came to: Done, or the outcome that ended it with
// the Error text and code that the raising form of the same sequence logs.
struct RequestResult {
    UsbOutcome outcome = UsbOutcome::Done;
    int code = ErrorCode::General;
    std::string failure;
    bool refused = false; // the device answered with a status error
    int lastResult = 0;   // the last request's libusb result

    bool ok() const { return outcome == UsbOutcome::Done; }
    static RequestResult failed(UsbOutcome outcome, int code, std::string failure)
    {
        RequestResult result;
        result.outcome = outcome == UsbOutcome::Done ? UsbOutcome::Failed : outcome;
        result.code = code;
        result.failure = std::move(failure);
        return result;
    }
};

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
    // The same without raising: Done, or what ended it (Gone for a device that has left the bus,
    // Failed also for one that answered in a state other than dfuIDLE).
    RequestResult tryAbortToIdle();
    // Raises with the result's code and text (the raising form of a sequence that failed).
    [[noreturn]] void raise(const RequestResult& result);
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
