/*
 * Drives a real MainWindow through its buttons, fields and private slots and compares what a user
 * or a screen reader would get: log text, status, colours, focus, dialogs and accessible names. A
 * fresh window is built before a test row and destroyed after it, and destruction also checks that
 * the window took its worker and thread along. Most tests cut the connection from startFlash to
 * the worker and then feed the window progress, log and result calls by hand; a few let signals
 * come from the worker's own thread. Modal dialogs block the call that opens them, so a polling
 * timer has to be armed before the click or close that brings one up. The tables in the _data
 * slots hold the expected texts word for word, so a changed text in the window needs a change here
 * too.
 */
#include "dfuworker.h"
#include "mainwindow.h"
#include "version.h"
#include "windowtesting.h"

#include "dfusebuilder.h"

#include <QAccessible>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

// formLayouts_data() has a column of this type, and QTest keeps column values by meta-type. Qt 5
// does not declare QMargins itself. The macro specialises a Qt template, so it has to stand
// outside the anonymous namespace and before the first use.
Q_DECLARE_METATYPE(QMargins)

namespace {

// Built during static initialisation, before main() creates the application or a test installs a
// translator. It is therefore the plain text, which textsAreLookedUpInMainWindowContext() relies
// on when it expects the help without brackets.
const QString kHelp = helpText();

// Marks every text looked up in the "MainWindow" context, so a test sees which texts pass
// through translation and under which context.
class MarkingTranslator : public QTranslator {
public:
    // No translation file is loaded, so the base class would report itself empty, and
    // installTranslator() then returns false and sends no language change.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        // A null string means "not translated here", and Qt falls back to the source text. Texts
        // of Qt's own dialogs thus stay as they are, while "Browse" from the window's context
        // becomes "[Browse]".
        if (qstrcmp(context, "MainWindow") != 0)
            return QString();
        return QLatin1Char('[') + QString::fromUtf8(sourceText) + QLatin1Char(']');
    }
};

// What the user saw of a file dialog.
struct SeenFileDialog {
    // Stays false until the poll has met a dialog, which tells a dialog that did not come apart
    // from one whose values were empty.
    bool shown = false;
    QString title;
    QStringList filters;
    QString directory;
};

// Closes the next modal dialog as soon as it is up, choosing `path` or cancelling when empty.
std::shared_ptr<SeenFileDialog> answerFileDialog(const QString& path)
{
    // Shared between the caller and the timer's lambda: the poll can outlast the function that
    // armed it, and the caller reads the values after the dialog has gone.
    auto seen = std::make_shared<SeenFileDialog>();
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, path, seen] {
        // The click that opens the dialog does not return until it closes, so this runs from the
        // dialog's own event loop. Ticks before the dialog is up find no modal file dialog and
        // leave the timer running.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // The deletion is deferred because this lambda belongs to the timer's connection and is
        // still running. Stopping the timer keeps a second tick from answering again.
        poll->deleteLater();
        poll->stop();
        // Everything is copied before the dialog is answered, since the answer ends the dialog and
        // the test looks at the values later.
        seen->shown = true;
        seen->title = dialog->windowTitle();
        seen->filters = dialog->nameFilters();
        seen->directory = dialog->directory().absolutePath();
        if (path.isEmpty()) {
            dialog->reject();
        } else {
            // Typed into the name field as a user would: selectFile() goes through the
            // asynchronous file-system model and may not have taken effect yet.
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setText(path);
            static_cast<QDialog*>(dialog)->accept(); // public as a QDialog slot
        }
    });
    poll->start(10);
    return seen;
}

// Presses the button and drags the pointer off it before letting go: Qt then emits released
// but not clicked.
void pressAndDragOff(QAbstractButton* button)
{
    // A button's own coordinates start at (0, 0) in its top left corner, so this point lies
    // outside the button whatever its size.
    const QPoint outside(-20, -20);
    QTest::mousePress(button, Qt::LeftButton);
    // A move event names no button as its cause but lists the left one as held. QAbstractButton
    // looks at the held buttons to decide that the pointer is dragging, and on leaving its area it
    // goes up and emits released. QTest::mouseMove() takes no buttons, hence the event made by
    // hand.
    QMouseEvent move(QEvent::MouseMove, outside, button->mapToGlobal(outside), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(button, &move);
    QTest::mouseRelease(button, Qt::LeftButton, Qt::NoModifier, outside);
}

// What the user saw of a message box, and whether one came up at all.
struct SeenMessageBox {
    bool shown = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QString informativeText;
    // Sorted by text, because the order of the buttons in a QMessageBox follows the platform's
    // layout and would differ between systems.
    QStringList buttons;
    QString acceptButton; // the button with the accepting role
    QString rejectButton; // the button with the rejecting role
    QString defaultButton;
    QString escapeButton;
    QString textWhenAnswered; // the text when the user answered (after `meanwhile` ran)
    QStringList buttonsWhenAnswered; // the buttons then, sorted
};

// A box without a default or escape button gives a null pointer here. It becomes an empty string,
// so the test's comparison fails with a readable text instead of a crash.
QString buttonText(QAbstractButton* button) { return button ? button->text() : QString(); }

// Answers the next message box as soon as it is up, as a user would: clicking the button with
// the text `answer`, pressing Enter when `answer` is "\n", or pressing Escape when it is empty. `meanwhile`, when given, runs
// while the box is up, before the answer. The poll lives with `owner`.
std::shared_ptr<SeenMessageBox> answerMessageBox(QObject* owner, const QString& answer,
                                                 std::function<void()> meanwhile = {})
{
    auto seen = std::make_shared<SeenMessageBox>();
    // Some tests arm a poll and expect that no box appears. Such a poll keeps ticking, so it is a
    // child of the window and goes with it in cleanup(); otherwise it could answer a box of a
    // later test.
    auto* poll = new QTimer(owner);
    QObject::connect(poll, &QTimer::timeout, [poll, seen, answer, meanwhile] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Stopped before `meanwhile` and the answer run, because both may process events and a
        // further tick would answer the same box twice.
        poll->stop();
        poll->deleteLater();
        seen->shown = true;
        seen->icon = box->icon();
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->informativeText = box->informativeText();
        for (QAbstractButton* button : box->buttons()) {
            seen->buttons << button->text();
            if (box->buttonRole(button) == QMessageBox::AcceptRole)
                seen->acceptButton = button->text();
            if (box->buttonRole(button) == QMessageBox::RejectRole)
                seen->rejectButton = button->text();
        }
        seen->buttons.sort();
        seen->defaultButton = buttonText(box->defaultButton());
        seen->escapeButton = buttonText(box->escapeButton());
        // Runs inside the box's event loop, as a signal from the worker would arrive there. The
        // values above show the box as it came up, those below show what `meanwhile` made of it.
        if (meanwhile)
            meanwhile();
        seen->textWhenAnswered = box->text();
        QAbstractButton* chosen = nullptr;
        // The buttons are read a second time because the window may have changed them meanwhile:
        // "Close when finished" becomes "Close" once the update has ended. The answer is matched
        // against the texts as they are now, so a test must give the new one.
        for (QAbstractButton* button : box->buttons()) {
            seen->buttonsWhenAnswered << button->text();
            if (button->text() == answer)
                chosen = button;
        }
        seen->buttonsWhenAnswered.sort();
        // The keys go to the box and not to a button, so that its own escape and default buttons
        // decide what happens. This is what lets sameFileAgainAsksFirst() show that Enter means
        // "Cancel".
        if (answer.isEmpty())
            QTest::keyClick(box, Qt::Key_Escape);
        else if (answer == QLatin1String("\n"))
            QTest::keyClick(box, Qt::Key_Return);
        else if (chosen)
            chosen->click();
        else
            box->reject(); // no such button: the test's checks of `buttons` fail
    });
    poll->start(10);
    return seen;
}

