#include "mainwindow.h"

#include "dfuworker.h"
#include "firmwareline.h"
#include "logview.h"
#include "mainwindowform.h"
#include "steadyheight.h"
#include "updatepresentation.h"
#include "updatethread.h"
#include "verdictdescriptions.h"
#include "windowquestions.h"
#include "wrappinglabel.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <cmath>
#include <string>

// The resources live in the static library merridex_app; without an explicit reference the
// linker drops them. Q_INIT_RESOURCE must be used outside any namespace.
static void initIconResources() { Q_INIT_RESOURCE(resources); }
static void cleanupIconResources() { Q_CLEANUP_RESOURCE(resources); }

namespace {

const char kMakerAddress[] = "https://www.merridex.example/firmware";

const char kHelpText[] =
    "\nSelect a firmware file by clicking the \"Browse\" button.\n"
    "Then, with the MERRIDEX in firmware update mode, click \"Start Update\".\n"
    "\n"
    "To put your MERRIDEX into firmware update mode, disconnect it from USB and DC power. "
    "Then plug in the USB cable while holding down the firmware update button (located next to "
    "the USB socket). If the MERRIDEX is in firmware update mode, then the screen will remain "
    "blank.\n"
    "\n"
    "To get the latest firmware file, and for more detailed instructions, see ";

// Queued connections copy their arguments by meta-type; Qt 5 needs the type registered by
// name before the first queued emission. Once per process is enough.
void registerMetaTypes()
{
    static const int logMsgType = qRegisterMetaType<FwUpd::LogMsg>("FwUpd::LogMsg");
    Q_UNUSED(logMsgType);
}

} // namespace

void MainWindow::enableHighDpiScaling()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#endif
#if QT_VERSION >= QT_VERSION_CHECK(5, 14, 0)
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    registerMetaTypes();
    initIconResources();

    m_ui = std::make_unique<MainWindowForm>();
    m_ui->setupUi(this);
    m_log = std::make_unique<LogView>(m_ui->dfuResultsTextEdit);
    m_presentation = std::make_unique<UpdatePresentation>(this, m_ui->statusTxt, m_ui->noticeTxt, m_ui->flashButton,
                                                          m_ui->progressBar);
    m_verdictDescriptions = std::make_unique<VerdictDescriptions>(m_ui->fileBrowseLineEdit, m_ui->fileBrowseButton);
    // The lines under the path and under the bar come and go without changing the window's height.
    new SteadyHeight(m_ui->centralWidget);

    // The worker lives on a thread of its own with an event loop; each update is one run().
    m_updateThread = std::make_unique<UpdateThread>();
    DfuWorker* worker = m_updateThread->worker();

    connect(m_ui->fileBrowseButton, &QPushButton::released, this, &MainWindow::browseFiles);
    connect(m_ui->flashButton, &QPushButton::released, this, &MainWindow::dfuFlashBinary);
    connect(worker, &DfuWorker::finished, this, &MainWindow::dfuFinished);
    connect(worker, &DfuWorker::log, this, &MainWindow::dfuLog);
    connect(worker, &DfuWorker::progress, this, &MainWindow::dfuProgress);
    connect(this, &MainWindow::startFlash, worker, &DfuWorker::run);
    connect(worker, &DfuWorker::succeeded, this, &MainWindow::dfuSucceeded);
    connect(worker, &DfuWorker::failed, this, &MainWindow::dfuFailed);
    // Enter in the path field starts the update as the button does, with the same checks.
    connect(m_ui->fileBrowseLineEdit, &QLineEdit::returnPressed, this, &MainWindow::dfuFlashBinary);
    // The file is judged when it is chosen, on the worker's thread: no waiting on the GUI thread.
    connect(this, &MainWindow::checkFile, worker, &DfuWorker::checkFile);
    connect(worker, &DfuWorker::fileChecked, this, &MainWindow::dfuFileChecked);
    connect(m_ui->fileBrowseLineEdit, &QLineEdit::editingFinished, this, &MainWindow::pathEditingFinished);
    connect(m_ui->fileBrowseLineEdit, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (text != m_checkedPath)
            showFileVerdict(QString(), false, QString()); // about another path
    });

    m_log->clear();
    showHelp();

    m_icon.addFile(QStringLiteral(":merridex-icon-256.png"), QSize(), QIcon::Normal, QIcon::Off);
    m_icon.addFile(QStringLiteral(":merridex-icon-32.png"), QSize(), QIcon::Normal, QIcon::Off);
    m_icon.addFile(QStringLiteral(":merridex-icon-16.png"), QSize(), QIcon::Normal, QIcon::Off);
    setWindowIcon(m_icon);
}

