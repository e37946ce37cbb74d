#pragma once

#include "dfufile.h"
#include "dfuinterface.h"

#include <memory>

namespace FwUpd {

// What the plain and the DfuSe downloads share: the interface in use and its transfer size.
struct DfuTransfer {
    explicit DfuTransfer(std::shared_ptr<DfuInterface> iface) : iface(std::move(iface)) {}

    ContextImpl* context() const { return iface->context(); }
    // The transfer size the device allows; raises when it gives none.
    int chooseTransferSize();
    void setupTransferSize() { transferSize = chooseTransferSize(); }
    // DFU_ABORT, then makes sure the device is in dfuIDLE; raises otherwise.
    void abortToIdle();

    int transferSize = 0;
    std::shared_ptr<DfuInterface> iface;
};

// Writes the file's bytes (prefix included, suffix left off) into a plain DFU device.
struct DfuDownload : DfuTransfer {
    DfuDownload(std::shared_ptr<DfuInterface> iface, std::shared_ptr<DfuFile> file)
        : DfuTransfer(std::move(iface)), file(std::move(file))
    {
    }

    // Bytes sent; failures during the transfer raise, the manifestation wait never does.
    int run();

    std::shared_ptr<DfuFile> file;

private:
    void waitForManifestation();
};

} // namespace FwUpd
