#pragma once

#include <QObject>
#include <QString>

class QEvent;
class QTextEdit;

// The log view's lines and which of them are in sight: the newest as lines arrive; after a failure,
// the update's first Error with what led up to it when that fits; whatever was brought into sight
// stays there when the view's height changes (the window's layout settling after the scroll), until
// a new line comes or the user scrolls.
class LogView : public QObject {
public:
    explicit LogView(QTextEdit* view);
    ~LogView() override;

    // A new paragraph, scrolled into sight.
    void append(const QString& line);
    // An Error record's line: the first since the view was cleared is what a failure shows first.
    void appendError(const QString& line);
    void clear();

    // The number of the block that the next line goes into.
    int nextBlock() const;
    QString blockText(int block) const;
    // Everything from firstBlock through keyBlock when it fits in the view; otherwise keyBlock at the
    // top, with what follows it below.
    void scrollToShow(int firstBlock, int keyBlock);
    // After a failure whose own line is failedBlock: the first Error in sight, from the start of the
    // log when it fits (the failure's line when no Error came).
    void showFirstError(int failedBlock);
    // Runs the pending layout of the widgets around the view now, so that it has its final height
    // before what it shows is chosen.
    void settleLayout();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void forgetShown() { m_shownFirstBlock = m_shownKeyBlock = -1; }

    QTextEdit* m_view;
    int m_firstErrorBlock = -1;
    // The blocks scrollToShow last brought into sight (-1: none).
    int m_shownFirstBlock = -1;
    int m_shownKeyBlock = -1;
};