MainWindow::~MainWindow()
{
    // The window does not close during an update; should it be destroyed during one all the same
    // (the application told to quit), the update goes on to its end before anything else goes.
    disconnect(m_updateThread->worker(), nullptr, this, nullptr);
    // The field loses its focus as the widgets go: nothing is to be judged any more.
    disconnect(m_ui->fileBrowseLineEdit, nullptr, this, nullptr);
    m_updateThread.reset();
    m_presentation.reset();
    m_verdictDescriptions.reset();
    m_log.reset();
    m_ui.reset();
    cleanupIconResources();
    m_icon = QIcon();
}

DfuWorker* MainWindow::worker() const { return m_updateThread->worker(); }

void MainWindow::browseFiles()
{
    // The verdict on the file in the field goes from Browse's description (once the dialog has the
    // focus): back on Browse, a screen reader hears only the verdict on the file chosen now.
    m_verdictDescriptions->show(QString());
    const QString filename =
        QFileDialog::getOpenFileName(this, QStringLiteral("Select dfu binary"), QString(),
                                     QStringLiteral("DFU Binary ( *.dfu.bin *.bin *.dfu );;All Files ( * )"));
    // A cancelled dialog returns an empty name, which empties the field on purpose.
    m_ui->fileBrowseLineEdit->setText(filename);
    requestFileCheck(filename); // the same file again is judged again: it may have changed
}

void MainWindow::pathEditingFinished()
{
    const QString path = m_ui->fileBrowseLineEdit->text();
    if (path != m_checkedPath)
        requestFileCheck(path);
}

void MainWindow::requestFileCheck(const QString& path)
{
    m_checkedPath = path;
    // A folder, or nothing at the path, is told at once, without the worker: the line is in place as
    // the path field loses the focus.
    if (const std::optional<FirmwareLine> told = path.isEmpty() ? std::nullopt : describeWithoutReading(path)) {
        showFileVerdict(told->line, told->good, told->details);
        return;
    }
    showFileVerdict(QString(), false, QString());
    if (!path.isEmpty())
        emit checkFile(path);
}

void MainWindow::dfuFileChecked(const QString& filename, bool good, const QString& line, const QString& details,
                                bool caution)
{
    // A verdict on a path the field no longer holds is of no use.
    if (filename == m_checkedPath && filename == m_ui->fileBrowseLineEdit->text())
        showFileVerdict(line, good, details, caution);
}

void MainWindow::showFileVerdict(const QString& line, bool good, const QString& details, bool caution)
{
    // Start stays available either way: the update reports the same problem in full.
    WrappingLabel* verdict = m_ui->fileCheckTxt;
    const bool amber = good && caution;
    verdict->setPalette((good && !amber) || line.isEmpty()
                            ? QPalette()
                            : ReadableColours::tonePalette(amber ? ReadableColours::Tone::Unverified
                                                                 : ReadableColours::Tone::Failed,
                                                           palette().color(QPalette::Window)));
    verdict->setProperty("good", good);
    verdict->setProperty("caution", caution);
    m_checkedDetails = details;
    verdict->setToolTip(details);
    verdict->setAccessibleDescription(details.isEmpty() ? fileLineDescription() : details);
    verdict->showLine(line);
    // The file's controls tell what was found in the file too, heard once where the focus is.
    m_verdictDescriptions->show(line);
}

void MainWindow::dfuFlashBinary()
{
    // The window only checks that the entry exists (a directory counts); the worker's file
    // loader decides whether it is a usable firmware file.
    QFile file(m_ui->fileBrowseLineEdit->text());
    if (file.exists()) {
        m_presentation->begin();
        m_log->clear();
        log(QStringLiteral("Started update..."));
        // What the file holds, as judged when it was chosen.
        if (!m_checkedDetails.isEmpty() && m_checkedPath == file.fileName())
            log(m_checkedDetails);
        // The focus waits on the status, where each stage is heard, and not in the log, where every
        // line would be read out as it arrives and the result twice.
        m_ui->statusTxt->setFocus(Qt::OtherFocusReason);
        m_presentation->focusHasLeftStart();
        enableControls(false);
        m_ui->progressBar->setValue(0);
        m_updating = true;
        emit startFlash(file.fileName());
        return;
    }

    // A refused start reads as a failure in the status line, and the reason stays in sight above
    // the help text.
    const int reasonBlock = m_log->nextBlock();
    if (file.fileName().isEmpty())
        log(QStringLiteral("No file selected..."));
    else
        log(tr("'%1' does not exist...").arg(file.fileName()));
    showHelp();
    m_log->scrollToShow(reasonBlock, reasonBlock);
    m_presentation->refused(m_log->blockText(reasonBlock));
    // The refusal is heard with the focus on "Start update" (its description), wherever the start came from.
    m_ui->flashButton->setFocus(Qt::OtherFocusReason);
}

