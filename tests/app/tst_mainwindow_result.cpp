// The course and the result of an update: log lines, progress, the status, the closing line and the line under the bar.
#include "windowtest.h"

#include "timeleft.h"
#include "updatepresentation.h"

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

class TestWindowResult : public WindowTest {
    Q_OBJECT

private slots:
    void dfuLogPrefixesByLevel_data();
    void dfuLogPrefixesByLevel();
    void dfuProgressRounds_data();
    void dfuProgressRounds();
    void dfuFinishedReturnsToIdle_data();
    void dfuFinishedReturnsToIdle();
    void workerSignalsArriveThroughQueue();
    void failedUpdateKeepsFirstErrorInSight_data();
    void failedUpdateKeepsFirstErrorInSight();
    void successSaysWhatTheDeviceHolds_data();
    void successSaysWhatTheDeviceHolds();
    void noticeWhileWriting();
    void timeLeftSaysOnlyWhatIsKnown_data();
    void timeLeftSaysOnlyWhatIsKnown();
    void windowKeepsItsHeight_data();
    void windowKeepsItsHeight();
};

void TestWindowResult::dfuLogPrefixesByLevel_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("line");

    QTest::newRow("trace-alone") << 0 << QByteArray("usb trace") << QStringLiteral("usb trace");
    QTest::newRow("verbose-alone") << 2 << QByteArray("Opening device") << QStringLiteral("Opening device");
    QTest::newRow("info") << 3 << QByteArray("Device found") << QStringLiteral("Info: Device found");
    QTest::newRow("warning") << 4 << QByteArray("No DFU suffix") << QStringLiteral("Warning: No DFU suffix");
    QTest::newRow("error") << 5 << QByteArray("Cannot open device") << QStringLiteral("Error: Cannot open device");
    QTest::newRow("error-empty-text") << 5 << QByteArray() << QStringLiteral("Error: ");
    QTest::newRow("unknown-level-alone") << 6 << QByteArray("odd") << QStringLiteral("odd");
    QTest::newRow("trailing-newline-kept") << 4 << QByteArray("Short read\n") << QStringLiteral("Warning: Short read\n");
    QTest::newRow("utf8-text") << 5 << QByteArray("Ger\xC3\xA4t \xE2\x80\x93 \xC3\xBC")
                               << QString::fromUtf8("Error: Ger\xC3\xA4t \xE2\x80\x93 \xC3\xBC");
}

void TestWindowResult::dfuLogPrefixesByLevel()
{
    QFETCH(int, level);
    QFETCH(QByteArray, text);
    QFETCH(QString, line);

    QVERIFY(QMetaObject::invokeMethod(m_window, "resetLog"));
    emit worker()->log(FwUpd::LogMsg{level, 3, text.toStdString()});
    QCOMPARE(logText(), line);
}

void TestWindowResult::dfuProgressRounds_data()
{
    QTest::addColumn<float>("fraction");
    QTest::addColumn<int>("expected");

    const int unchanged = 321; // the bar's value before the report
    QTest::newRow("half") << 0.5f << 500;
    QTest::newRow("tie-rounds-away-from-zero") << 0.0625f << 63;
    QTest::newRow("start") << 0.0f << 0;
    QTest::newRow("done") << 1.0f << 1000;
    QTest::newRow("tiny-negative-rounds-to-zero") << -0.0004f << 0;
    QTest::newRow("above-range") << 1.2f << unchanged;
    QTest::newRow("below-range") << -0.1f << unchanged;
    QTest::newRow("not-a-number") << std::numeric_limits<float>::quiet_NaN() << unchanged;
    QTest::newRow("huge") << 3.0e30f << unchanged;
}

void TestWindowResult::dfuProgressRounds()
{
    QFETCH(float, fraction);
    QFETCH(int, expected);

    auto* bar = child<QProgressBar>("progressBar");
    bar->setValue(321);
    emit worker()->progress(fraction, QStringLiteral("Erasing"));
    QCOMPARE(bar->value(), expected);
    QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Erasing"));
}

