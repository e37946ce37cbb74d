#include "verdictdescriptions.h"

#include "mainwindowform.h"

#include <QApplication>
#include <QWidget>

VerdictDescriptions::VerdictDescriptions(QWidget* field, QWidget* browse)
    : m_field(field), m_browse(browse), m_announced(QApplication::focusWidget())
{
    m_afterAnnouncement.setSingleShot(true);
    m_afterAnnouncement.setInterval(0);
    connect(&m_afterAnnouncement, &QTimer::timeout, this, &VerdictDescriptions::apply);
    // Qt announces the new focus to assistive technology right after this signal: what waited for
    // the control that had it goes after that.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        m_announced = now;
        m_afterAnnouncement.start();
    });
}

void VerdictDescriptions::show(const QString& verdict)
{
    m_verdict = verdict;
    apply();
}

void VerdictDescriptions::apply()
{
    for (QWidget* control : {m_field, m_browse}) {
        const QString own = control == m_field ? pathFieldDescription() : browseButtonDescription();
        const QString wanted = m_verdict.isEmpty() ? own : own + QLatin1Char(' ') + m_verdict;
        if (control->accessibleDescription() == wanted)
            continue;
        // Waits for the focus to leave the control (or to be announced on the next one).
        if (control == m_announced && (m_verdict.isEmpty() || QApplication::focusWidget() != control))
            continue;
        control->setAccessibleDescription(wanted);
    }
}
