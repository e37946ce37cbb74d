// Readable colours: the status, its lines and the progress bar on light and dark palettes.
#include "windowtest.h"

#include <QAccessible>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QTextBlock>
#include <QTextEdit>
#include <QThread>
#include <QTranslator>
#include <QtTest>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

class TestWindowColours : public WindowTest {
    Q_OBJECT

private slots:
    void failedReadsOnLightAndDarkPalettes_data();
    void failedReadsOnLightAndDarkPalettes();
    void successColoursReadOnLightAndDarkPalettes_data();
    void successColoursReadOnLightAndDarkPalettes();
    void progressTextReadsInItsPixels_data();
    void progressTextReadsInItsPixels();
    void statusColoursReadInTheirPixels_data();
    void statusColoursReadInTheirPixels();
};

void TestWindowColours::failedReadsOnLightAndDarkPalettes_data()
{
    QTest::addColumn<QPalette>("first");
    QTest::addColumn<QPalette>("then"); // the theme changes while "Failed" shows

    const QPalette light = paletteWith(QColor(239, 239, 239), Qt::black);
    const QPalette white = paletteWith(Qt::white, Qt::black);
    const QPalette dark = paletteWith(QColor(53, 53, 53), Qt::white);
    const QPalette black = paletteWith(QColor(30, 30, 30), QColor(220, 220, 220));
    const QPalette grey = paletteWith(QColor(118, 118, 118), Qt::white);
    QTest::newRow("light-then-dark") << light << dark;
    QTest::newRow("dark-then-light") << dark << white;
    QTest::newRow("near-black-then-grey") << black << grey;
}

// "Failed" keeps a contrast of at least 4.8:1 (above WCAG AA's 4.5:1 for normal text) against the
// window's background, whatever the palette.
void TestWindowColours::failedReadsOnLightAndDarkPalettes()
{
    QFETCH(QPalette, first);
    QFETCH(QPalette, then);

    auto* status = child<QLabel>("statusTxt");
    auto check = [&](const QPalette& palette) {
        const QColor text = status->palette().color(QPalette::WindowText);
        const QColor background = palette.color(QPalette::Window);
        QCOMPARE(status->palette().color(QPalette::Window), background);
        // 4.8:1 where any colour can reach it; on a mid-grey where not even black does, WCAG's 4.5:1.
        const double best = std::max(contrastRatio(Qt::black, background), contrastRatio(Qt::white, background));
        QVERIFY2(contrastRatio(text, background) >= (best >= 4.8 ? 4.8 : 4.5),
                 qPrintable(QStringLiteral("%1 on %2: %3:1")
                                .arg(text.name(), background.name())
                                .arg(contrastRatio(text, background), 0, 'f', 2)));
        // Still a red: its red channel leads.
        QVERIFY2(text.red() > text.green() && text.red() > text.blue(), qPrintable(text.name()));
    };

    m_window->setPalette(first);
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton); // empty field: refused
    QCOMPARE(status->text(), QStringLiteral("Failed"));
    check(first);
    m_window->setPalette(then);
    check(then);

    // A new start ends the failure colour.
    startUpdateWithoutWorker(m_firmwarePath);
    QCOMPARE(statusColour(), then.color(QPalette::WindowText));
}

void TestWindowColours::successColoursReadOnLightAndDarkPalettes_data()
{
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QPalette>("first");
    QTest::addColumn<QPalette>("then");

    const QPalette light = paletteWith(QColor(239, 239, 239), Qt::black);
    const QPalette white = paletteWith(Qt::white, Qt::black);
    const QPalette dark = paletteWith(QColor(53, 53, 53), Qt::white);
    const QPalette black = paletteWith(QColor(30, 30, 30), QColor(220, 220, 220));
    QTest::newRow("verified-light-then-dark") << true << light << dark;
    QTest::newRow("verified-black-then-white") << true << black << white;
    QTest::newRow("unverified-light-then-dark") << false << light << dark;
    QTest::newRow("unverified-black-then-white") << false << black << white;
}

