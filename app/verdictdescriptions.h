#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QWidget;

// What the file's controls (the path field and Browse) tell assistive technology about the chosen
// file: their own description, then the verdict on the file. A screen reader says a control's
// description when the focus comes to it (it asks for the description as it gets to the event, so a
// description set just before is said), and says a new description of the control it holds to have
// the focus. So that a verdict is heard once:
// - the control that a screen reader holds to have the focus (the last one Qt announced) takes a
//   new verdict at once only while it keeps the focus; one that is losing the focus (the path field,
//   as a typed path is judged when the field is left) takes it after the next control's
//   announcement, and the next control takes it before;
// - a verdict that goes is not announced on the control with the focus (each key typed into the field
//   would read out its bare description): it goes from there as the focus leaves.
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
    // The control that Qt last announced as focused: what a screen reader follows.
    QPointer<QWidget> m_announced;
    QTimer m_afterAnnouncement;
};
