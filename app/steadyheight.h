#pragma once

#include <QObject>

class QWidget;

// Keeps a widget's least height at what it needs as it opens, or more only when its layout cannot
// do with less. A widget whose size policy makes its size hint its least size (the window's central
// widget) would otherwise raise the window's least height with every line that comes under the path
// or the bar, and a window does not shrink back by itself: here such a line takes its room from the
// widgets that can give it (the log), and the window keeps its height.
class SteadyHeight : public QObject {
public:
    explicit SteadyHeight(QWidget* widget);

    // The least height the widget opened with.
    int openingHeight() const { return m_openingHeight; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();

    QWidget* m_widget;
    int m_openingHeight;
};