// WCAG 2 contrast ratio of two colours (1 to 21).
double contrastRatio(const QColor& a, const QColor& b)
{
    // Relative luminance as WCAG defines it: the sRGB channels are made linear first and then
    // weighted by how bright they look, green most and blue least. The weights add up to 1, so
    // white gives 1 and black gives 0.
    auto luminance = [](const QColor& colour) {
        auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // Lighter over darker, so the order of the arguments does not matter. White and black give (1
    // + 0.05) / (0 + 0.05) = 21, two equal colours give 1. The 0.05 also keeps black from causing
    // a division by zero.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Sets the three pairs of background and text roles: window, input field and button. Without a
// colour group setColor() covers the active, inactive and disabled states, so controls disabled
// during an update take these colours too. Other roles keep the application's values.
QPalette paletteWith(const QColor& window, const QColor& text)
{
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    return palette;
}

// Gives a layout item a name that formLayouts() can compare. An item is a widget, a nested layout
// or a spacer; a spacer is no QObject and has no object name, so the fixed word stands for it in
// the expected lists.
QString itemName(QLayoutItem* item)
{
    if (QWidget* widget = item->widget())
        return widget->objectName();
    if (QLayout* layout = item->layout())
        return layout->objectName();
    return QStringLiteral("spacer");
}

} // namespace

// The tests call private slots of MainWindow such as dfuFinished() and reach its worker directly,
// so MainWindow has to grant this class access. Nothing carries over from one test row to the next
// except the temporary directory, the files in it and the application's font.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    // Qt Test finds these three by name: initTestCase() runs once before the tests, init() and
    // cleanup() around the run of a test function for a single data row.
    void initTestCase();
    void init();
    void cleanup();

    void startsWithHelpOnly();
    void windowSettings();
    // A slot ending in _data fills a table, and the slot of the same name without the ending then
    // runs once for a row of it. Both names have to change together, or the test loses its rows.
    void formWidgets_data();
    void formWidgets();
    void formLayouts_data();
    void formLayouts();
    void textsAreLookedUpInMainWindowContext();
    void declaredInterface();

    void browseSetsPathOrEmptiesIt_data();
    void browseSetsPathOrEmptiesIt();
    void startRejectsPath_data();
    void startRejectsPath();
    void startAcceptsExistingEntry_data();
    void startAcceptsExistingEntry();
    void buttonsActOnRelease_data();
    void buttonsActOnRelease();

    void dfuLogPrefixesByLevel_data();
    void dfuLogPrefixesByLevel();
    void dfuProgressRounds_data();
    void dfuProgressRounds();
    void dfuFinishedReturnsToIdle_data();
    void dfuFinishedReturnsToIdle();
    void workerSignalsArriveThroughQueue();
    void dropsAreIgnored();
    void closeDuringUpdateAsks_data();
    void closeDuringUpdateAsks();
    void failedUpdateKeepsFirstErrorInSight_data();
    void failedUpdateKeepsFirstErrorInSight();
    void successSaysWhatTheDeviceHolds_data();
    void successSaysWhatTheDeviceHolds();

    void enterInPathFieldStarts_data();
    void enterInPathFieldStarts();
    void labelIsThePathFieldsBuddy();
    void accessibleNames_data();
    void accessibleNames();
    void statusChangeIsAnnounced();
    void failedReadsOnLightAndDarkPalettes_data();
    void failedReadsOnLightAndDarkPalettes();
    void fileIsJudgedWhenChosen_data();
    void fileIsJudgedWhenChosen();
    void resultReachesTheFocusedButton_data();
    void resultReachesTheFocusedButton();
    void successColoursReadOnLightAndDarkPalettes_data();
    void successColoursReadOnLightAndDarkPalettes();
    void sameFileAgainAsksFirst();
    void noticeWhileWriting();

private:
    MainWindow* createWindow();
    static void destroyWindow(MainWindow* window);
    void startUpdateWithoutWorker(const QString& path);

    template <typename T>
    T* child(const char* name) const
    {
        return formChild<T>(m_window, name);
    }
    // The view's plain text, with lines joined by a newline and none after the last. Expected logs
    // are therefore written without a closing newline unless a message brings its own.
    QString logText() const { return child<QTextEdit>("dfuResultsTextEdit")->toPlainText(); }
    QColor statusColour() const { return child<QLabel>("statusTxt")->palette().color(QPalette::WindowText); }
    // Taken from the "Status:" label beside the status, which keeps the palette's ordinary text
    // colour. Comparing with it works on whatever palette the platform starts with.
    QColor normalColour() const { return child<QLabel>("statusLabel")->palette().color(QPalette::WindowText); }
    bool lineInSight(const QString& line) const;
    // The three controls the window disables while an update runs and enables again afterwards.
    // Tests use them together to tell a busy window from an idle one.
    QList<QWidget*> controls() const
    {
        return {child<QPushButton>("flashButton"), child<QPushButton>("fileBrowseButton"),
                child<QLineEdit>("fileBrowseLineEdit")};
    }

    // Removes the directory and its files when the test object is destroyed, so the tests need not
    // delete what they write.
    QTemporaryDir m_tmp;
    // A file that exists but holds no DFU image. That is enough for a start, because the window
    // looks only at whether the path exists; the worker, when it is asked about the file, rejects
    // it.
    QString m_firmwarePath;
    // Valid between init() and cleanup(). Tests that need another window make their own with
    // createWindow() or new and must give it to destroyWindow().
    MainWindow* m_window = nullptr;
};

void TestMainWindow::initTestCase()
{
    // Closing a test's window must not end the application's event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    // The tests that check what the log view keeps in sight need more lines of the help text
    // than the view holds. The offscreen platform's default font is not the same on every Qt
    // (17 pixels on Qt 5, 12 on Qt 6), so the tests fix its size.
    QFont font = QApplication::font();
    font.setPixelSize(17);
    QApplication::setFont(font);
    QVERIFY(m_tmp.isValid());
    m_firmwarePath = m_tmp.filePath(QStringLiteral("firmware.dfu"));
    QFile firmware(m_firmwarePath);
    QVERIFY(firmware.open(QIODevice::WriteOnly));
    // Comparing with the length of the text, 25 bytes, catches a failed or partial write before it
    // can look like a fault of the window. The file is closed when `firmware` goes out of scope.
    QCOMPARE(firmware.write("not checked by the window"), qint64(25));
}

void TestMainWindow::init() { m_window = createWindow(); }

// Runs after a failed test as well, so a failure does not leave a window with a running thread
// behind for the next row.
void TestMainWindow::cleanup()
{
    destroyWindow(m_window);
    m_window = nullptr;
}

MainWindow* TestMainWindow::createWindow()
{
    auto* window = new MainWindow;
    window->show();
    // Visibility, focus and the position of log lines are real only once the window has been shown
    // and laid out. A timeout gives just a warning, so tests that do not depend on it can still go
    // on.
    if (!QTest::qWaitForWindowExposed(window))
        qWarning("window not exposed");
    return window;
}

// The window joins its worker thread and deletes the thread and the worker with itself.
void TestMainWindow::destroyWindow(MainWindow* window)
{
    // Taken before the deletion, since the window's members cannot be read afterwards. A QPointer
    // turns null when its object is destroyed, which makes it a witness of whether the window
    // cleaned up.
    QPointer<QThread> thread = window->m_workerThread;
    QPointer<DfuWorker> worker = window->m_worker;
    delete window;
    // Ends the whole run instead of failing one test: a thread left running could go on into later
    // tests and make their results meaningless. A QVERIFY here would merely return from this
    // helper.
    if (thread || worker)
        qFatal("the worker thread or the worker outlived the window");
}

// Starts an update through the button with the worker cut off, so that only the window's own
// reaction is seen.
void TestMainWindow::startUpdateWithoutWorker(const QString& path)
{
    // Has to come before the click. The signal is still emitted, so a QSignalSpy on it keeps
    // counting. disconnect() returns false when there is no such connection, so a second call in
    // the same test fails; a further start in a test is therefore a plain click on the button.
    QVERIFY(QObject::disconnect(m_window, &MainWindow::startFlash, m_window->m_worker, &DfuWorker::run));
    // setText() does not emit editingFinished(), so filling the field this way is not the same as
    // a user leaving it; fileIsJudgedWhenChosen() emits that signal itself.
    child<QLineEdit>("fileBrowseLineEdit")->setText(path);
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
}

// Whether the first line of the log view that reads `line` is inside the view's visible area.
bool TestMainWindow::lineInSight(const QString& line) const
{
    auto* edit = child<QTextEdit>("dfuResultsTextEdit");
    // A line of the log is a text block of its own. The search ends at the first match, so a test
    // that asks for a particular record must give it a text of its own; the help text in
    // particular can occur twice.
    for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next())
        if (block.text() == line)
            return edit->viewport()->rect().contains(edit->cursorRect(QTextCursor(block)));
    // A missing line and a line scrolled away both return false; the warning tells them apart in
    // the test output.
    qWarning("no line \"%s\" in the log view", qPrintable(line));
    return false;
}

void TestMainWindow::startsWithHelpOnly()
{
    QCOMPARE(logText(), kHelp);
    QVERIFY(lineInSight(QStringLiteral("Select a firmware file by clicking the \"Browse\" button.")));
    QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Waiting to start"));
    QCOMPARE(child<QProgressBar>("progressBar")->value(), 0);
    for (QWidget* control : controls())
        QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
}

void TestMainWindow::windowSettings()
{
    QCOMPARE(m_window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(m_window->windowTitle(), QStringLiteral("MERRIDEX updater v" MERRIDEX_VERSION));
    // The resource root holds the three icon images and nothing else (checked before another
    // window's destruction unregisters the resources).
    QCOMPARE(QDir(QStringLiteral(":/")).entryList(QDir::Files, QDir::Name),
             (QStringList{"merridex-icon-16.png", "merridex-icon-256.png", "merridex-icon-32.png"}));
    // The initial size as built; once shown, the platform may grow it to the layout's minimum
    // (the fonts decide that).
    MainWindow* unshown = new MainWindow;
    // Read before destroyWindow(), and from a window that was not shown, so that neither the
    // platform nor the layout has had a chance to resize it.
    const QSize initial = unshown->size();
    destroyWindow(unshown);
    QCOMPARE(initial, QSize(698, 427));
    QCOMPARE(m_window->sizePolicy(), QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred));
    QVERIFY(!m_window->autoFillBackground());

    auto* central = child<QWidget>("centralWidget");
    QCOMPARE(m_window->centralWidget(), central);
    QCOMPARE(central->sizePolicy(), QSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding));

    QSizePolicy logPolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The stretch factor is part of a QSizePolicy and of its comparison. It gives the log the
    // spare height when the window grows, ahead of the rows above and below it.
    logPolicy.setVerticalStretch(1);
    QCOMPARE(child<QTextEdit>("dfuResultsTextEdit")->sizePolicy(), logPolicy);

    // Index 2 follows the order of the status row: label, status, spacer, button. The spacer takes
    // the free width and so keeps the button at the right edge.
    QSpacerItem* spacer = child<QHBoxLayout>("horizontalLayout_5")->itemAt(2)->spacerItem();
    QVERIFY(spacer);
    QCOMPARE(spacer->sizeHint(), QSize(40, 20));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);

    auto* form = child<QFormLayout>("formLayout");
    QCOMPARE(form->itemAt(0, QFormLayout::LabelRole)->widget(), child<QLabel>("fileBrowseLabel"));
    QCOMPARE(form->itemAt(0, QFormLayout::FieldRole)->layout(), child<QHBoxLayout>("horizontalLayout"));

    // The Tab key leads from the path field straight to "Browse". The focus chain is a property of
    // its own and does not follow from the positions checked above.
    QCOMPARE(child<QLineEdit>("fileBrowseLineEdit")->nextInFocusChain(), child<QPushButton>("fileBrowseButton"));

    // The three icons come from the resources linked into the library, largest first.
    const QList<QSize> iconSizes{QSize(256, 256), QSize(32, 32), QSize(16, 16)};
    QCOMPARE(m_window->windowIcon().availableSizes(QIcon::Normal, QIcon::Off), iconSizes);
}

