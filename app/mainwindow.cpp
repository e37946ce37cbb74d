#include "mainwindow.h"

#include "dfuworker.h"
#include "firmwareline.h"
#include "mainwindowform.h"
#include "updatepresentation.h"
#include "windowquestions.h"
#include "wrappinglabel.h"

#include <QAbstractTextDocumentLayout>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <algorithm>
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

    m_ui = new MainWindowForm;
    m_ui->setupUi(this);
    m_presentation =
        new UpdatePresentation(this, m_ui->statusTxt, m_ui->noticeTxt, m_ui->flashButton, m_ui->progressBar);

    // The worker lives on a thread of its own with an event loop; each update is one run().
    m_workerThread = new QThread;
    m_worker = new DfuWorker;
    m_worker->moveToThread(m_workerThread);
    m_workerThread->start();

    connect(m_ui->fileBrowseButton, &QPushButton::released, this, &MainWindow::browseFiles);
    connect(m_ui->flashButton, &QPushButton::released, this, &MainWindow::dfuFlashBinary);
    connect(m_worker, &DfuWorker::finished, this, &MainWindow::dfuFinished);
    connect(m_worker, &DfuWorker::log, this, &MainWindow::dfuLog);
    connect(m_worker, &DfuWorker::progress, this, &MainWindow::dfuProgress);
    connect(this, &MainWindow::startFlash, m_worker, &DfuWorker::run);
    connect(m_worker, &DfuWorker::succeeded, this, &MainWindow::dfuSucceeded);
    // Enter in the path field starts the update as the button does, with the same checks.
    connect(m_ui->fileBrowseLineEdit, &QLineEdit::returnPressed, this, &MainWindow::dfuFlashBinary);
    // The file is judged when it is chosen, on the worker's thread: no waiting on the GUI thread.
    connect(this, &MainWindow::checkFile, m_worker, &DfuWorker::checkFile);
    connect(m_worker, &DfuWorker::fileChecked, this, &MainWindow::dfuFileChecked);
    connect(m_ui->fileBrowseLineEdit, &QLineEdit::editingFinished, this, &MainWindow::pathEditingFinished);
    connect(m_ui->fileBrowseLineEdit, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (text != m_checkedPath)
            showFileVerdict(QString(), false, QString()); // about another path
    });

    // The layout may settle (the room under the bar, a verdict line) after the log was scrolled.
    m_ui->dfuResultsTextEdit->viewport()->installEventFilter(this);
    connect(m_ui->dfuResultsTextEdit->verticalScrollBar(), &QScrollBar::actionTriggered, this,
            [this] { m_shownFirstBlock = m_shownKeyBlock = -1; });

    m_ui->dfuResultsTextEdit->clear();
    showHelp();

    m_icon.addFile(QStringLiteral(":merridex-icon-256.png"), QSize(), QIcon::Normal, QIcon::Off);
    m_icon.addFile(QStringLiteral(":merridex-icon-32.png"), QSize(), QIcon::Normal, QIcon::Off);
    m_icon.addFile(QStringLiteral(":merridex-icon-16.png"), QSize(), QIcon::Normal, QIcon::Off);
    setWindowIcon(m_icon);
}

MainWindow::~MainWindow()
{
    // The engine cannot stop an update part-way, and ending the process under a running update
    // could cut a USB transfer and leave the MERRIDEX half-written. The window does not close
    // during an update; should it be destroyed during one all the same (the application told to
    // quit), the update goes on to its end: the thread's event loop ends after the current run,
    // and the thread is joined before anything else goes away.
    disconnect(m_worker, nullptr, this, nullptr);
    // The field loses its focus as the widgets go: nothing is to be judged any more.
    disconnect(m_ui->fileBrowseLineEdit, nullptr, this, nullptr);
    m_workerThread->quit();
    m_workerThread->wait();
    delete m_worker;
    m_worker = nullptr;
    delete m_workerThread;
    m_workerThread = nullptr;

    delete m_presentation;
    m_presentation = nullptr;
    delete m_ui;
    m_ui = nullptr;
    cleanupIconResources();
    m_icon = QIcon();
}

void MainWindow::browseFiles()
{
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
    // A folder, or nothing at the path, is told at once: when the path field loses the focus, the
    // verdict is in place before the next control takes it, and a screen reader hears it once, with
    // that control, not again when a later verdict changes its description.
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
    // The file's controls tell what was found in the file too: a screen reader says the verdict where
    // the focus is when it arrives (back on Browse after the dialog, or on the field), and again
    // with the field.
    auto describe = [&line](QWidget* control, const QString& description) {
        const QString withVerdict = line.isEmpty() ? description : description + QLatin1Char(' ') + line;
        if (control->accessibleDescription() != withVerdict)
            control->setAccessibleDescription(withVerdict);
    };
    describe(m_ui->fileBrowseLineEdit, pathFieldDescription());
    describe(m_ui->fileBrowseButton, browseButtonDescription());
}

bool MainWindow::confirmUpdateAgain()
{
    const QFileInfo info(m_ui->fileBrowseLineEdit->text());
    if (m_writtenPath.isEmpty() || info.absoluteFilePath() != m_writtenPath || info.size() != m_writtenSize ||
        info.lastModified() != m_writtenModified)
        return true;
    return WindowQuestions::askUpdateAgain(this, m_presentation->restarted());
}

