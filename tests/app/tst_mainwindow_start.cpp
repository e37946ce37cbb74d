// Choosing a file and starting an update: the dialog, the checks before the worker is asked, and the file's line.
#include "windowtest.h"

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

#include "dfusebuilder.h"

namespace {

// Presses the button and drags the pointer off it before letting go: Qt then emits released
// but not clicked.
void pressAndDragOff(QAbstractButton* button)
{
    const QPoint outside(-20, -20);
    QTest::mousePress(button, Qt::LeftButton);
    QMouseEvent move(QEvent::MouseMove, outside, button->mapToGlobal(outside), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(button, &move);
    QTest::mouseRelease(button, Qt::LeftButton, Qt::NoModifier, outside);
}

} // namespace

class TestWindowStart : public WindowTest {
    Q_OBJECT

private slots:
    void browseSetsPathOrEmptiesIt_data();
    void browseSetsPathOrEmptiesIt();
    void startRejectsPath_data();
    void startRejectsPath();
    void startAcceptsExistingEntry_data();
    void startAcceptsExistingEntry();
    void buttonsActOnRelease_data();
    void buttonsActOnRelease();
    void enterInPathFieldStarts_data();
    void enterInPathFieldStarts();
    void fileIsJudgedWhenChosen_data();
    void fileIsJudgedWhenChosen();
    void pathWithoutAFileIsToldBeforeTheFocusMoves();
};

void TestWindowStart::browseSetsPathOrEmptiesIt_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::newRow("cancel-empties-field") << QString();
    QTest::newRow("chosen-file") << QStringLiteral("firmware.dfu");
}

void TestWindowStart::browseSetsPathOrEmptiesIt()
{
    QFETCH(QString, chosen);
    const QString expected = chosen.isEmpty() ? QString() : m_tmp.filePath(chosen);

    auto* path = child<QLineEdit>("fileBrowseLineEdit");
    path->setText(QStringLiteral("previous/choice.dfu"));
    const std::shared_ptr<SeenFileDialog> seen = answerFileDialog(expected);
    QTest::mouseClick(child<QPushButton>("fileBrowseButton"), Qt::LeftButton); // returns when the dialog closes
    QCOMPARE(path->text(), expected);
    QVERIFY(seen->shown);
    QCOMPARE(seen->title, QStringLiteral("Select dfu binary"));
    QCOMPARE(seen->filters,
             (QStringList{QStringLiteral("DFU Binary ( *.dfu.bin *.bin *.dfu )"), QStringLiteral("All Files ( * )")}));
    QCOMPARE(seen->directory, QDir::currentPath());
}

void TestWindowStart::startRejectsPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");

    const QString missing = m_tmp.filePath(QStringLiteral("missing.dfu"));
    QTest::newRow("empty") << QString() << QStringLiteral("No file selected...");
    QTest::newRow("missing") << missing << QStringLiteral("'%1' does not exist...").arg(missing);
    QTest::newRow("blanks-kept") << QStringLiteral(" ") << QStringLiteral("' ' does not exist...");
}

void TestWindowStart::startRejectsPath()
{
    QFETCH(QString, path);
    QFETCH(QString, message);

    // An earlier log long enough that the new lines do not all fit in the view.
    QString earlier;
    for (int i = 0; i < 40; ++i) {
        const QString line = QStringLiteral("earlier line %1").arg(i);
        QVERIFY(QMetaObject::invokeMethod(m_window, "log", Q_ARG(QString, line)));
        earlier += QLatin1Char('\n') + line;
    }
    QSignalSpy started(m_window, &MainWindow::startFlash);
    child<QLineEdit>("fileBrowseLineEdit")->setText(path);
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);

    // Appended to what was there, followed by the help text; nothing leaves the window.
    QCOMPARE(logText(), kHelp + earlier + QLatin1Char('\n') + message + QLatin1Char('\n') + kHelp);
    QCOMPARE(started.count(), 0);
    for (QWidget* control : controls())
        QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
    // The refusal shows: its reason in sight above the help text, the status failed.
    QVERIFY(lineInSight(message));
    QVERIFY(!lineInSight(QStringLiteral("earlier line 39")));
    QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Failed"));
    QCOMPARE(statusColour(), QColor(192, 0, 0));
    QVERIFY(normalColour() != statusColour());
}

void TestWindowStart::startAcceptsExistingEntry_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("regular-file") << m_firmwarePath;
    QTest::newRow("directory") << m_tmp.path();
    QTest::newRow("relative-directory") << QStringLiteral(".");
}

