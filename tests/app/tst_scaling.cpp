// The window at every display scale and with larger fonts: it starts at its size in
// device-independent pixels, no text is clipped, and the first line of the help and of a failure
// stay in view. The scale comes from QT_SCALE_FACTOR (one run per scale, see CMakeLists.txt).
#include "dfuworker.h"
#include "mainwindow.h"
#include "windowtesting.h"

#include "dfusebuilder.h"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QWindow>
#include <QTemporaryDir>
#include <QtTest>

class TestScaling : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void everyTextFits_data();
    void everyTextFits();

private:
    void startWindow(qreal fontScale);
    QStringList clippedTexts() const;
    bool lineWhollyInSight(const QString& line) const;
    template <typename T>
    T* child(const char* name) const
    {
        return formChild<T>(m_window, name);
    }

    QFont m_defaultFont;
    MainWindow* m_window = nullptr;
};

void TestScaling::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
    m_defaultFont = QApplication::font();
}

void TestScaling::cleanup()
{
    delete m_window;
    m_window = nullptr;
    QApplication::setFont(m_defaultFont);
}

void TestScaling::startWindow(qreal fontScale)
{
    QFont font = m_defaultFont;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * fontScale);
    else
        font.setPixelSize(qRound(font.pixelSize() * fontScale));
    QApplication::setFont(font);
    m_window = new MainWindow;
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

// Every label, button and group box title that shows is as wide (and as high) as its text needs;
// a label that wraps is as high as its lines need at its width.
QStringList TestScaling::clippedTexts() const
{
    QStringList clipped;
    for (QWidget* widget : m_window->findChildren<QWidget*>()) {
        if (!widget->isVisible())
            continue;
        QString text;
        QSize needed;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            text = label->text();
            needed = label->wordWrap() ? QSize(0, label->heightForWidth(label->width())) : label->minimumSizeHint();
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            text = button->text();
            needed = button->minimumSizeHint();
        } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
            text = box->title();
            needed = QSize(box->fontMetrics().horizontalAdvance(text), box->fontMetrics().height());
        } else {
            continue;
        }
        if (widget->width() < needed.width() || widget->height() < needed.height())
            clipped << QStringLiteral("%1 \"%2\": %3x%4 for %5x%6")
                           .arg(widget->objectName(), text)
                           .arg(widget->width())
                           .arg(widget->height())
                           .arg(needed.width())
                           .arg(needed.height());
    }
    return clipped;
}

// The first line of the log view that reads `line`, from its top to its bottom, inside the view.
bool TestScaling::lineWhollyInSight(const QString& line) const
{
    auto* edit = child<QTextEdit>("dfuResultsTextEdit");
    for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next()) {
        if (block.text() != line)
            continue;
        const QRectF rect = edit->document()->documentLayout()->blockBoundingRect(block);
        const qreal top = rect.top() - edit->verticalScrollBar()->value();
        const qreal firstLineBottom = top + edit->fontMetrics().height();
        return top >= 0 && firstLineBottom <= edit->viewport()->height();
    }
    qWarning("no line \"%s\" in the log view", qPrintable(line));
    return false;
}

void TestScaling::everyTextFits_data()
{
    QTest::addColumn<qreal>("fontScale");
    QTest::newRow("default-font") << qreal(1.0);
    // The fonts of a system set to 144 dots per inch without scaling the window.
    QTest::newRow("font-dpi-144") << qreal(1.5);
}

void TestScaling::everyTextFits()
{
    QFETCH(qreal, fontScale);

    const qreal scale = qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qgetenv("QT_SCALE_FACTOR").toDouble() : 1.0;
    startWindow(fontScale);
    // Qt scales the window: its size is in device-independent pixels, the device's are more. A
    // factor of 125 or 150 % is passed through as it is, never rounded to a whole one (on Qt 5 the
    // offscreen screen's own 100 dpi adds a little to every factor).
    const qreal ratio = m_window->windowHandle()->devicePixelRatio();
    QVERIFY2(ratio >= scale, qPrintable(QString::number(ratio)));
    if (!qFuzzyCompare(scale, qreal(qRound(scale))))
        QVERIFY2(!qFuzzyCompare(ratio, qreal(qRound(ratio))), qPrintable(QString::number(ratio)));
    // 698 x 427, unless the form needs more for its fonts.
    QCOMPARE(m_window->size(), QSize(698, 427).expandedTo(m_window->minimumSizeHint()));
    QVERIFY2(clippedTexts().isEmpty(), qPrintable(clippedTexts().join(QLatin1Char('\n'))));
    QTRY_VERIFY(lineWhollyInSight(QStringLiteral("Select a firmware file by clicking the \"Browse\" button.")));

    // The busiest moment: a verdict under the path, the notice under the bar, then a failure.
    // The longest of the verdicts a chosen file can get: a file that does not say that it is
    // MERRIDEX firmware, its target named with as many letters as the line shows.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString notNamed = writeTestFile(
        folder.path(), QStringLiteral("other.dfu"),
        TestSupport::DfuseBuilder().target(0, std::string(40, 'W')).element(0x08000000, 1024 * 1024).build());
    child<QLineEdit>("fileBrowseLineEdit")->setText(notNamed);
    emit child<QLineEdit>("fileBrowseLineEdit")->editingFinished();
    QTRY_VERIFY(child<QLabel>("fileCheckTxt")->isVisible());
    QVERIFY(QObject::disconnect(m_window, &MainWindow::startFlash, nullptr, nullptr));
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
    emit m_window->worker()->progress(0.3f, QStringLiteral("Downloading"));
    QVERIFY(child<QLabel>("noticeTxt")->isVisible());
    // The layout settles as it does on screen (a while on a slow machine).
    QTRY_VERIFY2(clippedTexts().isEmpty(), qPrintable(clippedTexts().join(QLatin1Char('\n'))));

    for (int i = 0; i < 12; ++i)
        emit m_window->worker()->log(FwUpd::LogMsg{FwUpd::LogLevel::Warning, 0, "Missing suffix: DFU suffix CRC does not match"});
    emit m_window->worker()->log(FwUpd::LogMsg{FwUpd::LogLevel::Error, 5, "No matching DFU capable USB device found"});
    emit m_window->worker()->log(FwUpd::LogMsg{FwUpd::LogLevel::Warning, 0,
                                   "No MERRIDEX in firmware update mode was found. Most often the MERRIDEX is not in "
                                   "its update mode (its screen stays blank in that mode), or its USB cable is "
                                   "charge-only: use a cable that also carries data."});
    emit m_window->worker()->finished(false);
    QTRY_VERIFY2(clippedTexts().isEmpty(), qPrintable(clippedTexts().join(QLatin1Char('\n'))));
    QTRY_VERIFY(lineWhollyInSight(QStringLiteral("Error: No matching DFU capable USB device found")));
}

int main(int argc, char* argv[])
{
    // As the application's entry does, before the application object.
    MainWindow::enableHighDpiScaling();
    QApplication app(argc, argv);
    TestScaling test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_scaling.moc"
