/*
 * Builds the window's widgets and layouts in one pass and then fills in their texts. setupUi
 * creates the tree from the outside in, links labels, focus order and size policies, and calls
 * retranslateUi once every pointer is set. The four description functions keep sentences for
 * assistive technology in one place, because the same wording is needed here and wherever a
 * description is later extended or put back. Texts go through the local tr, so they share the
 * "MainWindow" translation context.
 */
#include "mainwindowform.h"

#include "version.h"
#include "wrappinglabel.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {
// The form's texts are looked up in the window's context.
QString tr(const char* text) { return QCoreApplication::translate("MainWindow", text); }
} // namespace

// UpdatePresentation::focusHasLeftStart compares the button's current description with this text
// and restores it when they differ, so retranslateUi has to set the very same sentence.
QString startButtonDescription()
{
    return tr("Write the chosen firmware file into the MERRIDEX, which must be in firmware update mode.");
}

QString pathFieldDescription()
{
    return tr("The path of the .dfu file to write into the MERRIDEX. Press Enter to start the update.");
}

QString browseButtonDescription() { return tr("Choose the firmware file in a file dialog."); }

QString fileLineDescription() { return tr("What the chosen file holds, or why it cannot be used."); }

// The struct gives its pointers no initial values, so none of them may be read before this has
// run. Widgets get their owner through the parent passed to them, and layouts made without a
// parent get theirs when they are added to another layout.
void MainWindowForm::setupUi(QMainWindow* window)
{
    // A name that the caller has already given the window is kept.
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(698, 427);
    QSizePolicy windowPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    windowPolicy.setHorizontalStretch(0);
    windowPolicy.setVerticalStretch(0);
    // A new policy starts without the height-for-width flag, so it is copied from the current one
    // before that is replaced. The same is done for the central widget and the log.
    windowPolicy.setHeightForWidth(window->sizePolicy().hasHeightForWidth());
    window->setSizePolicy(windowPolicy);
    window->setAcceptDrops(false);
    window->setAutoFillBackground(false);

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    // MinimumExpanding makes the size hint the least size as well, so a growing hint would push up
    // the window's least height. SteadyHeight counters this with an explicit minimum height, which
    // takes precedence over the hint.
    QSizePolicy centralPolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    centralPolicy.setHeightForWidth(centralWidget->sizePolicy().hasHeightForWidth());
    centralWidget->setSizePolicy(centralPolicy);

    // Passing the widget to the constructor installs the layout on it, so no separate setLayout
    // call is needed.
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
    // A margin of -1 leaves that side at its default, which is 0 for a layout nested in another;
    // only the bottom gets 10 pixels of its own.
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
    // The path and its button share the field cell of row 0. The verdict goes into the field cell
    // of row 1 with no label beside it, which lines it up under the path.
    formLayout->setLayout(0, QFormLayout::FieldRole, horizontalLayout);
    // The verdict on the chosen file, under the path; hidden until there is one.
    fileCheckTxt = new WrappingLabel(groupBox_2);
    fileCheckTxt->setObjectName(QStringLiteral("fileCheckTxt"));
    // QLabel derives a focus policy from these flags and replaces the one it had, so the Tab focus
    // for this label has to be set after this call, as it is further down.
    fileCheckTxt->setTextInteractionFlags(Qt::TextSelectableByMouse);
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
    // The expanding spacer takes the row's spare width, which keeps the status at the left and the
    // start button at the right.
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
    // With a stretch of 1 the log takes the spare height ahead of the rows whose stretch is 0, and
    // it is also what gives way when a line appears under the bar.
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
    // A range of 0 to 1000 lets the bar move in tenths of a percent, while its text still shows
    // whole percents: a value of 425 reads 42 %.
    progressBar->setMaximum(1000);
    progressBar->setValue(0);
    progressBar->setTextVisible(true);
    horizontalLayout_3->addWidget(progressBar);
    verticalLayout_4->addLayout(horizontalLayout_3);
    // Under the bar while the device is written ("do not unplug", the time left), and after a
    // success that was not verified; hidden otherwise.
    noticeTxt = new WrappingLabel(groupBox);
    noticeTxt->setObjectName(QStringLiteral("noticeTxt"));
    verticalLayout_4->addWidget(noticeTxt);
    verticalLayout->addWidget(groupBox);
    verticalLayout_2->addLayout(verticalLayout);

    window->setCentralWidget(centralWidget);
    // Each setTabOrder call only places its second widget after its first, so the chain from path
    // to Browse to verdict depends on this call coming before the one that starts from Browse.
    QWidget::setTabOrder(fileBrowseLineEdit, fileBrowseButton);
    fileBrowseLabel->setBuddy(fileBrowseLineEdit);
    // The status can be reached with Tab, and "Status:" is its label for assistive technology.
    statusTxt->setFocusPolicy(Qt::TabFocus);
    statusLabel->setBuddy(statusTxt);
    // The verdict on the file is reached with Tab right after the file's own controls.
    fileCheckTxt->setFocusPolicy(Qt::TabFocus);
    QWidget::setTabOrder(fileBrowseButton, fileCheckTxt);

    // This has to follow the creation of all the widgets, because it dereferences their pointers
    // without a check.
    retranslateUi(window);

    // At a fractional display scale (150 %) Windows draws the first column of a letter that starts
    // at a label's left edge (the stem of an F or a U) just outside the label, where it is cut off.
    // One pixel of room keeps every label's text whole.
    for (QLabel* label : window->findChildren<QLabel*>())
        label->setContentsMargins(1, 0, 0, 0);

    // As a generated form does; no slot here follows the on_<object>_<signal> pattern.
    QMetaObject::connectSlotsByName(window);
}