void TestMainWindow::formWidgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QString>("property");
    // The property's value is a QVariant so that texts, numbers and flags share one table. A row
    // checks one property, and a widget with several takes several rows.
    QTest::addColumn<QVariant>("value");

    auto row = [](const char* tag, const char* name, const char* cls, const char* parent, const char* property,
                  const QVariant& value) {
        QTest::newRow(tag) << QString::fromLatin1(name) << QString::fromLatin1(cls) << QString::fromLatin1(parent)
                           << QString::fromLatin1(property) << value;
    };
    row("step1-title", "groupBox_2", "QGroupBox", "centralWidget", "title",
        QStringLiteral("Step 1: Select firmware update file"));
    row("file-label", "fileBrowseLabel", "QLabel", "groupBox_2", "text", QStringLiteral("Firmware file:"));
    row("path-placeholder", "fileBrowseLineEdit", "QLineEdit", "groupBox_2", "placeholderText",
        QStringLiteral("Select file"));
    row("path-editable", "fileBrowseLineEdit", "QLineEdit", "groupBox_2", "readOnly", false);
    row("browse-text", "fileBrowseButton", "QPushButton", "groupBox_2", "text", QStringLiteral("Browse"));
    row("step2-title", "groupBox", "QGroupBox", "centralWidget", "title", QStringLiteral("Step 2: Apply firmware update"));
    row("status-label", "statusLabel", "QLabel", "groupBox", "text", QStringLiteral("Status:"));
    row("status-text", "statusTxt", "QLabel", "groupBox", "text", QStringLiteral("Waiting to start"));
    row("start-text", "flashButton", "QPushButton", "groupBox", "text", QStringLiteral("Start update"));
    row("start-is-default", "flashButton", "QPushButton", "groupBox", "default", true);
    row("log-read-only", "dfuResultsTextEdit", "QTextEdit", "groupBox", "readOnly", true);
    row("progress-label", "label_2", "QLabel", "groupBox", "text", QStringLiteral("Update progress:"));
    row("progress-minimum", "progressBar", "QProgressBar", "groupBox", "minimum", 0);
    // The bar counts in thousandths: dfuProgress() turns a fraction of 0.5 into 500. Changing this
    // maximum means changing that scaling and the values in dfuProgressRounds_data().
    row("progress-maximum", "progressBar", "QProgressBar", "groupBox", "maximum", 1000);
    row("progress-text-shown", "progressBar", "QProgressBar", "groupBox", "textVisible", true);
}

void TestMainWindow::formWidgets()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QString, property);
    QFETCH(QVariant, value);

    auto* widget = m_window->findChild<QWidget*>(name);
    QVERIFY(widget);
    // The meta-object gives the exact class, so replacing a widget by a subclass with its own
    // Q_OBJECT fails here too.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    // A widget in a nested layout is still a child of the widget on which the outermost layout is
    // installed, so the path field's parent is the group box and not a layout.
    QCOMPARE(widget->parent()->objectName(), parentName);
    QCOMPARE(widget->property(qPrintable(property)), value);
}

void TestMainWindow::formLayouts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("installedOn"); // empty for a layout nested in another one
    QTest::addColumn<int>("spacing");
    QTest::addColumn<QMargins>("margins");
    // The names come in the layout's own item order, as itemName() gives them. Adding, removing or
    // moving a widget in the form changes the list of the layout that holds it.
    QTest::addColumn<QStringList>("items");

    const QMargins outer(11, 11, 11, 11);
    const QMargins nested(0, 0, 0, 0); // nested layouts have no margins of their own
    QTest::newRow("central") << "verticalLayout_2" << "QVBoxLayout" << "centralWidget" << 6 << outer
                             << QStringList{"groupBox_2", "verticalLayout"};
    QTest::newRow("step1-box") << "verticalLayout_3" << "QVBoxLayout" << "groupBox_2" << 6 << outer
                               << QStringList{"formLayout"};
    // The verdict on the chosen file, "fileCheckTxt", belongs to this form and follows the row
    // with the path. The form is nested, yet unlike the other nested layouts it has a margin, 10
    // pixels at the bottom.
    QTest::newRow("step1-form") << "formLayout" << "QFormLayout" << "" << 6 << QMargins(0, 0, 0, 10)
                                << QStringList{"fileBrowseLabel", "horizontalLayout", "fileCheckTxt"};
    QTest::newRow("step1-path-row") << "horizontalLayout" << "QHBoxLayout" << "" << 6 << nested
                                    << QStringList{"fileBrowseLineEdit", "fileBrowseButton"};
    QTest::newRow("step2-holder") << "verticalLayout" << "QVBoxLayout" << "" << 6 << nested
                                  << QStringList{"groupBox"};
    QTest::newRow("step2-box") << "verticalLayout_4" << "QVBoxLayout" << "groupBox" << 6 << outer
                               << QStringList{"horizontalLayout_5", "dfuResultsTextEdit", "horizontalLayout_3",
                                              "noticeTxt"};
    QTest::newRow("step2-status-row") << "horizontalLayout_5" << "QHBoxLayout" << "" << 6 << nested
                                      << QStringList{"statusLabel", "statusTxt", "spacer", "flashButton"};
    QTest::newRow("step2-progress-row") << "horizontalLayout_3" << "QHBoxLayout" << "" << 6 << nested
                                        << QStringList{"label_2", "progressBar"};
}

void TestMainWindow::formLayouts()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, installedOn);
    QFETCH(int, spacing);
    QFETCH(QMargins, margins);
    QFETCH(QStringList, items);

    auto* layout = m_window->findChild<QLayout*>(name);
    QVERIFY(layout);
    QCOMPARE(QString::fromLatin1(layout->metaObject()->className()), className);
    // A layout installed on a widget has that widget as its parent, a nested one has the
    // surrounding layout. Checking the parent's type is enough here, because the outer layout's
    // own row lists the nested one by name.
    if (installedOn.isEmpty())
        QVERIFY(qobject_cast<QLayout*>(layout->parent()));
    else
        QCOMPARE(m_window->findChild<QWidget*>(installedOn)->layout(), layout);
    QCOMPARE(layout->spacing(), spacing);
    QCOMPARE(layout->contentsMargins(), margins);

    QStringList actual;
    for (int i = 0; i < layout->count(); ++i)
        actual << itemName(layout->itemAt(i));
    QCOMPARE(actual, items);
}

void TestMainWindow::textsAreLookedUpInMainWindowContext()
{
    MarkingTranslator translator;
    // Installed just while the window is built, since that is when the form's texts are looked up.
    // The comparisons below then also show that the window keeps the marked texts after the
    // translator has been removed.
    QCoreApplication::installTranslator(&translator);
    MainWindow* window = createWindow();
    QCoreApplication::removeTranslator(&translator);

    // The brackets surround the version too, so the title with its number is the text that is
    // looked up.
    QCOMPARE(window->windowTitle(), QStringLiteral("[MERRIDEX updater v" MERRIDEX_VERSION "]"));
    const struct {
        const char* object;
        const char* property;
        const char* text;
    } formTexts[] = {
        {"groupBox_2", "title", "Step 1: Select firmware update file"},
        {"fileBrowseLabel", "text", "Firmware file:"},
        {"fileBrowseLineEdit", "placeholderText", "Select file"},
        {"fileBrowseButton", "text", "Browse"},
        {"groupBox", "title", "Step 2: Apply firmware update"},
        {"statusLabel", "text", "Status:"},
        {"statusTxt", "text", "Waiting to start"},
        {"flashButton", "text", "Start update"},
        {"label_2", "text", "Update progress:"},
    };
    for (const auto& form : formTexts)
        QCOMPARE(formChild<QWidget>(window, form.object)->property(form.property).toString(),
                 QLatin1Char('[') + QLatin1String(form.text) + QLatin1Char(']'));

    // "does not exist" is looked up; "No file selected" and the help text are plain.
    QCoreApplication::installTranslator(&translator);
    // The refusal messages are made at the click, not when the window is built, so the translator
    // must be in place again. The log is emptied first to leave just what the two clicks add.
    auto* edit = window->findChild<QTextEdit*>("dfuResultsTextEdit");
    edit->clear();
    window->findChild<QLineEdit*>("fileBrowseLineEdit")->setText(QStringLiteral("/no/such/file"));
    QTest::mouseClick(window->findChild<QPushButton*>("flashButton"), Qt::LeftButton);
    window->findChild<QLineEdit*>("fileBrowseLineEdit")->clear();
    QTest::mouseClick(window->findChild<QPushButton*>("flashButton"), Qt::LeftButton);
    QCoreApplication::removeTranslator(&translator);

    // Two refusals in a row: a path that does not exist, then an empty field. The first message
    // stands in brackets as a whole, the second and both copies of the help do not.
    QCOMPARE(edit->toPlainText(), QStringLiteral("['/no/such/file' does not exist...]\n") + kHelp +
                                      QStringLiteral("\nNo file selected...\n") + kHelp);
    destroyWindow(window);
}

