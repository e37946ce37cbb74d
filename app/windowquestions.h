#pragma once
// The one question the window asks: whether to close while an update runs. Its buttons are plain
// text buttons with the roles that say what they do, so no platform icon (a red cross on "Keep
// open") says otherwise.

#include <QPointer>
#include <QString>

class QMessageBox;
class QWidget;

namespace WindowQuestions {

// Asked when the window is closed during an update; true for "Close when finished". While the
// question is up, `shown` points at it, so that the end of the update can change it.
bool askCloseWhenFinished(QWidget* parent, QPointer<QMessageBox>& shown);
// The update has ended while the close question is up: its title, text and buttons say so, and its
// buttons describe `result` (as a screen reader speaks it), which is heard with the focused one.
void closeQuestionUpdateEnded(QMessageBox* box, bool success, const QString& result);

} // namespace WindowQuestions
