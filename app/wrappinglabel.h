#pragma once

#include <QLabel>
#include <QStringList>

class QResizeEvent;

// A line of plain text under a control that wraps when the window is narrow and asks for the height
// its lines need at the width it has: QLabel's own hint guesses a width, and the window would keep
// the height of lines it does not show.
//
// A line with nothing to say is hidden, and keeps its last text while hidden: a label that empties
// takes the title of its group box as its accessible name, and a screen reader would say that.
class WrappingLabel : public QLabel {
public:
    explicit WrappingLabel(QWidget* parent);

    // Shows `text`, or hides the line when it is empty.
    void showLine(const QString& text);
    // What the line says: its text while shown, nothing while hidden.
    QString shownText() const { return isHidden() ? QString() : text(); }
    // The line keeps its room when hidden: the height of the tallest of `texts` (what it may show)
    // at its width, so that the window keeps its height while the line comes and goes.
    void keepRoomFor(const QStringList& texts);

    QSize sizeHint() const override;
    // At least its lines at the width it has been given: no line is cut off.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int linesHeight(int width) const;
    int layoutWidth() const;

    bool m_keepsRoom = false;
    QStringList m_roomFor;
    int m_roomWidth = -1; // the width its hints were last asked for again
};
