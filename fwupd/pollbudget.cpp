#include "pollbudget.h"

#include "format.h"

#include <algorithm>

namespace FwUpd {

uint64_t UpdateWaits::limitMs(const PollLimits& limits) const
{
    return std::min<uint64_t>(m_allowedMs, limits.maxUpdateWaitMs);
}

void UpdateWaits::add(ContextImpl& context, const PollLimits& limits, uint32_t milliseconds)
{
    std::string failure;
    if (!tryAdd(limits, milliseconds, failure)) {
        m_waitedMs += milliseconds; // counted all the same: the update stops here
        context.raise(ErrorCode::Usb, failure);
    }
}

bool UpdateWaits::tryAdd(const PollLimits& limits, uint32_t milliseconds, std::string& failure)
{
    const uint64_t limit = limitMs(limits);
    if (m_waitedMs + milliseconds > limit) {
        failure = format("Gave up on the update: the device asked for more than %u s of waits", unsigned(limit / 1000));
        return false;
    }
    m_waitedMs += milliseconds;
    return true;
}

PollBudget::PollBudget(ContextImpl& context, const PollLimits& limits, UpdateWaits& updateWaits, std::string what)
    : m_context(context), m_limits(limits), m_updateWaits(updateWaits), m_what(std::move(what)),
      m_start(std::chrono::steady_clock::now())
{
}

uint32_t PollBudget::pollTimeout(const DfuStatus& status)
{
    uint32_t timeout = 0;
    std::string failure;
    if (!tryPollTimeout(status, timeout, failure))
        m_context.raise(ErrorCode::Usb, failure);
    return timeout;
}

void PollBudget::next(const DfuStatus& status)
{
    std::string failure;
    if (!tryNext(status, failure))
        m_context.raise(ErrorCode::Usb, failure);
}

bool PollBudget::tryPollTimeout(const DfuStatus& status, uint32_t& timeout, std::string& failure)
{
    timeout = status.bwPollTimeout;
    if (timeout > m_limits.maxPollTimeoutMs) {
        m_context.logf(LogLevel::Info, "The device asked to wait %u ms; waiting %u ms instead", unsigned(timeout),
                       unsigned(m_limits.maxPollTimeoutMs));
        timeout = m_limits.maxPollTimeoutMs;
    }
    if (!m_updateWaits.tryAdd(m_limits, timeout, failure))
        return false;
    m_waitedMs += timeout;
    return true;
}

bool PollBudget::tryNext(const DfuStatus& status, std::string& failure)
{
    ++m_rounds;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
    const uint64_t spentMs = std::max<uint64_t>(m_waitedMs, uint64_t(elapsed.count()));
    if (m_rounds < m_limits.maxLoopRounds && spentMs < m_limits.maxLoopMs)
        return true;
    const char* state = dfuStateName(status.bState);
    failure = format("Gave up on %s: the device stayed in state %s, status %s, for %u status requests (%u ms)",
                     m_what.c_str(), state ? state : "(unknown)", dfuStatusString(status.bStatus), unsigned(m_rounds),
                     unsigned(std::min<uint64_t>(spentMs, UINT32_MAX)));
    return false;
}

} // namespace FwUpd
