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
};

// The budget of one status loop: caps each poll time-out and raises (code 1, naming the state the
// device is stuck in) once the loop has used up its rounds or its time. Time is the larger of the
// clock's and the sum of the poll time-outs handed out, so the limit also holds where sleeping is
// stood in for.
class PollBudget {
public:
    // what names the operation in the error, e.g. "the special command \"ERASE_PAGE\"".
    PollBudget(ContextImpl& context, const PollLimits& limits, std::string what);

    // The time-out to sleep for this status: the device's, at most PollLimits::maxPollTimeoutMs
    // (an Info line says so when it was cut).
    uint32_t pollTimeout(const DfuStatus& status);

    // Counts one more status request that did not end the loop; raises once the budget is spent.
    void next(const DfuStatus& status);

private:
    ContextImpl& m_context;
    PollLimits m_limits;
    std::string m_what;
    std::chrono::steady_clock::time_point m_start;
    uint64_t m_waitedMs = 0;
    uint32_t m_rounds = 0;
};

} // namespace FwUpd