void TestWindowStart::startAcceptsExistingEntry()
{
    QFETCH(QString, path);

    // A start refused before leaves the status in the failure colour; the new start ends that.
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
    QCOMPARE(statusColour(), QColor(192, 0, 0));
    auto* bar = child<QProgressBar>("progressBar");
    bar->setValue(700);
    QSignalSpy started(m_window, &MainWindow::startFlash);
    startUpdateWithoutWorker(path);
    QCOMPARE(statusColour(), normalColour());

    QCOMPARE(started.count(), 1);
    QCOMPARE(started.at(0).at(0).toString(), path);
    QCOMPARE(logText(), QStringLiteral("Started update...")); // the log was cleared first
    QCOMPARE(bar->value(), 0);
    for (QWidget* control : controls())
        QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
}

void TestWindowStart::buttonsActOnRelease_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("start") << QStringLiteral("flashButton");
    QTest::newRow("browse") << QStringLiteral("fileBrowseButton");
}

void TestWindowStart::buttonsActOnRelease()
{
    QFETCH(QString, button);
    auto* pushButton = child<QPushButton>(qPrintable(button));
    auto* path = child<QLineEdit>("fileBrowseLineEdit");
    QVERIFY(QObject::disconnect(m_window, &MainWindow::startFlash, m_window->worker(), &DfuWorker::run));
    QSignalSpy started(m_window, &MainWindow::startFlash);
    QSignalSpy clicked(pushButton, &QPushButton::clicked);

    const bool start = pushButton == child<QPushButton>("flashButton");
    std::shared_ptr<SeenFileDialog> dialog;
    if (start)
        path->setText(m_firmwarePath);
    else
        dialog = answerFileDialog(m_firmwarePath);
    pressAndDragOff(pushButton);

    QCOMPARE(clicked.count(), 0);
    QCOMPARE(started.count(), start ? 1 : 0);
    QCOMPARE(dialog != nullptr && dialog->shown, !start);
    QCOMPARE(path->text(), m_firmwarePath);
}

void TestWindowStart::enterInPathFieldStarts_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("starts");

    QTest::newRow("return-existing-file") << m_firmwarePath << int(Qt::Key_Return) << true;
    QTest::newRow("keypad-enter-existing-file") << m_firmwarePath << int(Qt::Key_Enter) << true;
    QTest::newRow("return-empty-field") << QString() << int(Qt::Key_Return) << false;
    QTest::newRow("return-missing-file") << m_tmp.filePath(QStringLiteral("missing.dfu")) << int(Qt::Key_Return)
                                         << false;
}

// Enter in the path field does what releasing "Start update" does, checks included.
void TestWindowStart::enterInPathFieldStarts()
{
    QFETCH(QString, path);
    QFETCH(int, key);
    QFETCH(bool, starts);

    QVERIFY(QObject::disconnect(m_window, &MainWindow::startFlash, m_window->worker(), &DfuWorker::run));
    QSignalSpy started(m_window, &MainWindow::startFlash);
    auto* field = child<QLineEdit>("fileBrowseLineEdit");
    field->setText(path);
    field->setFocus();
    QTest::keyClick(field, Qt::Key(key));

    QCOMPARE(started.count(), starts ? 1 : 0);
    if (starts) {
        QCOMPARE(started.at(0).at(0).toString(), path);
        QCOMPARE(logText(), QStringLiteral("Started update..."));
        for (QWidget* control : controls())
            QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
    } else {
        const QString message = path.isEmpty() ? QStringLiteral("No file selected...")
                                               : QStringLiteral("'%1' does not exist...").arg(path);
        QCOMPARE(logText(), kHelp + QLatin1Char('\n') + message + QLatin1Char('\n') + kHelp);
        QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Failed"));
    }
}

