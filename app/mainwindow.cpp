#include "mainwindow.h"

#include "dfuworker.h"
#include "updatesettings.h"
#include "version.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QCloseEvent>
#include <QColor>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProgressBar>
#include <QResizeEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "firmwarecheck.h"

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

// The colours of the status text for a failure (an update that failed, a start that was refused), a
// verified success and a success that was not verified, as long as they stand out enough from the
// window's background (see readableColour).
const QColor kFailureColour(192, 0, 0);
const QColor kVerifiedColour(0, 128, 0);
const QColor kUnverifiedColour(176, 96, 0);
// The least contrast ratio for normal text (WCAG 2, level AA).
constexpr double kMinimumContrast = 4.5;
// The description the engine gives a failed update; a refused start shows it too.
const char kFailedStatus[] = "Failed";

// Queued connections copy their arguments by meta-type; Qt 5 needs the type registered by
// name before the first queued emission. Once per process is enough.
void registerMetaTypes()
{
    static const int logMsgType = qRegisterMetaType<FwUpd::LogMsg>("FwUpd::LogMsg");
    Q_UNUSED(logMsgType);
}

// WCAG 2 relative luminance of an sRGB colour: 0 for black, 1 for white.
double relativeLuminance(const QColor& colour)
{
    auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A colour made darker on a light background or lighter on a dark one until it reads at the least
// contrast; toward black or white one of the two always gets there.
QColor readableColour(const QColor& base, const QColor& background)
{
    const QColor extreme = relativeLuminance(background) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
    QColor colour = base;
    for (int step = 1; contrastRatio(colour, background) < kMinimumContrast && step <= 20; ++step) {
        const double t = step / 20.0;
        colour = QColor::fromRgbF(base.redF() + (extreme.redF() - base.redF()) * t,
                                  base.greenF() + (extreme.greenF() - base.greenF()) * t,
                                  base.blueF() + (extreme.blueF() - base.blueF()) * t);
    }
    return colour;
}

// The status text. Its name is the text alone: "Status:" is its label (the label-for relation), so a
// screen reader says "Status: Success" once. QLabel announces the change of its name itself;
// progress reports repeat their text many times, and those stay quiet.
void showStatusText(QLabel* status, const QString& text)
{
    if (status->text() != text)
        status->setText(text);
}

// A label whose lines wrap, asking for the height its lines need at the width it has: QLabel's
// own hint guesses a width, and the window would keep the height of lines it does not show.
class WrappingLabel : public QLabel {
public:
    explicit WrappingLabel(QWidget* parent) : QLabel(parent)
    {
        setWordWrap(true);
        // Its hints follow its width (below). Left to height-for-width, the window's layout would
        // reserve the height of the lines at the narrowest width the window could take, and a
        // window cannot be smaller than that.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        policy.setHeightForWidth(false);
        setSizePolicy(policy);
    }
    QSize sizeHint() const override { return fitted(QLabel::sizeHint()); }
    // At least its lines at the width it has been given: no line is cut off.
    QSize minimumSizeHint() const override
    {
        QSize hint = QLabel::minimumSizeHint();
        if (testAttribute(Qt::WA_Resized) && width() > 0 && !text().isEmpty())
            hint.setHeight(heightForWidth(width()));
        return hint;
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        if (event->oldSize().width() != event->size().width())
            updateGeometry();
    }

private:
    QSize fitted(QSize hint) const
    {
        // Before the layout has given it a width, the width of its parent is the better guess.
        const int w = testAttribute(Qt::WA_Resized) || !parentWidget() ? width() : parentWidget()->contentsRect().width();
        if (w > 0 && !text().isEmpty())
            hint.setHeight(heightForWidth(w));
        return hint;
    }
};

// What "Start update" does, for assistive technology; after an update its description is the result.
QString startButtonDescription()
{
    return MainWindow::tr("Write the chosen firmware file into the MERRIDEX, which must be in firmware update mode.");
}

// A label that shows nothing takes no room.
void showLine(QLabel* label, const QString& text)
{
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

// "About 40 seconds left." / "About 3 minutes left.", rounded up, so the bar is not outrun.
QString timeLeftText(double seconds)
{
    if (seconds < 55)
        return MainWindow::tr("About %1 seconds left.").arg(std::max(5, int(std::ceil(seconds / 5)) * 5));
    return MainWindow::tr("About %1 minutes left.").arg(int(std::ceil(seconds / 60)));
}

} // namespace

// The table of pointers into the form. The widgets themselves are children of the window.
struct MainWindow::Form {
    QWidget* centralWidget;
    QVBoxLayout* verticalLayout_2;
    QGroupBox* groupBox_2;
    QVBoxLayout* verticalLayout_3;
    QFormLayout* formLayout;
    QLabel* fileBrowseLabel;
    QLabel* fileCheckTxt;
    QHBoxLayout* horizontalLayout;
    QLineEdit* fileBrowseLineEdit;
    QPushButton* fileBrowseButton;
    QVBoxLayout* verticalLayout;
    QGroupBox* groupBox;
    QVBoxLayout* verticalLayout_4;
    QHBoxLayout* horizontalLayout_5;
    QLabel* statusLabel;
    QLabel* statusTxt;
    QSpacerItem* horizontalSpacer;
    QPushButton* flashButton;
    QTextEdit* dfuResultsTextEdit;
    QHBoxLayout* horizontalLayout_3;
    QLabel* label_2;
    QProgressBar* progressBar;
    QLabel* noticeTxt;

    void setupUi(MainWindow* window);
    void retranslateUi(MainWindow* window);
};

void MainWindow::Form::setupUi(MainWindow* window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(698, 427);
    QSizePolicy windowPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    windowPolicy.setHorizontalStretch(0);
    windowPolicy.setVerticalStretch(0);
    windowPolicy.setHeightForWidth(window->sizePolicy().hasHeightForWidth());
    window->setSizePolicy(windowPolicy);
    window->setAcceptDrops(false);
    window->setAutoFillBackground(false);

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    QSizePolicy centralPolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    centralPolicy.setHeightForWidth(centralWidget->sizePolicy().hasHeightForWidth());
    centralWidget->setSizePolicy(centralPolicy);

    verticalLayout_2 = new QVBoxLayout(centralWidget);
    verticalLayout_2->setSpacing(6);
    verticalLayout_2->setContentsMargins(11, 11, 11, 11);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));

    // Step 1: the file.
    groupBox_2 = new QGroupBox(centralWidget);
    groupBox_2->setObjectName(QStringLiteral("groupBox_2"));
    verticalLayout_3 = new QVBoxLayout(groupBox_2);
    verticalLayout_3->setSpacing(6);
    verticalLayout_3->setContentsMargins(11, 11, 11, 11);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    formLayout = new QFormLayout();
    formLayout->setSpacing(6);
    formLayout->setObjectName(QStringLiteral("formLayout"));
    formLayout->setContentsMargins(-1, -1, -1, 10);
    fileBrowseLabel = new QLabel(groupBox_2);
    fileBrowseLabel->setObjectName(QStringLiteral("fileBrowseLabel"));
    formLayout->setWidget(0, QFormLayout::LabelRole, fileBrowseLabel);
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setSpacing(6);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    fileBrowseLineEdit = new QLineEdit(groupBox_2);
    fileBrowseLineEdit->setObjectName(QStringLiteral("fileBrowseLineEdit"));
    fileBrowseLineEdit->setReadOnly(false);
    horizontalLayout->addWidget(fileBrowseLineEdit);
    fileBrowseButton = new QPushButton(groupBox_2);
    fileBrowseButton->setObjectName(QStringLiteral("fileBrowseButton"));
    horizontalLayout->addWidget(fileBrowseButton);
    formLayout->setLayout(0, QFormLayout::FieldRole, horizontalLayout);
    // The verdict on the chosen file, under the path; hidden until there is one.
    fileCheckTxt = new WrappingLabel(groupBox_2);
    fileCheckTxt->setObjectName(QStringLiteral("fileCheckTxt"));
    fileCheckTxt->setTextFormat(Qt::PlainText);
    fileCheckTxt->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fileCheckTxt->setVisible(false);
    formLayout->setWidget(1, QFormLayout::FieldRole, fileCheckTxt);
    verticalLayout_3->addLayout(formLayout);
    verticalLayout_2->addWidget(groupBox_2);

    // Step 2: start, log, status and progress.
    verticalLayout = new QVBoxLayout();
    verticalLayout->setSpacing(6);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    groupBox = new QGroupBox(centralWidget);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    verticalLayout_4 = new QVBoxLayout(groupBox);
    verticalLayout_4->setSpacing(6);
    verticalLayout_4->setContentsMargins(11, 11, 11, 11);
    verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));
    horizontalLayout_5 = new QHBoxLayout();
    horizontalLayout_5->setSpacing(6);
    horizontalLayout_5->setObjectName(QStringLiteral("horizontalLayout_5"));
    statusLabel = new QLabel(groupBox);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    horizontalLayout_5->addWidget(statusLabel);
    statusTxt = new QLabel(groupBox);
    statusTxt->setObjectName(QStringLiteral("statusTxt"));
    horizontalLayout_5->addWidget(statusTxt);
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_5->addItem(horizontalSpacer);
    flashButton = new QPushButton(groupBox);
    flashButton->setObjectName(QStringLiteral("flashButton"));
    flashButton->setDefault(true);
    horizontalLayout_5->addWidget(flashButton);
    verticalLayout_4->addLayout(horizontalLayout_5);

    dfuResultsTextEdit = new QTextEdit(groupBox);
    dfuResultsTextEdit->setObjectName(QStringLiteral("dfuResultsTextEdit"));
    QSizePolicy logPolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    logPolicy.setHorizontalStretch(0);
    logPolicy.setVerticalStretch(1);
    logPolicy.setHeightForWidth(dfuResultsTextEdit->sizePolicy().hasHeightForWidth());
    dfuResultsTextEdit->setSizePolicy(logPolicy);
    dfuResultsTextEdit->setReadOnly(true);
    verticalLayout_4->addWidget(dfuResultsTextEdit);

    horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setSpacing(6);
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    label_2 = new QLabel(groupBox);
    label_2->setObjectName(QStringLiteral("label_2"));
    horizontalLayout_3->addWidget(label_2);
    progressBar = new QProgressBar(groupBox);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setMaximum(1000);
    progressBar->setValue(0);
    progressBar->setTextVisible(true);
    horizontalLayout_3->addWidget(progressBar);
    verticalLayout_4->addLayout(horizontalLayout_3);
    // Under the bar while the device is written ("do not unplug", the time left), and after a
    // success that was not verified; hidden otherwise.
    noticeTxt = new WrappingLabel(groupBox);
    noticeTxt->setObjectName(QStringLiteral("noticeTxt"));
    noticeTxt->setTextFormat(Qt::PlainText);
    noticeTxt->setVisible(false);
    verticalLayout_4->addWidget(noticeTxt);
    verticalLayout->addWidget(groupBox);
    verticalLayout_2->addLayout(verticalLayout);

    window->setCentralWidget(centralWidget);
    QWidget::setTabOrder(fileBrowseLineEdit, fileBrowseButton);
    fileBrowseLabel->setBuddy(fileBrowseLineEdit);
    // The status can be reached with Tab, and "Status:" is its label for assistive technology.
    statusTxt->setFocusPolicy(Qt::TabFocus);
    statusLabel->setBuddy(statusTxt);

    retranslateUi(window);

    // As a generated form does; no slot here follows the on_<object>_<signal> pattern.
    QMetaObject::connectSlotsByName(window);
}

