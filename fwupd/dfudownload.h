#pragma once

#include "dfufile.h"
#include "dfutransfer.h"

#include <memory>

namespace FwUpd {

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
