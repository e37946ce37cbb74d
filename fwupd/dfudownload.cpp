/*
 * Sends an image to a DFU device block by block, polling the status after each block until the
 * device is ready for the next, then sends an empty block and polls until manifestation ends. Each
 * wait goes through a PollBudget, and the budgets share updateWaits. The block loop must finish
 * first, because the empty block tells the device that the image is complete.
 */
#include "dfudownload.h"

#include "format.h"

#include <algorithm>

namespace FwUpd {

namespace {
constexpr unsigned kManifestRepollMs = 1000;
const char* const kDownloading = "Downloading";
} // namespace

int DfuDownload::run()
{
    // Must run before transferSize is read below, where a zero would break the division.
    setupTransferSize();
    context()->logText(LogLevel::Info, "Copying data from PC to " + context()->deviceName());
    context()->reportProgress(0.05f, kDownloading);

    const uint8_t* image = file->data.data();
    const uint32_t length = file->totalSize - file->suffixSize;
    // With 2500 bytes and blocks of 1024, the chunks are 1024, 1024 and 452, and the work count is
    // 3 + 1 = 4.
    const uint32_t blockSize = uint32_t(transferSize);
    // The device's waits may grow with the blocks, the completion packet among them.
    updateWaits->allowWork(0, (uint64_t(length) + blockSize - 1) / blockSize + 1);
    uint32_t sent = 0;
    uint16_t block = 0;
    DfuStatus status;
    while (sent < length) {
        const uint32_t chunk = std::min(blockSize, length - sent);
        const int rc = iface->download(block++, image + sent, uint16_t(chunk));
        // Noted before the check, which may raise and would leave the change unrecorded.
        iface->noteChangingDownload(rc);
        context()->checkUsbResult(rc, "Error during download");
        sent += chunk;

        PollBudget budget(*context(), pollLimits, *updateWaits, "the download of a block");
        context()->checkUsbResult(iface->getStatus(status), "Error during download get_status");
        // getStatus() presets dfuERROR, so a short reply also leaves this loop.
        while (status.bState != DfuState::DfuDnloadIdle && status.bState != DfuState::DfuError) {
            waitPollTimeout(budget.pollTimeout(status));
            budget.next(status);
            context()->checkUsbResult(iface->getStatus(status), "Error during download get_status");
        }
        if (status.bStatus != DfuStatusCode::OK)
            context()->raisef("Error during download: state(%u) = %s, status(%u) = %s", unsigned(status.bState),
                              dfuStateName(status.bState), unsigned(status.bStatus), dfuStatusString(status.bStatus));
        // Adding chunk to the divisor keeps the last block below 0.95: 4096 bytes in blocks of
        // 1024 end at 0.05 + 0.9 * 4096 / 5120 = 0.77.
        context()->reportProgress(float(0.05 + 0.9 * double(sent) / (double(length) + chunk)), kDownloading);
    }

    context()->checkUsbResult(iface->download(block, nullptr, 0), "Error sending completion packet");
    context()->reportProgress(0.95f, kDownloading);
    context()->logf(LogLevel::Verbose, "Sent a total of %u bytes", unsigned(sent));
    waitForManifestation();
    return int(sent);
}

void DfuDownload::waitForManifestation()
{
    DfuStatus status;
    PollBudget budget(*context(), pollLimits, *updateWaits, "the manifestation");
    for (;;) {
        if (iface->getStatus(status) < 0) {
            // A device that resets itself after manifestation can no longer answer.
            context()->logText(LogLevel::Warning, "unable to read DFU status after completion");
            return;
        }
        context()->logf(LogLevel::Info, "state(%u) = %s, status(%u) = %s\n", unsigned(status.bState),
                        dfuStateName(status.bState), unsigned(status.bStatus), dfuStatusString(status.bStatus));
        waitPollTimeout(budget.pollTimeout(status));
        // States other than these two end the wait, dfuERROR included.
        if (status.bState != DfuState::DfuManifestSync && status.bState != DfuState::DfuManifest)
            break;
        budget.next(status);
        waitPollTimeout(std::min<uint32_t>(kManifestRepollMs, pollLimits.maxPollTimeoutMs));
    }
    context()->logText(LogLevel::Info, "Done!");
}

} // namespace FwUpd
