#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QWidget;

// What the file's controls (the path field and Browse) tell assistive technology about the chosen
// file: their own description, then the verdict on the file. A screen reader says a description
// when the focus comes to its control, and says a change of description on the control that has
// the focus. So a verdict is heard once, wherever the focus is when it arrives:
// - a change waits until the focus has moved (the path field loses the focus as the verdict on a
//   typed path comes, and a screen reader still takes the field for the focused control then);
// - a verdict that goes is not announced on the control that has the focus (each key typed into the
//   field would otherwise read out its bare description), but it goes from there as the focus leaves.
class VerdictDescriptions : public QObject {
public:
    VerdictDescriptions(QWidget* field, QWidget* browse);

    // `verdict` from now on; empty: none.
    void show(const QString& verdict);

private:
    void apply();

    QWidget* m_field;
    QWidget* m_browse;
    QString m_verdict;
    QTimer m_settle;
    bool m_pending = false; // a control still tells a verdict that went
};
