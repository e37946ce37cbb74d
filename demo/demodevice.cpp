// Preloaded into the application by scripts/demo: an emulated STM32 bootloader (what a MERRIDEX
// shows in its update mode) on an emulated USB bus, with poll timeouts like the real chip's but
// shorter, and a sample DfuSe file of ours in the path field.
//
// MERRIDEX_DEMO_AUTORUN=<png path>: press "Start update" by itself, wait for the result, save a
// picture of the window, check the log, the window and the emulated flash, and quit (exit code 0
// when the window shows what the chosen fault, or none, must end in).
//
// MERRIDEX_DEMO_CLOSE_DURING=1: the window is closed, as its user would close it, once the update
// has written a tenth of the file (the window then asks whether to close when it has finished).
//
// MERRIDEX_DEMO_FAULT=<name>: the emulated MERRIDEX misbehaves as kFaults below says (unplug,
// unverified, mismatch, protected, no-device). An autorun of a failure then expects the failure's
// own Error line in sight in the log view.
#include "bus.h"
#include "dfusebuilder.h"
#include "dfusedevice.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QStringList>
#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kAutorunTimeoutMs = 120000;

struct SampleElement {
    uint32_t address;
    uint32_t size;
};
// Two elements, like a bootloader-less application image: the first sectors and a later one.
const SampleElement kSampleElements[] = {{0x08000000, 40 * 1024}, {0x08020000, 160 * 1024}};

// The data block during which the device leaves the bus, or whose write is lost: inside the second
// element, so that the progress bar stands well past the start.
constexpr unsigned kFaultAtBlock = 40;

// What an update with a fault must end in, as the window shows it.
enum class Outcome { Verified, Unverified, Failed };

struct DemoFault {
    const char* name;
    void (*configure)(UsbEmu::DfuseDevice::Config&);
    bool plugged;
    Outcome outcome;
    // A failure: how its first Error line starts; both it and the line that says what happened
    // must be in sight. A success: a line the log must hold.
    const char* firstError;
    const char* cause;
};

const DemoFault kFaults[] = {
    {"", [](UsbEmu::DfuseDevice::Config&) {}, true, Outcome::Verified, nullptr,
     "The MERRIDEX holds the new firmware: it was read back and matches the file."},
    // The device leaves the bus in the middle of the writes.
    {"unplug",
     [](UsbEmu::DfuseDevice::Config& c) {
         c.faults.transfers.push_back(UsbEmu::Fault::onData().nth(kFaultAtBlock).vanish());
     },
     true, Outcome::Failed, "Error: ", "left the USB bus during the update"},
    // Its descriptor says that its memory cannot be read back (no upload).
    {"unverified",
     [](UsbEmu::DfuseDevice::Config& c) { c.attributes = UsbEmu::DFU_CAN_DOWNLOAD | UsbEmu::DFU_WILL_DETACH; },
     true, Outcome::Unverified, nullptr,
     "Warning: The MERRIDEX cannot be read back; the firmware was written but not verified"},
    // One block answers OK and never reaches the flash: the read-back finds the difference.
    {"mismatch",
     [](UsbEmu::DfuseDevice::Config& c) {
         c.faults.transfers.push_back(UsbEmu::Fault::onData().nth(kFaultAtBlock).drop());
     },
     true, Outcome::Failed, "Error: Verification failed at 0x", "Verification failed at 0x"},
    // Read protection: the first erase is refused.
    {"protected", [](UsbEmu::DfuseDevice::Config& c) { c.readProtected = true; }, true, Outcome::Failed,
     "Error: ERASE_PAGE not correctly executed",
     "Warning: The MERRIDEX refused to change its memory: the memory may be protected."},
    // Nothing in update mode on the bus.
    {"no-device", [](UsbEmu::DfuseDevice::Config&) {}, false, Outcome::Failed,
     "Error: No matching DFU capable USB device found", "No MERRIDEX in firmware update mode was found."},
};

struct Demo {
    std::unique_ptr<UsbEmu::Bus> bus;
    std::shared_ptr<UsbEmu::DfuseDevice> device;
    TestSupport::Bytes sample;
    QString samplePath;
    const DemoFault* fault = &kFaults[0];
};
Demo* g_demo = nullptr;

const DemoFault* findFault(const QString& name)
{
    for (const DemoFault& fault : kFaults)
        if (name == QLatin1String(fault.name))
            return &fault;
    return nullptr;
}

// The F4's erase and programming times scaled down, so that a whole update takes a few seconds
// and the progress bar visibly moves. The device really takes that long.
UsbEmu::Timing demoTiming()
{
    UsbEmu::Timing timing = UsbEmu::Timing::stm32f4();
    timing.eraseMs = 60;
    timing.eraseMsByPageSize = {{16 * 1024, 60}, {64 * 1024, 120}, {128 * 1024, 250}};
    timing.writeUsPerWord = 40;
    timing.takesThatLong = true;
    return timing;
}

