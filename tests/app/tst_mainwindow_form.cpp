// The form as built: its objects, names, texts, layouts and settings, and the declared interface.
#include "version.h"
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

// The margins column in formLayouts_data() stores its QMargins through the meta-type system, as
// does the QFETCH that reads it back. Qt 5 does not declare QMargins itself, so the test must. The
// macro specialises a Qt template, so it stands at global scope and ahead of the first use.
Q_DECLARE_METATYPE(QMargins)

namespace {

// Marks every text looked up in the "MainWindow" context, so a test sees which texts pass
// through translation and under which context.
class MarkingTranslator : public QTranslator {
public:
    // A QTranslator with no catalogue loaded reports itself empty, and installTranslator() treats
    // an empty translator as a failure. This one makes up its answers in translate(), so it has to
    // say that it is not empty.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        // A null string means "no translation here": Qt then falls back to the source text. A text
        // looked up under another context therefore shows without brackets and fails the
        // comparisons that expect them.
        if (qstrcmp(context, "MainWindow") != 0)
            return QString();
        // "Browse" comes back as "[Browse]". The brackets enclose exactly the text that was looked
        // up, so anything added after the lookup stands outside them.
        return QLatin1Char('[') + QString::fromUtf8(sourceText) + QLatin1Char(']');
    }
};

// Gives each kind of layout item a name that can be compared. A spacer is neither a widget nor a
// layout and has no object name, so it gets the fixed word "spacer", which the expected lists in
// formLayouts_data() use too.
QString itemName(QLayoutItem* item)
{
    if (QWidget* widget = item->widget())
        return widget->objectName();
    if (QLayout* layout = item->layout())
        return layout->objectName();
    return QStringLiteral("spacer");
}

} // namespace

// Qt Test runs the private slots in the order declared here. A slot whose name ends in _data is
// not a test itself: it fills the table for the slot of the same name, which then runs once for
// each row.
class TestWindowForm : public WindowTest {
    Q_OBJECT

private slots:
    void startsWithHelpOnly();
    void windowSettings();
    void formWidgets_data();
    void formWidgets();
    void formLayouts_data();
    void formLayouts();
    void textsAreLookedUpInMainWindowContext();
    void declaredInterface();
    void dropsAreIgnored();
};

void TestWindowForm::startsWithHelpOnly()
{
    QCOMPARE(logText(), kHelp);
    QVERIFY(lineInSight(QStringLiteral("Select a firmware file by clicking the \"Browse\" button.")));
    QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Waiting to start"));
    QCOMPARE(child<QProgressBar>("progressBar")->value(), 0);
    for (QWidget* control : controls())
        QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
}

void TestWindowForm::windowSettings()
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
    // The size is copied and the window destroyed before the comparison, because a failing
    // QCOMPARE returns from the function at once and would leave the second window behind.
    const QSize initial = unshown->size();
    destroyWindow(unshown);
    QCOMPARE(initial, QSize(698, 427));
    QCOMPARE(m_window->sizePolicy(), QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred));
    QVERIFY(!m_window->autoFillBackground());

    auto* central = child<QWidget>("centralWidget");
    QCOMPARE(m_window->centralWidget(), central);
    QCOMPARE(central->sizePolicy(), QSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding));

    // Comparing size policies includes their stretch factors, so the expected policy needs the
    // vertical stretch of 1 as well. That stretch is what gives the log the spare height of its
    // box.
    QSizePolicy logPolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    logPolicy.setVerticalStretch(1);
    QCOMPARE(child<QTextEdit>("dfuResultsTextEdit")->sizePolicy(), logPolicy);

    // Index 2 is the place between the status text and the start button. spacerItem() returns null
    // for a widget or a nested layout, so the QVERIFY below also proves what kind of item stands
    // there.
    QSpacerItem* spacer = child<QHBoxLayout>("horizontalLayout_5")->itemAt(2)->spacerItem();
    QVERIFY(spacer);
    QCOMPARE(spacer->sizeHint(), QSize(40, 20));
    // Expanding across, the spacer takes the row's spare width and keeps the button at the far
    // end; Minimum downwards means that it asks for no extra height.
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);

    // formLayouts() compares only the order of the items. Here the label and field roles of the
    // first row are checked, and the field is a nested layout, hence layout() and not widget().
    auto* form = child<QFormLayout>("formLayout");
    QCOMPARE(form->itemAt(0, QFormLayout::LabelRole)->widget(), child<QLabel>("fileBrowseLabel"));
    QCOMPARE(form->itemAt(0, QFormLayout::FieldRole)->layout(), child<QHBoxLayout>("horizontalLayout"));

    // The Tab order: the button has to follow the path field directly in the focus chain.
    QCOMPARE(child<QLineEdit>("fileBrowseLineEdit")->nextInFocusChain(), child<QPushButton>("fileBrowseButton"));

    // The three icons come from the resources linked into the library, largest first.
    const QList<QSize> iconSizes{QSize(256, 256), QSize(32, 32), QSize(16, 16)};
    QCOMPARE(m_window->windowIcon().availableSizes(QIcon::Normal, QIcon::Off), iconSizes);
}

