#include "steadyheight.h"

#include <QEvent>
#include <QLayout>
#include <QWidget>

#include <algorithm>

SteadyHeight::SteadyHeight(QWidget* widget)
    : QObject(widget), m_widget(widget), m_openingHeight(widget->sizeHint().height())
{
    widget->installEventFilter(this);
    follow();
}

void SteadyHeight::follow()
{
    // What its layout cannot do without (each line's own lines, the log's least height); an explicit
    // least height is what the window's layout takes, in place of the size hint.
    const QLayout* layout = m_widget->layout();
    const int needed = std::max(m_openingHeight, layout ? layout->minimumSize().height() : 0);
    if (m_widget->minimumHeight() != needed)
        m_widget->setMinimumHeight(needed);
}

bool SteadyHeight::eventFilter(QObject* watched, QEvent* event)
{
    // A layout request comes before the layout places its widgets again.
    if (watched == m_widget && event->type() == QEvent::LayoutRequest)
        follow();
    return QObject::eventFilter(watched, event);
}