void MainWindow::Form::retranslateUi(MainWindow* window)
{
    window->setWindowTitle(MainWindow::tr("MERRIDEX updater v" MERRIDEX_VERSION));
    groupBox_2->setTitle(MainWindow::tr("Step 1: Select firmware update file"));
    fileBrowseLabel->setText(MainWindow::tr("Firmware file:"));
    fileBrowseLineEdit->setPlaceholderText(MainWindow::tr("Select file"));
    fileBrowseButton->setText(MainWindow::tr("Browse"));
    groupBox->setTitle(MainWindow::tr("Step 2: Apply firmware update"));
    statusLabel->setText(MainWindow::tr("Status:"));
    statusTxt->setText(MainWindow::tr("Waiting to start"));
    flashButton->setText(MainWindow::tr("Start update"));
    label_2->setText(MainWindow::tr("Update progress:"));

    // For screen readers: what each part is and, where it helps, what it does.
    fileBrowseLineEdit->setAccessibleName(MainWindow::tr("Firmware file"));
    fileBrowseLineEdit->setAccessibleDescription(
        MainWindow::tr("The path of the .dfu file to write into the MERRIDEX. Press Enter to start the update."));
    fileBrowseButton->setAccessibleName(MainWindow::tr("Browse"));
    fileBrowseButton->setAccessibleDescription(MainWindow::tr("Choose the firmware file in a file dialog."));
    flashButton->setAccessibleName(MainWindow::tr("Start update"));
    flashButton->setAccessibleDescription(startButtonDescription());
    statusTxt->setAccessibleDescription(MainWindow::tr("What the update is doing, or how it ended."));
    dfuResultsTextEdit->setAccessibleName(MainWindow::tr("Update log"));
    dfuResultsTextEdit->setAccessibleDescription(
        MainWindow::tr("The messages of the update, and help when it did not succeed."));
    progressBar->setAccessibleName(MainWindow::tr("Update progress"));
    progressBar->setAccessibleDescription(MainWindow::tr("How much of the update is done."));
    fileCheckTxt->setAccessibleDescription(MainWindow::tr("What the chosen file holds, or why it cannot be used."));
}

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

    m_ui = new Form;
    m_ui->setupUi(this);
    // At a fractional display scale (150 %) Windows draws the first column of a letter that starts
    // at a label's left edge (the stem of an F or a U) just outside the label, where it is cut off.
    // One pixel of room keeps every label's text whole.
    for (QLabel* label : findChildren<QLabel*>())
        label->setContentsMargins(1, 0, 0, 0);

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
            showLine(m_ui->fileCheckTxt, QString()); // about another path
    });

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
    showLine(m_ui->fileCheckTxt, QString());
    if (!path.isEmpty())
        emit checkFile(path);
}