QString writeSample(const TestSupport::Bytes& bytes)
{
    const QString dir = QDir::temp().filePath(QStringLiteral("merridex-demo"));
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(QStringLiteral("merridex-demo-firmware.dfu"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size()))
        std::fprintf(stderr, "demo: cannot write %s\n", qPrintable(path));
    return path;
}

bool flashHoldsSample()
{
    for (const SampleElement& e : kSampleElements) {
        const TestSupport::Bytes expected = TestSupport::pattern(e.size, uint8_t(e.address >> 8));
        if (g_demo->device->read(0, e.address, e.size) != expected)
            return false;
    }
    return true;
}

QWidget* mainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("MainWindow") && widget->isVisible())
            return widget;
    return nullptr;
}

// The first line of the log view that holds `part` (at its start with atStart), if it is inside
// the visible area; empty otherwise.
QString lineInSight(QTextEdit* view, const QString& part, bool atStart)
{
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
        if (atStart ? !block.text().startsWith(part) : !block.text().contains(part))
            continue;
        return view->viewport()->rect().contains(view->cursorRect(QTextCursor(block))) ? block.text() : QString();
    }
    return QString();
}

// Whether the status text's colour is of the outcome's hue: red for a failure, amber for a success
// that was not verified, green for a verified one. Lightened or darkened for contrast, it keeps it.
bool statusHasHueOf(QWidget* window, Outcome outcome)
{
    const int hue = window->findChild<QLabel*>(QStringLiteral("statusTxt"))->palette().color(QPalette::WindowText).hue();
    std::printf("demo: status colour hue %d\n", hue);
    switch (outcome) {
    case Outcome::Failed:
        return hue >= 0 && (hue <= 10 || hue >= 350);
    case Outcome::Unverified:
        return hue >= 25 && hue <= 45;
    case Outcome::Verified:
        return hue >= 100 && hue <= 140;
    }
    return false;
}

// Whether the window shows what the demo's fault must end in; says why not on stdout.
bool windowShowsOutcome(QWidget* window, const QString& log, const QString& status, int bar, bool flashed)
{
    const DemoFault& fault = *g_demo->fault;
    auto* view = window->findChild<QTextEdit*>(QStringLiteral("dfuResultsTextEdit"));
    auto* notice = window->findChild<QLabel*>(QStringLiteral("noticeTxt"));
    const bool noticeShown = notice && notice->isVisible() && !notice->text().isEmpty();
    const unsigned leaves = g_demo->device->leaves();
    QStringList wrong;
    auto expect = [&wrong](bool ok, const char* what) {
        if (!ok)
            wrong << QLatin1String(what);
    };
    expect(log.contains(QLatin1String(fault.cause)), "the log lacks the line that says what happened");
    expect(statusHasHueOf(window, fault.outcome), "the status text is not in the outcome's colour");
    if (fault.outcome == Outcome::Failed) {
        const QString error = lineInSight(view, QStringLiteral("Error: "), true);
        const QString cause = lineInSight(view, QLatin1String(fault.cause), false);
        std::printf("demo: error line in sight: %s\ndemo: cause in sight: %s\n",
                    error.isEmpty() ? "none" : qPrintable(error), cause.isEmpty() ? "none" : qPrintable(cause));
        expect(log.contains(QLatin1String("Firmware update failed")), "no \"Firmware update failed\"");
        expect(error.startsWith(QLatin1String(fault.firstError)), "the first Error line is not the expected one, or not in sight");
        expect(!cause.isEmpty(), "the line that says what happened is not in sight");
        expect(status == QLatin1String("Failed") && bar == 0, "status or bar not at a failure");
        expect(leaves == 0, "the device was told to restart");
        expect(!noticeShown, "a notice of an unverified success shows");
    } else {
        expect(log.contains(QLatin1String("Firmware successfully updated")), "no \"Firmware successfully updated\"");
        expect(status == QLatin1String("Success") && bar == 1000, "status or bar not at a success");
        expect(flashed, "the flash does not hold the sample");
        expect(leaves == 1, "the device was not told to restart once");
        if (fault.outcome == Outcome::Unverified)
            std::printf("demo: notice: %s\n", noticeShown ? qPrintable(notice->text()) : "none");
        expect(noticeShown == (fault.outcome == Outcome::Unverified),
               fault.outcome == Outcome::Unverified ? "no notice of an unverified success" : "a notice shows");
    }
    if (!wrong.isEmpty())
        std::printf("demo: not the expected end of this run: %s\n", qPrintable(wrong.join(QLatin1String("; "))));
    return wrong.isEmpty();
}

