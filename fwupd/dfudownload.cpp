#include "dfudownload.h"

#include "format.h"

#include <algorithm>

namespace FwUpd {

namespace {
constexpr unsigned kManifestRepollMs = 1000;
const char* const kDownloading = "Downloading";
} // namespace

int DfuTransfer::chooseTransferSize()
{
    const int deviceSize = iface->functional.wTransferSize;
    if (deviceSize == 0)
        context()->raise("Transfer size must be specified");
    context()->logf(LogLevel::Info, "Device returned transfer size %i", deviceSize);
    if (iface->maxPacketSize0 > deviceSize) {
        context()->logf(LogLevel::Info, "Adjusted transfer size to %i", int(iface->maxPacketSize0));
        return iface->maxPacketSize0;
    }
    return deviceSize;
}

void DfuTransfer::abortToIdle()
{
    context()->checkUsbResult(iface->abort(), "Error sending dfu abort request");
    DfuStatus status;
    context()->checkUsbResult(iface->getStatus(status), "Error during abort get_status");
    if (status.bState != DfuState::DfuIdle)
        context()->raise("Failed to enter idle state on abort");
    sleepMs(status.bwPollTimeout);
}

int DfuDownload::run()
{
    setupTransferSize();
    context()->logText(LogLevel::Info, "Copying data from PC to " + context()->deviceName());
    context()->reportProgress(0.05f, kDownloading);

    const uint8_t* image = file->data.data();
    const int length = int(file->totalSize - file->suffixSize);
    int sent = 0;
    uint16_t block = 0;
    DfuStatus status;
    while (sent < length) {
        const int chunk = std::min(transferSize, length - sent);
        context()->checkUsbResult(iface->download(block++, image + sent, uint16_t(chunk)), "Error during download");
        sent += chunk;

        context()->checkUsbResult(iface->getStatus(status), "Error during download get_status");
        while (status.bState != DfuState::DfuDnloadIdle && status.bState != DfuState::DfuError) {
            sleepMs(status.bwPollTimeout);
            context()->checkUsbResult(iface->getStatus(status), "Error during download get_status");
        }
        if (status.bStatus != DfuStatusCode::OK)
            context()->raisef("Error during download: state(%u) = %s, status(%u) = %s", unsigned(status.bState),
                              dfuStateName(status.bState), unsigned(status.bStatus), dfuStatusString(status.bStatus));
        context()->reportProgress(float(0.05 + 0.9 * double(sent) / double(length + chunk)), kDownloading);
    }

    context()->checkUsbResult(iface->download(block, nullptr, 0), "Error sending completion packet");
    context()->reportProgress(0.95f, kDownloading);
    context()->logf(LogLevel::Verbose, "Sent a total of %i bytes", sent);
    waitForManifestation();
    return sent;
}

void DfuDownload::waitForManifestation()
{
    DfuStatus status;
    for (;;) {
        if (iface->getStatus(status) < 0) {
            // A device that resets itself after manifestation can no longer answer.
            context()->logText(LogLevel::Warning, "unable to read DFU status after completion");
            return;
        }
        context()->logf(LogLevel::Info, "state(%u) = %s, status(%u) = %s\n", unsigned(status.bState),
                        dfuStateName(status.bState), unsigned(status.bStatus), dfuStatusString(status.bStatus));
        sleepMs(status.bwPollTimeout);
        if (status.bState != DfuState::DfuManifestSync && status.bState != DfuState::DfuManifest)
            break;
        sleepMs(kManifestRepollMs);
    }
    context()->logText(LogLevel::Info, "Done!");
}

} // namespace FwUpd
