#pragma once

#include "context.h"
#include "dfuprotocol.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace FwUpd {

// How long the engine waits for a device that keeps asking for time. A device that behaves never
// comes near these figures: the longest real wait is a mass erase (35 s, see the DfuSe download).
struct PollLimits {
    uint32_t maxPollTimeoutMs = 60000; // a single bwPollTimeout is never slept longer than this
    uint32_t maxLoopMs = 120000;       // one status loop gives up after this long ...
    uint32_t maxLoopRounds = 10000;    // ... or after this many status requests
    // All the waits of one whole update together. A device that stays just under the figures
    // above on every block would otherwise make a megabyte take hours; the slowest honest update
    // waits a small fraction of this.
    uint32_t maxUpdateWaitMs = 30 * 60 * 1000;
};

// The device waits of one whole update, summed over all its status loops.
class UpdateWaits {
public:
    // Counts a wait before it is slept; raises (code 1) when it takes the update past
    // PollLimits::maxUpdateWaitMs.
    void add(ContextImpl& context, const PollLimits& limits, uint32_t milliseconds);
    uint64_t waitedMs() const { return m_waitedMs; }

private:
    uint64_t m_waitedMs = 0;
};

// The budget of one status loop: caps each poll time-out and raises (code 1, naming the state the
// device is stuck in) once the loop has used up its rounds or its time. Time is the larger of the
// clock's and the sum of the poll time-outs handed out, so the limit also holds where sleeping is
// stood in for. Every time-out it hands out also counts towards the whole update's waits.
class PollBudget {
public:
    // what names the operation in the error, e.g. "the special command \"ERASE_PAGE\"".
    PollBudget(ContextImpl& context, const PollLimits& limits, UpdateWaits& updateWaits, std::string what);

    // The time-out to sleep for this status: the device's, at most PollLimits::maxPollTimeoutMs
    // (an Info line says so when it was cut).
    uint32_t pollTimeout(const DfuStatus& status);

    // Counts one more status request that did not end the loop; raises once the budget is spent.
    void next(const DfuStatus& status);

private:
    ContextImpl& m_context;
    PollLimits m_limits;
    UpdateWaits& m_updateWaits;
    std::string m_what;
    std::chrono::steady_clock::time_point m_start;
    uint64_t m_waitedMs = 0;
    uint32_t m_rounds = 0;
};

} // namespace FwUpd
