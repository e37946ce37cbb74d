// What assistive technology is told: names, descriptions, labels, and the result with the focus.
#include "windowtest.h"

#include "mainwindowform.h"

#include <QAccessible>
#include <QElapsedTimer>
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

class TestWindowAccessibility : public WindowTest {
    Q_OBJECT

private slots:
    void labelIsThePathFieldsBuddy();
    void accessibleNames_data();
    void accessibleNames();
    void statusChangeIsAnnounced();
    void resultReachesTheFocusedButton_data();
    void resultReachesTheFocusedButton();
    void eachChangeIsAnnouncedOnce();
    void startNeverSpeaksTheLastResult();
    void verdictIsHeardOnce_data();
    void verdictIsHeardOnce();
    void emptiedLinesAreNotRenamed();
};

void TestWindowAccessibility::labelIsThePathFieldsBuddy()
{
    auto* label = child<QLabel>("fileBrowseLabel");
    auto* field = child<QLineEdit>("fileBrowseLineEdit");
    QCOMPARE(label->buddy(), field);

    // Assistive technology sees the label as the field's label.
    QAccessibleInterface* fieldInterface = QAccessible::queryAccessibleInterface(field);
    QVERIFY(fieldInterface);
    bool labelled = false;
    for (const auto& relation : fieldInterface->relations(QAccessible::Label))
        labelled = labelled || relation.first->object() == label;
    QVERIFY(labelled);
}

void TestWindowAccessibility::accessibleNames_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");

    QTest::newRow("path-field") << "fileBrowseLineEdit" << int(QAccessible::EditableText) << "Firmware file"
                                << "The path of the .dfu file to write into the MERRIDEX. Press Enter to start "
                                   "the update.";
    QTest::newRow("browse") << "fileBrowseButton" << int(QAccessible::Button) << "Browse"
                            << "Choose the firmware file in a file dialog.";
    QTest::newRow("start") << "flashButton" << int(QAccessible::Button) << "Start update"
                           << "Write the chosen firmware file into the MERRIDEX, which must be in firmware update "
                              "mode.";
    QTest::newRow("status") << "statusTxt" << int(QAccessible::StaticText) << "Waiting to start"
                            << "What the update is doing, or how it ended.";
    QTest::newRow("log") << "dfuResultsTextEdit" << int(QAccessible::EditableText) << "Update log"
                         << "The messages of the update, and help when it did not succeed.";
    QTest::newRow("progress") << "progressBar" << int(QAccessible::ProgressBar) << "Update progress"
                              << "How much of the update is done.";
}

void TestWindowAccessibility::accessibleNames()
{
    QFETCH(QString, object);
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(QString, description);

    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(child<QWidget>(qPrintable(object)));
    QVERIFY(iface);
    QCOMPARE(int(iface->role()), role);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QCOMPARE(iface->text(QAccessible::Description), description);
}

// Assistive technology reads the status by its accessible name, which follows every change of
// stage, with "Status:" as its label: "Status: Success", said once. (QLabel sends the NameChanged
// event; Qt hands events on only to an active platform accessibility, which the offscreen platform
// of these tests does not have: scripts/check-accessibility hears them through the real bridge.)
void TestWindowAccessibility::statusChangeIsAnnounced()
{
    auto* status = child<QLabel>("statusTxt");
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(status);
    QVERIFY(iface);
    QStringList labels;
    for (const auto& relation : iface->relations(QAccessible::Label))
        labels << relation.first->text(QAccessible::Name);
    QCOMPARE(labels.count(QStringLiteral("Status:")), 1); // the group box's title labels it too

    QVERIFY(status->focusPolicy() & Qt::TabFocus);

    QStringList names;
    for (const char* stage : {"Searching USB devices", "Downloading", "Downloading", "Verifying", "Success"}) {
        emit worker()->progress(0.5f, QString::fromLatin1(stage));
        QTRY_COMPARE(iface->text(QAccessible::Name), QString::fromLatin1(stage)); // once the reports settle
        names << iface->text(QAccessible::Name);
    }
    QCOMPARE(names, (QStringList{"Searching USB devices", "Downloading", "Downloading", "Verifying", "Success"}));
    QCOMPARE(iface->text(QAccessible::Description), QStringLiteral("What the update is doing, or how it ended."));

    // A refused start reads as such too.
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Failed"));

    // The bar gives its value.
    emit worker()->progress(0.9f, QStringLiteral("Verifying"));
    QAccessibleValueInterface* value =
        QAccessible::queryAccessibleInterface(child<QProgressBar>("progressBar"))->valueInterface();
    QVERIFY(value);
    QCOMPARE(value->currentValue().toInt(), 900);
}