void TestWindowResult::dfuFinishedReturnsToIdle_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("lastReport");
    QTest::addColumn<QString>("log");
    QTest::addColumn<int>("bar");

    // Without word from the engine on a read-back or a restart, the closing line claims neither.
    QTest::newRow("success-keeps-bar") << true << QStringLiteral("Success")
                                       << QStringLiteral("Started update...\nFirmware successfully updated\n"
                                                         "The new firmware was written to the MERRIDEX. It can be "
                                                         "unplugged.")
                                       << 1000;
    QTest::newRow("failure-resets-bar-shows-help")
        << false << QStringLiteral("Failed") << QStringLiteral("Started update...\nFirmware update failed\n") + kHelp
        << 0;
}

void TestWindowResult::dfuFinishedReturnsToIdle()
{
    QFETCH(bool, success);
    QFETCH(QString, lastReport);
    QFETCH(QString, log);
    QFETCH(int, bar);

    startUpdateWithoutWorker(m_tmp.path());
    emit worker()->progress(1.0f, lastReport);
    auto* flash = child<QPushButton>("flashButton");
    QVERIFY(m_window->focusWidget() != flash); // disabling it moved the focus away

    emit worker()->finished(success);

    QCOMPARE(logText(), log);
    QCOMPARE(child<QProgressBar>("progressBar")->value(), bar);
    QCOMPARE(child<QLabel>("statusTxt")->text(), lastReport);
    // Without word of a read-back, a success shows in the caution colour.
    const QColor colour = statusColour();
    QVERIFY(colour != normalColour());
    if (success)
        QVERIFY2(colour.red() > colour.green() && colour.green() > colour.blue(), qPrintable(colour.name()));
    else
        QCOMPARE(colour, QColor(192, 0, 0));
    QCOMPARE(m_window->focusWidget(), flash);
    for (QWidget* control : controls())
        QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
}

// The worker emits from its own thread: the records must survive the queued connection
// (meta-type registered by name) and arrive in order.
void TestWindowResult::workerSignalsArriveThroughQueue()
{
    DfuWorker* worker = m_window->worker();
    QVERIFY(worker->thread() != QThread::currentThread());
    std::atomic<bool> emittedOnWorkerThread{false};

    QVERIFY(QMetaObject::invokeMethod(m_window, "resetLog"));
    QMetaObject::invokeMethod(
        worker,
        [worker, &emittedOnWorkerThread] {
            emittedOnWorkerThread = QThread::currentThread() == worker->thread();
            emit worker->progress(0.25f, QStringLiteral("Downloading"));
            emit worker->log(FwUpd::LogMsg{FwUpd::LogLevel::Warning, 0, "No DFU suffix"});
            emit worker->log(FwUpd::LogMsg{FwUpd::LogLevel::Error, 1, "Cannot open device"});
            emit worker->finished(false);
        },
        Qt::QueuedConnection);

    const QString expected = QStringLiteral("Warning: No DFU suffix\nError: Cannot open device\nFirmware update failed\n") + kHelp;
    QTRY_COMPARE(logText(), expected);
    QVERIFY(emittedOnWorkerThread);
    QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Downloading"));
    QCOMPARE(child<QProgressBar>("progressBar")->value(), 0);
}

void TestWindowResult::failedUpdateKeepsFirstErrorInSight_data()
{
    QTest::addColumn<int>("before");  // Warning lines before the first Error record
    QTest::addColumn<int>("errors");  // Error records, with 30 Warning lines between two
    QTest::addColumn<bool>("fromStart"); // the whole update's log fits, "Started update..." included

    QTest::newRow("short-log-shown-from-its-start") << 1 << 1 << true;
    QTest::newRow("long-log-error-at-the-top") << 60 << 1 << false;
    QTest::newRow("first-of-two-errors") << 60 << 2 << false;
    QTest::newRow("no-error-record-shows-the-failure-line") << 60 << 0 << false;
}

