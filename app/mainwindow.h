#pragma once

#include "metatypes.h"

#include <QIcon>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QString>

class DfuWorker;
class QCloseEvent;
class QEvent;
class QThread;

// The application's one window: step 1 picks a firmware file, step 2 starts the update and
// shows its log, status and progress. The update itself runs in a DfuWorker on a thread the
// window owns; the two meet only through queued signals.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

signals:
    void startFlash(QString filename);

protected:
    // While an update runs the window stays: it asks whether to close once the update has ended.
    void closeEvent(QCloseEvent* event) override;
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

private:
    struct Form;
    friend class TestMainWindow;
    friend class TestEndToEnd;

    void enableControls(bool enabled);
    void showHelp();
    bool askCloseWhenFinished();
    void showStatusFailed(bool failed);
    void setStatus(const QString& text);
    QString closingLine() const;
    void scrollToShow(int firstBlock, int keyBlock);
    int nextLogBlock() const;

    Form* m_ui = nullptr;
    QThread* m_workerThread = nullptr;
    DfuWorker* m_worker = nullptr;
    QIcon m_icon;
    bool m_updating = false;          // from startFlash to dfuFinished
    bool m_closeWhenFinished = false; // the user asked to close once the update has ended
    QPointer<QMessageBox> m_closeQuestion; // while the question is up
    int m_firstErrorBlock = -1;       // the log view's block of the update's first Error record
    bool m_statusFailed = false;      // the status shows a failure in its own colour
    bool m_verified = false;          // the engine read the new firmware back and it matched
    bool m_restarted = false;         // the device was told to leave its update mode
};