// A verified success in green, one that was not (or not wholly) verified in amber with a line that
// says so; both at least 4.8:1 against the window's background, whatever the palette.
void TestWindowColours::successColoursReadOnLightAndDarkPalettes()
{
    QFETCH(bool, verified);
    QFETCH(QPalette, first);
    QFETCH(QPalette, then);

    auto* notice = child<QLabel>("noticeTxt");
    auto check = [&](const QPalette& palette) {
        const QColor text = statusColour();
        const QColor background = palette.color(QPalette::Window);
        QVERIFY2(contrastRatio(text, background) >= 4.8,
                 qPrintable(QStringLiteral("%1 on %2: %3:1")
                                .arg(text.name(), background.name())
                                .arg(contrastRatio(text, background), 0, 'f', 2)));
        if (verified)
            QVERIFY2(text.green() > text.red() && text.green() > text.blue(), qPrintable(text.name()));
        else
            QVERIFY2(text.red() > text.green() && text.green() > text.blue(), qPrintable(text.name()));
        QCOMPARE(notice->isVisible(), !verified);
        if (!verified)
            QCOMPARE(notice->palette().color(QPalette::WindowText), text);
    };

    m_window->setPalette(first);
    startUpdateWithoutWorker(m_firmwarePath);
    emit worker()->progress(1.0f, QStringLiteral("Success"));
    emit worker()->succeeded(verified, true);
    emit worker()->finished(true);
    if (!verified)
        QCOMPARE(notice->text(),
                 QStringLiteral("Written, but not verified: the MERRIDEX could not read all of the new firmware back."));
    check(first);
    m_window->setPalette(then);
    check(then);
}

namespace {

// The contrast of the bar's text as drawn: the bar is drawn with its text and without it; a pixel
// that differs is text, and the other picture's pixel is what it stands on. Anti-aliased edges read
// less than a glyph's strokes, so the figure is the contrast that the text's tenth best pixel
// reaches (a "100%" has many more whole pixels than that).
// Whether text shows in a widget's picture at all on this platform.
bool drawsGlyphs(QWidget* parent)
{
    QLabel label(parent);
    label.resize(200, 40);
    const QImage blank = label.grab().toImage();
    label.setText(QStringLiteral("100%"));
    return label.grab().toImage() != blank;
}

double drawnTextContrast(QProgressBar* bar)
{
    bar->setTextVisible(false);
    const QImage without = bar->grab().toImage();
    bar->setTextVisible(true);
    const QImage with = bar->grab().toImage();
    std::vector<double> ratios;
    for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x)
            if (with.pixel(x, y) != without.pixel(x, y))
                ratios.push_back(contrastRatio(QColor(with.pixel(x, y)), QColor(without.pixel(x, y))));
    if (ratios.size() < 10)
        return 0;
    std::nth_element(ratios.begin(), ratios.begin() + 9, ratios.end(), std::greater<double>());
    return ratios[9];
}

// The contrast of a label's text as drawn, against what it stands on (the colour of most of its
// pixels); as above, the figure is the one that the text's tenth best pixel reaches.
double drawnLabelContrast(QWidget* label)
{
    const QImage image = label->grab().toImage();
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    std::vector<double> ratios;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.key() != background)
            ratios.insert(ratios.end(), size_t(it.value()), contrastRatio(QColor(it.key()), QColor(background)));
    if (ratios.size() < 10)
        return 0;
    std::nth_element(ratios.begin(), ratios.begin() + 9, ratios.end(), std::greater<double>());
    return ratios[9];
}

} // namespace

void TestWindowColours::progressTextReadsInItsPixels_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("atStart");

    const QPalette light = QApplication::palette(); // the style's own: white on a light blue fill
    QPalette dark = paletteWith(QColor(49, 54, 59), QColor(239, 240, 241));
    dark.setColor(QPalette::Base, QColor(35, 38, 41));
    dark.setColor(QPalette::Highlight, QColor(61, 174, 233));
    dark.setColor(QPalette::HighlightedText, QColor(252, 252, 252));
    // At start: the desktop's palette is the application's before the window is made, as the
    // application starts. Changed: the window's palette changes while it is open.
    for (const bool atStart : {true, false}) {
        const char* when = atStart ? "start" : "changed";
        QTest::addRow("light-empty-%s", when) << light << 0 << atStart;
        QTest::addRow("light-full-%s", when) << light << 1000 << atStart;
        QTest::addRow("dark-empty-%s", when) << dark << 0 << atStart;
        QTest::addRow("dark-full-%s", when) << dark << 1000 << atStart;
    }
}