void TestWindowResult::failedUpdateKeepsFirstErrorInSight()
{
    QFETCH(int, before);
    QFETCH(int, errors);
    QFETCH(bool, fromStart);

    startUpdateWithoutWorker(m_firmwarePath);
    auto warn = [this](int count, int from) {
        for (int i = from; i < from + count; ++i)
            emit worker()->log(FwUpd::LogMsg{FwUpd::LogLevel::Warning, 0, "line " + std::to_string(i)});
    };
    warn(before, 0);
    if (errors > 0)
        emit worker()->log(FwUpd::LogMsg{FwUpd::LogLevel::Error, 1, "first cause"});
    if (errors > 1) {
        warn(30, before);
        emit worker()->log(FwUpd::LogMsg{FwUpd::LogLevel::Error, 0, "second cause"});
    }
    emit worker()->finished(false);

    const QString key = errors > 0 ? QStringLiteral("Error: first cause") : QStringLiteral("Firmware update failed");
    QVERIFY(lineInSight(key));
    QCOMPARE(lineInSight(QStringLiteral("Started update...")), fromStart);
    // The help text still follows the failure; with a long log its end is out of sight.
    QVERIFY(logText().endsWith(QStringLiteral("Firmware update failed\n") + kHelp));
    auto* scrollBar = child<QTextEdit>("dfuResultsTextEdit")->verticalScrollBar();
    if (!fromStart)
        QVERIFY(scrollBar->value() < scrollBar->maximum());
    else
        QCOMPARE(scrollBar->value(), 0);

    // A later success scrolls to its newest line as ever.
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
    QCOMPARE(logText(), QStringLiteral("Started update..."));
    emit worker()->log(FwUpd::LogMsg{FwUpd::LogLevel::Error, 1, "an error of no consequence"});
    warn(60, 0);
    emit worker()->finished(true);
    QCOMPARE(scrollBar->value(), scrollBar->maximum());
}

void TestWindowResult::successSaysWhatTheDeviceHolds_data()
{
    QTest::addColumn<bool>("verified");
    QTest::addColumn<bool>("restarted");
    QTest::addColumn<QString>("line");

    QTest::newRow("read-back-and-restarted")
        << true << true
        << QStringLiteral("The MERRIDEX holds the new firmware: it was read back and matches the file. It has "
                          "restarted and can be unplugged.");
    QTest::newRow("restarted-not-read-back")
        << false << true << QStringLiteral("The MERRIDEX has restarted with its new firmware and can be unplugged.");
    // Without the leave request the device stays in its bootloader: nothing is said of a restart.
    QTest::newRow("read-back-not-restarted")
        << true << false
        << QStringLiteral("The MERRIDEX holds the new firmware: it was read back and matches the file. It can be "
                          "unplugged.");
    QTest::newRow("neither") << false << false
                             << QStringLiteral("The new firmware was written to the MERRIDEX. It can be unplugged.");
}

// The engine's word travels with the worker's signals from its thread; the window never reads it
// out of the log.
void TestWindowResult::successSaysWhatTheDeviceHolds()
{
    QFETCH(bool, verified);
    QFETCH(bool, restarted);
    QFETCH(QString, line);

    DfuWorker* worker = m_window->worker();
    startUpdateWithoutWorker(m_firmwarePath);
    QMetaObject::invokeMethod(
        worker,
        [worker, verified, restarted] {
            emit worker->succeeded(verified, restarted);
            emit worker->finished(true);
        },
        Qt::QueuedConnection);
    QTRY_COMPARE(logText(), QStringLiteral("Started update...\nFirmware successfully updated\n") + line);

    // The next update, of the same file, starts at once and knowing nothing.
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
    QCOMPARE(logText(), QStringLiteral("Started update..."));
    emit worker->finished(true);
    QCOMPARE(logText(), QStringLiteral("Started update...\nFirmware successfully updated\n"
                                       "The new firmware was written to the MERRIDEX. It can be unplugged."));
}