void TestWindowAccessibility::resultReachesTheFocusedButton_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QStringList>("records"); // Error and Warning texts of the log, "E:" or "W:" first
    QTest::addColumn<QStringList>("failure"); // the worker's word on a failure: its Error, then its advice
    QTest::addColumn<QString>("description");

    const QString leftBus = QStringLiteral(
        "The MERRIDEX left the USB bus during the update: it was unplugged, or its cable or USB port failed.");
    const QString incomplete = QStringLiteral(
        "The MERRIDEX was being written when the update stopped: its firmware may be incomplete. Keep it in firmware "
        "update mode (or put it back into that mode) and start the update again before using it.");
    QTest::newRow("verified-success")
        << true << true << QStringList() << QStringList()
        << QStringLiteral("Success. The MERRIDEX holds the new firmware: it was read back and matches the file. It "
                          "has restarted and can be unplugged.");
    QTest::newRow("unverified-success")
        << true << false << QStringList{"W:The MERRIDEX cannot be read back; the firmware was written but not verified"}
        << QStringList()
        << QStringLiteral("Success. The MERRIDEX has restarted with its new firmware and can be unplugged. Written, "
                          "but not verified: the MERRIDEX could not read all of the new firmware back.");
    // What happened, then what to do: the failure's advice, in the engine's order.
    QTest::newRow("failure-left-the-bus")
        << false << false << QStringList{"E:Cannot send block 7: LIBUSB_ERROR_NO_DEVICE", "W:" + leftBus, "W:" + incomplete}
        << QStringList{"Cannot send block 7: LIBUSB_ERROR_NO_DEVICE", leftBus, incomplete}
        << QStringLiteral("Firmware update failed. %1 %2").arg(leftBus, incomplete);
    // The cause is the failure's, whatever the order of the log's records: a Warning logged after an
    // Error that did not end the update is no advice.
    QTest::newRow("cause-from-the-failure-not-the-log")
        << false << false
        << QStringList{"E:Cannot read back page 3: LIBUSB_ERROR_TIMEOUT", "W:Reading back was retried",
                       "E:No matching DFU capable USB device found", "W:" + leftBus}
        << QStringList{"No matching DFU capable USB device found", leftBus}
        << QStringLiteral("Firmware update failed. %1").arg(leftBus);
    QTest::newRow("failure-error-only") << false << false << QStringList{"E:error get_status", "W:an aside"}
                                        << QStringList{"error get_status\n"}
                                        << QStringLiteral("Firmware update failed. error get_status");
    QTest::newRow("failure-without-word") << false << false << QStringList{"E:error get_status"} << QStringList()
                                          << QStringLiteral("Firmware update failed.");
}

// A screen reader speaks the result with the focus: the button that gets it describes the result,
// and the result is in the log by then.
void TestWindowAccessibility::resultReachesTheFocusedButton()
{
    QFETCH(bool, success);
    QFETCH(bool, verified);
    QFETCH(QStringList, records);
    QFETCH(QStringList, failure);
    QFETCH(QString, description);

    startUpdateWithoutWorker(m_firmwarePath);
    for (const QString& record : records)
        emit worker()->log(FwUpd::LogMsg{record.startsWith("E:") ? FwUpd::LogLevel::Error : FwUpd::LogLevel::Warning, 0,
                                       record.mid(2).toStdString()});
    if (!failure.isEmpty())
        emit worker()->failed(failure.first(), failure.mid(1));
    if (success)
        emit worker()->succeeded(verified, true);

    auto* flash = child<QPushButton>("flashButton");
    QString describedAtFocus;
    QString logAtFocus;
    QMetaObject::Connection watch =
        connect(qApp, &QApplication::focusChanged, this, [&](QWidget*, QWidget* now) {
            if (now == flash) {
                describedAtFocus = flash->accessibleDescription();
                logAtFocus = logText();
            }
        });
    emit worker()->finished(success);
    disconnect(watch);

    QCOMPARE(m_window->focusWidget(), flash);
    QCOMPARE(describedAtFocus, description);
    QVERIFY(logAtFocus.contains(success ? QStringLiteral("Firmware successfully updated")
                                        : QStringLiteral("Firmware update failed")));
    QCOMPARE(QAccessible::queryAccessibleInterface(flash)->text(QAccessible::Description), description);

    // The next start describes the button again.
    QTest::mouseClick(flash, Qt::LeftButton);
    QCOMPARE(flash->accessibleDescription(),
             QStringLiteral("Write the chosen firmware file into the MERRIDEX, which must be in firmware update mode."));
}