void MainWindow::dfuFlashBinary()
{
    // The window only checks that the entry exists (a directory counts); the worker's file
    // loader decides whether it is a usable firmware file.
    QFile file(m_ui->fileBrowseLineEdit->text());
    if (file.exists()) {
        if (!confirmUpdateAgain())
            return;
        m_writtenPath.clear();
        m_presentation->begin();
        m_ui->dfuResultsTextEdit->clear();
        log(QStringLiteral("Started update..."));
        // What the file holds, as judged when it was chosen.
        if (!m_checkedDetails.isEmpty() && m_checkedPath == file.fileName())
            log(m_checkedDetails);
        // The focus waits on the status, where each stage is heard, and not in the log, where every
        // line would be read out as it arrives and the result twice.
        m_ui->statusTxt->setFocus(Qt::OtherFocusReason);
        enableControls(false);
        m_ui->progressBar->setValue(0);
        m_firstErrorBlock = -1;
        m_updating = true;
        emit startFlash(file.fileName());
        return;
    }

    // A refused start reads as a failure in the status line, and the reason stays in sight above
    // the help text.
    const int reasonBlock = nextLogBlock();
    if (file.fileName().isEmpty())
        log(QStringLiteral("No file selected..."));
    else
        log(tr("'%1' does not exist...").arg(file.fileName()));
    showHelp();
    scrollToShow(reasonBlock, reasonBlock);
    m_presentation->refused(m_ui->dfuResultsTextEdit->document()->findBlockByNumber(reasonBlock).text());
    // The refusal is heard with the focus on "Start update" (its description), wherever the start came from.
    m_ui->flashButton->setFocus(Qt::OtherFocusReason);
}

void MainWindow::log(const QString& txt)
{
    m_ui->dfuResultsTextEdit->append(txt);
    m_shownFirstBlock = m_shownKeyBlock = -1;
    QScrollBar* scrollBar = m_ui->dfuResultsTextEdit->verticalScrollBar();
    scrollBar->setValue(scrollBar->maximum());
}

void MainWindow::resetLog()
{
    m_ui->dfuResultsTextEdit->clear();
    m_shownFirstBlock = m_shownKeyBlock = -1;
}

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
    settleLayout();
    if (success) {
        log(QStringLiteral("Firmware successfully updated"));
        log(m_presentation->closingLine());
        const QFileInfo info(m_ui->fileBrowseLineEdit->text());
        m_writtenPath = info.absoluteFilePath();
        m_writtenSize = info.size();
        m_writtenModified = info.lastModified();
    } else {
        const int failedBlock = nextLogBlock();
        log(QStringLiteral("Firmware update failed"));
        m_ui->progressBar->setValue(0);
        showHelp();
        // What went wrong, not the help text after it, is what the user must see first.
        scrollToShow(0, m_firstErrorBlock >= 0 ? m_firstErrorBlock : failedBlock);
    }
    // The result is in the log before the focus comes back: the button that gets it carries the
    // result as its description, which a screen reader speaks with the focus, once.
    m_ui->flashButton->setFocus();
    m_presentation->focusHasMoved();

    // A question about closing that is still up now asks about a finished update.
    if (m_closeQuestion)
        WindowQuestions::closeQuestionUpdateEnded(m_closeQuestion, success);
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
    if (msg.level == FwUpd::LogLevel::Error && m_firstErrorBlock < 0)
        m_firstErrorBlock = nextLogBlock();
    m_presentation->noteRecord(msg);
    log(QString::fromUtf8(line.data(), int(line.size())));
}

void MainWindow::dfuSucceeded(bool verified, bool restarted) { m_presentation->succeeded(verified, restarted); }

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
            scrollToShow(0, 0);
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

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_ui->dfuResultsTextEdit->viewport() && event->type() == QEvent::Resize && m_shownKeyBlock >= 0) {
        const int first = m_shownFirstBlock;
        const int key = m_shownKeyBlock;
        // After the view has taken its new size and laid out its text again.
        QTimer::singleShot(0, this, [this, first, key] {
            if (m_shownFirstBlock == first && m_shownKeyBlock == key)
                scrollToShow(first, key);
        });
    }
    return QMainWindow::eventFilter(watched, event);
}

int MainWindow::nextLogBlock() const
{
    // log() appends a new paragraph; into an empty view it goes into the one empty block.
    const QTextDocument* document = m_ui->dfuResultsTextEdit->document();
    return document->isEmpty() ? 0 : document->blockCount();
}

void MainWindow::settleLayout()
{
    // From the window's layout down to the log's own: each may resize the widgets of the next.
    QList<QLayout*> layouts;
    for (QWidget* widget = m_ui->dfuResultsTextEdit->parentWidget(); widget; widget = widget->parentWidget())
        if (QLayout* layout = widget->layout())
            layouts.prepend(layout);
    for (QLayout* layout : layouts)
        layout->activate();
}

void MainWindow::scrollToShow(int firstBlock, int keyBlock)
{
    // Everything from firstBlock through keyBlock when it fits in the view; otherwise keyBlock
    // at the top, with what follows it below.
    QTextDocument* document = m_ui->dfuResultsTextEdit->document();
    const QTextBlock first = document->findBlockByNumber(firstBlock);
    const QTextBlock key = document->findBlockByNumber(keyBlock);
    if (!first.isValid() || !key.isValid())
        return;
    m_shownFirstBlock = firstBlock;
    m_shownKeyBlock = keyBlock;
    QAbstractTextDocumentLayout* layout = document->documentLayout();
    const QRectF firstRect = layout->blockBoundingRect(first);
    const QRectF keyRect = layout->blockBoundingRect(key);
    const int viewHeight = m_ui->dfuResultsTextEdit->viewport()->height();
    // The view starts at a block's top less the document's margin, which takes room in it too.
    const qreal firstTop = std::max<qreal>(0, firstRect.top() - document->documentMargin());
    const qreal top = keyRect.bottom() - firstTop <= viewHeight ? firstTop
                                                                 : std::max<qreal>(0, keyRect.top() - document->documentMargin());
    m_ui->dfuResultsTextEdit->verticalScrollBar()->setValue(int(top));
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
