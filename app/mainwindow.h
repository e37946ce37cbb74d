#pragma once

#include "metatypes.h"

#include <QDateTime>
#include <QIcon>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QString>

class DfuWorker;
struct MainWindowForm;
class UpdatePresentation;
class QCloseEvent;
class QEvent;
class QShowEvent;
class QThread;

// The application's one window: step 1 picks a firmware file, step 2 starts the update and
// shows its log, status and progress. The update itself runs in a DfuWorker on a thread the
// window owns; the two meet only through queued signals.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Qt 5 scales nothing by itself: turns its high-DPI scaling on, with the platform's scale factor
    // taken as it is (125 % stays 125 %). Called before the application object is created.
    static void enableHighDpiScaling();

signals:
    void startFlash(QString filename);
    // Asks the worker to judge the file at filename for the MERRIDEX (no USB traffic).
    void checkFile(QString filename);

protected:
    // While an update runs the window stays: it asks whether to close once the update has ended.
    void closeEvent(QCloseEvent* event) override;
    // The help text opens with its first line in sight.
    void showEvent(QShowEvent* event) override;
    // A new palette (a dark or light theme chosen while the window is open) recolours "Failed".
    void changeEvent(QEvent* event) override;
    // The lines scrolled into sight stay there when the log's height changes after the scroll.
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void browseFiles();
    void dfuFlashBinary();
    void log(const QString& txt);
    void resetLog();
    void dfuFinished(bool success);
    void dfuLog(const FwUpd::LogMsg& msg);
    void dfuProgress(float x, const QString& desc);
    void dfuSucceeded(bool verified, bool restarted);
    void dfuFileChecked(const QString& filename, bool good, const QString& line, const QString& details, bool caution);
    void pathEditingFinished();

private:
    friend class TestableWindow;
    friend class TestEndToEnd;
    friend class TestScaling;
    friend class WindowTest;

    void enableControls(bool enabled);
    void requestFileCheck(const QString& path);
    void showFileVerdict(const QString& line, bool good, const QString& details, bool caution = false);
    bool confirmUpdateAgain();
    void showHelp();
    // Runs the pending layout now, so that the log has its final height.
    void settleLayout();
    void scrollToShow(int firstBlock, int keyBlock);
    int nextLogBlock() const;

    MainWindowForm* m_ui = nullptr;
    UpdatePresentation* m_presentation = nullptr;
    QThread* m_workerThread = nullptr;
    DfuWorker* m_worker = nullptr;
    QIcon m_icon;
    bool m_updating = false;          // from startFlash to dfuFinished
    bool m_closeWhenFinished = false; // the user asked to close once the update has succeeded
    QPointer<QMessageBox> m_closeQuestion; // while the question is up
    int m_firstErrorBlock = -1;       // the log view's block of the update's first Error record
    bool m_helpScrolledToTop = false;
    // The blocks scrollToShow last brought into sight (-1: none), until a new line or the user scrolls.
    int m_shownFirstBlock = -1;
    int m_shownKeyBlock = -1;
    QString m_checkedPath;            // the path the verdict under the field is about
    QString m_checkedDetails;         // and what it holds, in technical terms (logged at Start)
    // The file of the last update that succeeded, as it was then: the same file again asks first.
    QString m_writtenPath;
    qint64 m_writtenSize = -1;
    QDateTime m_writtenModified;
};