// Can be called again to look the texts up anew, but it also puts the status text and the
// accessible descriptions back to their opening state, replacing a result shown there. The texts
// of the verdict and of the line under the bar are not touched.
void MainWindowForm::retranslateUi(QMainWindow* window)
{
    // The version macro must be a string literal: it is joined to the title at compile time and is
    // therefore part of the text that is looked up.
    window->setWindowTitle(tr("MERRIDEX updater v" MERRIDEX_VERSION));
    groupBox_2->setTitle(tr("Step 1: Select firmware update file"));
    fileBrowseLabel->setText(tr("Firmware file:"));
    fileBrowseLineEdit->setPlaceholderText(tr("Select file"));
    fileBrowseButton->setText(tr("Browse"));
    groupBox->setTitle(tr("Step 2: Apply firmware update"));
    statusLabel->setText(tr("Status:"));
    statusTxt->setText(tr("Waiting to start"));
    flashButton->setText(tr("Start update"));
    label_2->setText(tr("Update progress:"));

    // For screen readers: what each part is and, where it helps, what it does.
    fileBrowseLineEdit->setAccessibleName(tr("Firmware file"));
    fileBrowseLineEdit->setAccessibleDescription(pathFieldDescription());
    fileBrowseButton->setAccessibleName(tr("Browse"));
    fileBrowseButton->setAccessibleDescription(browseButtonDescription());
    flashButton->setAccessibleName(tr("Start update"));
    flashButton->setAccessibleDescription(startButtonDescription());
    // Only a description is set here, because UpdatePresentation gives the status its accessible
    // name, starting from the label's text at that moment; the form must therefore have its texts
    // first.
    statusTxt->setAccessibleDescription(tr("What the update is doing, or how it ended."));
    dfuResultsTextEdit->setAccessibleName(tr("Update log"));
    dfuResultsTextEdit->setAccessibleDescription(
        tr("The messages of the update, and help when it did not succeed."));
    progressBar->setAccessibleName(tr("Update progress"));
    progressBar->setAccessibleDescription(tr("How much of the update is done."));
    fileCheckTxt->setAccessibleDescription(fileLineDescription());
}
