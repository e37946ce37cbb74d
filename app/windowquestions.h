#pragma once
// The one question the window asks: whether to close while an update runs. Its buttons are plain
// text buttons with the roles that say what they do, so no platform icon (a red cross on "Keep
// open") says otherwise.

#include <QPointer>

class QMessageBox;
class QWidget;

namespace WindowQuestions {

// Asked when the window is closed during an update; true for "Close when finished". While the
// question is up, `shown` points at it, so that the end of the update can change it.
bool askCloseWhenFinished(QWidget* parent, QPointer<QMessageBox>& shown);
// The update has ended while the close question is up: its title, text and buttons say so.
void closeQuestionUpdateEnded(QMessageBox* box, bool success);

} // namespace WindowQuestions