// The window's and the worker's signals and slots, in declaration order, and the name under
// which log records travel between the two threads.
void TestMainWindow::declaredInterface()
{
    // Starts at methodOffset() and so leaves out what QObject and QWidget bring along. The
    // signatures are in moc's normalised form, where a const QString& parameter reads as QString.
    auto ownMethods = [](const QMetaObject& meta) {
        QStringList methods;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            const char* kind = method.methodType() == QMetaMethod::Signal ? "signal" : "slot";
            const char* access = method.access() == QMetaMethod::Public ? "public" : "private";
            methods << QStringLiteral("%1 %2 %3").arg(QLatin1String(access), QLatin1String(kind),
                                                       QString::fromLatin1(method.methodSignature()));
        }
        return methods;
    };
    // Tests and connections use these names, and moc lists the signals before the slots. Adding a
    // signal or slot to either class, or moving one, has to be repeated in these lists.
    QCOMPARE(ownMethods(MainWindow::staticMetaObject),
             (QStringList{"public signal startFlash(QString)", "public signal checkFile(QString)",
                          "private slot browseFiles()", "private slot dfuFlashBinary()", "private slot log(QString)",
                          "private slot resetLog()", "private slot dfuFinished(bool)",
                          "private slot dfuLog(FwUpd::LogMsg)", "private slot dfuProgress(float,QString)",
                          "private slot dfuSucceeded(bool,bool)", "private slot dfuFileChecked(QString,bool,QString)",
                          "private slot pathEditingFinished()"}));
    QCOMPARE(ownMethods(DfuWorker::staticMetaObject),
             (QStringList{"public signal finished(bool)", "public signal log(FwUpd::LogMsg)",
                          "public signal progress(float,QString)", "public signal succeeded(bool,bool)",
                          "public signal fileChecked(QString,bool,QString)", "public slot run(QString)",
                          "public slot checkFile(QString)"}));

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt can find the type of a queued argument by the name in the signal's signature. The lookup
    // by name must therefore lead to the same type as the lookup by class, or log records would
    // not get from the worker's thread to the window. The call for it differs between Qt 5 and Qt
    // 6.
    const int byName = QMetaType::fromName("FwUpd::LogMsg").id();
#else
    const int byName = QMetaType::type("FwUpd::LogMsg");
#endif
    QCOMPARE(byName, qMetaTypeId<FwUpd::LogMsg>());
    QCOMPARE(QByteArray(QMetaType(qMetaTypeId<FwUpd::LogMsg>()).name()), QByteArray("FwUpd::LogMsg"));
}

void TestMainWindow::browseSetsPathOrEmptiesIt_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::newRow("cancel-empties-field") << QString();
    QTest::newRow("chosen-file") << QStringLiteral("firmware.dfu");
}

void TestMainWindow::browseSetsPathOrEmptiesIt()
{
    QFETCH(QString, chosen);
    const QString expected = chosen.isEmpty() ? QString() : m_tmp.filePath(chosen);

    auto* path = child<QLineEdit>("fileBrowseLineEdit");
    // Gives the field something to lose. Without it the cancel row would pass even if cancelling
    // left the field alone.
    path->setText(QStringLiteral("previous/choice.dfu"));
    // Armed before the click, because the click does not return while the dialog is open.
    const std::shared_ptr<SeenFileDialog> seen = answerFileDialog(expected);
    QTest::mouseClick(child<QPushButton>("fileBrowseButton"), Qt::LeftButton); // returns when the dialog closes
    QCOMPARE(path->text(), expected);
    QVERIFY(seen->shown);
    QCOMPARE(seen->title, QStringLiteral("Select dfu binary"));
    // The compared list has the DFU filter first. A dialog starts with its first name filter
    // unless told otherwise, so the order matters to the user.
    QCOMPARE(seen->filters,
             (QStringList{QStringLiteral("DFU Binary ( *.dfu.bin *.bin *.dfu )"), QStringLiteral("All Files ( * )")}));
    // The dialog opens in the working directory of the process, although the field already holds
    // another path.
    QCOMPARE(seen->directory, QDir::currentPath());
}

void TestMainWindow::startRejectsPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");

    const QString missing = m_tmp.filePath(QStringLiteral("missing.dfu"));
    QTest::newRow("empty") << QString() << QStringLiteral("No file selected...");
    QTest::newRow("missing") << missing << QStringLiteral("'%1' does not exist...").arg(missing);
    // The path is not trimmed: a single blank counts as a name, and a missing one, instead of as
    // an empty field.
    QTest::newRow("blanks-kept") << QStringLiteral(" ") << QStringLiteral("' ' does not exist...");
}

void TestMainWindow::startRejectsPath()
{
    QFETCH(QString, path);
    QFETCH(QString, message);

    // An earlier log long enough that the new lines do not all fit in the view.
    QString earlier;
    // The loop calls the window's own log slot, so the lines end up behind the help text as real
    // messages would. They are numbered so that the last one can be looked for below.
    for (int i = 0; i < 40; ++i) {
        const QString line = QStringLiteral("earlier line %1").arg(i);
        m_window->log(line);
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
    // This was the line just above the message. That it is out of sight while the message is in
    // sight means the view was scrolled until the message stood at its top, leaving the room below
    // for the help.
    QVERIFY(!lineInSight(QStringLiteral("earlier line 39")));
    QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Failed"));
    // The dark red for light backgrounds. On the light grey of 239 used in
    // failedReadsOnLightAndDarkPalettes_data() it has a contrast of about 5.6:1.
    QCOMPARE(statusColour(), QColor(192, 0, 0));
    QVERIFY(normalColour() != statusColour());
}

void TestMainWindow::startAcceptsExistingEntry_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("regular-file") << m_firmwarePath;
    // The window asks whether an entry exists, not whether it is a file. A directory gets through
    // and is left to the worker to refuse.
    QTest::newRow("directory") << m_tmp.path();
    QTest::newRow("relative-directory") << QStringLiteral(".");
}

void TestMainWindow::startAcceptsExistingEntry()
{
    QFETCH(QString, path);

    // A start refused before leaves the status in the failure colour; the new start ends that.
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
    QCOMPARE(statusColour(), QColor(192, 0, 0));
    auto* bar = child<QProgressBar>("progressBar");
    // A value left over from before, so that the reset to 0 can be seen.
    bar->setValue(700);
    QSignalSpy started(m_window, &MainWindow::startFlash);
    startUpdateWithoutWorker(path);
    QCOMPARE(statusColour(), normalColour());

    QCOMPARE(started.count(), 1);
    // The path goes out just as it stands in the field: "." is neither made absolute nor changed.
    QCOMPARE(started.at(0).at(0).toString(), path);
    QCOMPARE(logText(), QStringLiteral("Started update...")); // the log was cleared first
    QCOMPARE(bar->value(), 0);
    for (QWidget* control : controls())
        QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
}

void TestMainWindow::buttonsActOnRelease_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("start") << QStringLiteral("flashButton");
    QTest::newRow("browse") << QStringLiteral("fileBrowseButton");
}

void TestMainWindow::buttonsActOnRelease()
{
    QFETCH(QString, button);
    auto* pushButton = child<QPushButton>(qPrintable(button));
    auto* path = child<QLineEdit>("fileBrowseLineEdit");
    // The Start row would otherwise hand the file to the real worker. The Browse row does not need
    // this, and it does no harm there.
    QVERIFY(QObject::disconnect(m_window, &MainWindow::startFlash, m_window->m_worker, &DfuWorker::run));
    QSignalSpy started(m_window, &MainWindow::startFlash);
    QSignalSpy clicked(pushButton, &QPushButton::clicked);

    // The two rows reach the same end differently: for Start the path is typed beforehand, for
    // Browse it has to come from the dialog. The last check on the field can therefore be the same
    // for both.
    const bool start = pushButton == child<QPushButton>("flashButton");
    std::shared_ptr<SeenFileDialog> dialog;
    if (start)
        path->setText(m_firmwarePath);
    else
        dialog = answerFileDialog(m_firmwarePath);
    pressAndDragOff(pushButton);

    // Shows that the press really ended without a click, so the effects checked below come from
    // the released signal.
    QCOMPARE(clicked.count(), 0);
    QCOMPARE(started.count(), start ? 1 : 0);
    // `dialog` is null in the Start row, and the null check has to come first. In the Browse row a
    // dialog must have been shown.
    QCOMPARE(dialog != nullptr && dialog->shown, !start);
    QCOMPARE(path->text(), m_firmwarePath);
}