void MainWindow::dfuFileChecked(const QString& filename, bool good, const QString& line)
{
    // A verdict on a path the field no longer holds is of no use.
    if (filename == m_checkedPath && filename == m_ui->fileBrowseLineEdit->text())
        showFileVerdict(line, good);
}

void MainWindow::showFileVerdict(const QString& line, bool good)
{
    // Start stays available either way: the update reports the same problem in full.
    QPalette palette;
    if (!good)
        palette.setColor(QPalette::WindowText, readableColour(kFailureColour, this->palette().color(QPalette::Window)));
    m_ui->fileCheckTxt->setPalette(palette);
    m_ui->fileCheckTxt->setProperty("good", good);
    showLine(m_ui->fileCheckTxt, line);
}

bool MainWindow::confirmUpdateAgain()
{
    const QFileInfo info(m_ui->fileBrowseLineEdit->text());
    if (m_writtenPath.isEmpty() || info.absoluteFilePath() != m_writtenPath || info.size() != m_writtenSize ||
        info.lastModified() != m_writtenModified)
        return true;
    // Right after a success a second Enter would start again with a device that has left its
    // update mode: ask first, and let Enter mean "Cancel".
    QMessageBox box(QMessageBox::Question, tr("Update again?"),
                    tr("The MERRIDEX already holds this firmware. Update it again?"), QMessageBox::NoButton, this);
    QPushButton* again = box.addButton(tr("Update again"), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    cancel->setText(tr("Cancel"));
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == again;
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
        m_firstErrorText.clear();
        m_adviceText.clear();
        m_writeClock.invalidate();
        showNotice(QString());
        m_ui->flashButton->setAccessibleDescription(startButtonDescription()); // until the next result
        m_ui->dfuResultsTextEdit->clear();
        log(QStringLiteral("Started update..."));
        enableControls(false);
        m_ui->progressBar->setValue(0);
        showStatusFailed(false);
        m_firstErrorBlock = -1;
        m_verified = false;
        m_restarted = false;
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
    setStatus(QLatin1String(kFailedStatus));
    showStatusFailed(true);
    scrollToShow(reasonBlock, reasonBlock);
    m_ui->flashButton->setAccessibleDescription(
        tr("Failed: %1").arg(m_ui->dfuResultsTextEdit->document()->findBlockByNumber(reasonBlock).text()));
}

void MainWindow::log(const QString& txt)
{
    m_ui->dfuResultsTextEdit->append(txt);
    QScrollBar* scrollBar = m_ui->dfuResultsTextEdit->verticalScrollBar();
    scrollBar->setValue(scrollBar->maximum());
}

void MainWindow::resetLog() { m_ui->dfuResultsTextEdit->clear(); }

void MainWindow::dfuFinished(bool success)
{
    m_updating = false;
    enableControls(true);
    showNotice(success && !m_verified
                   ? tr("Written, but not verified: the MERRIDEX could not read all of the new firmware back.")
                   : QString());
    // The notice's line gives its room to the log, or takes it: the lines scrolled into sight
    // below are measured in the log's final height.
    settleLayout();
    if (success) {
        log(QStringLiteral("Firmware successfully updated"));
        log(closingLine());
        setStatusColour(m_verified ? StatusVerified : StatusUnverified);
        const QFileInfo info(m_ui->fileBrowseLineEdit->text());
        m_writtenPath = info.absoluteFilePath();
        m_writtenSize = info.size();
        m_writtenModified = info.lastModified();
    } else {
        const int failedBlock = nextLogBlock();
        log(QStringLiteral("Firmware update failed"));
        m_ui->progressBar->setValue(0);
        showHelp();
        showStatusFailed(true);
        // What went wrong, not the help text after it, is what the user must see first.
        scrollToShow(0, m_firstErrorBlock >= 0 ? m_firstErrorBlock : failedBlock);
    }
    // The result is in the log before the focus comes back: the button that gets it carries the
    // result as its description, which a screen reader speaks with the focus.
    m_ui->flashButton->setAccessibleDescription(resultForScreenReader(success));
    m_ui->flashButton->setFocus();

    // A question about closing that is still up now asks about a finished update: its text and
    // its buttons change together.
    if (m_closeQuestion) {
        m_closeQuestion->setText(success ? tr("The update has finished.") : tr("The update has failed."));
        m_closeQuestion->setInformativeText(
            tr("The MERRIDEX is no longer being written. Keep the window open to read the result, or close it now."));
        if (QAbstractButton* closeButton = m_closeQuestion->button(QMessageBox::Ok))
            closeButton->setText(tr("Close"));
    }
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
    if (msg.level == FwUpd::LogLevel::Error && m_firstErrorBlock < 0) {
        m_firstErrorBlock = nextLogBlock();
        m_firstErrorText = QString::fromStdString(msg.text).trimmed();
    } else if (msg.level == FwUpd::LogLevel::Warning && m_firstErrorBlock >= 0) {
        m_adviceText = QString::fromStdString(msg.text).trimmed(); // the last word on the failure
    }
    log(QString::fromUtf8(line.data(), int(line.size())));
}

void MainWindow::dfuSucceeded(bool verified, bool restarted)
{
    m_verified = verified;
    m_restarted = restarted;
}

QString MainWindow::closingLine() const
{
    // Only what the engine knows: a read-back that matched, and a leave request that restarted it.
    const QString device = QString::fromUtf8(UpdateSettings::kDeviceName);
    if (m_verified && m_restarted)
        return tr("The %1 holds the new firmware: it was read back and matches the file. It has restarted and can "
                  "be unplugged.")
            .arg(device);
    if (m_restarted)
        return tr("The %1 has restarted with its new firmware and can be unplugged.").arg(device);
    if (m_verified)
        return tr("The %1 holds the new firmware: it was read back and matches the file. It can be unplugged.")
            .arg(device);
    return tr("The new firmware was written to the %1. It can be unplugged.").arg(device);
}

QString MainWindow::resultForScreenReader(bool success) const
{
    if (success)
        return tr("Success. %1").arg(closingLine()) +
               (m_ui->noticeTxt->text().isEmpty() ? QString() : QLatin1Char(' ') + m_ui->noticeTxt->text());
    const QString cause = !m_adviceText.isEmpty() ? m_adviceText : m_firstErrorText;
    return cause.isEmpty() ? tr("Firmware update failed.") : tr("Firmware update failed. %1").arg(cause);
}

void MainWindow::showNotice(const QString& text) { showLine(m_ui->noticeTxt, text); }

void MainWindow::updateTimeLeft(float fraction)
{
    // From the first report after the search on, the device is being written (then read back).
    if (!m_writeClock.isValid()) {
        m_writeClock.start();
        m_writeStart = fraction;
    }
    QString line = tr("Do not unplug the MERRIDEX until the update has ended.");
    // Known once the bar has moved for a while: the rate so far, over what is left.
    const double elapsed = m_writeClock.elapsed() / 1000.0;
    const double done = double(fraction) - m_writeStart;
    if (elapsed >= 2.0 && done > 0.01)
        line += QLatin1Char(' ') + timeLeftText(elapsed * (1.0 - double(fraction)) / done);
    showNotice(line);
}

void MainWindow::dfuProgress(float x, const QString& desc)
{
    setStatus(desc);
    if (m_updating && x > 0.0f && x < 1.0f)
        updateTimeLeft(x);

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

    if (!askCloseWhenFinished())
        return; // kept open: the result will stay on screen
    if (!m_updating) {
        event->accept(); // the update ended while the question was up
        return;
    }
    m_closeWhenFinished = true;
    log(QStringLiteral("The window will close when the update has finished."));
}

bool MainWindow::askCloseWhenFinished()
{
    QMessageBox box(QMessageBox::Question, tr("Update in progress"), tr("The MERRIDEX is still being updated."),
                    QMessageBox::NoButton, this);
    box.setInformativeText(
        tr("The window stays open until the update has ended: do not unplug the MERRIDEX while it is being "
           "written.\n\nChoose \"Close when finished\" to have the window close by itself when the update has "
           "ended, or \"Keep open\" to see its result."));
    // The roles say what each button does to the close request, so the platform's order and
    // icons fit: closing is the accepting answer, keeping the window cancels the close.
    QPushButton* closeButton = box.addButton(QMessageBox::Ok);
    closeButton->setText(tr("Close when finished"));
    QPushButton* keepButton = box.addButton(QMessageBox::Cancel);
    keepButton->setText(tr("Keep open"));
    box.setDefaultButton(keepButton);
    box.setEscapeButton(keepButton);

    m_closeQuestion = &box;
    box.exec();
    m_closeQuestion = nullptr;
    return box.clickedButton() == closeButton;
}

void MainWindow::setStatusColour(int kind)
{
    m_statusColour = kind;
    // A palette resolves only the roles set in it: the label takes every other colour from its
    // parent. Without a role set, it takes its parent's colours again.
    QPalette palette;
    // The label draws no background of its own: it stands on the window's (already the new one
    // when the window's palette changes, before the children have taken it).
    const QColor background = this->palette().color(QPalette::Window);
    if (kind == StatusFailed)
        palette.setColor(QPalette::WindowText, readableColour(kFailureColour, background));
    else if (kind == StatusVerified)
        palette.setColor(QPalette::WindowText, readableColour(kVerifiedColour, background));
    else if (kind == StatusUnverified)
        palette.setColor(QPalette::WindowText, readableColour(kUnverifiedColour, background));
    m_ui->statusTxt->setPalette(palette);
    m_ui->noticeTxt->setPalette(palette);
}

void MainWindow::setStatus(const QString& text) { showStatusText(m_ui->statusTxt, text); }

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        if (m_statusColour != StatusNormal)
            setStatusColour(m_statusColour);
        if (m_ui->fileCheckTxt->isVisibleTo(this))
            showFileVerdict(m_ui->fileCheckTxt->text(), m_ui->fileCheckTxt->property("good").toBool());
    }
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
    QAbstractTextDocumentLayout* layout = document->documentLayout();
    const QRectF firstRect = layout->blockBoundingRect(first);
    const QRectF keyRect = layout->blockBoundingRect(key);
    const int viewHeight = m_ui->dfuResultsTextEdit->viewport()->height();
    const qreal top = keyRect.bottom() - firstRect.top() <= viewHeight ? firstRect.top() : keyRect.top();
    m_ui->dfuResultsTextEdit->verticalScrollBar()->setValue(int(std::max<qreal>(0, top - document->documentMargin())));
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
