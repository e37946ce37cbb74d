#pragma once

#include "readablecolours.h"
#include "timeleft.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;
class WrappingLabel;

// How the course and the result of an update are shown: the status text and its colour, the line
// under the progress bar (do not unplug, the time left, a success that was not verified, a window
// that stayed open after a failure), and the result as a screen reader speaks it, which is the
// description of the button that gets the focus at the end.
class UpdatePresentation {
public:
    UpdatePresentation(QWidget* window, QLabel* status, WrappingLabel* notice, QPushButton* startButton,
                       QProgressBar* bar);
    ~UpdatePresentation();

    // Milliseconds of a monotonic clock, for the time left; a test drives its own.
    std::function<qint64()> clock;

    // A new update: the normal colour, no line under the bar, nothing known yet, and the status at
    // the update's first stage before the focus reaches it.
    void begin();
    // The focus has gone from the start button to the status: the button tells what it does again.
    void focusHasLeftStart();
    // A report of the running update.
    void progress(float fraction, const QString& description);
    // The engine's word on a failure: its Error, and the plain sentences that say what it means
    // for the device and what to do (empty when it gave none). The cause that the result speaks.
    void failed(const QString& error, const QStringList& advice);
    // The engine's word on a success: read back and matching, told to restart.
    void succeeded(bool verified, bool restarted);
    // The result, just before the focus goes to the start button, whose description it becomes.
    // `stayedOpen`: the window was asked to close when finished, and stays because the update failed.
    void finish(bool success, bool stayedOpen);
    // The focus is on the start button: the status's name catches up with its text.
    void focusHasMoved();
    // A start refused before anything was sent to the worker, with the line that says why.
    void refused(const QString& reason);
    // Shows `text` as the status outside an update's reports.
    void showStatus(const QString& text);
    // The window's palette changed: the colours are worked out again against the new background.
    void paletteChanged();

    // After a success: only what the engine knows about the device.
    QString closingLine() const;
    // The lines under the bar.
    static QString writingLine();
    static QString unverifiedLine();
    static QString stayedOpenLine();

private:
    void setTone(ReadableColours::Tone tone);
    // When the status's name follows its text: at once; once the reports have settled (a status
    // that changes again within kNameSettleMs is named once, with its last text); or later, when
    // the focus has moved (the result).
    enum class Naming { Now, Settled, Later };
    static constexpr int kNameSettleMs = 150;
    void showStatusText(const QString& text, Naming naming);
    QString spokenResult(bool success) const;

    QWidget* m_window;
    QLabel* m_status;
    WrappingLabel* m_notice;
    QPushButton* m_startButton;
    QProgressBar* m_bar;

    bool m_running = false;
    bool m_reported = false;  // the engine has reported progress in this update
    ReadableColours::Tone m_tone = ReadableColours::Tone::Normal;
    bool m_verified = false;  // the engine read the new firmware back and it matched
    bool m_restarted = false; // the device was told to leave its update mode
    bool m_stayedOpen = false;
    QString m_error;          // the failure's Error
    QStringList m_advice;     // what it means, and what to do
    TimeLeftEstimate m_timeLeft;
    bool m_writing = false;
    std::unique_ptr<QTimer> m_nameTimer;
    QString m_settlingName;
};