void TestMainWindow::dfuLogPrefixesByLevel_data()
{
    // Plain numbers rather than the LogLevel names, so that levels without a prefix and an unknown
    // one can be tested as well. Levels 3, 4 and 5 get "Info: ", "Warning: " and "Error: "; 0, 2
    // and 6 pass unchanged.
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("line");

    QTest::newRow("trace-alone") << 0 << QByteArray("usb trace") << QStringLiteral("usb trace");
    QTest::newRow("verbose-alone") << 2 << QByteArray("Opening device") << QStringLiteral("Opening device");
    QTest::newRow("info") << 3 << QByteArray("Device found") << QStringLiteral("Info: Device found");
    QTest::newRow("warning") << 4 << QByteArray("No DFU suffix") << QStringLiteral("Warning: No DFU suffix");
    QTest::newRow("error") << 5 << QByteArray("Cannot open device") << QStringLiteral("Error: Cannot open device");
    // An empty text still gets its prefix, including the blank after the colon.
    QTest::newRow("error-empty-text") << 5 << QByteArray() << QStringLiteral("Error: ");
    QTest::newRow("unknown-level-alone") << 6 << QByteArray("odd") << QStringLiteral("odd");
    QTest::newRow("trailing-newline-kept") << 4 << QByteArray("Short read\n") << QStringLiteral("Warning: Short read\n");
    // The record carries bytes, which the window must read as UTF-8. The pair C3 A4 has to become
    // one letter; read as Latin-1 it would show as two characters.
    QTest::newRow("utf8-text") << 5 << QByteArray("Ger\xC3\xA4t \xE2\x80\x93 \xC3\xBC")
                               << QString::fromUtf8("Error: Ger\xC3\xA4t \xE2\x80\x93 \xC3\xBC");
}

void TestMainWindow::dfuLogPrefixesByLevel()
{
    QFETCH(int, level);
    QFETCH(QByteArray, text);
    QFETCH(QString, line);

    // Empties the view, which starts with the help text, so that the one record is the whole log.
    // The record's middle value, 3, leaves no trace in the line.
    m_window->resetLog();
    m_window->dfuLog(FwUpd::LogMsg{level, 3, text.toStdString()});
    QCOMPARE(logText(), line);
}

void TestMainWindow::dfuProgressRounds_data()
{
    QTest::addColumn<float>("fraction");
    QTest::addColumn<int>("expected");

    const int unchanged = 321; // the bar's value before the report
    QTest::newRow("half") << 0.5f << 500;
    // 0.0625 is exact in binary, so 0.0625 * 1000 is exactly 62.5 and a true tie. It must give 63;
    // rounding to even would give 62, and so would cutting off.
    QTest::newRow("tie-rounds-away-from-zero") << 0.0625f << 63;
    QTest::newRow("start") << 0.0f << 0;
    QTest::newRow("done") << 1.0f << 1000;
    // -0.0004 * 1000 is -0.4 and rounds to 0, so it counts as a start and not as out of range.
    // -0.1 gives -100 and leaves the bar alone.
    QTest::newRow("tiny-negative-rounds-to-zero") << -0.0004f << 0;
    QTest::newRow("above-range") << 1.2f << unchanged;
    QTest::newRow("below-range") << -0.1f << unchanged;
    // Comparisons with NaN are false, so a check written as "below 0 or above 1000" would let it
    // pass. The next row's 3.0e30 * 1000 does not fit an int, and converting such a value is
    // undefined in C++, so the range has to be checked before the conversion.
    QTest::newRow("not-a-number") << std::numeric_limits<float>::quiet_NaN() << unchanged;
    QTest::newRow("huge") << 3.0e30f << unchanged;
}

void TestMainWindow::dfuProgressRounds()
{
    QFETCH(float, fraction);
    QFETCH(int, expected);

    auto* bar = child<QProgressBar>("progressBar");
    // 321 is none of the values an accepted report gives in the table, so an unchanged bar cannot
    // be mistaken for a set one.
    bar->setValue(321);
    m_window->dfuProgress(fraction, QStringLiteral("Erasing"));
    QCOMPARE(bar->value(), expected);
    // The status follows the report even when its fraction is refused.
    QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Erasing"));
}

void TestMainWindow::dfuFinishedReturnsToIdle_data()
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

void TestMainWindow::dfuFinishedReturnsToIdle()
{
    QFETCH(bool, success);
    QFETCH(QString, lastReport);
    QFETCH(QString, log);
    QFETCH(int, bar);

    startUpdateWithoutWorker(m_tmp.path());
    // Fills the bar to 1000 in both rows, so that keeping it after a success and setting it back
    // to 0 after a failure look different.
    m_window->dfuProgress(1.0f, lastReport);
    auto* flash = child<QPushButton>("flashButton");
    QVERIFY(m_window->focusWidget() != flash); // disabling it moved the focus away

    m_window->dfuFinished(success);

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
    // The button lost the focus when it was disabled. Giving it back lets a keyboard user go on
    // and lets a screen reader speak the result, as resultReachesTheFocusedButton() shows.
    QCOMPARE(m_window->focusWidget(), flash);
    for (QWidget* control : controls())
        QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
}

// The worker emits from its own thread: the records must survive the queued connection
// (meta-type registered by name) and arrive in order.
void TestMainWindow::workerSignalsArriveThroughQueue()
{
    DfuWorker* worker = m_window->m_worker;
    QVERIFY(worker->thread() != QThread::currentThread());
    // Written on the worker's thread and read on this one.
    std::atomic<bool> emittedOnWorkerThread{false};

    m_window->resetLog();
    // With the worker as context and a queued connection, the lambda runs in the event loop of the
    // worker's thread. Calling the signals from here would emit them on the window's thread and
    // skip the queue that is being tested.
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
    // The signals arrive as events of this thread, so the check has to let the event loop run
    // until the last of them has been handled. A plain QCOMPARE would find the log still empty.
    QTRY_COMPARE(logText(), expected);
    QVERIFY(emittedOnWorkerThread);
    // A finish leaves the status text at the last report. The word "Failed" or "Success" has to
    // come as a progress report from the worker.
    QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Downloading"));
    QCOMPARE(child<QProgressBar>("progressBar")->value(), 0);
}

void TestMainWindow::dropsAreIgnored()
{
    QVERIFY(!m_window->acceptDrops());

    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(m_firmwarePath)});
    const QPoint centre = m_window->rect().center();
    QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // The event goes straight to the window, as if a drag had come over its middle. A file dropped
    // here must change neither the path nor the log.
    QApplication::sendEvent(m_window, &enter);
    QVERIFY(!enter.isAccepted());
    QDropEvent drop(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window, &drop);
    QVERIFY(!drop.isAccepted());

    QCOMPARE(child<QLineEdit>("fileBrowseLineEdit")->text(), QString());
    QCOMPARE(logText(), kHelp);
}

