#pragma once

#include <QString>
#include <QtGlobal>

// The time left of the writes, from the rate so far, worded for the line under the progress bar.
// Said only once it can be trusted (3 s and a tenth of the writes), changed at most once a second,
// and never raised unless the writes have really slowed down: a figure that jumps about is worse
// than none. Fed with the time and the fraction of each progress report, so a test drives it
// without waiting.
class TimeLeftEstimate {
public:
    // Before the writes of a new update.
    void restart() { *this = TimeLeftEstimate(); }
    // A progress report at `nowMs` (any monotonic clock) while writing; returns what to show, or
    // nothing yet.
    QString report(qint64 nowMs, float fraction);

    static constexpr qint64 kTrustedAfterMs = 3000;
    static constexpr double kTrustedAfterShare = 0.10; // of what is left to write when the writes begin
    static constexpr qint64 kSteadyForMs = 1000;
    // A figure goes up only when the estimate is this many times the one shown: a real slowdown.
    static constexpr double kSlowdown = 1.5;

private:
    bool m_started = false;
    qint64 m_startMs = 0;
    double m_startFraction = 0;
    int m_shownSeconds = -1; // as worded, -1 before the first
    qint64 m_shownAtMs = 0;
};

// "About 40 seconds left." / "About 3 minutes left.", from seconds rounded up to what is said.
QString timeLeftText(int wordedSeconds);
// The seconds that timeLeftText words `seconds` as: 5-second steps (at least 5) under a minute,
// whole minutes above, both rounded up, so the bar is not outrun.
int wordedSeconds(double seconds);