// Each row checks one property of one widget, so a failure names the exact property. The value is
// a QVariant so that one column can hold texts, numbers and booleans.
void TestWindowForm::formWidgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("value");

    // The tag only labels the row in the results; the other arguments follow the order of the
    // columns above. QVariant converts implicitly from QString, bool and int, so callers pass
    // plain values.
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
    // With a range of 0 to 1000, a value of 1000 is 100% and one step is 0.1%.
    row("progress-maximum", "progressBar", "QProgressBar", "groupBox", "maximum", 1000);
    row("progress-text-shown", "progressBar", "QProgressBar", "groupBox", "textVisible", true);
}

void TestWindowForm::formWidgets()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QString, property);
    QFETCH(QVariant, value);

    auto* widget = m_window->findChild<QWidget*>(name);
    QVERIFY(widget);
    // The class name must match exactly: a subclass with its own Q_OBJECT would report another
    // name and fail here.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    // A layout never becomes the parent of a widget. "fileBrowseButton" sits in the nested
    // "horizontalLayout", yet its parent is "groupBox_2", the widget that the outermost layout is
    // installed on.
    QCOMPARE(widget->parent()->objectName(), parentName);
    QCOMPARE(widget->property(qPrintable(property)), value);
}

// The items are listed in layout order under the names that itemName() gives. For the form layout
// that means row by row, label before field. An added, removed or moved widget needs its row
// changed here.
void TestWindowForm::formLayouts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("installedOn"); // empty for a layout nested in another one
    QTest::addColumn<int>("spacing");
    QTest::addColumn<QMargins>("margins");
    QTest::addColumn<QStringList>("items");

    const QMargins outer(11, 11, 11, 11);
    const QMargins nested(0, 0, 0, 0); // nested layouts have no margins of their own
    QTest::newRow("central") << "verticalLayout_2" << "QVBoxLayout" << "centralWidget" << 6 << outer
                             << QStringList{"groupBox_2", "verticalLayout"};
    QTest::newRow("step1-box") << "verticalLayout_3" << "QVBoxLayout" << "groupBox_2" << 6 << outer
                               << QStringList{"formLayout"};
    // Nested, but with a margin of its own: QMargins takes left, top, right, bottom, so the 10 is
    // space below the form.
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

void TestWindowForm::formLayouts()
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
    // A nested layout has the enclosing layout as its parent. A top-level one is what its widget's
    // layout() returns, which is never a nested layout, so the two cases need different checks.
    if (installedOn.isEmpty())
        QVERIFY(qobject_cast<QLayout*>(layout->parent()));
    else
        QCOMPARE(m_window->findChild<QWidget*>(installedOn)->layout(), layout);
    QCOMPARE(layout->spacing(), spacing);
    QCOMPARE(layout->contentsMargins(), margins);

    QStringList actual;
    // The whole list is compared, so a missing, extra or reordered item fails, and the message
    // shows where the lists first differ.
    for (int i = 0; i < layout->count(); ++i)
        actual << itemName(layout->itemAt(i));
    QCOMPARE(actual, items);
}

// Checks the lookups in two stages: the form's texts while a window is built, then the messages
// logged when a start is refused. The translator is installed only around each stage.
void TestWindowForm::textsAreLookedUpInMainWindowContext()
{
    MarkingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    MainWindow* window = createWindow();
    QCoreApplication::removeTranslator(&translator);

    // The closing bracket comes after the version, so the title is looked up as one text with the
    // version already in it. The literals are joined by the compiler, which needs MERRIDEX_VERSION
    // to be a string literal.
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
    auto* edit = window->findChild<QTextEdit*>("dfuResultsTextEdit");
    // Clears the help text logged at the start, so that the comparison below sees only what the
    // two refused starts write.
    edit->clear();
    // A path that does not exist gives the first refusal; the empty field further down gives the
    // second.
    window->findChild<QLineEdit*>("fileBrowseLineEdit")->setText(QStringLiteral("/no/such/file"));
    QTest::mouseClick(window->findChild<QPushButton*>("flashButton"), Qt::LeftButton);
    window->findChild<QLineEdit*>("fileBrowseLineEdit")->clear();
    QTest::mouseClick(window->findChild<QPushButton*>("flashButton"), Qt::LeftButton);
    QCoreApplication::removeTranslator(&translator);

    // The first refusal is in brackets, path included, and they close before the line break. "No
    // file selected..." and the help text after each refusal have none, since they were not looked
    // up in this context.
    QCOMPARE(edit->toPlainText(), QStringLiteral("['/no/such/file' does not exist...]\n") + kHelp +
                                      QStringLiteral("\nNo file selected...\n") + kHelp);
    destroyWindow(window);
}