void TestMainWindow::closeDuringUpdateAsks_data()
{
    // The last two columns hold what is expected: whether a question appears, and whether close()
    // itself closes the window.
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

void TestMainWindow::closeDuringUpdateAsks()
{
    QFETCH(bool, updating);
    QFETCH(QString, answer);
    QFETCH(bool, endsWhileAsking);
    QFETCH(bool, asked);
    QFETCH(bool, closesAtOnce);

    if (updating)
        startUpdateWithoutWorker(m_firmwarePath);
    std::function<void()> meanwhile;
    // Lets the update fail while the question is open. dfuFinished() then runs in the middle of
    // close(), which is still waiting for the answer.
    if (endsWhileAsking)
        meanwhile = [this] { m_window->dfuFinished(false); };
    // Armed before close(), which returns after the question has been answered. In the idle row no
    // box comes, and the poll ends with the window.
    const std::shared_ptr<SeenMessageBox> seen = answerMessageBox(m_window, answer, meanwhile);

    // QWidget::close() returns false when the window refused to close. "Close when finished"
    // refuses too: the window has to stay until the result is in.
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
        QCOMPARE(seen->textWhenAnswered,
                 endsWhileAsking ? QStringLiteral("The update has failed.") : QStringLiteral("The MERRIDEX is still being updated."));
        // The buttons change with the text: nothing is left to wait for.
        QCOMPARE(seen->buttonsWhenAnswered,
                 endsWhileAsking ? (QStringList{QStringLiteral("Close"), QStringLiteral("Keep open")})
                                 : (QStringList{QStringLiteral("Close when finished"), QStringLiteral("Keep open")}));
    }
    // An idle window, or one closed by the answer, has no more to show. The rows that go on are
    // the ones whose window is still open.
    if (!updating || closesAtOnce)
        return;

    // Escape and "Keep open" count the same from here on: neither leaves a wish to close behind.
    const bool closeWhenFinished = answer == QLatin1String("Close when finished") && !endsWhileAsking;
    if (closeWhenFinished) {
        // The window stays with its progress, says what will happen and asks nothing more.
        QVERIFY(logText().endsWith(QLatin1String("The window will close when the update has finished.")));
        for (QWidget* control : controls())
            QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
        // Once the user has chosen to close when finished, a second attempt to close must be
        // refused without asking again. The poll would record a box if one came.
        const std::shared_ptr<SeenMessageBox> again = answerMessageBox(m_window, QStringLiteral("Keep open"));
        QVERIFY(!m_window->close());
        QVERIFY(!again->shown);
        QVERIFY(m_window->isVisible());
    }

    // The result reaches the window; only a window told to close when finished goes now.
    if (!endsWhileAsking)
        m_window->dfuFinished(true);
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

void TestMainWindow::failedUpdateKeepsFirstErrorInSight_data()
{
    QTest::addColumn<int>("before");  // Warning lines before the first Error record
    QTest::addColumn<int>("errors");  // Error records, with 30 Warning lines between two
    QTest::addColumn<bool>("fromStart"); // the whole update's log fits, "Started update..." included

    QTest::newRow("short-log-shown-from-its-start") << 1 << 1 << true;
    QTest::newRow("long-log-error-at-the-top") << 60 << 1 << false;
    QTest::newRow("first-of-two-errors") << 60 << 2 << false;
    QTest::newRow("no-error-record-shows-the-failure-line") << 60 << 0 << false;
}

void TestMainWindow::failedUpdateKeepsFirstErrorInSight()
{
    QFETCH(int, before);
    QFETCH(int, errors);
    QFETCH(bool, fromStart);

    startUpdateWithoutWorker(m_firmwarePath);
    // Numbers the lines from `from`, so that a second batch continues the count and the texts stay
    // different from one another.
    auto warn = [this](int count, int from) {
        for (int i = from; i < from + count; ++i)
            m_window->dfuLog(FwUpd::LogMsg{FwUpd::LogLevel::Warning, 0, "line " + std::to_string(i)});
    };
    warn(before, 0);
    if (errors > 0)
        m_window->dfuLog(FwUpd::LogMsg{FwUpd::LogLevel::Error, 1, "first cause"});
    // The thirty Warning lines set the second error well apart from the first. The view has to
    // stay with the first one, which is usually the cause of what follows.
    if (errors > 1) {
        warn(30, before);
        m_window->dfuLog(FwUpd::LogMsg{FwUpd::LogLevel::Error, 0, "second cause"});
    }
    m_window->dfuFinished(false);

    // With no Error record to point at, the failure line itself is what must be in sight.
    const QString key = errors > 0 ? QStringLiteral("Error: first cause") : QStringLiteral("Firmware update failed");
    QVERIFY(lineInSight(key));
    QCOMPARE(lineInSight(QStringLiteral("Started update...")), fromStart);
    // The help text still follows the failure; with a long log its end is out of sight.
    QVERIFY(logText().endsWith(QStringLiteral("Firmware update failed\n") + kHelp));
    auto* scrollBar = child<QTextEdit>("dfuResultsTextEdit")->verticalScrollBar();
    // A view that simply followed the newest line would stand at its maximum, at the end of the
    // help text. A short log stays at the very top instead.
    if (!fromStart)
        QVERIFY(scrollBar->value() < scrollBar->maximum());
    else
        QCOMPARE(scrollBar->value(), 0);

    // A later success scrolls to its newest line as ever.
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
    QCOMPARE(logText(), QStringLiteral("Started update..."));
    // The error must not hold the view when the update succeeds after all; the sixty lines behind
    // it make the log long enough to scroll.
    m_window->dfuLog(FwUpd::LogMsg{FwUpd::LogLevel::Error, 1, "an error of no consequence"});
    warn(60, 0);
    m_window->dfuFinished(true);
    QCOMPARE(scrollBar->value(), scrollBar->maximum());
}

void TestMainWindow::successSaysWhatTheDeviceHolds_data()
{
    // The four rows are the four combinations of two facts, read back and restarted. The closing
    // sentence may claim a fact only when it was reported.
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
void TestMainWindow::successSaysWhatTheDeviceHolds()
{
    QFETCH(bool, verified);
    QFETCH(bool, restarted);
    QFETCH(QString, line);

    DfuWorker* worker = m_window->m_worker;
    startUpdateWithoutWorker(m_firmwarePath);
    // Both signals leave the worker's thread in this order and are queued in it. The facts have to
    // reach the window before the finish does, because the closing line is written on the finish.
    QMetaObject::invokeMethod(
        worker,
        [worker, verified, restarted] {
            emit worker->succeeded(verified, restarted);
            emit worker->finished(true);
        },
        Qt::QueuedConnection);
    QTRY_COMPARE(logText(), QStringLiteral("Started update...\nFirmware successfully updated\n") + line);

    // The next update starts knowing nothing (the same file again: the user says so).
    answerMessageBox(m_window, QStringLiteral("Update again"));
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
    QCOMPARE(logText(), QStringLiteral("Started update..."));
    // Finished without a word on read-back or restart. The careful wording below shows that the
    // facts of the first update were dropped when the second one started.
    m_window->dfuFinished(true);
    QCOMPARE(logText(), QStringLiteral("Started update...\nFirmware successfully updated\n"
                                       "The new firmware was written to the MERRIDEX. It can be unplugged."));
}

void TestMainWindow::enterInPathFieldStarts_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("starts");

    QTest::newRow("return-existing-file") << m_firmwarePath << int(Qt::Key_Return) << true;
    // Qt gives the Enter key of the number pad a code of its own, so both keys have a row.
    QTest::newRow("keypad-enter-existing-file") << m_firmwarePath << int(Qt::Key_Enter) << true;
    QTest::newRow("return-empty-field") << QString() << int(Qt::Key_Return) << false;
    QTest::newRow("return-missing-file") << m_tmp.filePath(QStringLiteral("missing.dfu")) << int(Qt::Key_Return)
                                         << false;
}

// Enter in the path field does what releasing "Start update" does, checks included.
void TestMainWindow::enterInPathFieldStarts()
{
    QFETCH(QString, path);
    QFETCH(int, key);
    QFETCH(bool, starts);

    QVERIFY(QObject::disconnect(m_window, &MainWindow::startFlash, m_window->m_worker, &DfuWorker::run));
    QSignalSpy started(m_window, &MainWindow::startFlash);
    auto* field = child<QLineEdit>("fileBrowseLineEdit");
    field->setText(path);
    // The key press goes to the field as in real use, where the user has just typed or pasted the
    // path there.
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
        // The log is the same as after a refused click in startRejectsPath(): the old text, the
        // reason and the help. Enter takes no short cut around the checks.
        QCOMPARE(logText(), kHelp + QLatin1Char('\n') + message + QLatin1Char('\n') + kHelp);
        QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Failed"));
    }
}

void TestMainWindow::labelIsThePathFieldsBuddy()
{
    auto* label = child<QLabel>("fileBrowseLabel");
    auto* field = child<QLineEdit>("fileBrowseLineEdit");
    // The buddy link ties the label to the field, for a mnemonic as well as for assistive
    // technology.
    QCOMPARE(label->buddy(), field);

    // Assistive technology sees the label as the field's label.
    QAccessibleInterface* fieldInterface = QAccessible::queryAccessibleInterface(field);
    QVERIFY(fieldInterface);
    bool labelled = false;
    // relations() gives pairs of an interface and its relation. A field can have more than one
    // label, so the test looks for this one among them and does not count on its place.
    for (const auto& relation : fieldInterface->relations(QAccessible::Label))
        labelled = labelled || relation.first->object() == label;
    QVERIFY(labelled);
}

void TestMainWindow::accessibleNames_data()
{
    QTest::addColumn<QString>("object");
    // The role is kept as an int because that can be a column without declaring the enum to the
    // meta-type system; accessibleNames() converts the other side in the same way.
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");

    // The name has no colon, unlike the visible label "Firmware file:", so it was not simply taken
    // over from the label.
    QTest::newRow("path-field") << "fileBrowseLineEdit" << int(QAccessible::EditableText) << "Firmware file"
                                << "The path of the .dfu file to write into the MERRIDEX. Press Enter to start "
                                   "the update.";
    QTest::newRow("browse") << "fileBrowseButton" << int(QAccessible::Button) << "Browse"
                            << "Choose the firmware file in a file dialog.";
    QTest::newRow("start") << "flashButton" << int(QAccessible::Button) << "Start update"
                           << "Write the chosen firmware file into the MERRIDEX, which must be in firmware update "
                              "mode.";
    // The name of the status is its current text, here the one it starts with. What the field is
    // for is left to the description, which does not change with the stage.
    QTest::newRow("status") << "statusTxt" << int(QAccessible::StaticText) << "Waiting to start"
                            << "What the update is doing, or how it ended.";
    QTest::newRow("log") << "dfuResultsTextEdit" << int(QAccessible::EditableText) << "Update log"
                         << "The messages of the update, and help when it did not succeed.";
    QTest::newRow("progress") << "progressBar" << int(QAccessible::ProgressBar) << "Update progress"
                              << "How much of the update is done.";
}

