#include "updatepresentation.h"

#include "mainwindowform.h"
#include "updatesettings.h"
#include "wrappinglabel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <memory>

namespace {

QString tr(const char* text) { return QCoreApplication::translate("MainWindow", text); }

} // namespace

UpdatePresentation::UpdatePresentation(QWidget* window, QLabel* status, WrappingLabel* notice,
                                       QPushButton* startButton, QProgressBar* bar)
    : m_window(window), m_status(status), m_notice(notice), m_startButton(startButton), m_bar(bar),
      m_nameTimer(new QTimer)
{
    m_nameTimer->setSingleShot(true);
    QObject::connect(m_nameTimer.get(), &QTimer::timeout, m_nameTimer.get(),
                     [this] { showStatusText(m_settlingName, Naming::Now); });
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    clock = [timer] { return timer->elapsed(); };
    // The status's name is set here from the start: the label then sends no change of its own.
    m_status->setAccessibleName(m_status->text());
    paletteChanged();
    // Room under the bar for the longest of its lines, from the start: the window keeps its height.
    m_notice->keepRoomFor({writingLine() + QLatin1Char(' ') + timeLeftText(55), unverifiedLine(), stayedOpenLine()});
}

UpdatePresentation::~UpdatePresentation() = default;

void UpdatePresentation::begin()
{
    m_running = true;
    m_reported = false;
    m_verified = false;
    m_restarted = false;
    m_stayedOpen = false;
    m_error.clear();
    m_advice.clear();
    m_timeLeft.restart();
    m_writing = false;
    m_notice->showLine(QString());
    // The engine's first report, in place before the focus reaches the status: the status never
    // speaks the last update's result again.
    showStatusText(QStringLiteral("Searching USB devices"), Naming::Now);
    setTone(ReadableColours::Tone::Normal);
}

void UpdatePresentation::focusHasLeftStart()
{
    // Until the next result; the button does not have the focus now, so this is not read out.
    if (m_startButton->accessibleDescription() != startButtonDescription())
        m_startButton->setAccessibleDescription(startButtonDescription());
}

void UpdatePresentation::progress(float fraction, const QString& description)
{
    m_reported = true;
    // The engine's last report is the result: its name waits for the focus to reach the start
    // button, which speaks the whole result once.
    const bool result = m_running && fraction >= 1.0f;
    showStatusText(description, result ? Naming::Later : Naming::Settled);
    if (!m_running || !(fraction > 0.0f && fraction < 1.0f))
        return;
    // From the first report after the search on, the device is being written (then read back).
    m_writing = true;
    QString line = writingLine();
    const QString timeLeft = m_timeLeft.report(clock(), fraction);
    if (!timeLeft.isEmpty())
        line += QLatin1Char(' ') + timeLeft;
    m_notice->showLine(line);
}

void UpdatePresentation::failed(const QString& error, const QStringList& advice)
{
    m_error = error.trimmed();
    m_advice.clear();
    for (const QString& sentence : advice)
        if (!sentence.trimmed().isEmpty())
            m_advice << sentence.trimmed();
}

void UpdatePresentation::succeeded(bool verified, bool restarted)
{
    m_verified = verified;
    m_restarted = restarted;
}

void UpdatePresentation::finish(bool success, bool stayedOpen)
{
    m_running = false;
    m_stayedOpen = !success && stayedOpen;
    // A failure before the engine's first report (the file could not be loaded) leaves no status
    // of its own: the search that the status announced never began.
    if (!success && !m_reported)
        showStatusText(QStringLiteral("Failed"), Naming::Later);
    QString notice;
    if (success && !m_verified)
        notice = unverifiedLine();
    else if (m_stayedOpen)
        notice = stayedOpenLine();
    m_notice->showLine(notice);
    if (success)
        setTone(m_verified ? ReadableColours::Tone::Verified : ReadableColours::Tone::Unverified);
    else
        setTone(ReadableColours::Tone::Failed);
    m_startButton->setAccessibleDescription(spokenResult(success));
}