void finishAutorun(QWidget* window, const QString& screenshotPath)
{
    const QString log = window->findChild<QTextEdit*>(QStringLiteral("dfuResultsTextEdit"))->toPlainText();
    const QString status = window->findChild<QLabel*>(QStringLiteral("statusTxt"))->text();
    const int bar = window->findChild<QProgressBar*>(QStringLiteral("progressBar"))->value();
    const bool flashed = flashHoldsSample();
    if (!window->grab().save(screenshotPath))
        std::fprintf(stderr, "demo: cannot save %s\n", qPrintable(screenshotPath));
    std::printf("demo: status \"%s\", bar %d, flash %s, leave requests %u\n%s\n", qPrintable(status), bar,
                flashed ? "holds the sample" : "differs from the sample", g_demo->device->leaves(), qPrintable(log));
    const bool expected = windowShowsOutcome(window, log, status, bar, flashed);
    std::fflush(stdout);
    QApplication::exit(expected ? 0 : 1);
}

void startAutorun(QWidget* window, const QString& screenshotPath)
{
    auto* button = window->findChild<QPushButton*>(QStringLiteral("flashButton"));
    auto* log = window->findChild<QTextEdit*>(QStringLiteral("dfuResultsTextEdit"));
    button->click();
    auto* clock = new QElapsedTimer;
    clock->start();
    auto* poll = new QTimer(window);
    QObject::connect(poll, &QTimer::timeout, window, [=] {
        const QString text = log->toPlainText();
        const bool done = button->isEnabled() && (text.contains(QLatin1String("Firmware successfully updated")) ||
                                                  text.contains(QLatin1String("Firmware update failed")));
        if (!done && clock->elapsed() < kAutorunTimeoutMs)
            return;
        poll->stop();
        std::printf("demo: update took %lld ms\n", static_cast<long long>(clock->elapsed()));
        delete clock;
        finishAutorun(window, screenshotPath);
    });
    poll->start(50);
}

void prepareWindow()
{
    QWidget* window = mainWindow();
    if (!window) {
        QTimer::singleShot(20, prepareWindow);
        return;
    }
    auto* field = window->findChild<QLineEdit*>(QStringLiteral("fileBrowseLineEdit"));
    field->setText(g_demo->samplePath);
    emit field->editingFinished(); // as if typed: the window judges the file
    // A desktop's window manager activates a new window; a bare X server (Xvfb) does not, and an
    // inactive window gets no focus events, which screen readers follow.
    window->activateWindow();
    if (qEnvironmentVariableIntValue("MERRIDEX_DEMO_CLOSE_DURING")) {
        auto* bar = window->findChild<QProgressBar*>(QStringLiteral("progressBar"));
        auto* watch = new QTimer(window);
        QObject::connect(watch, &QTimer::timeout, window, [window, bar, watch] {
            if (bar->value() < 100)
                return;
            watch->stop();
            // From the event loop, not from inside this slot: the question runs a loop of its own.
            QTimer::singleShot(0, window, [window] { window->close(); });
        });
        watch->start(20);
    }
    const QString autorun = qEnvironmentVariable("MERRIDEX_DEMO_AUTORUN");
    if (!autorun.isEmpty())
        QTimer::singleShot(300, window, [window, autorun] { startAutorun(window, autorun); });
}

void stopDemo()
{
    // Runs as the application object goes: every update (and its libusb context) has ended.
    delete g_demo;
    g_demo = nullptr;
}

void startDemo()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    g_demo = new Demo;
    g_demo->bus = std::make_unique<UsbEmu::Bus>(); // before any libusb context of the application
    UsbEmu::DfuseDevice::Config config;
    config.timing = demoTiming();
    const QString faultName = qEnvironmentVariable("MERRIDEX_DEMO_FAULT");
    g_demo->fault = findFault(faultName);
    if (!g_demo->fault) {
        std::fprintf(stderr, "demo: no fault called \"%s\"\n", qPrintable(faultName));
        std::exit(2);
    }
    g_demo->fault->configure(config);
    g_demo->device = std::make_shared<UsbEmu::DfuseDevice>(config);
    if (g_demo->fault->plugged)
        g_demo->bus->plug(g_demo->device);

    TestSupport::DfuseBuilder builder;
    builder.target(0, "MERRIDEX"); // the name that marks MERRIDEX firmware
    for (const SampleElement& e : kSampleElements)
        builder.element(e.address, e.size);
    g_demo->sample = builder.build();
    g_demo->samplePath = writeSample(g_demo->sample);

    qAddPostRoutine(stopDemo);
    QTimer::singleShot(0, prepareWindow);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startDemo)
