#pragma once
// What the window's tests share: a fixture with a shown window, a test file and a way to reach the
// window's slots, and the helpers that answer its dialogs as a user would.

#include "dfuworker.h"
#include "mainwindow.h"
#include "windowtesting.h"

#include <QColor>
#include <QPointer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextEdit>

#include <functional>
#include <memory>

// What the user saw of a file dialog.
struct SeenFileDialog {
    bool shown = false;
    QString title;
    QStringList filters;
    QString directory;
};

// Closes the next modal dialog as soon as it is up, choosing `path` or cancelling when empty.
std::shared_ptr<SeenFileDialog> answerFileDialog(const QString& path);

// What the user saw of a message box, and whether one came up at all.
struct SeenMessageBox {
    bool shown = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QString informativeText;
    QStringList buttons;
    QString acceptButton; // the button with the accepting role
    QString rejectButton; // the button with the rejecting role
    QString defaultButton;
    QString escapeButton;
    QString textWhenAnswered; // the text when the user answered (after `meanwhile` ran)
    QString titleWhenAnswered;
    bool buttonsHaveIcons = false; // any button with an icon of its own
    QStringList buttonsWhenAnswered; // the buttons then, sorted
    QString focusedWhenAnswered;     // the focused button then, with its description
};

// Answers the next message box as soon as it is up, as a user would: clicking the button with
// the text `answer`, pressing Enter when `answer` is "\n", or pressing Escape when it is empty. `meanwhile`, when given, runs
// while the box is up, before the answer. The poll lives with `owner`.
std::shared_ptr<SeenMessageBox> answerMessageBox(QObject* owner, const QString& answer,
                                                 std::function<void()> meanwhile = {});

// Every message box (or other dialog than the file dialog) that comes up while it lives, by class
// and title. Each is answered at once as Escape would (for the close question: "Keep open"), so that
// a box nobody expected cannot hold up a test.
class DialogWatch : public QObject {
public:
    DialogWatch();
    ~DialogWatch() override;
    QStringList seen;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// What a screen reader says as it follows the focus: the name and the description of the control
// that gets the focus, then each new name or description of the control that has it. (Qt hands its
// accessibility events only to a platform bridge, which the offscreen platform lacks: the focused
// control is looked at after every event instead; scripts/check-accessibility listens to the real
// bridge.)
class ScreenReaderModel : public QObject {
public:
    // Follows the controls of `window` (a dialog's own controls go as the dialog does, and a control
    // that is being destroyed has no accessible interface to ask).
    explicit ScreenReaderModel(QWidget* window);
    ~ScreenReaderModel() override;
    // How many of the things said since `from` hold `text`.
    int heard(const QString& text, int from = 0) const;

    QStringList said;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void look();
    QWidget* m_window;
    QPointer<QWidget> m_focused;
    QString m_name;
    QString m_description;
};

// WCAG 2 contrast ratio of two colours (1 to 21).
double contrastRatio(const QColor& a, const QColor& b);
QPalette paletteWith(const QColor& window, const QColor& text);

// A shown window for every test function, with a test file that exists (the window does not read it).
// The tests reach the window as its user and its worker do: through its controls and the worker's
// signals.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

protected:
    MainWindow* createWindow();
    static void destroyWindow(MainWindow* window);
    void startUpdateWithoutWorker(const QString& path);

    template <typename T>
    T* child(const char* name) const
    {
        return formChild<T>(m_window, name);
    }
    // The worker whose signals the window follows: a test emits them as the engine's reports would
    // come, on the window's thread.
    DfuWorker* worker() const { return m_window->worker(); }
    QString logText() const { return child<QTextEdit>("dfuResultsTextEdit")->toPlainText(); }
    QColor statusColour() const { return child<QLabel>("statusTxt")->palette().color(QPalette::WindowText); }
    QColor normalColour() const { return child<QLabel>("statusLabel")->palette().color(QPalette::WindowText); }
    bool lineInSight(const QString& line) const;
    QList<QWidget*> controls() const
    {
        return {child<QPushButton>("flashButton"), child<QPushButton>("fileBrowseButton"),
                child<QLineEdit>("fileBrowseLineEdit")};
    }

    const QString kHelp = helpText();
    QTemporaryDir m_tmp;
    QString m_firmwarePath;
    MainWindow* m_window = nullptr;
};