// While the device is written a line says not to unplug it, with the time left once the bar has
// moved for a while; it goes when the update ends.
void TestWindowResult::noticeWhileWriting()
{
    qint64 now = 0;
    m_window->presentation().clock = [&now] { return now; };
    auto* notice = child<QLabel>("noticeTxt");
    startUpdateWithoutWorker(m_firmwarePath);
    emit worker()->progress(0.0f, QStringLiteral("Searching USB devices"));
    QVERIFY(!notice->isVisible());
    emit worker()->progress(0.05f, QStringLiteral("Downloading"));
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->text(), QStringLiteral("Do not unplug the MERRIDEX until the update has ended."));

    now = 3000; // the estimate needs the bar to have moved for three seconds
    emit worker()->progress(0.5f, QStringLiteral("Downloading"));
    const QRegularExpression estimate(
        QStringLiteral("^Do not unplug the MERRIDEX until the update has ended\\. About (\\d+) seconds left\\.$"));
    const QRegularExpressionMatch match = estimate.match(notice->text());
    QVERIFY2(match.hasMatch(), qPrintable(notice->text()));
    QVERIFY(match.captured(1).toInt() % 5 == 0);

    emit worker()->finished(false);
    QVERIFY(!notice->isVisible());
}

void TestWindowResult::timeLeftSaysOnlyWhatIsKnown_data()
{
    // Reports "milliseconds:fraction" from the first report of the writes on, and what the line says
    // after each ("" for nothing yet).
    QTest::addColumn<QStringList>("reports");
    QTest::addColumn<QStringList>("said");

    // 5 % at 0 s, 20 seconds for the rest at a steady rate.
    QTest::newRow("steady-rate-counts-down")
        << QStringList{"0:0.05", "1000:0.0975", "3000:0.1925", "4000:0.24", "9000:0.4775", "14000:0.715", "19000:0.9525"}
        << QStringList{"", "", "About 20 seconds left.", "About 20 seconds left.", "About 15 seconds left.",
                       "About 10 seconds left.", "About 5 seconds left."};
    // The case of a short update whose start was slow: nothing before 3 s, nothing before a tenth.
    QTest::newRow("not-before-three-seconds") << QStringList{"0:0.05", "2900:0.9"} << QStringList{"", ""};
    QTest::newRow("not-before-a-tenth-of-the-writes")
        << QStringList{"0:0.05", "5000:0.14", "6000:0.15"} << QStringList{"", "", "About 55 seconds left."};
    // Once a second at most: 500 ms after a change the figure stays, whatever the rate says.
    QTest::newRow("changes-at-most-once-a-second")
        << QStringList{"0:0.05", "3000:0.24", "3500:0.5", "4000:0.52"}
        << QStringList{"", "About 15 seconds left.", "About 15 seconds left.", "About 5 seconds left."};
    // A wavering rate keeps the figure (11 s is worded 15, above the 10 shown); a real slowdown (a
    // fourteenth of the rate for ten seconds) raises it.
    QTest::newRow("wavering-does-not-raise")
        << QStringList{"0:0.05", "3000:0.335", "6000:0.38"}
        << QStringList{"", "About 10 seconds left.", "About 10 seconds left."};
    QTest::newRow("real-slowdown-raises") << QStringList{"0:0.05", "3000:0.335", "13000:0.40"}
                                          << QStringList{"", "About 10 seconds left.", "About 25 seconds left."};
    QTest::newRow("minutes") << QStringList{"0:0", "30000:0.1"} << QStringList{"", "About 5 minutes left."};
}

// The estimate is driven with the time of each report: no test waits.
void TestWindowResult::timeLeftSaysOnlyWhatIsKnown()
{
    QFETCH(QStringList, reports);
    QFETCH(QStringList, said);

    TimeLeftEstimate estimate;
    QStringList actual;
    for (const QString& report : reports) {
        const QStringList parts = report.split(QLatin1Char(':'));
        actual << estimate.report(parts.at(0).toLongLong(), parts.at(1).toFloat());
    }
    QCOMPARE(actual, said);
}