void TestWindowStart::fileIsJudgedWhenChosen_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("browse"); // chosen in the file dialog, or typed and the field left
    QTest::addColumn<bool>("good");
    QTest::addColumn<bool>("caution"); // good, but the file does not say that it is MERRIDEX firmware
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("details"); // the tooltip and the description; empty: none

    // Files of a real F4 image's shape, built here: for the MERRIDEX, and for another device.
    const auto write = [this](const TestSupport::Bytes& bytes, const QString& name) {
        return writeTestFile(m_tmp.path(), name, bytes);
    };
    const TestSupport::Bytes f4 = TestSupport::twoElementF4Image();
    const TestSupport::Bytes otherDevice = TestSupport::DfuseBuilder()
                                               .target(0)
                                               .element(0x08000000, 14784)
                                               .element(0x08020000, 307392)
                                               .suffix(TestSupport::Suffix().withIds(0x0694, 0x0008))
                                               .build();
    const auto oneElement = [](const std::string& target, const TestSupport::Suffix& suffix) {
        return TestSupport::DfuseBuilder().target(0, target).element(0x08000000, 204800).suffix(suffix).build();
    };
    const TestSupport::Suffix anyDevice = TestSupport::Suffix().withIds(0xffff, 0xffff);
    const QString oneElementDetails = QString::fromUtf8("DfuSe firmware for 0483:df11 \u00b7 1 element \u00b7 "
                                                        "204,800 bytes \u00b7 0x08000000\u20130x08031FFF");
    // The owner reads first what the file says it is and how big it is; the ids and addresses are
    // there for whoever wants them.
    QTest::newRow("good-file-browsed") << write(f4, QStringLiteral("f4.dfu")) << true << true << false
                                       << QStringLiteral("MERRIDEX firmware, 315 KB.")
                                       << QString::fromUtf8("DfuSe firmware for 0483:df11 \u00b7 2 elements \u00b7 "
                                                            "322,176 bytes \u00b7 0x08000000\u20130x0806B0BF");
    // Its target's name, not its ids (which any bootloader file of the chip family carries), says
    // whose firmware a file is.
    QTest::newRow("merridex-file-naming-no-device")
        << write(oneElement("MERRIDEX", anyDevice), QStringLiteral("no-ids.dfu")) << false << true << false
        << QStringLiteral("MERRIDEX firmware, 200 KB.")
        << QString::fromUtf8("DfuSe firmware for any device \u00b7 1 element \u00b7 204,800 bytes \u00b7 "
                             "0x08000000\u20130x08031FFF");
    QTest::newRow("target-named-otherwise-browsed")
        << write(oneElement("ST...", TestSupport::Suffix()), QStringLiteral("other-target.dfu")) << true << true << true
        << QStringLiteral("This file fits the MERRIDEX's update mode, but it does not say that it is MERRIDEX firmware "
                          "(its target is named \"ST...\"): write it only if it came from the MERRIDEX's firmware "
                          "page. 200 KB.")
        << oneElementDetails;
    QTest::newRow("unnamed-target-typed")
        << write(oneElement("", TestSupport::Suffix()), QStringLiteral("unnamed.dfu")) << false << true << true
        << QStringLiteral("This file fits the MERRIDEX's update mode, but it does not say that it is MERRIDEX firmware "
                          "(its target has no name): write it only if it came from the MERRIDEX's firmware page. "
                          "200 KB.")
        << oneElementDetails;
    QTest::newRow("other-device-typed")
        << write(otherDevice, QStringLiteral("other-device.dfu")) << false << false << false
        << QStringLiteral("This firmware file is for another device (0694:0008), not for the MERRIDEX.") << QString();
    // Each bad file by its real defect.
    QTest::newRow("text-file-typed") << m_firmwarePath << false << false << false
                                     << QStringLiteral("This is not a DFU firmware file: choose the .dfu file made "
                                                       "for the MERRIDEX.")
                                     << QString();
    QTest::newRow("empty-file-browsed") << write({}, QStringLiteral("empty.dfu")) << true << false << false
                                        << QStringLiteral("This file is empty: download the .dfu file made for the "
                                                          "MERRIDEX again.")
                                        << QString();
    QTest::newRow("cut-short-typed")
        << write(TestSupport::Bytes(f4.begin(), f4.begin() + 100000), QStringLiteral("cut.dfu")) << false << false
        << false
        << QStringLiteral("This file was cut short or damaged: download it again from the MERRIDEX's firmware page.")
        << QString();
    QTest::newRow("folder-typed") << m_tmp.path() << false << false << false
                                  << QStringLiteral("This is a folder, not a firmware file: choose the .dfu file in it.")
                                  << QString();
    QTest::newRow("nothing-there-typed")
        << m_tmp.filePath(QStringLiteral("missing.dfu")) << false << false << false
        << QStringLiteral("There is no file at this path: check its name, or choose the file with Browse.") << QString();
}

// A folder, or a path with nothing behind it, is told as the field loses the focus, without the
// worker: the line is there at once, the file's controls tell it once the focus has moved, and the
// verdict does not change again when the worker answers.
void TestWindowStart::pathWithoutAFileIsToldBeforeTheFocusMoves()
{
    auto* field = child<QLineEdit>("fileBrowseLineEdit");
    auto* browse = child<QPushButton>("fileBrowseButton");
    auto* verdict = child<QLabel>("fileCheckTxt");
    const struct {
        QString path;
        QString line;
    } rows[] = {
        {m_tmp.path(), QStringLiteral("This is a folder, not a firmware file: choose the .dfu file in it.")},
        {m_tmp.filePath(QStringLiteral("missing.dfu")),
         QStringLiteral("There is no file at this path: check its name, or choose the file with Browse.")},
    };
    for (const auto& row : rows) {
        field->setText(row.path);
        emit field->editingFinished(); // no event loop in between: nothing from the worker's thread
        QCOMPARE(verdict->text(), row.line);
        QTRY_COMPARE(browse->accessibleDescription(), QStringLiteral("Choose the firmware file in a file dialog. ") + row.line);
        QTest::qWait(100);
        QCOMPARE(verdict->text(), row.line);
    }
}

