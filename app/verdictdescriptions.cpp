#include "verdictdescriptions.h"

#include "mainwindowform.h"

#include <QApplication>
#include <QWidget>

VerdictDescriptions::VerdictDescriptions(QWidget* field, QWidget* browse) : m_field(field), m_browse(browse)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(0);
    connect(&m_settle, &QTimer::timeout, this, &VerdictDescriptions::apply);
    connect(qApp, &QApplication::focusChanged, this, [this] {
        if (m_pending)
            m_settle.start();
    });
}

void VerdictDescriptions::show(const QString& verdict)
{
    m_verdict = verdict;
    // After the events queued now: a focus that moves goes first.
    m_settle.start();
}

void VerdictDescriptions::apply()
{
    m_pending = false;
    const QWidget* focused = QApplication::focusWidget();
    for (QWidget* control : {m_field, m_browse}) {
        const QString own = control == m_field ? pathFieldDescription() : browseButtonDescription();
        const QString wanted = m_verdict.isEmpty() ? own : own + QLatin1Char(' ') + m_verdict;
        if (control->accessibleDescription() == wanted)
            continue;
        if (m_verdict.isEmpty() && control == focused) {
            m_pending = true;
            continue;
        }
        control->setAccessibleDescription(wanted);
    }
}
