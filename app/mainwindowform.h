#pragma once
// The window's form: the widget tree with its object names, texts and settings, built once, and
// what assistive technology is told about each part. The widgets are children of the window; this
// is the table of pointers into them.

#include <QString>

class QFormLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QSpacerItem;
class QTextEdit;
class QVBoxLayout;
class QWidget;
class WrappingLabel;

struct MainWindowForm {
    QWidget* centralWidget;
    QVBoxLayout* verticalLayout_2;
    QGroupBox* groupBox_2;
    QVBoxLayout* verticalLayout_3;
    QFormLayout* formLayout;
    QLabel* fileBrowseLabel;
    WrappingLabel* fileCheckTxt;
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
    WrappingLabel* noticeTxt;

    void setupUi(QMainWindow* window);
    void retranslateUi(QMainWindow* window);
};

// What "Start update" does, for assistive technology; after an update its description is the result.
QString startButtonDescription();
// What the path field is, for assistive technology; a verdict on the file follows it.
QString pathFieldDescription();
// What Browse does; a verdict on the file follows it.
QString browseButtonDescription();
// What the line under the path is, for a verdict that has no technical summary.
QString fileLineDescription();
