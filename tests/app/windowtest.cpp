#include "windowtest.h"

#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <QTextBlock>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cmath>

// Closes the next modal dialog as soon as it is up, choosing `path` or cancelling when empty.
std::shared_ptr<SeenFileDialog> answerFileDialog(const QString& path)
{
    auto seen = std::make_shared<SeenFileDialog>();
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, path, seen] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        poll->deleteLater();
        poll->stop();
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


static QString buttonText(QAbstractButton* button) { return button ? button->text() : QString(); }

// Answers the next message box as soon as it is up, as a user would: clicking the button with
// the text `answer`, pressing Enter when `answer` is "\n", or pressing Escape when it is empty. `meanwhile`, when given, runs
// while the box is up, before the answer. The poll lives with `owner`.
std::shared_ptr<SeenMessageBox> answerMessageBox(QObject* owner, const QString& answer,
                                                 std::function<void()> meanwhile)
{
    auto seen = std::make_shared<SeenMessageBox>();
    auto* poll = new QTimer(owner);
    QObject::connect(poll, &QTimer::timeout, [poll, seen, answer, meanwhile] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        // As a window manager does with a new window (the offscreen platform does not): the
        // question gets the focus, on its default button.
        if (!box->isActiveWindow()) {
            box->activateWindow();
            return;
        }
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
        if (meanwhile)
            meanwhile();
        seen->textWhenAnswered = box->text();
        seen->titleWhenAnswered = box->windowTitle();
        QAbstractButton* chosen = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            seen->buttonsWhenAnswered << button->text();
            seen->buttonsHaveIcons = seen->buttonsHaveIcons || !button->icon().isNull();
            if (button->text() == answer)
                chosen = button;
        }
        seen->buttonsWhenAnswered.sort();
        if (auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget()))
            seen->focusedWhenAnswered = focused->text() + QStringLiteral(": ") + focused->accessibleDescription();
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

DialogWatch::DialogWatch() { qApp->installEventFilter(this); }

DialogWatch::~DialogWatch() { qApp->removeEventFilter(this); }

bool DialogWatch::eventFilter(QObject* watched, QEvent* event)
{
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (event->type() == QEvent::Show && dialog && !qobject_cast<QFileDialog*>(dialog)) {
        seen << QStringLiteral("%1 \"%2\"").arg(QLatin1String(dialog->metaObject()->className()), dialog->windowTitle());
        QTimer::singleShot(0, dialog, [dialog] { QTest::keyClick(dialog, Qt::Key_Escape); });
    }
    return QObject::eventFilter(watched, event);
}

ScreenReaderModel::ScreenReaderModel(QWidget* window) : m_window(window)
{
    // The control that has the focus already: what it says from now on.
    QWidget* focused = QApplication::focusWidget();
    m_focused = focused && focused->window() == m_window ? focused : nullptr;
    if (m_focused) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(m_focused);
        m_name = iface->text(QAccessible::Name);
        m_description = iface->text(QAccessible::Description);
    }
    qApp->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        look(); // what the control that had the focus said last
        m_focused = now && now->window() == m_window ? now : nullptr;
        if (!m_focused) {
            if (now)
                said << QStringLiteral("(%1)").arg(now->objectName()); // in a dialog
            return;
        }
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(now);
        m_name = iface->text(QAccessible::Name);
        m_description = iface->text(QAccessible::Description);
        said << m_name + (m_description.isEmpty() ? QString() : QStringLiteral(", ") + m_description);
    });
}

ScreenReaderModel::~ScreenReaderModel() { qApp->removeEventFilter(this); }

int ScreenReaderModel::heard(const QString& text, int from) const
{
    int count = 0;
    for (int i = from; i < said.size(); ++i)
        count += said.at(i).contains(text);
    return count;
}

void ScreenReaderModel::look()
{
    if (!m_focused)
        return;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(m_focused);
    const QString name = iface->text(QAccessible::Name);
    const QString description = iface->text(QAccessible::Description);
    if (name != m_name)
        said << name;
    if (description != m_description)
        said << description;
    m_name = name;
    m_description = description;
}

bool ScreenReaderModel::eventFilter(QObject* watched, QEvent* event)
{
    look();
    return QObject::eventFilter(watched, event);
}

// WCAG 2 contrast ratio of two colours (1 to 21).
double contrastRatio(const QColor& a, const QColor& b)
{
    auto luminance = [](const QColor& colour) {
        auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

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

void WindowTest::initTestCase()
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
    QCOMPARE(firmware.write("not checked by the window"), qint64(25));
}

void WindowTest::init() { m_window = createWindow(); }

void WindowTest::cleanup()
{
    destroyWindow(m_window);
    m_window = nullptr;
}

MainWindow* WindowTest::createWindow()
{
    auto* window = new MainWindow;
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        qWarning("window not exposed");
    return window;
}

// The window joins its worker thread and deletes the thread and the worker with itself.
void WindowTest::destroyWindow(MainWindow* window)
{
    QPointer<DfuWorker> worker = window->worker();
    QPointer<QThread> thread = worker->thread();
    delete window;
    if (thread || worker)
        qFatal("the worker thread or the worker outlived the window");
}

// Starts an update through the button with the worker cut off, so that only the window's own
// reaction is seen.
void WindowTest::startUpdateWithoutWorker(const QString& path)
{
    QVERIFY(QObject::disconnect(m_window, &MainWindow::startFlash, m_window->worker(), &DfuWorker::run));
    child<QLineEdit>("fileBrowseLineEdit")->setText(path);
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
}

// Whether the first line of the log view that reads `line` is inside the view's visible area.
bool WindowTest::lineInSight(const QString& line) const
{
    auto* edit = child<QTextEdit>("dfuResultsTextEdit");
    for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next())
        if (block.text() == line)
            return edit->viewport()->rect().contains(edit->cursorRect(QTextCursor(block)));
    qWarning("no line \"%s\" in the log view", qPrintable(line));
    return false;
}
