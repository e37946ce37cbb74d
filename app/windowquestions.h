#pragma once
// The two questions the window asks: whether to close while an update runs, and whether to start
// the file of the last success again. Their buttons are plain text buttons with the roles that say
// what they do, so no platform icon (a red cross on "Keep open") says otherwise.

#include <QPointer>

class QMessageBox;
class QWidget;

namespace WindowQuestions {

// Asked when the window is closed during an update; true for "Close when finished". While the
// question is up, `shown` points at it, so that the end of the update can change it.
bool askCloseWhenFinished(QWidget* parent, QPointer<QMessageBox>& shown);
// The update has ended while the close question is up: its title, text and buttons say so.
void closeQuestionUpdateEnded(QMessageBox* box, bool success);

// Asked before the file of the last success is written again; true for "Update again". `restarted`:
// the MERRIDEX was told to leave its update mode, so it is no longer there.
bool askUpdateAgain(QWidget* parent, bool restarted);

} // namespace WindowQuestions
