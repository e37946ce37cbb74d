#pragma once

#include "context.h"
#include "dfufile.h"
#include "dfufinder.h"
#include "dfusedownload.h"
#include "pollbudget.h"

#include <memory>
#include <optional>

namespace FwUpd {

// One whole firmware update: find the one matching device, bring it into DFU mode and to dfuIDLE,
// check the file against it, and run the plain or the DfuSe download.
class DfuUpdater {
public:
    DfuUpdater(std::shared_ptr<Context> context, std::shared_ptr<DfuFile> file);

    DfuUpdater(const DfuUpdater&) = delete;
    DfuUpdater& operator=(const DfuUpdater&) = delete;

    // True on success; never throws: every failure has been logged as an Error record.
    bool update();

    std::shared_ptr<Context> context;
    std::shared_ptr<DfuFile> file;
    DfuFinder finder;
    bool forceDfuse = false;
    bool resetAfterDownload = false;
    std::shared_ptr<DfuseOptions> dfuseOptions;
    // For a device known to speak DfuSe: before the device search, refuse a file that is no complete
    // DfuSe container, names other ids than the finder looks for, or holds nothing for the alternate
    // setting at the finder's altIndex (the first when unset). Off by default.
    bool checkDfuseFileFirst = false;

    // What the last update() that succeeded did beyond writing the file: the read-back compared
    // every byte written with the file, and the device took the request to leave DFU mode (or was
    // reset) and so runs its new firmware; false when it did not confirm that (a Warning says so).
    // Both false after a failure.
    bool verified = false;
    bool restarted = false;
    // The failure of the last update() that failed through the engine's own Error (its text and the
    // advice logged after it); empty after a success.
    const std::optional<Error>& failure() const { return m_failure; }

protected:
    // How long a detached device gets to come back in DFU mode. Tests shorten it through a subclass.
    unsigned m_reenumerationWaitMs = 5000;
    // How long any status loop of the update may wait for the device. Tests shorten it the same way.
    PollLimits m_pollLimits;

private:
    std::optional<Error> m_failure;

    void runUpdate();
    // From opening the interface in use to the end of the download; iface follows the device
    // through a detach. updateWaits counts every wait the device asks for in this update.
    void prepareAndDownload(std::shared_ptr<DfuInterface>& iface, const std::shared_ptr<UpdateWaits>& updateWaits);
    // The one interface the finder matches; raises with noneCode and noneText when there is none.
    std::shared_ptr<DfuInterface> findOnlyInterface(int noneCode, const char* noneText);
    // The only element of a search's result that is not empty; raises when there are more.
    std::shared_ptr<DfuInterface> onlyInterface(const DfuInterfaceList& found);
    // Sleeps the status's poll time-out, capped by the budget.
    static void pollWait(PollBudget& budget, const DfuStatus& status);
    ContextImpl* impl() const { return context->impl(); }
};

} // namespace FwUpd
