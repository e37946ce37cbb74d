#include "wrappinglabel.h"

#include <QLayout>
#include <QResizeEvent>
#include <QTimer>
#include <QSizePolicy>

#include <algorithm>

WrappingLabel::WrappingLabel(QWidget* parent) : QLabel(parent)
{
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    // Its hints follow its width (below). Left to height-for-width, the window's layout would
    // reserve the height of the lines at the narrowest width the window could take, and a window
    // cannot be smaller than that.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    policy.setHeightForWidth(false);
    setSizePolicy(policy);
    setVisible(false);
}

void WrappingLabel::showLine(const QString& text)
{
    if (text.isEmpty()) {
        setVisible(false);
        return;
    }
    // Shown first: the change of name is then that of a line in sight.
    setVisible(true);
    if (this->text() != text)
        setText(text);
}

void WrappingLabel::keepRoomFor(const QStringList& texts)
{
    m_keepsRoom = true;
    m_roomFor = texts;
    // A hidden line gets no resize events: its parent's tell it when its width changes.
    if (parentWidget())
        parentWidget()->installEventFilter(this);
    QSizePolicy policy = sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    setSizePolicy(policy);
    updateGeometry();
}

int WrappingLabel::linesHeight(int width) const
{
    const int textHeight = text().isEmpty() || width <= 0 ? 0 : heightForWidth(width);
    if (!m_keepsRoom)
        return textHeight;
    // The samples are measured as QLabel measures its own text: its word-wrapped lines in the
    // width inside its margins.
    const QMargins margins = contentsMargins();
    const int inside = width - margins.left() - margins.right() - 2 * margin();
    auto height = [&](const QString& sample) {
        const int flags = int(alignment() & ~(Qt::AlignVCenter | Qt::AlignHCenter)) | Qt::TextWordWrap;
        return fontMetrics().boundingRect(0, 0, std::max(inside, 1), 2000, flags, sample).height() + 2 * margin() +
               margins.top() + margins.bottom();
    };
    int room = std::max(textHeight, height(QStringLiteral("X")));
    if (width > 0)
        for (const QString& sample : m_roomFor)
            room = std::max(room, height(sample));
    return room;
}

int WrappingLabel::layoutWidth() const
{
    // Before the layout has given it a width, the width inside its parent's layout is the better guess.
    QWidget* parent = parentWidget();
    if (!parent || testAttribute(Qt::WA_Resized))
        return width(); // the layout sets it while hidden too
    return parent->layout() ? parent->layout()->contentsRect().width() : parent->contentsRect().width();
}

bool WrappingLabel::eventFilter(QObject* watched, QEvent* event)
{
    // After the parent's layout has placed a hidden line (Qt sends it no resize event), its room
    // follows its new width.
    if (watched == parentWidget() && isHidden() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest))
        QTimer::singleShot(0, this, [this] {
            if (isHidden() && width() != m_roomWidth) {
                m_roomWidth = width();
                updateGeometry();
            }
        });
    return QLabel::eventFilter(watched, event);
}

QSize WrappingLabel::sizeHint() const
{
    QSize hint = QLabel::sizeHint();
    const int w = layoutWidth();
    if (w > 0 && (m_keepsRoom || !text().isEmpty()))
        hint.setHeight(linesHeight(w));
    return hint;
}

QSize WrappingLabel::minimumSizeHint() const
{
    QSize hint = QLabel::minimumSizeHint();
    const int w = m_keepsRoom ? layoutWidth() : width();
    if ((m_keepsRoom || testAttribute(Qt::WA_Resized)) && w > 0 && (m_keepsRoom || !text().isEmpty()))
        hint.setHeight(linesHeight(w));
    else if (m_keepsRoom)
        hint.setHeight(std::max(hint.height(), linesHeight(0)));
    return hint;
}

void WrappingLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    if (event->oldSize().width() != event->size().width()) {
        m_roomWidth = event->size().width();
        updateGeometry();
    }
}
