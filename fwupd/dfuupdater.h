#pragma once

#include "context.h"
#include "dfufile.h"
#include "dfufinder.h"
#include "dfusedownload.h"

#include <memory>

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

protected:
    // How long a detached device gets to come back in DFU mode. Tests shorten it through a subclass.
    unsigned m_reenumerationWaitMs = 5000;

private:
    void runUpdate();
    ContextImpl* impl() const { return context->impl(); }
};

} // namespace FwUpd