// The window's and the worker's signals and slots, in declaration order, and the name under
// which log records travel between the two threads.
void TestWindowForm::declaredInterface()
{
    // Lists a class's own methods as "access kind signature". Starting at methodOffset() leaves
    // out those inherited from Qt's classes, and moc puts the signals before the slots.
    auto ownMethods = [](const QMetaObject& meta) {
        QStringList methods;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            // There are only two words for each label: whatever is not a signal reads as "slot",
            // and whatever is not public reads as "private".
            const char* kind = method.methodType() == QMetaMethod::Signal ? "signal" : "slot";
            const char* access = method.access() == QMetaMethod::Public ? "public" : "private";
            // methodSignature() is normalised: a parameter declared as const QString& appears as
            // QString, and there are no spaces after the commas. The expected lists have to be
            // written in that form.
            methods << QStringLiteral("%1 %2 %3").arg(QLatin1String(access), QLatin1String(kind),
                                                       QString::fromLatin1(method.methodSignature()));
        }
        return methods;
    };
    QCOMPARE(ownMethods(MainWindow::staticMetaObject),
             (QStringList{"public signal startFlash(QString)", "public signal checkFile(QString)",
                          "private slot browseFiles()", "private slot dfuFlashBinary()", "private slot log(QString)",
                          "private slot resetLog()", "private slot dfuFinished(bool)",
                          "private slot dfuLog(FwUpd::LogMsg)", "private slot dfuProgress(float,QString)",
                          "private slot dfuSucceeded(bool,bool)", "private slot dfuFailed(QString,QStringList)",
                          "private slot dfuFileChecked(QString,bool,QString,QString,bool)",
                          "private slot pathEditingFinished()"}));
    // The parameter lists pair up with the window's: finished(bool) with dfuFinished(bool),
    // progress(float,QString) with dfuProgress(float,QString), startFlash(QString) with
    // run(QString). A change to one side's signature belongs on the other side and in both lists.
    QCOMPARE(ownMethods(DfuWorker::staticMetaObject),
             (QStringList{"public signal finished(bool)", "public signal log(FwUpd::LogMsg)",
                          "public signal progress(float,QString)", "public signal succeeded(bool,bool)",
                          "public signal failed(QString,QStringList)",
                          "public signal fileChecked(QString,bool,QString,QString,bool)", "public slot run(QString)",
                          "public slot checkFile(QString)"}));

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // The lookup by name has to come before qMetaTypeId(), which registers the type itself if
    // nothing has yet. For an unregistered name the id is 0, so the comparison below fails if the
    // application did not register it.
    const int byName = QMetaType::fromName("FwUpd::LogMsg").id();
#else
    const int byName = QMetaType::type("FwUpd::LogMsg");
#endif
    QCOMPARE(byName, qMetaTypeId<FwUpd::LogMsg>());
    QCOMPARE(QByteArray(QMetaType(qMetaTypeId<FwUpd::LogMsg>()).name()), QByteArray("FwUpd::LogMsg"));
}

// Sends the window a drag and a drop directly, with no real drag by the platform, and checks that
// neither is accepted and that the form stays as it started.
void TestWindowForm::dropsAreIgnored()
{
    QVERIFY(!m_window->acceptDrops());

    // Both events keep only a pointer to this object, so it must outlive them.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(m_firmwarePath)});
    const QPoint centre = m_window->rect().center();
    QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window, &enter);
    QVERIFY(!enter.isAccepted());
    QDropEvent drop(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window, &drop);
    QVERIFY(!drop.isAccepted());

    // Neither the path nor the log may show a trace of the drop: the field is still empty and the
    // log holds the help text alone.
    QCOMPARE(child<QLineEdit>("fileBrowseLineEdit")->text(), QString());
    QCOMPARE(logText(), kHelp);
}

// Provides main() with a QApplication, which widgets need. The .moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestWindowForm)
#include "tst_mainwindow_form.moc"
