/*
 * Turns progress reports into a steady figure for the time left. The first report after a restart
 * fixes the starting time and fraction, and later ones extrapolate the average rate since then.
 * The estimate is rounded by wordedSeconds, held against small rises and worded by timeLeftText.
 */
#include "timeleft.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

int wordedSeconds(double seconds)
{
    // From 55 on the figure is in minutes, so "60 seconds" is never said: 12 gives 15, 54.1 gives
    // 55, 55 gives 60 and 61 gives 120.
    if (seconds < 55)
        return std::max(5, int(std::ceil(seconds / 5)) * 5);
    return int(std::ceil(seconds / 60)) * 60;
}

QString timeLeftText(int worded)
{
    if (worded < 60)
        return QCoreApplication::translate("MainWindow", "About %1 seconds left.").arg(worded);
    return QCoreApplication::translate("MainWindow", "About %1 minutes left.").arg(worded / 60);
}

QString TimeLeftEstimate::report(qint64 nowMs, float fraction)
{
    if (!m_started) {
        m_started = true;
        m_startMs = nowMs;
        m_startFraction = fraction;
    }
    const QString shown = m_shownSeconds < 0 ? QString() : timeLeftText(m_shownSeconds);
    const qint64 elapsedMs = nowMs - m_startMs;
    const double done = double(fraction) - m_startFraction;
    const double toWrite = 1.0 - m_startFraction;
    if (elapsedMs < kTrustedAfterMs || toWrite <= 0 || done < kTrustedAfterShare * toWrite)
        return shown;
    if (m_shownSeconds >= 0 && nowMs - m_shownAtMs < kSteadyForMs)
        return shown;

    // The checks above leave `done` greater than zero. With 4 s elapsed from fraction 0 to 0.2,
    // this is 4 * 0.8 / 0.2 = 16 s, worded as 20.
    const double estimate = elapsedMs / 1000.0 * (1.0 - double(fraction)) / done;
    const int worded = wordedSeconds(estimate);
    if (m_shownSeconds >= 0 && worded > m_shownSeconds && estimate < kSlowdown * m_shownSeconds)
        return shown; // the rate wavers; the figure stays
    if (worded != m_shownSeconds) {
        m_shownSeconds = worded;
        m_shownAtMs = nowMs;
    }
    return timeLeftText(m_shownSeconds);
}