// The window keeps its height from its first verdict on a file to the end of an update, whatever
// shows under the path and under the bar: at the size it opens with and at its least height, where a
// line that took room of its own would make it grow (and it would not shrink back).
void TestWindowResult::windowKeepsItsHeight_data()
{
    QTest::addColumn<bool>("least");
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("verified");
    QTest::addColumn<bool>("closeWhenFinished");
    for (const bool least : {false, true}) {
        const char* size = least ? "least" : "opening";
        QTest::addRow("%s-verified-success", size) << least << true << true << false;
        QTest::addRow("%s-unverified-success", size) << least << true << false << false;
        QTest::addRow("%s-failure", size) << least << false << false << false;
        QTest::addRow("%s-failure-after-close-when-finished", size) << least << false << false << true;
    }
}

void TestWindowResult::windowKeepsItsHeight()
{
    QFETCH(bool, least);
    QFETCH(bool, success);
    QFETCH(bool, verified);
    QFETCH(bool, closeWhenFinished);

    qint64 now = 0;
    m_window->presentation().clock = [&now] { return now; };
    auto* field = child<QLineEdit>("fileBrowseLineEdit");
    auto* verdict = child<QLabel>("fileCheckTxt");
    QList<int> heights;
    QStringList seen; // what the lines said at each look
    QStringList clipped;
    auto look = [&] {
        QApplication::processEvents();
        heights << m_window->height();
        seen << verdict->text() + QLatin1Char('|') + child<QLabel>("noticeTxt")->text();
        // The room comes from the log, not from the lines: each shows all of its lines.
        for (QLabel* line : {verdict, child<QLabel>("noticeTxt")})
            if (line->isVisible() && line->height() < line->heightForWidth(line->width()))
                clipped << line->text();
    };
    if (least) {
        m_window->resize(m_window->width(), m_window->minimumSizeHint().height());
        QTest::qWait(50);
    }
    look();
    const int height = heights.at(0);
    // Verdicts of one line and of more: a folder, a file that is no firmware, nothing at the path.
    int tallestVerdict = 0;
    for (const QString& path : {m_tmp.path(), m_firmwarePath, m_tmp.filePath(QStringLiteral("gone.dfu"))}) {
        field->setText(path);
        emit field->editingFinished();
        QTRY_VERIFY(verdict->isVisible());
        QTest::qWait(20);
        look();
        tallestVerdict = std::max(tallestVerdict, verdict->heightForWidth(verdict->width()));
    }
    QVERIFY(tallestVerdict > 3 * verdict->fontMetrics().lineSpacing() / 2);

    startUpdateWithoutWorker(m_firmwarePath);
    look();
    if (closeWhenFinished) {
        answerMessageBox(m_window, QStringLiteral("Close when finished"));
        QVERIFY(!m_window->close());
    }
    emit worker()->progress(0.0f, QStringLiteral("Searching USB devices"));
    look();
    for (int step = 1; step <= 9; ++step) {
        now = step * 1000;
        emit worker()->progress(0.1f * step, QStringLiteral("Downloading"));
        look();
    }
    if (success)
        emit worker()->succeeded(verified, true);
    emit worker()->progress(1.0f, success ? QStringLiteral("Success") : QStringLiteral("Failed"));
    emit worker()->finished(success);
    QTest::qWait(20);
    look();
    QCOMPARE(child<QLabel>("noticeTxt")->isVisible(), (success && !verified) || closeWhenFinished);
    QCOMPARE(clipped, QStringList());

    QVERIFY2(heights == QVector<int>(heights.size(), height).toList(),
             qPrintable(QStringLiteral("heights %1 at %2").arg(QStringList([&] {
                 QStringList all;
                 for (int h : heights)
                     all << QString::number(h);
                 return all;
             }()).join(QLatin1Char(' ')), seen.join(QStringLiteral(" / ")))));

    if (closeWhenFinished) {
        // The line that said the window would close is followed by one that says why it stayed.
        const QString log = logText();
        const int willClose = log.lastIndexOf(QStringLiteral("The window will close when the update has finished."));
        QVERIFY(willClose >= 0);
        QVERIFY(log.indexOf(QStringLiteral("The window stayed open because the update failed"), willClose) > willClose);
    }
}

QTEST_MAIN(TestWindowResult)
#include "tst_mainwindow_result.moc"