void TestMainWindow::accessibleNames()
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
void TestMainWindow::statusChangeIsAnnounced()
{
    auto* status = child<QLabel>("statusTxt");
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(status);
    QVERIFY(iface);
    QStringList labels;
    for (const auto& relation : iface->relations(QAccessible::Label))
        labels << relation.first->text(QAccessible::Name);
    QCOMPARE(labels.count(QStringLiteral("Status:")), 1); // the group box's title labels it too

    // A QLabel takes no focus by default. With Tab focus a keyboard user can go to the status and
    // have it read again.
    QVERIFY(status->focusPolicy() & Qt::TabFocus);

    QStringList names;
    // "Downloading" comes twice in a row, as it does while the bar moves within one stage. The
    // name must stay the same then and not grow or turn empty.
    for (const char* stage : {"Searching USB devices", "Downloading", "Downloading", "Verifying", "Success"}) {
        m_window->dfuProgress(0.5f, QString::fromLatin1(stage));
        names << iface->text(QAccessible::Name);
    }
    QCOMPARE(names, (QStringList{"Searching USB devices", "Downloading", "Downloading", "Verifying", "Success"}));
    QCOMPARE(iface->text(QAccessible::Description), QStringLiteral("What the update is doing, or how it ended."));

    // A refused start reads as such too.
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Failed"));

    // The bar gives its value.
    m_window->dfuProgress(0.9f, QStringLiteral("Verifying"));
    QAccessibleValueInterface* value =
        QAccessible::queryAccessibleInterface(child<QProgressBar>("progressBar"))->valueInterface();
    QVERIFY(value);
    // Assistive technology gets the bar's own scale: 0.9 of the update reads as 900 out of 1000.
    QCOMPARE(value->currentValue().toInt(), 900);
}

void TestMainWindow::failedReadsOnLightAndDarkPalettes_data()
{
    QTest::addColumn<QPalette>("first");
    QTest::addColumn<QPalette>("then"); // the theme changes while "Failed" shows

    const QPalette light = paletteWith(QColor(239, 239, 239), Qt::black);
    const QPalette white = paletteWith(Qt::white, Qt::black);
    // One fixed red cannot serve these palettes: QColor(192, 0, 0) reaches about 6.5:1 on white
    // but only about 1.9:1 on this dark grey. The colour has to be chosen from the background.
    const QPalette dark = paletteWith(QColor(53, 53, 53), Qt::white);
    const QPalette black = paletteWith(QColor(30, 30, 30), QColor(220, 220, 220));
    // The hardest background of the set, in the middle of the range: white on it reaches about
    // 4.54:1 and black about 4.62:1. A red that passes has to be very close to one of the two and
    // still have red as its leading channel.
    const QPalette grey = paletteWith(QColor(118, 118, 118), Qt::white);
    QTest::newRow("light-then-dark") << light << dark;
    QTest::newRow("dark-then-light") << dark << white;
    QTest::newRow("near-black-then-grey") << black << grey;
}

// "Failed" keeps a contrast of at least 4.5:1 (WCAG AA for normal text) against the window's
// background, whatever the palette.
void TestMainWindow::failedReadsOnLightAndDarkPalettes()
{
    QFETCH(QPalette, first);
    QFETCH(QPalette, then);

    auto* status = child<QLabel>("statusTxt");
    auto check = [&](const QPalette& palette) {
        const QColor text = status->palette().color(QPalette::WindowText);
        const QColor background = palette.color(QPalette::Window);
        // The label may set its text colour but must go on taking its background from the window.
        // A label with a complete palette of its own would keep the old background after a change
        // of theme.
        QCOMPARE(status->palette().color(QPalette::Window), background);
        QVERIFY2(contrastRatio(text, background) >= 4.5,
                 qPrintable(QStringLiteral("%1 on %2: %3:1")
                                .arg(text.name(), background.name())
                                .arg(contrastRatio(text, background), 0, 'f', 2)));
        // Still a red: its red channel leads.
        QVERIFY2(text.red() > text.green() && text.red() > text.blue(), qPrintable(text.name()));
    };

    m_window->setPalette(first);
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton); // empty field: refused
    QCOMPARE(status->text(), QStringLiteral("Failed"));
    check(first);
    // Nothing is reported between the two checks, so the window has to react to the change of
    // palette itself and choose the colour again.
    m_window->setPalette(then);
    check(then);

    // A new start ends the failure colour.
    startUpdateWithoutWorker(m_firmwarePath);
    // Compared with the second palette, so the label has gone back to following the theme and does
    // not hold a colour remembered from the first one.
    QCOMPARE(statusColour(), then.color(QPalette::WindowText));
}

void TestMainWindow::fileIsJudgedWhenChosen_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("browse"); // chosen in the file dialog, or typed and the field left
    QTest::addColumn<bool>("good");
    QTest::addColumn<QString>("line");

    // Files of a real F4 image's shape, built here: for the MERRIDEX, and for another device.
    const auto write = [this](const TestSupport::Bytes& bytes, const QString& name) {
        // Gives back the path of the written file, which goes straight into the table. The files
        // are written while the table is built, before the first row runs.
        return writeTestFile(m_tmp.path(), name, bytes);
    };
    const TestSupport::Bytes f4 = TestSupport::twoElementF4Image();
    // Differs from an image for the MERRIDEX in the ids of its suffix, 0694:0008 instead of
    // 0483:df11. The file is well formed, so it is refused for its ids and not as damaged.
    const TestSupport::Bytes otherDevice = TestSupport::DfuseBuilder()
                                               .target(0, "ST...")
                                               .element(0x08000000, 14784)
                                               .element(0x08020000, 307392)
                                               .suffix(TestSupport::Suffix().withIds(0x0694, 0x0008))
                                               .build();
    QTest::newRow("good-file-browsed") << write(f4, QStringLiteral("f4.dfu")) << true << true
                                       << QString::fromUtf8("DfuSe firmware for 0483:df11 \u00b7 2 elements \u00b7 "
                                                            "322,176 bytes \u00b7 0x08000000\u20130x0806B0BF");
    QTest::newRow("other-device-typed")
        << write(otherDevice, QStringLiteral("other-device.dfu")) << false << false
        << QStringLiteral("This firmware file is for another device (0694:0008), not for the MERRIDEX.");
    QTest::newRow("text-file-typed") << m_firmwarePath << false << false
                                     << QStringLiteral("This is not a complete MERRIDEX firmware file: choose the .dfu "
                                                       "file made for the MERRIDEX, or download it again.");
}

// The engine judges the file on the worker's thread as soon as it is chosen; the verdict shows
// under the path, the log is left alone and Start stays available.
void TestMainWindow::fileIsJudgedWhenChosen()
{
    QFETCH(QString, path);
    QFETCH(bool, browse);
    QFETCH(bool, good);
    QFETCH(QString, line);

    auto* field = child<QLineEdit>("fileBrowseLineEdit");
    auto* verdict = child<QLabel>("fileCheckTxt");
    QVERIFY(!verdict->isVisible());
    if (browse) {
        answerFileDialog(path);
        QTest::mouseClick(child<QPushButton>("fileBrowseButton"), Qt::LeftButton);
    } else {
        field->setText(path);
        // Stands for the user leaving the field. setText() alone would not have the file checked.
        emit field->editingFinished();
    }
    // The file is read on the worker's thread, which is still connected here, and the verdict
    // comes back through the queue. The test therefore waits for the text.
    QTRY_COMPARE(verdict->text(), line);
    QVERIFY(verdict->isVisible());
    const QColor colour = verdict->palette().color(QPalette::WindowText);
    if (good) {
        // A good file gets the ordinary text colour; green is kept for a finished and verified
        // update. A bad one shows in a red that has to be readable, as "Failed" has.
        QCOMPARE(colour, normalColour());
    } else {
        QVERIFY2(colour.red() > colour.green() && colour.red() > colour.blue(), qPrintable(colour.name()));
        QVERIFY(contrastRatio(colour, m_window->palette().color(QPalette::Window)) >= 4.5);
    }
    QCOMPARE(logText(), kHelp);
    QVERIFY(child<QPushButton>("flashButton")->isEnabled());

    // Editing the path: the verdict was about another file.
    field->setFocus();
    // A real key press, so that the field reports an edit by the user. One letter is enough to
    // make it a different path.
    QTest::keyClick(field, Qt::Key_X);
    QVERIFY(!verdict->isVisible());
    // Clearing it leaves nothing to judge.
    field->clear();
    emit field->editingFinished();
    // There is no signal to wait for when nothing should happen. The pause gives a late verdict
    // from the worker's thread time to arrive and show itself.
    QTest::qWait(50);
    QVERIFY(!verdict->isVisible());
}

void TestMainWindow::resultReachesTheFocusedButton_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QStringList>("records"); // Error and Warning texts, "E:" or "W:" first
    QTest::addColumn<QString>("description");

    QTest::newRow("verified-success")
        << true << true << QStringList()
        << QStringLiteral("Success. The MERRIDEX holds the new firmware: it was read back and matches the file. It "
                          "has restarted and can be unplugged.");
    QTest::newRow("unverified-success")
        << true << false << QStringList{"W:The MERRIDEX cannot be read back; the firmware was written but not verified"}
        << QStringLiteral("Success. The MERRIDEX has restarted with its new firmware and can be unplugged. Written, "
                          "but not verified: the MERRIDEX could not read all of the new firmware back.");
    // The true cause is the last word: the plain Warning after the Error.
    QTest::newRow("failure-with-advice")
        << false << false
        << QStringList{"W:Cannot open DFU device 0483:df11", "E:No matching DFU capable USB device found",
                       "W:The MERRIDEX was found, but this computer does not let the updater open it."}
        << QStringLiteral("Firmware update failed. The MERRIDEX was found, but this computer does not let the "
                          "updater open it.");
    QTest::newRow("failure-error-only") << false << false << QStringList{"E:error get_status"}
                                        << QStringLiteral("Firmware update failed. error get_status");
}

