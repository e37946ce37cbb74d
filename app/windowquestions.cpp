#include "windowquestions.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace WindowQuestions {

namespace {

QString tr(const char* text) { return QCoreApplication::translate("MainWindow", text); }

// The accepting button is found again by its role when the update ends.
QPushButton* acceptButton(QMessageBox* box)
{
    for (QAbstractButton* button : box->buttons())
        if (box->buttonRole(button) == QMessageBox::AcceptRole)
            return qobject_cast<QPushButton*>(button);
    return nullptr;
}

} // namespace

bool askCloseWhenFinished(QWidget* parent, QPointer<QMessageBox>& shown)
{
    QMessageBox box(QMessageBox::Question, tr("Update in progress"), tr("The MERRIDEX is still being updated."),
                    QMessageBox::NoButton, parent);
    box.setInformativeText(
        tr("The window stays open until the update has ended: do not unplug the MERRIDEX while it is being "
           "written.\n\nChoose \"Close when finished\" to have the window close by itself when the update has "
           "succeeded (after a failure it stays open with the cause), or \"Keep open\" to see its result."));
    // The roles say what each button does to the close request, so the platform's order fits:
    // closing is the accepting answer, keeping the window rejects the close.
    QPushButton* closeButton = box.addButton(tr("Close when finished"), QMessageBox::AcceptRole);
    QPushButton* keepButton = box.addButton(tr("Keep open"), QMessageBox::RejectRole);
    box.setDefaultButton(keepButton);
    box.setEscapeButton(keepButton);

    shown = &box;
    box.exec();
    shown = nullptr;
    return box.clickedButton() == closeButton;
}

void closeQuestionUpdateEnded(QMessageBox* box, bool success, const QString& result)
{
    // Title, text and buttons change together: nothing is left to wait for.
    box->setWindowTitle(success ? tr("Update finished") : tr("Update failed"));
    box->setText(success ? tr("The update has finished.") : tr("The update has failed."));
    box->setInformativeText(
        tr("The MERRIDEX is no longer being written. Keep the window open to read the result, or close it now."));
    if (QPushButton* closeButton = acceptButton(box))
        closeButton->setText(tr("Close"));
    // A screen reader does not read out a changed text that does not have the focus: the result is
    // heard with the button that has it, once.
    for (QAbstractButton* button : box->buttons())
        button->setAccessibleDescription(result);
}

} // namespace WindowQuestions
