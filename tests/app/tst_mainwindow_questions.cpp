// The one question: closing during an update; and no other message box on any path.
#include "windowtest.h"

#include <QProxyStyle>
#include <QStyleFactory>

#include <QAccessible>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QTextBlock>
#include <QTextEdit>
#include <QThread>
#include <QTranslator>
#include <QtTest>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

class TestWindowQuestions : public WindowTest {
    Q_OBJECT

private slots:
    void closeDuringUpdateAsks_data();
    void closeDuringUpdateAsks();
    void onlyTheCloseQuestionIsAMessageBox();
    void failureAfterCloseWhenFinishedStaysOpen();
    void questionButtonsCarryNoIcons();
};

void TestWindowQuestions::closeDuringUpdateAsks_data()
{
    QTest::addColumn<bool>("updating");
    QTest::addColumn<QString>("answer"); // empty: Escape
    QTest::addColumn<bool>("endsWhileAsking");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("closesAtOnce");

    const QString keep = QStringLiteral("Keep open");
    const QString whenFinished = QStringLiteral("Close when finished");
    QTest::newRow("idle-closes-without-asking") << false << whenFinished << false << false << true;
    QTest::newRow("keep-open") << true << keep << false << true << false;
    QTest::newRow("escape-keeps-open") << true << QString() << false << true << false;
    QTest::newRow("close-when-finished") << true << whenFinished << false << true << false;
    // The update ends while the question is up: the answer then applies to the finished update.
    QTest::newRow("ends-while-asking-then-close") << true << QStringLiteral("Close") << true << true << true;
    QTest::newRow("ends-while-asking-then-keep-open") << true << keep << true << true << false;
}

void TestWindowQuestions::closeDuringUpdateAsks()
{
    QFETCH(bool, updating);
    QFETCH(QString, answer);
    QFETCH(bool, endsWhileAsking);
    QFETCH(bool, asked);
    QFETCH(bool, closesAtOnce);

    if (updating)
        startUpdateWithoutWorker(m_firmwarePath);
    std::function<void()> meanwhile;
    if (endsWhileAsking)
        meanwhile = [this] {
            emit worker()->failed(QStringLiteral("Cannot send block 7"), {QStringLiteral("The MERRIDEX left the USB bus.")});
            emit worker()->finished(false);
        };
    const std::shared_ptr<SeenMessageBox> seen = answerMessageBox(m_window, answer, meanwhile);

    QCOMPARE(m_window->close(), closesAtOnce); // returns once the question is answered
    QCOMPARE(seen->shown, asked);
    QCOMPARE(m_window->isVisible(), !closesAtOnce);
    if (asked) {
        QCOMPARE(seen->icon, QMessageBox::Question);
        QCOMPARE(seen->title, QStringLiteral("Update in progress"));
        QCOMPARE(seen->text, QStringLiteral("The MERRIDEX is still being updated."));
        QVERIFY2(seen->informativeText.contains(QLatin1String("do not unplug the MERRIDEX")),
                 qPrintable(seen->informativeText));
        QCOMPARE(seen->buttons, (QStringList{QStringLiteral("Close when finished"), QStringLiteral("Keep open")}));
        // Closing accepts the request, keeping the window cancels it; doing nothing in
        // particular keeps the window, and with it the result, on screen.
        QCOMPARE(seen->acceptButton, QStringLiteral("Close when finished"));
        QCOMPARE(seen->rejectButton, QStringLiteral("Keep open"));
        QCOMPARE(seen->defaultButton, QStringLiteral("Keep open"));
        QCOMPARE(seen->escapeButton, QStringLiteral("Keep open"));
        // The title follows the update's state.
        QCOMPARE(seen->titleWhenAnswered,
                 endsWhileAsking ? QStringLiteral("Update failed") : QStringLiteral("Update in progress"));
        QCOMPARE(seen->textWhenAnswered,
                 endsWhileAsking ? QStringLiteral("The update has failed.") : QStringLiteral("The MERRIDEX is still being updated."));
        // The result is heard where the focus is, on the question's default button.
        QCOMPARE(seen->focusedWhenAnswered,
                 endsWhileAsking ? QStringLiteral("Keep open: Firmware update failed. The MERRIDEX left the USB bus.")
                                 : QStringLiteral("Keep open: "));
        // The buttons change with the text: nothing is left to wait for.
        QCOMPARE(seen->buttonsWhenAnswered,
                 endsWhileAsking ? (QStringList{QStringLiteral("Close"), QStringLiteral("Keep open")})
                                 : (QStringList{QStringLiteral("Close when finished"), QStringLiteral("Keep open")}));
    }
    if (!updating || closesAtOnce)
        return;

    const bool closeWhenFinished = answer == QLatin1String("Close when finished") && !endsWhileAsking;
    if (closeWhenFinished) {
        // The window stays with its progress, says what will happen and asks nothing more.
        QVERIFY(logText().endsWith(QLatin1String("The window will close when the update has finished.")));
        for (QWidget* control : controls())
            QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
        const std::shared_ptr<SeenMessageBox> again = answerMessageBox(m_window, QStringLiteral("Keep open"));
        QVERIFY(!m_window->close());
        QVERIFY(!again->shown);
        QVERIFY(m_window->isVisible());
    }

    // The result reaches the window; only a window told to close when finished goes now.
    if (!endsWhileAsking)
        emit worker()->finished(true);
    QCOMPARE(m_window->isVisible(), !closeWhenFinished);
    QVERIFY(logText().contains(endsWhileAsking ? QLatin1String("Firmware update failed")
                                               : QLatin1String("Firmware successfully updated")));
    for (QWidget* control : controls())
        QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
    // Once idle, closing asks nothing.
    m_window->show();
    const std::shared_ptr<SeenMessageBox> again = answerMessageBox(m_window, QStringLiteral("Keep open"));
    QVERIFY(m_window->close());
    QVERIFY(!again->shown);
}

