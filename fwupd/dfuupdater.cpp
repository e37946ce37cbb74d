#include "dfuupdater.h"

#include "advice.h"
#include "dfudownload.h"
#include "firmwarecheck.h"
#include "format.h"

#include <libusb.h>

namespace FwUpd {

namespace {
constexpr uint16_t kDetachTimeoutMs = 1000;
constexpr uint16_t kDfuseVersion = 0x011A;
// A device still in dfuERROR after this many CLRSTATUS in a row will not leave it after more.
constexpr unsigned kMaxClearsInARow = 5;
// Likewise a device still in dfuDNLOAD-IDLE or dfuUPLOAD-IDLE after this many ABORT requests in a row.
constexpr unsigned kMaxAbortsInARow = 5;
// How long a device whose last request failed gets to leave the host's device list.
constexpr unsigned kLeftBusSettleMs = 200;
const char* const kMoreThanOne =
    "More than one matching DFU capable USB device found! Try disconnecting all but one device";
const char* const kNoDevice = "No matching DFU capable USB device found";
const char* const kNotFound = "No %s in firmware update mode was found. Most often the %s is not in its update "
                             "mode (its screen stays blank in that mode), or its USB cable is charge-only: use a "
                             "cable that also carries data.";
const char* const kOnlyOne = " in firmware update mode may be connected: unplug the others and start again.";
} // namespace

DfuUpdater::DfuUpdater(std::shared_ptr<Context> context, std::shared_ptr<DfuFile> file)
    : context(context), file(std::move(file)), finder(context), dfuseOptions(std::make_shared<DfuseOptions>())
{
}

bool DfuUpdater::update()
{
    verified = false;
    restarted = false;
    m_failure.reset();
    try {
        runUpdate(); // its locals, the interface among them, are gone when it returns
        impl()->reportProgress(1.0f, "Success");
        return true;
    } catch (const Error& e) {
        // The reason has already been logged by the raise that threw, and its advice after it.
        m_failure = e;
    } catch (...) {
    }
    verified = false;
    restarted = false;
    try {
        impl()->reportProgress(1.0f, "Failed");
    } catch (...) {
        // A receiver that throws cannot make the update throw: the result still says it failed.
    }
    return false;
}

void DfuUpdater::pollWait(PollBudget& budget, const DfuStatus& status)
{
    sleepMs(budget.pollTimeout(status));
}

std::shared_ptr<DfuInterface> DfuUpdater::findOnlyInterface(int noneCode, const char* noneText)
{
    DfuInterfaceList found = finder.find();
    if (found.empty())
        impl()->raise(noneCode, noneText);
    return onlyInterface(found);
}

std::shared_ptr<DfuInterface> DfuUpdater::onlyInterface(const DfuInterfaceList& found)
{
    ContextImpl* ctx = impl();
    if (found.size() > 1)
        ctx->raiseWithAdvice(ErrorCode::MultipleDevices, kMoreThanOne,
                             "Only one " + ctx->deviceName() + kOnlyOne);
    return found.front();
}

void DfuUpdater::runUpdate()
{
    ContextImpl* ctx = impl();
    // Every wait the device asks for in this update, the download's included.
    const auto updateWaits = std::make_shared<UpdateWaits>();

    file->fillMatch(&finder.runtimeIds);
    if (checkDfuseFileFirst)
        checkDfuseFirmware(context, *file, finder.runtimeIds, finder.dfuIds, finder.altIndex < 0 ? 0 : finder.altIndex);
    ctx->reportProgress(0.0f, "Searching USB devices");

    finder.dfuModeOnly = false;
    DfuInterfaceList found = finder.find();
    if (found.empty()) {
        // What the user reads last: the true cause when a device was there but could not be opened.
        const std::string name = ctx->deviceName();
        ctx->raiseWithAdvice(ErrorCode::NoDevice, kNoDevice,
                             finder.openFailure != 0
                                 ? unopenedDeviceAdvice(kHostOs, finder.openFailure, name)
                                 : format(kNotFound, name.c_str(), name.c_str()));
    }
    std::shared_ptr<DfuInterface> iface = onlyInterface(found);
    try {
        prepareAndDownload(iface, updateWaits);
    } catch (Error& e) {
        // The reason is in the log already; after it, what the failure means for the device.
        auto advise = [&](const std::string& sentence) {
            e.advice.push_back(sentence);
            ctx->logText(LogLevel::Warning, sentence);
        };
        const std::string name = ctx->deviceName();
        // The host may list a device for a moment after its last request failed: one more look.
        if (iface && iface->lastOutcome() != UsbOutcome::Done)
            iface->confirmLeftBus(kLeftBusSettleMs);
        if (iface && iface->leftBus())
            advise(leftBusAdvice(name));
        // A device that refused its first change has been told that it is unchanged.
        if (iface && iface->deviceChanged && !iface->refusedFirstChange) {
            advise(changedDeviceAdvice(name));
            if (iface->refusedChange)
                advise(refusedPartWayAdvice(name));
        }
        throw;
    }

    if (resetAfterDownload) {
        if (iface->detach(kDetachTimeoutMs) < 0)
            ctx->logText(LogLevel::Warning, "can't detach");
        ctx->logText(LogLevel::Info, "Resetting USB to switch back to runtime mode");
        const int resetResult = libusb_reset_device(iface->handle);
        if (resetResult < 0 && resetResult != LIBUSB_ERROR_NOT_FOUND)
            ctx->raise("error resetting after download");
        restarted = true;
    }
    iface->close();
}

void DfuUpdater::prepareAndDownload(std::shared_ptr<DfuInterface>& iface,
                                    const std::shared_ptr<UpdateWaits>& updateWaits)
{
    ContextImpl* ctx = impl();
    VidPid runtimeIdentity;

    ctx->logText(LogLevel::Info, "Opening " + ctx->deviceName());
    iface->open();
    ctx->logf(LogLevel::Info, "ID %04x:%04x", unsigned(iface->ids.vendor), unsigned(iface->ids.product));
    ctx->logf(LogLevel::Info, "Run-time device DFU version %04x", unsigned(iface->functional.bcdDFUVersion));

    DfuStatus status;
    if (iface->isDfuMode()) {
        runtimeIdentity = finder.runtimeIds;
        runtimeIdentity.fillFrom(iface->ids);
    } else {
        runtimeIdentity = iface->ids;
        ctx->logText(LogLevel::Info, "Claiming USB DFU Runtime Interface...");
        iface->claim();
        if (iface->noteResult(libusb_set_interface_alt_setting(iface->handle, iface->interfaceNumber, 0)) < 0)
            ctx->raise("Cannot set alt interface zero");

        ctx->logText(LogLevel::Info, "Determining device status: ");
        const int rc = iface->getStatus(status);
        if (iface->lastOutcome() == UsbOutcome::Stalled) {
            ctx->logText(LogLevel::Info, "Device does not implement get_status, assuming appIDLE");
            status = DfuStatus{DfuStatusCode::OK, 0, DfuState::AppIdle, 0};
        } else if (rc < 0) {
            ctx->raise("error get_status");
        } else {
            ctx->logf(LogLevel::Info, "state = %s, status = %d\n", dfuStateName(status.bState), int(status.bStatus));
        }
        PollBudget runtimeBudget(*ctx, m_pollLimits, *updateWaits, "the run-time status request");
        pollWait(runtimeBudget, status);

        if (status.bState == DfuState::AppIdle || status.bState == DfuState::AppDetach) {
            ctx->logText(LogLevel::Info, "Device really in Runtime Mode, sending DFU detach request...");
            if (iface->detach(kDetachTimeoutMs) < 0)
                ctx->logText(LogLevel::Warning, "error detaching");
            if (iface->functional.willDetach()) {
                ctx->logText(LogLevel::Info, "Device will detach and reattach...");
            } else {
                ctx->logText(LogLevel::Info, "Resetting USB...");
                const int resetResult = libusb_reset_device(iface->handle);
                if (resetResult < 0 && resetResult != LIBUSB_ERROR_NOT_FOUND)
                    ctx->raise("error resetting after detach");
            }
            iface->release();
            iface->close();
            iface.reset();
            sleepMs(m_reenumerationWaitMs);

            finder.dfuModeOnly = true;
            iface = findOnlyInterface(ErrorCode::General, "Lost device after RESET?");
            ctx->logText(LogLevel::Info, "Opening DFU USB Device...");
            iface->open();
        } else {
            // The run-time interface already reports a DFU state.
            if (status.bState == DfuState::DfuError) {
                ctx->logText(LogLevel::Info, "dfuERROR, clearing status");
                if (iface->clearStatus() < 0)
                    ctx->raise("error clear_status");
            }
            ctx->logText(LogLevel::Warning, "WARNING: Runtime device already in DFU state ?!?");
            iface->release();
        }
    }

    ctx->logText(LogLevel::Info, "Claiming USB DFU Interface...");
    iface->claim();
    ctx->logf(LogLevel::Info, "Setting Alternate Setting #%d ...", int(iface->altSetting));
    if (iface->noteResult(libusb_set_interface_alt_setting(iface->handle, iface->interfaceNumber, iface->altSetting)) <
        0)
        ctx->raise("Cannot set alternate interface");

    PollBudget idleBudget(*ctx, m_pollLimits, *updateWaits, "bringing the device to dfuIDLE");
    unsigned clearsInARow = 0; // CLRSTATUS sent, each answered with dfuERROR again
    unsigned abortsInARow = 0; // ABORT sent, each answered with an unfinished transfer again
    for (bool inIdle = false; !inIdle;) {
        ctx->logText(LogLevel::Info, "Determining device status: ");
        if (iface->getStatus(status) < 0)
            ctx->raise("error get_status");
        ctx->logf(LogLevel::Info, "state = %s, status = %d", dfuStateName(status.bState), int(status.bStatus));
        pollWait(idleBudget, status);
        // A request that has not moved the device this many times in a row will not after more.
        auto giveUpAfter = [&](unsigned& inARow, unsigned most, bool stays, const char* request) {
            if (!stays)
                inARow = 0;
            else if (inARow == most)
                ctx->raisef(ErrorCode::Usb,
                            "Gave up on bringing the device to dfuIDLE: the device stayed in state %s, status %s, after "
                            "%u %s requests in a row",
                            dfuStateName(status.bState), dfuStatusString(status.bStatus), most, request);
        };
        giveUpAfter(clearsInARow, kMaxClearsInARow, status.bState == DfuState::DfuError, "CLRSTATUS");
        giveUpAfter(abortsInARow, kMaxAbortsInARow,
                    status.bState == DfuState::DfuDnloadIdle || status.bState == DfuState::DfuUploadIdle, "ABORT");

        switch (status.bState) {
        case DfuState::AppIdle:
        case DfuState::AppDetach:
            ctx->raise("Device still in Runtime Mode!");
        case DfuState::DfuIdle:
            ctx->logText(LogLevel::Info, "dfuIDLE, continuing\n");
            inIdle = true;
            break;
        case DfuState::DfuDnloadIdle:
        case DfuState::DfuUploadIdle:
            ctx->logText(LogLevel::Info, "aborting previous incomplete transfer\n");
            if (iface->abort() < 0)
                ctx->raise("can't send DFU_ABORT");
            ++abortsInARow;
            break;
        case DfuState::DfuError:
            ctx->logText(LogLevel::Info, "dfuERROR, clearing status\n");
            if (iface->clearStatus() < 0)
                ctx->raise("error clear_status");
            ++clearsInARow;
            break;
        case DfuState::DfuDnloadSync:
        case DfuState::DfuDnbusy:
            // Still at a block or command of an update that stopped half-way: it ends in
            // dfuDNLOAD-IDLE or dfuERROR once asked, and is then aborted or cleared as usual.
            ctx->logText(LogLevel::Info, "still busy with an earlier request, asking again\n");
            break;
        default:
            inIdle = true; // no action for this state: go on
            break;
        }
        if (!inIdle)
            idleBudget.next(status);
    }

    if (status.bStatus != DfuStatusCode::OK) {
        ctx->logf(LogLevel::Warning, "DFU Status: '%s'\n", dfuStatusString(status.bStatus));
        if (iface->clearStatus() < 0)
            ctx->raise("USB communication error");
        if (iface->getStatus(status) < 0)
            ctx->raise("USB communication error");
        if (status.bStatus != DfuStatusCode::OK)
            ctx->raisef("Status is not OK: %d", int(status.bStatus));
        pollWait(idleBudget, status);
    }
    ctx->logf(LogLevel::Info, "DFU mode device DFU version %04x\n", unsigned(iface->functional.bcdDFUVersion));

    checkFileIds(*ctx, *file, runtimeIdentity, iface->ids);

    const bool dfuse = iface->functional.bcdDFUVersion == kDfuseVersion || forceDfuse || file->bcdDfu == kDfuseVersion;
    int result;
    if (dfuse) {
        DfuseDownload download(iface, dfuseOptions, file);
        download.pollLimits = m_pollLimits;
        download.updateWaits = updateWaits;
        result = download.run();
        verified = download.verified();
        restarted = download.leftAsAsked;
    } else {
        DfuDownload download(iface, file);
        download.pollLimits = m_pollLimits;
        download.updateWaits = updateWaits;
        result = download.run();
    }
    if (result < 0)
        ctx->raise("Download failed");
}

} // namespace FwUpd
