#pragma once

#include "dfufile.h"
#include "dfuinterface.h"
#include "pollbudget.h"

#include <memory>

namespace FwUpd {

// What the plain and the DfuSe downloads share: the interface in use and its transfer size.
struct DfuTransfer {
    explicit DfuTransfer(std::shared_ptr<DfuInterface> iface) : iface(std::move(iface)) {}
    virtual ~DfuTransfer() = default;

    ContextImpl* context() const { return iface->context(); }
    // The transfer size the device allows, at most what one control transfer can carry on this
    // platform; raises when the device gives none.
    int chooseTransferSize();
    void setupTransferSize() { transferSize = chooseTransferSize(); }
    // DFU_ABORT, then makes sure the device is in dfuIDLE; raises otherwise. With deviceMayLeave a
    // device that has dropped off the bus (LIBUSB_ERROR_NO_DEVICE, nothing else) is no failure: the
    // result is then false.
    bool abortToIdle(bool deviceMayLeave = false);
    // True for the libusb results of a request to a device that is no longer on the bus.
    static bool deviceLeft(int result);

    int transferSize = 0;
    std::shared_ptr<DfuInterface> iface;
    PollLimits pollLimits;
    // The device waits of the whole update; the updater shares its own with the download.
    std::shared_ptr<UpdateWaits> updateWaits = std::make_shared<UpdateWaits>();

protected:
    friend class DfuseRequests; // the DfuSe request layer waits here too
    // Sleeps out a poll time-out the device asked for (already capped by a PollBudget). Tests
    // override it to see the time-outs without waiting them out.
    virtual void waitPollTimeout(unsigned milliseconds);
};

// Writes the file's bytes (prefix included, suffix left off) into a plain DFU device. It does not
// read them back: what a plain device returns for DFU_UPLOAD is up to the device (its whole image,
// the last one written, or something else), so there is nothing to compare it with reliably.
struct DfuDownload : DfuTransfer {
    DfuDownload(std::shared_ptr<DfuInterface> iface, std::shared_ptr<DfuFile> file)
        : DfuTransfer(std::move(iface)), file(std::move(file))
    {
    }

    // Bytes sent; failures during the transfer raise, and so does a manifestation that never ends
    // (a device that cannot answer after it is only a Warning).
    int run();

    std::shared_ptr<DfuFile> file;

private:
    void waitForManifestation();
};

} // namespace FwUpd