void UpdatePresentation::focusHasMoved() { showStatusText(m_status->text(), Naming::Now); }

QString UpdatePresentation::writingLine() { return tr("Do not unplug the MERRIDEX until the update has ended."); }

QString UpdatePresentation::unverifiedLine()
{
    return tr("Written, but not verified: the MERRIDEX could not read all of the new firmware back.");
}

QString UpdatePresentation::stayedOpenLine()
{
    return tr("The window stayed open because the update failed: read the cause in the log before you unplug the "
              "MERRIDEX.");
}

void UpdatePresentation::refused(const QString& reason)
{
    showStatusText(QStringLiteral("Failed"), Naming::Now); // the description the engine gives a failed update
    setTone(ReadableColours::Tone::Failed);
    m_startButton->setAccessibleDescription(tr("Failed: %1").arg(reason));
}

void UpdatePresentation::showStatus(const QString& text) { showStatusText(text, Naming::Now); }

void UpdatePresentation::showStatusText(const QString& text, Naming naming)
{
    if (m_status->text() != text)
        m_status->setText(text);
    // Its name is the text alone ("Status:" is its label, so a screen reader says "Status: Success"
    // once), set here and not by the label: one announcement per change, and none for a report
    // that repeats the text. A screen reader reads the name when it gets to the change, so two
    // changes in quick succession ("Searching USB devices", then "Downloading" 10 ms later) would
    // both be heard as the second: the reports' changes are named once they have settled.
    if (naming == Naming::Settled) {
        // Reports repeat their text many times a second: only a new text starts the wait.
        if (text == m_status->accessibleName())
            m_nameTimer->stop();
        else if (text != m_settlingName || !m_nameTimer->isActive())
            m_nameTimer->start(kNameSettleMs);
        m_settlingName = text;
        return;
    }
    m_nameTimer->stop();
    if (naming == Naming::Now && m_status->accessibleName() != text)
        m_status->setAccessibleName(text);
}

void UpdatePresentation::setTone(ReadableColours::Tone tone)
{
    m_tone = tone;
    // The labels draw no background of their own: they stand on the window's (already the new one
    // when the window's palette changes, before the children have taken it).
    const QPalette palette = ReadableColours::tonePalette(tone, m_window->palette().color(QPalette::Window));
    m_status->setPalette(palette);
    m_notice->setPalette(palette);
}

void UpdatePresentation::paletteChanged()
{
    if (m_tone != ReadableColours::Tone::Normal)
        setTone(m_tone);
    m_bar->setPalette(ReadableColours::progressBarPalette(m_window->palette()));
}

QString UpdatePresentation::closingLine() const
{
    // Only what the engine knows: a read-back that matched, and a leave request that restarted it.
    const QString device = QString::fromUtf8(UpdateSettings::kDeviceName);
    if (m_verified && m_restarted)
        return tr("The %1 holds the new firmware: it was read back and matches the file. It has restarted and can "
                  "be unplugged.")
            .arg(device);
    if (m_restarted)
        return tr("The %1 has restarted with its new firmware and can be unplugged.").arg(device);
    if (m_verified)
        return tr("The %1 holds the new firmware: it was read back and matches the file. It can be unplugged.")
            .arg(device);
    return tr("The new firmware was written to the %1. It can be unplugged.").arg(device);
}

QString UpdatePresentation::spokenResult(bool success) const
{
    if (success) {
        const QString notice = m_notice->shownText();
        return tr("Success. %1").arg(closingLine()) + (notice.isEmpty() ? QString() : QLatin1Char(' ') + notice);
    }
    // What happened and what to do, in the engine's plain words; the Error itself when it gave none.
    QString cause = m_advice.isEmpty() ? m_error : m_advice.join(QLatin1Char(' '));
    if (m_stayedOpen)
        cause += (cause.isEmpty() ? QString() : QStringLiteral(" ")) + stayedOpenLine();
    return cause.isEmpty() ? tr("Firmware update failed.") : tr("Firmware update failed. %1").arg(cause);
}
