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
    // All the waits of one whole update together, at most; below it, the update's own allowance
    // for its work (see WaitAllowance) binds. The slowest honest update waits a small fraction of this.
    uint32_t maxUpdateWaitMs = 30 * 60 * 1000;
};

// What one update may wait for its device in all, grown with the work it does: a base allowance,
// one per page erase and one per data block, each a generous multiple of what an STM32F4 needs
// at most by its datasheet (sector erase 500 ms for 16 KiB, 1.1 s for 64 KiB, 2 s for 128 KiB;
// mass erase 16 s; programming 100 us per 32-bit word, 51 ms for a 2 KiB block). A device that
// keeps asking for time just under every per-wait limit is then given up on within a minute for
// a small file, while an honest update keeps several times its waits in hand (a 2 KiB block in the
// field asks for 104 ms, a command for 100 ms).
namespace WaitAllowance {
// Everything that is neither erase nor block: the status loop before the download, the commands
// around it, the abort and leave requests, a plain device's manifestation. A device in order
// waits well under a second for all of these.
constexpr uint32_t kBaseMs = 30000;
// Per page or sector erase: 5 times the largest F4 sector's maximum (2 s for 128 KiB).
constexpr uint32_t kPerEraseMs = 10000;
// Per data block written (and read back): about 20 times the F4's maximum for programming 2 KiB
// (51 ms), and 3 times what a block asks for in the field when it gets an address pointer of its
// own both when written and when read back (104 ms + 2 x 100 ms).
constexpr uint32_t kPerBlockMs = 1000;
// A mass erase: the engine waits 35 s for a device that asks for 100 ms; 7 times the F4's
// maximum of 16 s.
constexpr uint32_t kMassEraseMs = 120000;
} // namespace WaitAllowance

// The device waits of one whole update, summed over all its status loops, against what the update
// may wait: WaitAllowance::kBaseMs to begin with, more as the download announces its work, never
// more than PollLimits::maxUpdateWaitMs.
class UpdateWaits {
public:
    // Counts a wait before it is slept; raises (code 1) when it takes the update past what it may wait.
    void add(ContextImpl& context, const PollLimits& limits, uint32_t milliseconds);
    // The same without raising: false, with the Error text, when the wait would take the update past
    // what it may wait (it is then not counted).
    bool tryAdd(const PollLimits& limits, uint32_t milliseconds, std::string& failure);
    // Grants more for work the update is about to do.
    void allow(uint64_t milliseconds) { m_allowedMs += milliseconds; }
    // For erases and blocks of the transfer size.
    void allowWork(uint64_t erases, uint64_t blocks)
    {
        allow(erases * WaitAllowance::kPerEraseMs + blocks * WaitAllowance::kPerBlockMs);
    }
    uint64_t waitedMs() const { return m_waitedMs; }
    // What the update may wait in all under these limits.
    uint64_t limitMs(const PollLimits& limits) const;

private:
    uint64_t m_waitedMs = 0;
    uint64_t m_allowedMs = WaitAllowance::kBaseMs;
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

    // The same two without raising: false, with the Error text the raising ones give, when the
    // update's waits or the loop's budget are spent.
    bool tryPollTimeout(const DfuStatus& status, uint32_t& timeout, std::string& failure);
    bool tryNext(const DfuStatus& status, std::string& failure);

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
