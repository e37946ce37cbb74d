#pragma once

#include "bus.h"
#include "dfufile.h"
#include "dfufinder.h"
#include "logrecorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace TestSupport {

// Finds the one DFU interface that the filters leave, opens and claims it as the update procedure
// does, and empties the bus's transfer log so that a test sees only its own requests.
inline std::shared_ptr<FwUpd::DfuInterface> openOnlyInterface(UsbEmu::Bus& bus, const LogRecorder& log,
                                                              int altIndex = -1)
{
    FwUpd::DfuFinder finder(log.context);
    finder.altIndex = altIndex;
    FwUpd::DfuInterfaceList found = finder.find();
    EXPECT_EQ(found.size(), 1u);
    if (found.empty())
        return nullptr;
    found[0]->open();
    found[0]->claim();
    bus.clearLog();
    return found[0];
}

// A firmware file loaded from bytes; the loader's own log lines are dropped.
inline std::shared_ptr<FwUpd::DfuFile> loadFile(LogRecorder& log, const std::vector<uint8_t>& bytes)
{
    auto file = std::make_shared<FwUpd::DfuFile>(log.context);
    file->loadBytes(bytes.data(), bytes.size());
    log.clear();
    return file;
}

} // namespace TestSupport