void MainWindow::log(const QString& txt) { m_log->append(txt); }

void MainWindow::resetLog() { m_log->clear(); }

void MainWindow::dfuFinished(bool success)
{
    m_updating = false;
    const bool stayOpen = m_closeWhenFinished && !success;
    if (!success)
        m_closeWhenFinished = false; // a failure never goes out of sight with the window
    enableControls(true);
    m_presentation->finish(success, stayOpen);
    // The notice's line takes its text: the lines scrolled into sight below are measured in the
    // log's final height.
    m_log->settleLayout();
    if (success) {
        log(QStringLiteral("Firmware successfully updated"));
        log(m_presentation->closingLine());
    } else {
        const int failedBlock = m_log->nextBlock();
        log(QStringLiteral("Firmware update failed"));
        m_ui->progressBar->setValue(0);
        showHelp();
        // The line that said it would close stands above: this one says why it did not.
        if (stayOpen)
            log(UpdatePresentation::stayedOpenLine());
        // What went wrong, not the help text after it, is what the user must see first.
        m_log->showFirstError(failedBlock);
    }
    // The result is in the log before the focus comes back: the button that gets it carries the
    // result as its description, which a screen reader speaks with the focus, once.
    m_ui->flashButton->setFocus();
    m_presentation->focusHasMoved();

    // A question about closing that is still up now asks about a finished update.
    if (m_closeQuestion)
        WindowQuestions::closeQuestionUpdateEnded(m_closeQuestion, success, m_ui->flashButton->accessibleDescription());
    if (m_closeWhenFinished) {
        m_closeWhenFinished = false;
        close();
    }
}

void MainWindow::dfuLog(const FwUpd::LogMsg& msg)
{
    std::string line;
    if (const char* name = FwUpd::logLevelName(msg.level)) {
        line = name;
        line += ": ";
    }
    line += msg.text;
    const QString text = QString::fromUtf8(line.data(), int(line.size()));
    if (msg.level == FwUpd::LogLevel::Error)
        m_log->appendError(text);
    else
        log(text);
}

void MainWindow::dfuSucceeded(bool verified, bool restarted) { m_presentation->succeeded(verified, restarted); }

void MainWindow::dfuFailed(const QString& error, const QStringList& advice) { m_presentation->failed(error, advice); }

void MainWindow::dfuProgress(float x, const QString& desc)
{
    m_presentation->progress(x, desc);
    // Single precision, halves away from zero (0.0625 gives 63). QProgressBar ignores values
    // outside 0..1000; the guard only keeps lround away from values a long cannot hold.
    const float scaled = x * 1000.0f;
    if (std::isfinite(scaled) && std::fabs(scaled) < 1.0e9f)
        m_ui->progressBar->setValue(int(std::lround(scaled)));
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (m_helpScrolledToTop)
        return;
    m_helpScrolledToTop = true;
    // The help's first line in sight, not its end: once the view has its size and has laid out
    // the text (a view that was at its end before stays there as it grows).
    QTimer::singleShot(0, this, [this] {
        if (!m_updating && m_ui->dfuResultsTextEdit->toPlainText().startsWith(QLatin1String("\nSelect a firmware")))
            m_log->scrollToShow(0, 0);
    });
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!m_updating) {
        event->accept();
        return;
    }
    // The window never goes while the MERRIDEX is being written: a user could take that as the
    // end and unplug it. Once the user chose to close when finished, nothing more is asked.
    event->ignore();
    if (m_closeQuestion || m_closeWhenFinished)
        return;

    if (!WindowQuestions::askCloseWhenFinished(this, m_closeQuestion))
        return; // kept open: the result will stay on screen
    if (!m_updating) {
        event->accept(); // the update ended while the question was up, and the answer is to close
        return;
    }
    m_closeWhenFinished = true;
    log(QStringLiteral("The window will close when the update has finished."));
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        m_presentation->paletteChanged();
        if (!m_ui->fileCheckTxt->isHidden())
            showFileVerdict(m_ui->fileCheckTxt->text(), m_ui->fileCheckTxt->property("good").toBool(),
                            m_checkedDetails, m_ui->fileCheckTxt->property("caution").toBool());
    }
}

void MainWindow::enableControls(bool enabled)
{
    m_ui->flashButton->setEnabled(enabled);
    m_ui->fileBrowseButton->setEnabled(enabled);
    m_ui->fileBrowseLineEdit->setEnabled(enabled);
}

void MainWindow::showHelp()
{
    log(QString::fromUtf8(kHelpText) + QLatin1String(kMakerAddress));
}