// A screen reader speaks the result with the focus: the button that gets it describes the result,
// and the result is in the log by then.
void TestMainWindow::resultReachesTheFocusedButton()
{
    QFETCH(bool, success);
    QFETCH(bool, verified);
    QFETCH(QStringList, records);
    QFETCH(QString, description);

    startUpdateWithoutWorker(m_firmwarePath);
    for (const QString& record : records)
        m_window->dfuLog(FwUpd::LogMsg{record.startsWith("E:") ? FwUpd::LogLevel::Error : FwUpd::LogLevel::Warning, 0,
                                       record.mid(2).toStdString()});
    // Before dfuFinished(), as the worker sends it, and for a success alone. A failure has no
    // read-back or restart to report.
    if (success)
        m_window->dfuSucceeded(verified, true);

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
    m_window->dfuFinished(success);
    // The lambda refers to local variables of this function, so it must not be called once they
    // are gone.
    disconnect(watch);

    QCOMPARE(m_window->focusWidget(), flash);
    QCOMPARE(describedAtFocus, description);
    QVERIFY(logAtFocus.contains(success ? QStringLiteral("Firmware successfully updated")
                                        : QStringLiteral("Firmware update failed")));
    QCOMPARE(QAccessible::queryAccessibleInterface(flash)->text(QAccessible::Description), description);

    // The next start describes the button again.
    answerMessageBox(m_window, QStringLiteral("Update again"));
    QTest::mouseClick(flash, Qt::LeftButton);
    QCOMPARE(flash->accessibleDescription(),
             QStringLiteral("Write the chosen firmware file into the MERRIDEX, which must be in firmware update mode."));
}

void TestMainWindow::successColoursReadOnLightAndDarkPalettes_data()
{
    // Both kinds of success go from light to dark and from dark to light, since a colour that
    // suits one background fails on the other.
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QPalette>("first");
    QTest::addColumn<QPalette>("then");

    const QPalette light = paletteWith(QColor(239, 239, 239), Qt::black);
    const QPalette white = paletteWith(Qt::white, Qt::black);
    const QPalette dark = paletteWith(QColor(53, 53, 53), Qt::white);
    const QPalette black = paletteWith(QColor(30, 30, 30), QColor(220, 220, 220));
    QTest::newRow("verified-light-then-dark") << true << light << dark;
    QTest::newRow("verified-black-then-white") << true << black << white;
    QTest::newRow("unverified-light-then-dark") << false << light << dark;
    QTest::newRow("unverified-black-then-white") << false << black << white;
}

// A verified success in green, one that was not (or not wholly) verified in amber with a line that
// says so; both at least 4.5:1 against the window's background, whatever the palette.
void TestMainWindow::successColoursReadOnLightAndDarkPalettes()
{
    QFETCH(bool, verified);
    QFETCH(QPalette, first);
    QFETCH(QPalette, then);

    auto* notice = child<QLabel>("noticeTxt");
    auto check = [&](const QPalette& palette) {
        const QColor text = statusColour();
        const QColor background = palette.color(QPalette::Window);
        QVERIFY2(contrastRatio(text, background) >= 4.5,
                 qPrintable(QStringLiteral("%1 on %2: %3:1")
                                .arg(text.name(), background.name())
                                .arg(contrastRatio(text, background), 0, 'f', 2)));
        // Green must lead for a verified success; amber has more red than green and more green
        // than blue. This keeps the three results apart: a failure is red, with red as the leading
        // channel.
        if (verified)
            QVERIFY2(text.green() > text.red() && text.green() > text.blue(), qPrintable(text.name()));
        else
            QVERIFY2(text.red() > text.green() && text.green() > text.blue(), qPrintable(text.name()));
        // The line about the missing verification comes with the amber status and in the same
        // colour, and it must keep up with a change of palette too. After a verified success it is
        // hidden.
        QCOMPARE(notice->isVisible(), !verified);
        if (!verified)
            QCOMPARE(notice->palette().color(QPalette::WindowText), text);
    };

    m_window->setPalette(first);
    startUpdateWithoutWorker(m_firmwarePath);
    m_window->dfuProgress(1.0f, QStringLiteral("Success"));
    // The restart is reported in both cases, so the difference between green and amber comes from
    // `verified` alone.
    m_window->dfuSucceeded(verified, true);
    m_window->dfuFinished(true);
    if (!verified)
        QCOMPARE(notice->text(),
                 QStringLiteral("Written, but not verified: the MERRIDEX could not read all of the new firmware back."));
    check(first);
    m_window->setPalette(then);
    check(then);
}

// Right after a success, the same file again asks first, and Enter means "Cancel".
void TestMainWindow::sameFileAgainAsksFirst()
{
    startUpdateWithoutWorker(m_firmwarePath);
    m_window->dfuProgress(1.0f, QStringLiteral("Success"));
    m_window->dfuSucceeded(true, true);
    m_window->dfuFinished(true);
    const QString logAfterSuccess = logText();
    // Made after the first start, so its count covers just the clicks below: 0 after "Cancel",
    // then 1, 2 and 3.
    QSignalSpy started(m_window, &MainWindow::startFlash);
    auto* flash = child<QPushButton>("flashButton");

    // Enter pressed without reading must not write to the device again, so the default button is
    // the one that cancels.
    auto seen = answerMessageBox(m_window, QStringLiteral("\n"));
    QTest::mouseClick(flash, Qt::LeftButton);
    QVERIFY(seen->shown);
    QCOMPARE(seen->icon, QMessageBox::Question);
    QCOMPARE(seen->text, QStringLiteral("The MERRIDEX already holds this firmware. Update it again?"));
    QCOMPARE(seen->buttons, (QStringList{"Cancel", "Update again"}));
    QCOMPARE(seen->acceptButton, QStringLiteral("Update again"));
    QCOMPARE(seen->defaultButton, QStringLiteral("Cancel"));
    QCOMPARE(seen->escapeButton, QStringLiteral("Cancel"));
    QCOMPARE(started.count(), 0);
    QCOMPARE(logText(), logAfterSuccess); // the success stays on screen
    QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Success"));

    seen = answerMessageBox(m_window, QStringLiteral("Update again"));
    QTest::mouseClick(flash, Qt::LeftButton);
    QVERIFY(seen->shown);
    QCOMPARE(started.count(), 1);
    QCOMPARE(logText(), QStringLiteral("Started update..."));

    // A failure, or another file, starts without a question.
    m_window->dfuFinished(false);
    // One poll watches both of the following starts. If a question came up it would press Escape
    // and set `shown`, and the final check would fail.
    seen = answerMessageBox(m_window, QString());
    QTest::mouseClick(flash, Qt::LeftButton);
    QCOMPARE(started.count(), 2);
    m_window->dfuFinished(true);
    const QString other = m_tmp.filePath(QStringLiteral("other.dfu"));
    // An empty file will do, since a start asks only that the path exists. It has to be another
    // path than the one last written successfully.
    QFile otherFile(other);
    QVERIFY(otherFile.open(QIODevice::WriteOnly));
    otherFile.close();
    child<QLineEdit>("fileBrowseLineEdit")->setText(other);
    QTest::mouseClick(flash, Qt::LeftButton);
    QCOMPARE(started.count(), 3);
    QVERIFY(!seen->shown);
}

// While the device is written a line says not to unplug it, with the time left once the bar has
// moved for a while; it goes when the update ends.
void TestMainWindow::noticeWhileWriting()
{
    auto* notice = child<QLabel>("noticeTxt");
    startUpdateWithoutWorker(m_firmwarePath);
    // Looking for the device writes nothing yet, so there is no reason to keep the user from
    // unplugging it.
    m_window->dfuProgress(0.0f, QStringLiteral("Searching USB devices"));
    QVERIFY(!notice->isVisible());
    // The first movement of the bar brings up the warning without a time, as there is nothing yet
    // to estimate from.
    m_window->dfuProgress(0.05f, QStringLiteral("Downloading"));
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->text(), QStringLiteral("Do not unplug the MERRIDEX until the update has ended."));

    QTest::qWait(2100); // the estimate needs the bar to have moved for two seconds
    // From 0.05 to 0.5 in about 2.1 seconds; at that pace the other half would take a little over
    // 2 seconds. The real figure depends on the machine, so the test checks the form of the text
    // and not the number.
    m_window->dfuProgress(0.5f, QStringLiteral("Downloading"));
    const QRegularExpression estimate(
        QStringLiteral("^Do not unplug the MERRIDEX until the update has ended\\. About (\\d+) seconds left\\.$"));
    const QRegularExpressionMatch match = estimate.match(notice->text());
    QVERIFY2(match.hasMatch(), qPrintable(notice->text()));
    // The estimate is given in steps of five seconds, which keeps it from flickering with every
    // report.
    QVERIFY(match.captured(1).toInt() % 5 == 0);

    // A failed update has to take the warning away too, or the user would be told to wait for
    // something that has ended.
    m_window->dfuFinished(false);
    QVERIFY(!notice->isVisible());
}

// Supplies main() with an application object and runs the private slots above. The class is
// declared in a .cpp file, so moc's output for it has to be included below, after the class.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
