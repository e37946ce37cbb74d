#pragma once

#include "metatypes.h"

#include <QIcon>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

class DfuWorker;
class LogView;
struct MainWindowForm;
class UpdatePresentation;
class UpdateThread;
class VerdictDescriptions;
class QCloseEvent;
class QEvent;
class QShowEvent;

// The application's one window: step 1 picks a firmware file, step 2 starts the update and
// shows its log, status and progress. The update itself runs in a DfuWorker on a thread the
// window owns; the two meet only through queued signals. The window keeps the flow (choose,
// start, finish, close); its parts show the log (LogView) and the course and the result
// (UpdatePresentation).
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Qt 5 scales nothing by itself: turns its high-DPI scaling on, with the platform's scale factor
    // taken as it is (125 % stays 125 %). Called before the application object is created.
    static void enableHighDpiScaling();

    // The worker that runs the updates on the window's thread for them: what it reports through its
    // signals is what the window shows.
    DfuWorker* worker() const;
    // How the course and the result of an update are shown.
    UpdatePresentation& presentation() const { return *m_presentation; }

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

private slots:
    void browseFiles();
    void dfuFlashBinary();
    void log(const QString& txt);
    void resetLog();
    void dfuFinished(bool success);
    void dfuLog(const FwUpd::LogMsg& msg);
    void dfuProgress(float x, const QString& desc);
    void dfuSucceeded(bool verified, bool restarted);
    void dfuFailed(const QString& error, const QStringList& advice);
    void dfuFileChecked(const QString& filename, bool good, const QString& line, const QString& details, bool caution);
    void pathEditingFinished();

private:
    void enableControls(bool enabled);
    void requestFileCheck(const QString& path);
    void showFileVerdict(const QString& line, bool good, const QString& details, bool caution = false);
    void showHelp();

    std::unique_ptr<MainWindowForm> m_ui;
    std::unique_ptr<LogView> m_log;
    std::unique_ptr<UpdatePresentation> m_presentation;
    std::unique_ptr<VerdictDescriptions> m_verdictDescriptions;
    std::unique_ptr<UpdateThread> m_updateThread;
    QIcon m_icon;
    bool m_updating = false;          // from startFlash to dfuFinished
    bool m_closeWhenFinished = false; // the user asked to close once the update has succeeded
    QPointer<QMessageBox> m_closeQuestion; // while the question is up
    bool m_helpScrolledToTop = false;
    QString m_checkedPath;            // the path the verdict under the field is about
    QString m_checkedDetails;         // and what it holds, in technical terms (logged at Start)
};