// The percentage reads at 4.5:1 at least on the empty bar and on the full one, light or dark.
void TestWindowColours::progressTextReadsInItsPixels()
{
    QFETCH(QPalette, palette);
    QFETCH(int, value);
    QFETCH(bool, atStart);

    std::unique_ptr<MainWindow> started;
    QWidget* window = m_window;
    const QPalette applicationPalette = QApplication::palette();
    if (atStart) {
        // As main() starts it: the application's palette, then a window that is made and shown.
        QApplication::setPalette(palette);
        started.reset(new MainWindow);
        started->show();
        QVERIFY(QTest::qWaitForWindowExposed(started.get()));
        window = started.get();
    } else {
        m_window->setPalette(palette);
    }
    auto* bar = window->findChild<QProgressBar*>(QStringLiteral("progressBar"));
    QVERIFY(bar);
    if (!drawsGlyphs(window)) {
        started.reset();
        QApplication::setPalette(applicationPalette);
        QSKIP("this platform draws no glyphs (Qt's offscreen platform under Wine): measured where it does");
    }
    bar->setValue(value);
    const double contrast = drawnTextContrast(bar);
    const QString text = bar->text();
    started.reset();
    QApplication::setPalette(applicationPalette);
    qInfo("\"%s\" at %d: %.2f:1", qPrintable(text), value, contrast);
    QVERIFY2(contrast >= 4.5, qPrintable(QStringLiteral("%1:1").arg(contrast, 0, 'f', 2)));
}

void TestWindowColours::statusColoursReadInTheirPixels_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<QString>("state");

    QPalette dark = paletteWith(QColor(49, 54, 59), QColor(239, 240, 241));
    const QList<QPair<const char*, QPalette>> palettes{
        {"light", paletteWith(QColor(239, 239, 239), Qt::black)},
        {"white", paletteWith(Qt::white, Qt::black)},
        {"dark", paletteWith(QColor(53, 53, 53), Qt::white)},
        {"breeze-dark", dark},
    };
    for (const auto& palette : palettes)
        for (const char* state : {"failed", "refused", "verified", "unverified", "stayed-open", "bad-file"})
            QTest::addRow("%s-%s", palette.first, state) << palette.second << QString::fromLatin1(state);
}

// Every colour that says how an update went, or what is wrong with the file, reads at 4.8:1 at least
// as drawn, on light and dark palettes: the status, the line under the bar, the file's line.
void TestWindowColours::statusColoursReadInTheirPixels()
{
    QFETCH(QPalette, palette);
    QFETCH(QString, state);

    m_window->setPalette(palette);
    if (!drawsGlyphs(m_window))
        QSKIP("this platform draws no glyphs (Qt's offscreen platform under Wine): measured where it does");
    QList<QLabel*> lines{child<QLabel>("statusTxt")};
    if (state == QLatin1String("refused")) {
        QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
    } else if (state == QLatin1String("bad-file")) {
        child<QLineEdit>("fileBrowseLineEdit")->setText(m_tmp.path());
        emit child<QLineEdit>("fileBrowseLineEdit")->editingFinished();
        lines = {child<QLabel>("fileCheckTxt")};
    } else {
        startUpdateWithoutWorker(m_firmwarePath);
        if (state == QLatin1String("stayed-open")) {
            answerMessageBox(m_window, QStringLiteral("Close when finished"));
            QVERIFY(!m_window->close());
        }
        const bool success = state == QLatin1String("verified") || state == QLatin1String("unverified");
        emit worker()->progress(1.0f, success ? QStringLiteral("Success") : QStringLiteral("Failed"));
        if (success)
            emit worker()->succeeded(state == QLatin1String("verified"), true);
        emit worker()->finished(success);
        if (state == QLatin1String("unverified") || state == QLatin1String("stayed-open"))
            lines << child<QLabel>("noticeTxt");
    }
    QApplication::processEvents();
    for (QLabel* line : lines) {
        QVERIFY2(line->isVisible() && !line->text().isEmpty(), qPrintable(line->objectName()));
        const double contrast = drawnLabelContrast(line);
        qInfo("%s \"%s\" in %s on %s: %.2f:1", qPrintable(line->objectName()), qPrintable(line->text().left(24)),
              qPrintable(line->palette().color(QPalette::WindowText).name()),
              qPrintable(palette.color(QPalette::Window).name()), contrast);
        QVERIFY2(contrast >= 4.8, qPrintable(QStringLiteral("%1: %2:1").arg(line->objectName()).arg(contrast, 0, 'f', 2)));
    }
}

QTEST_MAIN(TestWindowColours)
#include "tst_mainwindow_colours.moc"