// The window says everything in its log, status and bar: the one message box it opens is the
// question on closing during an update. Every other path runs with a watch on every dialog.
void TestWindowQuestions::onlyTheCloseQuestionIsAMessageBox()
{
    DialogWatch watch;
    QSignalSpy started(m_window, &MainWindow::startFlash);
    auto* flash = child<QPushButton>("flashButton");
    auto* field = child<QLineEdit>("fileBrowseLineEdit");

    // Refused starts: nothing chosen, nothing at the path; a folder's verdict.
    QTest::mouseClick(flash, Qt::LeftButton);
    field->setText(m_tmp.filePath(QStringLiteral("missing.dfu")));
    QTest::keyClick(field, Qt::Key_Return);
    field->setText(m_tmp.path());
    emit field->editingFinished();
    // An update that fails, one that succeeds verified, then the same file again at once (after a
    // success as after a failure), one that succeeds unverified, and a new palette on the way.
    startUpdateWithoutWorker(m_firmwarePath);
    emit worker()->log(FwUpd::LogMsg{FwUpd::LogLevel::Error, 1, "Cannot write block 12"});
    emit worker()->finished(false);
    QTest::mouseClick(flash, Qt::LeftButton);
    emit worker()->progress(1.0f, QStringLiteral("Success"));
    emit worker()->succeeded(true, true);
    emit worker()->finished(true);
    QTest::mouseClick(flash, Qt::LeftButton);
    QCOMPARE(logText(), QStringLiteral("Started update...")); // the same file starts at once
    emit worker()->succeeded(false, true);
    emit worker()->finished(true);
    QTest::keyClick(field, Qt::Key_Return);
    m_window->setPalette(paletteWith(QColor(53, 53, 53), Qt::white));
    emit worker()->finished(true);
    QCOMPARE(started.count(), 4);
    QTest::qWait(50); // a box opened without waiting for an answer would show by now
    QCOMPARE(watch.seen, QStringList());

    // Closing during an update asks; closing once idle does not.
    QTest::mouseClick(flash, Qt::LeftButton);
    QCOMPARE(started.count(), 5);
    QVERIFY(!m_window->close());
    QCOMPARE(watch.seen, QStringList{QStringLiteral("QMessageBox \"Update in progress\"")});
    emit worker()->finished(false);
    QVERIFY(m_window->close());
    QCOMPARE(watch.seen.size(), 1);
}

// "Close when finished" closes the window after a success only: after a failure it stays, with the
// first Error in sight and a line that says why it stayed.
void TestWindowQuestions::failureAfterCloseWhenFinishedStaysOpen()
{
    startUpdateWithoutWorker(m_firmwarePath);
    const std::shared_ptr<SeenMessageBox> seen = answerMessageBox(m_window, QStringLiteral("Close when finished"));
    QVERIFY(!m_window->close());
    QVERIFY(seen->shown);
    for (int i = 0; i < 60; ++i)
        emit worker()->log(FwUpd::LogMsg{FwUpd::LogLevel::Warning, 0, "Chunk " + std::to_string(i)});
    emit worker()->log(FwUpd::LogMsg{FwUpd::LogLevel::Error, 1, "Cannot write block 12"});
    emit worker()->log(FwUpd::LogMsg{FwUpd::LogLevel::Warning, 0,
                                   "The MERRIDEX left the USB bus during the update: it was unplugged, or its cable "
                                   "or USB port failed."});
    emit worker()->finished(false);
    QTest::qWait(50); // a close would be on its way

    QVERIFY(m_window->isVisible());
    QVERIFY(lineInSight(QStringLiteral("Error: Cannot write block 12")));
    const QString stayed = QStringLiteral("The window stayed open because the update failed: read the cause in the log "
                                          "before you unplug the MERRIDEX.");
    QVERIFY(child<QLabel>("noticeTxt")->isVisible());
    QCOMPARE(child<QLabel>("noticeTxt")->text(), stayed);
    QVERIFY2(child<QPushButton>("flashButton")->accessibleDescription().endsWith(stayed),
             qPrintable(child<QPushButton>("flashButton")->accessibleDescription()));

    // The next update that succeeds does not close the window: that request was for the failed one.
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
    QCOMPARE(logText(), QStringLiteral("Started update..."));
    emit worker()->finished(true);
    QTest::qWait(50);
    QVERIFY(m_window->isVisible());
}

// A style that puts the platform's icons on dialog buttons (as desktop themes do) puts none on the
// question's buttons: a red cross on "Keep open" would say the opposite of what it does.
void TestWindowQuestions::questionButtonsCarryNoIcons()
{
    class IconButtonsStyle : public QProxyStyle {
    public:
        IconButtonsStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
        int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                      QStyleHintReturn* returnData) const override
        {
            if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
                return 1;
            return QProxyStyle::styleHint(hint, option, widget, returnData);
        }
    };
    QApplication::setStyle(new IconButtonsStyle);

    startUpdateWithoutWorker(m_firmwarePath);
    const std::shared_ptr<SeenMessageBox> closing = answerMessageBox(m_window, QStringLiteral("Keep open"));
    QVERIFY(!m_window->close());
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    QVERIFY(closing->shown);
    QVERIFY(!closing->buttonsHaveIcons);
}

QTEST_MAIN(TestWindowQuestions)
#include "tst_mainwindow_questions.moc"
