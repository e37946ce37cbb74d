#include "logview.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QLayout>
#include <QList>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>

LogView::LogView(QTextEdit* view) : m_view(view)
{
    // The layout may settle (the room under the bar, a verdict line) after the log was scrolled.
    m_view->viewport()->installEventFilter(this);
    connect(m_view->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { forgetShown(); });
}

LogView::~LogView() = default;

void LogView::append(const QString& line)
{
    m_view->append(line);
    forgetShown();
    QScrollBar* scrollBar = m_view->verticalScrollBar();
    scrollBar->setValue(scrollBar->maximum());
}

void LogView::appendError(const QString& line)
{
    if (m_firstErrorBlock < 0)
        m_firstErrorBlock = nextBlock();
    append(line);
}

void LogView::clear()
{
    m_view->clear();
    m_firstErrorBlock = -1;
    forgetShown();
}

int LogView::nextBlock() const
{
    // append() adds a new paragraph; into an empty view it goes into the one empty block.
    const QTextDocument* document = m_view->document();
    return document->isEmpty() ? 0 : document->blockCount();
}

QString LogView::blockText(int block) const { return m_view->document()->findBlockByNumber(block).text(); }

void LogView::showFirstError(int failedBlock) { scrollToShow(0, m_firstErrorBlock >= 0 ? m_firstErrorBlock : failedBlock); }

void LogView::settleLayout()
{
    // From the window's layout down to the log's own: each may resize the widgets of the next.
    QList<QLayout*> layouts;
    for (QWidget* widget = m_view->parentWidget(); widget; widget = widget->parentWidget())
        if (QLayout* layout = widget->layout())
            layouts.prepend(layout);
    for (QLayout* layout : layouts)
        layout->activate();
}

void LogView::scrollToShow(int firstBlock, int keyBlock)
{
    QTextDocument* document = m_view->document();
    const QTextBlock first = document->findBlockByNumber(firstBlock);
    const QTextBlock key = document->findBlockByNumber(keyBlock);
    if (!first.isValid() || !key.isValid())
        return;
    m_shownFirstBlock = firstBlock;
    m_shownKeyBlock = keyBlock;
    QAbstractTextDocumentLayout* layout = document->documentLayout();
    const QRectF firstRect = layout->blockBoundingRect(first);
    const QRectF keyRect = layout->blockBoundingRect(key);
    const int viewHeight = m_view->viewport()->height();
    // The view starts at a block's top less the document's margin, which takes room in it too.
    const qreal firstTop = std::max<qreal>(0, firstRect.top() - document->documentMargin());
    const qreal top = keyRect.bottom() - firstTop <= viewHeight
                          ? firstTop
                          : std::max<qreal>(0, keyRect.top() - document->documentMargin());
    m_view->verticalScrollBar()->setValue(int(top));
}

bool LogView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_view->viewport() && event->type() == QEvent::Resize && m_shownKeyBlock >= 0) {
        const int first = m_shownFirstBlock;
        const int key = m_shownKeyBlock;
        // After the view has taken its new size and laid out its text again.
        QTimer::singleShot(0, this, [this, first, key] {
            if (m_shownFirstBlock == first && m_shownKeyBlock == key)
                scrollToShow(first, key);
        });
    }
    return QObject::eventFilter(watched, event);
}