// The engine judges the file on the worker's thread as soon as it is chosen; the verdict shows
// under the path, the log is left alone and Start stays available.
void TestWindowStart::fileIsJudgedWhenChosen()
{
    QFETCH(QString, path);
    QFETCH(bool, browse);
    QFETCH(bool, good);
    QFETCH(bool, caution);
    QFETCH(QString, line);
    QFETCH(QString, details);

    auto* field = child<QLineEdit>("fileBrowseLineEdit");
    auto* verdict = child<QLabel>("fileCheckTxt");
    const QString fieldDescription = field->accessibleDescription();
    QVERIFY(!verdict->isVisible());
    if (browse) {
        answerFileDialog(path);
        QTest::mouseClick(child<QPushButton>("fileBrowseButton"), Qt::LeftButton);
        // As a window manager does once the dialog has gone (the offscreen platform does not).
        m_window->activateWindow();
        QTRY_VERIFY(m_window->isActiveWindow());
    } else {
        field->setText(path);
        emit field->editingFinished();
    }
    QTRY_COMPARE(verdict->text(), line);
    QVERIFY(verdict->isVisible());
    const auto checkTone = [&] {
        const QColor colour = verdict->palette().color(QPalette::WindowText);
        if (good && !caution) {
            QCOMPARE(colour, normalColour());
        } else {
            // Red for a file that cannot be written, amber for one the owner must know to be right.
            QVERIFY2(colour.red() > colour.green() && colour.red() > colour.blue(), qPrintable(colour.name()));
            QVERIFY2((colour.green() > colour.blue()) == caution, qPrintable(colour.name()));
            QVERIFY(contrastRatio(colour, m_window->palette().color(QPalette::Window)) >= 4.8);
        }
    };
    checkTone();
    // On a dark palette too, taken while the line is shown.
    QPalette dark = m_window->palette();
    dark.setColor(QPalette::Window, QColor(53, 53, 53));
    dark.setColor(QPalette::WindowText, Qt::white);
    m_window->setPalette(dark);
    checkTone();
    QCOMPARE(verdict->toolTip(), details);
    QCOMPARE(verdict->accessibleDescription(),
             details.isEmpty() ? QStringLiteral("What the chosen file holds, or why it cannot be used.") : details);
    // The verdict is heard with the path, and can be reached with Tab after the file's controls.
    QTRY_COMPARE(field->accessibleDescription(), fieldDescription + QLatin1Char(' ') + line);
    QCOMPARE(child<QPushButton>("fileBrowseButton")->accessibleDescription(),
             QStringLiteral("Choose the firmware file in a file dialog. ") + line);
    QCOMPARE(child<QPushButton>("fileBrowseButton")->nextInFocusChain(), static_cast<QWidget*>(verdict));
    QVERIFY(verdict->focusPolicy() & Qt::TabFocus);
    QCOMPARE(logText(), kHelp);
    QVERIFY(child<QPushButton>("flashButton")->isEnabled());

    // The summary goes into the log at Start, right after its first line.
    if (good) {
        startUpdateWithoutWorker(path);
        QCOMPARE(logText(), QStringLiteral("Started update...\n") + details);
        emit worker()->finished(false);
    }

    // Editing the path: the verdict was about another file. The field, which has the focus, says so
    // once the focus leaves it (not with every key typed).
    field->setFocus();
    const QString described = field->accessibleDescription();
    QTest::keyClick(field, Qt::Key_X);
    QVERIFY(!verdict->isVisible());
    QTRY_COMPARE(child<QPushButton>("fileBrowseButton")->accessibleDescription(),
                 QStringLiteral("Choose the firmware file in a file dialog."));
    QCOMPARE(field->accessibleDescription(), described);
    child<QPushButton>("flashButton")->setFocus(); // the path with the x is judged now
    QTRY_VERIFY(verdict->isVisible());
    QTRY_COMPARE(field->accessibleDescription(), fieldDescription + QLatin1Char(' ') + verdict->text());
    field->setFocus();
    // Clearing it leaves nothing to judge.
    field->clear();
    emit field->editingFinished();
    QTest::qWait(50);
    QVERIFY(!verdict->isVisible());
}

QTEST_MAIN(TestWindowStart)
#include "tst_mainwindow_start.moc"