// During an update the focus waits on the status, not in the log, so that lines added to the log
// are not read out; the status's name follows each stage once, and the result is spoken only with
// the focus on "Start update", whose description it is. (The events themselves reach only an active
// platform accessibility, which the offscreen platform lacks: scripts/check-accessibility counts
// them through the real bridge.)
void TestWindowAccessibility::eachChangeIsAnnouncedOnce()
{
    auto* flash = child<QPushButton>("flashButton");
    auto* status = child<QLabel>("statusTxt");
    QAccessibleInterface* statusInterface = QAccessible::queryAccessibleInterface(status);
    QStringList focused;
    QMetaObject::Connection watch = connect(qApp, &QApplication::focusChanged, this, [&](QWidget*, QWidget* now) {
        focused << (now ? now->objectName() : QStringLiteral("(none)"));
    });
    startUpdateWithoutWorker(m_firmwarePath);
    QCOMPARE(m_window->focusWidget(), static_cast<QWidget*>(status));
    QStringList names;
    for (const char* stage : {"Searching USB devices", "Downloading", "Verifying"}) {
        emit worker()->progress(0.5f, QString::fromLatin1(stage));
        QTRY_COMPARE(statusInterface->text(QAccessible::Name), QString::fromLatin1(stage));
        names << statusInterface->text(QAccessible::Name);
    }
    // Reports that follow each other at once are named once, with the last one's text.
    emit worker()->progress(0.5f, QStringLiteral("Searching USB devices"));
    emit worker()->progress(0.5f, QStringLiteral("Downloading"));
    QCOMPARE(status->text(), QStringLiteral("Downloading"));
    QCOMPARE(statusInterface->text(QAccessible::Name), QStringLiteral("Verifying"));
    QTRY_COMPARE(statusInterface->text(QAccessible::Name), QStringLiteral("Downloading"));
    // A report that repeats its text does not put the name off: it follows while the reports go
    // on (were each report to start the wait again, it would never follow; the bound is generous
    // for a slow machine).
    QElapsedTimer repeating;
    repeating.start();
    while (repeating.elapsed() < 5000 && statusInterface->text(QAccessible::Name) != QStringLiteral("Verifying")) {
        emit worker()->progress(0.6f, QStringLiteral("Verifying"));
        QTest::qWait(10);
    }
    QCOMPARE(statusInterface->text(QAccessible::Name), QStringLiteral("Verifying"));
    emit worker()->succeeded(true, true);
    // The engine's last report shows at once; its name waits for the focus to reach "Start update".
    emit worker()->progress(1.0f, QStringLiteral("Success"));
    QCOMPARE(status->text(), QStringLiteral("Success"));
    names << statusInterface->text(QAccessible::Name);
    emit worker()->finished(true);
    names << statusInterface->text(QAccessible::Name);
    disconnect(watch);

    QCOMPARE(names, (QStringList{"Searching USB devices", "Downloading", "Verifying", "Verifying", "Success"}));
    QCOMPARE(focused, (QStringList{"flashButton", "statusTxt", "flashButton"}));
    QVERIFY(!focused.contains(QStringLiteral("dfuResultsTextEdit")));

    // A refused start brings the focus to "Start update" once, from wherever it was, and its
    // description says why.
    focused.clear();
    watch = connect(qApp, &QApplication::focusChanged, this, [&](QWidget*, QWidget* now) {
        focused << (now ? now->objectName() : QStringLiteral("(none)"));
    });
    auto* field = child<QLineEdit>("fileBrowseLineEdit");
    field->setFocus();
    field->clear();
    QTest::keyClick(field, Qt::Key_Return);
    disconnect(watch);
    QCOMPARE(focused, (QStringList{"fileBrowseLineEdit", "flashButton"}));
    QCOMPARE(flash->accessibleDescription(), QStringLiteral("Failed: No file selected..."));
    QCOMPARE(statusInterface->text(QAccessible::Name), QStringLiteral("Failed"));
}

// The focus reaches the status as an update starts: what it says then is the update's first stage,
// never the last update's result.
void TestWindowAccessibility::startNeverSpeaksTheLastResult()
{
    auto* status = child<QLabel>("statusTxt");
    auto* flash = child<QPushButton>("flashButton");
    QAccessibleInterface* statusInterface = QAccessible::queryAccessibleInterface(status);
    startUpdateWithoutWorker(m_firmwarePath);
    emit worker()->progress(1.0f, QStringLiteral("Failed"));
    emit worker()->finished(false);
    QCOMPARE(statusInterface->text(QAccessible::Name), QStringLiteral("Failed"));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(flash));

    // Started again from the keyboard: what is said is the status with the first stage, and nothing
    // from the start button, which goes back to saying what it does only once the focus has left it.
    ScreenReaderModel reader(m_window);
    QTest::keyClick(flash, Qt::Key_Space);
    QCOMPARE(reader.said, QStringList{QStringLiteral("Searching USB devices, What the update is doing, or how it ended.")});
    QCOMPARE(status->text(), QStringLiteral("Searching USB devices"));
    QCOMPARE(statusColour(), normalColour());
    QCOMPARE(flash->accessibleDescription(), startButtonDescription());
    // The engine's first report says the same: nothing new to announce.
    emit worker()->progress(0.0f, QStringLiteral("Searching USB devices"));
    QTest::qWait(200);
    QCOMPARE(statusInterface->text(QAccessible::Name), QStringLiteral("Searching USB devices"));
    QCOMPARE(reader.said.size(), 1);
}

void TestWindowAccessibility::verdictIsHeardOnce_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("dialog");      // chosen in the file dialog; else typed, then Tab
    QTest::addColumn<bool>("judgedBefore"); // the field held the same path, with its verdict, before

    const QString missing = m_tmp.filePath(QStringLiteral("missing.dfu"));
    // A folder or a missing path is told at once; a file, by the worker a little later.
    QTest::newRow("typed-missing-path") << missing << false << false;
    QTest::newRow("typed-folder") << m_tmp.path() << false << false;
    QTest::newRow("typed-file") << m_firmwarePath << false << false;
    QTest::newRow("typed-file-over-another-verdict") << m_firmwarePath << false << true;
    QTest::newRow("dialog-file") << m_firmwarePath << true << false;
    QTest::newRow("dialog-same-file-again") << m_firmwarePath << true << true;
}

// A verdict on the file is heard once, where the focus is when it comes: after typing a path and
// moving on with Tab as after choosing the file in the dialog, and whether it arrives before the
// focus has moved or after.
void TestWindowAccessibility::verdictIsHeardOnce()
{
    QFETCH(QString, path);
    QFETCH(bool, dialog);
    QFETCH(bool, judgedBefore);

    auto* field = child<QLineEdit>("fileBrowseLineEdit");
    auto* browse = child<QPushButton>("fileBrowseButton");
    auto* verdict = child<QLabel>("fileCheckTxt");
    ScreenReaderModel reader(m_window);
    if (judgedBefore) {
        field->setText(dialog ? path : m_tmp.path());
        emit field->editingFinished();
        QTRY_VERIFY(verdict->isVisible());
    }
    int from = 0;
    if (dialog) {
        browse->setFocus();
        QTest::qWait(50);
        from = reader.said.size();
        answerFileDialog(path);
        QTest::mouseClick(browse, Qt::LeftButton);
        // As a window manager does once the dialog has gone (the offscreen platform does not): the
        // focus comes back to Browse, before the worker's verdict or after it.
        m_window->activateWindow();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(browse));
    } else {
        field->setFocus();
        field->selectAll();
        from = reader.said.size();
        QTest::keyClicks(field, path);
        QTest::keyClick(field, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(browse));
    }
    QTRY_VERIFY(verdict->isVisible() && field->text() == path);
    QTest::qWait(300); // anything said late
    const QString line = verdict->text();
    QVERIFY(!line.isEmpty());
    QVERIFY2(reader.heard(line, from) == 1, qPrintable(reader.said.mid(from).join(QStringLiteral(" | "))));
}

// A line that has nothing more to say is hidden and keeps its name: an emptied label would take its
// group box's title as its name, and a screen reader would read out "Step 2: Apply firmware update".
void TestWindowAccessibility::emptiedLinesAreNotRenamed()
{
    const QStringList titles{"Step 1: Select firmware update file", "Step 2: Apply firmware update"};
    auto* field = child<QLineEdit>("fileBrowseLineEdit");
    field->setText(m_firmwarePath);
    emit field->editingFinished();
    QTRY_VERIFY(child<QLabel>("fileCheckTxt")->isVisible());

    field->setFocus();
    QTest::keyClick(field, Qt::Key_X); // the verdict goes
    startUpdateWithoutWorker(m_firmwarePath);
    emit worker()->progress(0.3f, QStringLiteral("Downloading")); // the notice comes
    emit worker()->finished(false);                                // and goes

    for (const char* line : {"fileCheckTxt", "noticeTxt"}) {
        QVERIFY(!child<QLabel>(line)->isVisible());
        const QString name = QAccessible::queryAccessibleInterface(child<QLabel>(line))->text(QAccessible::Name);
        QVERIFY2(!titles.contains(name) && !name.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(line, name)));
    }
}

QTEST_MAIN(TestWindowAccessibility)
#include "tst_mainwindow_accessibility.moc"
