// The real window with its real worker thread against an emulated STM32 bootloader (what a
// MERRIDEX shows in its update mode), on an emulated USB bus that the system libusb talks to.
#include "dfuworker.h"
#include "mainwindow.h"
#include "windowtesting.h"

#include "dfusecontainer.h"
#include "dfufile.h"

#include "bus.h"
#include "dfusebuilder.h"
#include "dfusedevice.h"
#include "firmwarefolder.h"
#include "preload.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

using TestSupport::Bytes;

namespace {

struct Element {
    uint32_t address = 0;
    Bytes data;
};
using Elements = std::vector<Element>;

// The last lines of the log view after a success: the result and what the MERRIDEX now holds.
const char* const kSuccessLines = "Firmware successfully updated\n"
                                  "The MERRIDEX holds the new firmware: it was read back and matches the file. It "
                                  "has restarted and can be unplugged.";

// At Start, before the device search: a file that fits the update mode of every STM32 bootloader but
// does not name the MERRIDEX as its target, as the real files of the firmware folder.
const char* const kNamedSTWarning = "Warning: This file fits the MERRIDEX's update mode, but it does not say that it "
                                    "is MERRIDEX firmware (its target is named \"ST...\"): write it only if it came "
                                    "from the MERRIDEX's firmware page.\n";

// Generous: the slowest run here is an update with the F4's real erase and programming times.
constexpr int kUpdateTimeoutMs = 120000;

Bytes buildFile(const Elements& elements, const TestSupport::Suffix& suffix = TestSupport::Suffix(),
                const std::string& target = "MERRIDEX")
{
    TestSupport::DfuseBuilder builder;
    builder.target(0, target);
    for (const Element& e : elements)
        builder.element(e.address, e.data);
    return builder.suffix(suffix).build();
}

Elements sampleElements()
{
    // The first two 16 KiB sectors and a 128 KiB one, with partial chunks at both ends.
    return {{0x08000000, TestSupport::pattern(20 * 1024 + 5, 1)}, {0x08020000, TestSupport::pattern(100 * 1024 + 3, 2)}};
}

Bytes readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    return Bytes(bytes.begin(), bytes.end());
}

// The elements for alternate setting 0 of a DfuSe file that nobody here wrote, as the engine's
// container walker (tested on its own) reads them.
Elements elementsOfFile(const Bytes& bytes)
{
    struct Collector : FwUpd::DfuseVisitor {
        Elements elements;
        void onElement(const FwUpd::DfuseTarget&, int, const FwUpd::DfuseElement& e, const uint8_t* data) override
        {
            elements.push_back({e.address, Bytes(data, data + e.size)});
        }
    };
    auto context = std::make_shared<FwUpd::Context>();
    context->setLogLevel(FwUpd::LogLevel::Error);
    FwUpd::DfuFile file(context);
    file.loadBytes(bytes.data(), bytes.size());
    Collector collector;
    FwUpd::DfuseContainerWalker(context, file).walk(0, &collector);
    return collector.elements;
}

// Empty when the device's flash holds every element; otherwise where it first differs.
QString flashDifference(const UsbEmu::DfuseDevice& device, const Elements& elements)
{
    for (const Element& e : elements) {
        const Bytes flash = device.read(0, e.address, e.data.size());
        const auto mismatch = std::mismatch(flash.begin(), flash.end(), e.data.begin());
        if (mismatch.first != flash.end())
            return QStringLiteral("flash differs at 0x%1")
                .arg(e.address + uint32_t(mismatch.first - flash.begin()), 8, 16, QLatin1Char('0'));
    }
    return QString();
}

} // namespace

Q_DECLARE_METATYPE(Elements)
Q_DECLARE_METATYPE(TestSupport::Suffix)

class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void updateSucceeds_data();
    void updateSucceeds();
    void updateFails_data();
    void updateFails();
    void badFileIsToldBeforeTheSearch_data();
    void badFileIsToldBeforeTheSearch();
    void closeWhenFinishedWaitsForTheUpdate();
    void failureAfterWritingKeepsItsCauseInSight();
    void realFirmwareFigures_data();
    void realFirmwareFigures();
    void realFileIsReadBackBeforeTheLeave_data();
    void realFileIsReadBackBeforeTheLeave();
    void writeProtectedSectorFailsVerification();

private:
    struct Run {
        bool finished = false;
        bool success = false;
        int finishedSignals = 0;      // every finished of the run, counted once the run has returned
        int signalsAfterFinished = 0; // log or progress signals that came after the first finished
        QStringList failure;          // the worker's word on a failure: its Error, then its advice
        int failedSignals = 0;        // those that came before finished
        qint64 elapsedMs = 0;
        qint64 longestStallMs = 0; // largest gap between two ticks of a 5 ms timer on the GUI thread
        int progressReports = 0;
    };

    std::shared_ptr<UsbEmu::DfuseDevice> plugDevice(const UsbEmu::Timing& timing = UsbEmu::Timing(),
                                                    uint32_t vendorProduct = 0x0483DF11);
    QString writeFile(const Bytes& bytes, const QString& name = QStringLiteral("firmware.dfu"));
    TestSupport::RealFirmware f4File(const QString& realFile);
    Run runUpdate(const QString& path);
    void destroyWindow();
    void verifyIdle();

    template <typename T>
    T* child(const char* name) const
    {
        return formChild<T>(m_window, name);
    }
    QString logText() const { return child<QTextEdit>("dfuResultsTextEdit")->toPlainText(); }

    QTemporaryDir m_tmp;
    std::unique_ptr<UsbEmu::Bus> m_bus;
    MainWindow* m_window = nullptr;
};

void TestEndToEnd::initTestCase() { QVERIFY(m_tmp.isValid()); }

// The bus comes first: every libusb context (one per update, on the worker thread) must be
// younger than the bus and gone before it.
void TestEndToEnd::init()
{
    m_bus = std::make_unique<UsbEmu::Bus>();
    m_window = new MainWindow;
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

void TestEndToEnd::cleanup()
{
    destroyWindow();
    m_bus.reset();
}

// The window's destructor joins the worker thread: after it no libusb context is left.
void TestEndToEnd::destroyWindow()
{
    if (!m_window)
        return;
    QPointer<QThread> thread = m_window->worker()->thread();
    delete m_window;
    m_window = nullptr;
    if (thread)
        qFatal("the worker thread outlived the window");
}

std::shared_ptr<UsbEmu::DfuseDevice> TestEndToEnd::plugDevice(const UsbEmu::Timing& timing, uint32_t vendorProduct)
{
    UsbEmu::DfuseDevice::Config config;
    config.timing = timing;
    config.vendor = uint16_t(vendorProduct >> 16);
    config.product = uint16_t(vendorProduct);
    auto device = std::make_shared<UsbEmu::DfuseDevice>(config);
    m_bus->plug(device);
    return device;
}

QString TestEndToEnd::writeFile(const Bytes& bytes, const QString& name)
{
    return writeTestFile(m_tmp.path(), name, bytes);
}

// A real file of the firmware folder (missing says why when it is not there), or for an empty name
// the image of the same shape as the real STM32F4 file, built here.
TestSupport::RealFirmware TestEndToEnd::f4File(const QString& realFile)
{
    if (!realFile.isEmpty())
        return TestSupport::realFirmware(realFile.toStdString());
    return {writeFile(TestSupport::twoElementF4Image(), QStringLiteral("f4-image.dfu")).toStdString(), ""};
}

// Types the path, releases "Start update" and runs the GUI event loop, as the application does,
// until the window has handled the worker's finished signal.
TestEndToEnd::Run TestEndToEnd::runUpdate(const QString& path)
{
    Run run;
    DfuWorker* worker = m_window->worker();
    QEventLoop loop;
    QElapsedTimer clock;
    QElapsedTimer sinceTick;

    // Connected after the window's own connections, so these run after its slots.
    connect(worker, &DfuWorker::progress, &loop,
            [&run] {
                ++run.progressReports;
                run.signalsAfterFinished += run.finishedSignals > 0;
            },
            Qt::QueuedConnection);
    connect(worker, &DfuWorker::log, &loop, [&run] { run.signalsAfterFinished += run.finishedSignals > 0; },
            Qt::QueuedConnection);
    connect(worker, &DfuWorker::failed, &loop,
            [&run](const QString& error, const QStringList& advice) {
                run.signalsAfterFinished += run.finishedSignals > 0;
                run.failedSignals += run.finishedSignals == 0;
                run.failure = QStringList{error} + advice;
            },
            Qt::QueuedConnection);
    connect(worker, &DfuWorker::finished, &loop,
            [&](bool success) {
                if (run.finishedSignals++ > 0)
                    return;
                run.finished = true;
                run.success = success;
                run.elapsedMs = clock.elapsed();
                loop.quit();
            },
            Qt::QueuedConnection);
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    connect(&ticker, &QTimer::timeout, &loop,
            [&] { run.longestStallMs = std::max(run.longestStallMs, sinceTick.restart()); });
    QTimer::singleShot(kUpdateTimeoutMs, &loop, &QEventLoop::quit);

    child<QLineEdit>("fileBrowseLineEdit")->setText(path);
    ticker.start(5);
    sinceTick.start();
    clock.start();
    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
    if (!run.finished)
        loop.exec();
    run.longestStallMs = std::max(run.longestStallMs, sinceTick.elapsed());
    if (run.finished) {
        // Once an empty call has passed through the worker thread's queue, run() has returned
        // and everything it emitted has been posted here; deliver it to see the whole run.
        QMetaObject::invokeMethod(worker, [] {}, Qt::BlockingQueuedConnection);
        QCoreApplication::sendPostedEvents();
    }
    return run;
}

void TestEndToEnd::verifyIdle()
{
    for (const char* name : {"flashButton", "fileBrowseButton", "fileBrowseLineEdit"})
        QVERIFY2(child<QWidget>(name)->isEnabled(), name);
    QCOMPARE(m_window->focusWidget(), child<QPushButton>("flashButton"));
}

void TestEndToEnd::updateSucceeds_data()
{
    QTest::addColumn<Elements>("elements");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("canUpload");
    QTest::addColumn<QString>("target"); // the name of the file's target
    QTest::addColumn<QString>("log");    // after "Started update..."

    const QString name = QStringLiteral("firmware.dfu");
    const QString merridex = QStringLiteral("MERRIDEX");
    const QString verified = QLatin1String(kSuccessLines);
    QTest::newRow("two-elements-three-sectors") << sampleElements() << name << true << merridex << verified;
    QTest::newRow("one-odd-sized-element") << Elements{{0x08004000, TestSupport::pattern(5001, 3)}} << name << true
                                           << merridex << verified;
    // The path reaches the loader as its UTF-8 bytes.
    QTest::newRow("non-ascii-name") << sampleElements() << QString::fromUtf8("Ger\xC3\xA4t \xE2\x80\x93 \xC3\xBC.dfu")
                                    << true << merridex << verified;
    // A file that does not say that it is MERRIDEX firmware is written all the same, after a Warning.
    QTest::newRow("target-named-otherwise")
        << sampleElements() << name << true << QStringLiteral("ST...") << QLatin1String(kNamedSTWarning) + verified;
    // Written, restarted, not read back: the closing line claims no comparison.
    QTest::newRow("device-that-cannot-be-read-back")
        << sampleElements() << name << false << merridex
        << QStringLiteral("Warning: The MERRIDEX cannot be read back; the firmware was written but not verified\n"
                          "Firmware successfully updated\n"
                          "The MERRIDEX has restarted with its new firmware and can be unplugged.");
}

void TestEndToEnd::updateSucceeds()
{
    QFETCH(Elements, elements);
    QFETCH(QString, fileName);
    QFETCH(bool, canUpload);
    QFETCH(QString, target);
    QFETCH(QString, log);
    UsbEmu::DfuseDevice::Config config;
    if (!canUpload)
        config.attributes = UsbEmu::DFU_CAN_DOWNLOAD | UsbEmu::DFU_WILL_DETACH;
    auto device = std::make_shared<UsbEmu::DfuseDevice>(config);
    m_bus->plug(device);

    const Run run = runUpdate(writeFile(buildFile(elements, TestSupport::Suffix(), target.toStdString()), fileName));

    QCOMPARE(run.finishedSignals, 1); // exactly one finished, and nothing after it
    QCOMPARE(run.signalsAfterFinished, 0);
    QVERIFY(run.success);
    QCOMPARE(logText(), QStringLiteral("Started update...\n") + log);
    QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Success"));
    QCOMPARE(child<QProgressBar>("progressBar")->value(), 1000);
    verifyIdle();
    const QString difference = flashDifference(*device, elements);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QCOMPARE(device->leaves(), 1u);
}

void TestEndToEnd::updateFails_data()
{
    QTest::addColumn<uint>("device"); // vendor << 16 | product of the emulated bootloader; 0: none
    QTest::addColumn<QString>("realFile"); // in the firmware folder; empty: the sample file
    QTest::addColumn<TestSupport::Suffix>("suffix");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("reachesDevice");
    QTest::addColumn<int>("fault"); // 1: the device may not be opened, 2: it is read-protected
    QTest::addColumn<QStringList>("failure"); // the worker's word: the failure's Error, then its advice

    const TestSupport::Suffix good;
    const uint bootloader = 0x0483DF11;
    // After the Error, the two common causes.
    const QStringList noDevice{"Error: No matching DFU capable USB device found",
                               "Warning: No MERRIDEX in firmware update mode was found. Most often the MERRIDEX is not "
                               "in its update mode (its screen stays blank in that mode), or its USB cable is "
                               "charge-only: use a cable that also carries data."};
    const QStringList noDeviceFailure{noDevice.at(0).mid(7), noDevice.at(1).mid(9)};
    QTest::newRow("no-device") << 0u << QString() << good << noDevice << "Failed" << false << 0 << noDeviceFailure;
    // Only 0483:DF11 is looked for.
    QTest::newRow("other-vendor") << 0x1209DF11u << QString() << good << noDevice << "Failed" << false << 0
                                  << noDeviceFailure;
    QTest::newRow("other-product") << 0x0483DF12u << QString() << good << noDevice << "Failed" << false << 0
                                   << noDeviceFailure;
    // Found but not opened: the true cause is the last line before "Firmware update failed".
    QTest::newRow("may-not-be-opened")
        << bootloader << QString() << good
        << QStringList{"Warning: Cannot open DFU device 0483:df11 \nPlease check that you have installed the correct "
                       "driver.",
                       "Warning: Access to the device was denied. With the installed package, unplug the device and "
                       "plug it in again while logged in at this computer (not remotely). With a build from source, "
                       "first run sudo scripts/install-udev-rule in its folder, then unplug the device and plug it in "
                       "again.",
                       "Error: No matching DFU capable USB device found",
                       "Warning: The MERRIDEX was found, but this computer does not let the updater open it: the udev "
                       "rule must be in place (the package installs it; see \"The udev rule\" in the README, "
                       "/usr/share/doc/merridex-updater/README.md with the package), then unplug the MERRIDEX and "
                       "plug it in again."}
        << "Failed" << false << 1
        << QStringList{"No matching DFU capable USB device found",
                       "The MERRIDEX was found, but this computer does not let the updater open it: the udev rule "
                       "must be in place (the package installs it; see \"The udev rule\" in the README, "
                       "/usr/share/doc/merridex-updater/README.md with the package), then unplug the MERRIDEX and "
                       "plug it in again."};
    // A protected memory refuses the first erase: starting again will not help.
    QTest::newRow("read-protected")
        << bootloader << QString() << good
        << QStringList{"Error: ERASE_PAGE not correctly executed",
                       "Warning: The MERRIDEX refused to change its memory: the memory may be protected. Starting the "
                       "update again will not help: contact the MERRIDEX's maker through the firmware page; the "
                       "MERRIDEX is unchanged."}
        << "Failed" << true << 2
        << QStringList{"ERASE_PAGE not correctly executed",
                       "The MERRIDEX refused to change its memory: the memory may be protected. Starting the update "
                       "again will not help: contact the MERRIDEX's maker through the firmware page; the MERRIDEX is "
                       "unchanged."};
    // The loader's own record, then the worker's, then what is wrong in plain words; no device is
    // searched, no progress reported (the status says that it failed all the same). The cause is
    // the loader's Error with those plain words.
    QTest::newRow("bad-suffix-length")
        << bootloader << QString() << good.withLength(12)
        << QStringList{"Error: Unsupported DFU suffix length 12", "Error: Failed to load firmware file",
                       "Warning: This file was cut short or damaged: download it again from the MERRIDEX's firmware "
                       "page."}
        << "Failed" << false << 0
        << QStringList{"Unsupported DFU suffix length 12",
                       "This file was cut short or damaged: download it again from the MERRIDEX's firmware page."};
    // The loader's warning passes the worker's threshold and reaches the window. The file is
    // refused before the device search: the device is not asked anything.
    TestSupport::Suffix badCrc;
    badCrc.badCrc = true;
    QTest::newRow("suffix-crc-warns")
        << bootloader << QString() << badCrc
        << QStringList{"Warning: Missing suffix: DFU suffix CRC does not match",
                       "Error: The file does not match the CRC of its DFU suffix: it is damaged",
                       "Warning: This file was cut short or damaged: download it again from the MERRIDEX's firmware "
                       "page."}
        << "Failed" << false << 0
        << QStringList{"The file does not match the CRC of its DFU suffix: it is damaged",
                       "This file was cut short or damaged: download it again from the MERRIDEX's firmware page."};
    // The text of this failure starts with "Error: " itself, so the line has the prefix twice.
    const QStringList otherDevice{
        "Error: Error: File ID 0694:0008 does not match device (0483:df11 or 0483:df11)",
        "Warning: This firmware file is for another device (0694:0008), not for the MERRIDEX."};
    const QStringList otherDeviceFailure{otherDevice.at(0).mid(7), otherDevice.at(1).mid(9)};
    QTest::newRow("file-for-another-device") << bootloader << QString() << good.withIds(0x0694, 0x0008) << otherDevice
                                             << "Failed" << false << 0 << otherDeviceFailure;
    QTest::newRow("real-file-for-another-device") << bootloader << QStringLiteral("spike-firmware.dfu") << good
                                                  << otherDevice << "Failed" << false << 0 << otherDeviceFailure;
}

void TestEndToEnd::updateFails()
{
    QFETCH(uint, device);
    QFETCH(QString, realFile);
    QFETCH(TestSupport::Suffix, suffix);
    QFETCH(QStringList, errors);
    QFETCH(QString, status);
    QFETCH(bool, reachesDevice);
    QFETCH(int, fault);
    QFETCH(QStringList, failure);

    QString path;
    if (realFile.isEmpty()) {
        path = writeFile(buildFile(sampleElements(), suffix));
    } else {
        const TestSupport::RealFirmware real = TestSupport::realFirmware(realFile.toStdString());
        if (!real.missing.empty())
            QSKIP(real.missing.c_str());
        path = QString::fromStdString(real.path);
    }
    std::shared_ptr<UsbEmu::DfuseDevice> emulated;
    if (fault) {
        UsbEmu::DfuseDevice::Config config;
        config.faults.refuseOpen = fault == 1;
        config.readProtected = fault == 2;
        emulated = std::make_shared<UsbEmu::DfuseDevice>(config);
        m_bus->plug(emulated);
    } else if (device) {
        emulated = plugDevice(UsbEmu::Timing(), device);
    }
    auto* bar = child<QProgressBar>("progressBar");

    const Run run = runUpdate(path);

    QCOMPARE(run.finishedSignals, 1); // exactly one finished, and nothing after it
    QCOMPARE(run.signalsAfterFinished, 0);
    QVERIFY(!run.success);
    QCOMPARE(logText(), QStringLiteral("Started update...\n") + errors.join(QLatin1Char('\n')) +
                            QStringLiteral("\nFirmware update failed\n") + helpText());
    QCOMPARE(child<QLabel>("statusTxt")->text(), status);
    QCOMPARE(bar->value(), 0);
    verifyIdle();
    // The failure itself travels beside the log, once and before finished, and its advice (or its
    // Error, without advice) is the cause that the result speaks.
    QCOMPARE(run.failedSignals, 1);
    QStringList told;
    for (const QString& text : run.failure)
        told << text.trimmed();
    QCOMPARE(told, failure);
    QCOMPARE(child<QPushButton>("flashButton")->accessibleDescription(),
             QStringLiteral("Firmware update failed. ") +
                 (failure.size() > 1 ? failure.mid(1).join(QLatin1Char(' ')) : failure.first()));
    if (emulated) {
        const UsbEmu::TransferLog log = m_bus->log();
        QCOMPARE(log.dfuOnly().size() > 0, reachesDevice);
        // Nothing erased or written: a protected part refuses the comparison's SET_ADDRESS before the
        // first erase, then that erase.
        QCOMPARE(log.count(UsbEmu::DFU_DNLOAD), size_t(fault == 2 ? 2 : 0));
        QVERIFY(emulated->isErased(0, 0x08000000, 1024 * 1024));
    }
}

// "Close when finished" while the device is being written: the window stays, with its progress,
// until the update has ended, and only then goes; the device is whole.
void TestEndToEnd::badFileIsToldBeforeTheSearch_data()
{
    QTest::addColumn<QByteArray>("file");   // its bytes; null: the path is a folder
    QTest::addColumn<QStringList>("lines"); // after "Started update..."
    QTest::addColumn<QString>("status");

    const Bytes whole = buildFile(sampleElements());
    const QByteArray dfuse(reinterpret_cast<const char*>(whole.data()), int(whole.size()));
    const Bytes plain =
        TestSupport::withSuffix(TestSupport::pattern(4096), TestSupport::Suffix().withDfuVersion(0x0110));
    const QString damaged =
        QStringLiteral("Warning: This file was cut short or damaged: download it again from the MERRIDEX's "
                       "firmware page.");
    // The loader's own Warning that the specification fixes, then the defect, then what to do.
    QTest::newRow("empty") << QByteArray("")
                           << QStringList{"Warning: Missing suffix: File too short for DFU suffix",
                                          "Error: The file is empty",
                                          "Warning: This file is empty: download the .dfu file made for the MERRIDEX "
                                          "again."}
                           << "Failed";
    QTest::newRow("text-file") << QByteArray("This is a text file, not firmware.\n")
                               << QStringList{"Warning: Missing suffix: Invalid DFU suffix signature",
                                              "Error: The file has no DFU suffix: it is not a DFU file",
                                              "Warning: This is not a DFU firmware file: choose the .dfu file made "
                                              "for the MERRIDEX."}
                               << "Failed";
    QTest::newRow("download-cut-short")
        << dfuse.left(dfuse.size() / 2)
        << QStringList{"Warning: Missing suffix: Invalid DFU suffix signature",
                       QStringLiteral("Error: The file ends after %1 bytes, before the end of its DfuSe image and DFU "
                                      "suffix: it was cut short")
                           .arg(dfuse.size() / 2),
                       damaged}
        << "Failed";
    QTest::newRow("plain-dfu-file")
        << QByteArray(reinterpret_cast<const char*>(plain.data()), int(plain.size()))
        << QStringList{"Error: The file is a DFU file of suffix version 110, not a DfuSe file",
                       "Warning: This DFU file is not in the DfuSe format that the MERRIDEX takes: choose the .dfu "
                       "file made for the MERRIDEX."}
        << "Failed";
    // Not loaded at all: the loader's Error and the worker's, then the plain sentence; the engine
    // reported nothing, and the status says that it failed all the same.
    QTest::newRow("folder") << QByteArray()
                            << QStringList{"Error: Could not open file %1 for reading: it is not a regular file",
                                           "Error: Failed to load firmware file",
                                           "Warning: This is a folder, not a firmware file: choose the .dfu file in "
                                           "it."}
                            << "Failed";
}

// A file that cannot be the MERRIDEX's firmware is told by its real defect before the device search:
// the device is not asked anything.
void TestEndToEnd::badFileIsToldBeforeTheSearch()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, lines);
    QFETCH(QString, status);
    QString path = m_tmp.filePath(QStringLiteral("folder.dfu"));
    if (file.isNull())
        QVERIFY(QDir().mkpath(path));
    else
        path = writeFile(Bytes(file.begin(), file.end()));
    auto device = plugDevice();

    const Run run = runUpdate(path);

    QCOMPARE(run.finishedSignals, 1);
    QVERIFY(!run.success);
    const QString said = lines.join(QLatin1Char('\n')).replace(QStringLiteral("%1"), path);
    QCOMPARE(logText(),
             QStringLiteral("Started update...\n") + said + QStringLiteral("\nFirmware update failed\n") + helpText());
    QCOMPARE(child<QLabel>("statusTxt")->text(), status);
    QCOMPARE(m_bus->log().dfuOnly().size(), size_t(0));
    verifyIdle();
}

void TestEndToEnd::closeWhenFinishedWaitsForTheUpdate()
{
    // The F4's real erase and programming times: about 1.5 s for these elements.
    auto device = plugDevice(UsbEmu::Timing::stm32f4());
    const Elements elements = sampleElements();
    child<QLineEdit>("fileBrowseLineEdit")->setText(writeFile(buildFile(elements)));
    bool finished = false;
    bool visibleAtLastReport = false; // when the engine's 1.0 "Success" came, just before the result
    connect(m_window->worker(), &DfuWorker::finished, m_window, [&finished] { finished = true; },
            Qt::QueuedConnection);
    connect(m_window->worker(), &DfuWorker::progress, m_window,
            [&](float fraction) {
                if (fraction == 1.0f)
                    visibleAtLastReport = m_window->isVisible();
            },
            Qt::QueuedConnection);

    QTest::mouseClick(child<QPushButton>("flashButton"), Qt::LeftButton);
    // Inside the first element; the 128 KiB sector of the second one is not even erased yet.
    QTRY_VERIFY_WITH_TIMEOUT(child<QProgressBar>("progressBar")->value() >= 100, kUpdateTimeoutMs);
    QVERIFY(!finished);

    auto* answer = new QTimer(m_window);
    connect(answer, &QTimer::timeout, [answer] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            answer->stop();
            for (QAbstractButton* button : box->buttons())
                if (button->text() == QLatin1String("Close when finished"))
                    button->click();
        }
    });
    answer->start(10);
    QVERIFY(!m_window->close());
    QVERIFY(m_window->isVisible());
    QCOMPARE(device->leaves(), 0u); // still being written, and the window still there

    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), kUpdateTimeoutMs);
    QVERIFY(finished);
    QVERIFY(visibleAtLastReport); // it went only with the result
    QCOMPARE(device->leaves(), 1u);
    const QString difference = flashDifference(*device, elements);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QVERIFY(logText().endsWith(QLatin1String("The window will close when the update has finished.\n") +
                               QLatin1String(kSuccessLines)));
}

// The MERRIDEX leaves the bus in the middle of the writes: the low-level error, then what happened
// and what it means for the device, then the failure and the help text; the view shows the error.
void TestEndToEnd::failureAfterWritingKeepsItsCauseInSight()
{
    UsbEmu::DfuseDevice::Config config;
    config.faults.transfers.push_back(UsbEmu::Fault::onData().nth(5).vanish());
    auto device = std::make_shared<UsbEmu::DfuseDevice>(config);
    m_bus->plug(device);

    const Run run = runUpdate(writeFile(buildFile(sampleElements())));

    QCOMPARE(run.finishedSignals, 1);
    QVERIFY(!run.success);
    const QString error = QStringLiteral("Error: req_dnload: libusb_control_transfer returned -4");
    QCOMPARE(logText(), QStringLiteral("Started update...\n") + error +
                            QStringLiteral("\nWarning: The MERRIDEX left the USB bus during the update: it was "
                                           "unplugged, or its cable or USB port failed.") +
                            QStringLiteral("\nWarning: The MERRIDEX was being written when the update stopped: its "
                                           "firmware may be incomplete. Keep it in firmware update mode (or put it "
                                           "back into that mode) and start the update again before using it."
                                           "\nFirmware update failed\n") +
                            helpText());
    auto* edit = child<QTextEdit>("dfuResultsTextEdit");
    const QTextBlock errorLine = edit->document()->findBlockByNumber(1);
    QCOMPARE(errorLine.text(), error);
    QVERIFY(edit->viewport()->rect().contains(edit->cursorRect(QTextCursor(errorLine))));
    QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Failed"));
    QCOMPARE(child<QLabel>("statusTxt")->palette().color(QPalette::WindowText), QColor(192, 0, 0));
    verifyIdle();
}

// Figures, not checks of time: how long the real file (and the image of its shape built here)
// takes through the window, and whether the window stays responsive while the worker thread
// writes the device.
void TestEndToEnd::realFirmwareFigures_data()
{
    QTest::addColumn<QString>("realFile"); // in the firmware folder; empty: the image built here
    QTest::addColumn<bool>("realTiming");
    const QString real = QStringLiteral("micropython-f407.dfu");
    QTest::newRow("built-image-zero-poll-timeouts") << QString() << false;
    QTest::newRow("built-image-stm32f4-timing") << QString() << true;
    QTest::newRow("real-file-zero-poll-timeouts") << real << false;
    QTest::newRow("real-file-stm32f4-timing") << real << true;
}

void TestEndToEnd::realFirmwareFigures()
{
    QFETCH(QString, realFile);
    QFETCH(bool, realTiming);
    const TestSupport::RealFirmware file = f4File(realFile);
    if (!file.missing.empty())
        QSKIP(file.missing.c_str());
    auto device = plugDevice(realTiming ? UsbEmu::Timing::stm32f4() : UsbEmu::Timing());
    const QString path = QString::fromStdString(file.path);
    const Elements elements = elementsOfFile(readFile(path));
    QCOMPARE(elements.size(), size_t(2));

    const Run run = runUpdate(path);

    QCOMPARE(run.finishedSignals, 1); // exactly one finished, and nothing after it
    QCOMPARE(run.signalsAfterFinished, 0);
    QVERIFY(run.success);
    // The real file does not name the MERRIDEX as its target: it is written after a Warning.
    QCOMPARE(logText(), QStringLiteral("Started update...\n") +
                            QLatin1String(realFile.isEmpty() ? "" : kNamedSTWarning) + QLatin1String(kSuccessLines));
    QCOMPARE(child<QProgressBar>("progressBar")->value(), 1000);
    const QString difference = flashDifference(*device, elements);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    qInfo("%s (322493 bytes) through the window, %s: %lld ms; longest GUI event loop "
          "stall %lld ms (5 ms timer); %d progress reports",
          realFile.isEmpty() ? "the built F4 image" : qPrintable(realFile),
          realTiming ? "STM32F4 timing" : "zero poll timeouts", static_cast<long long>(run.elapsedMs),
          static_cast<long long>(run.longestStallMs), run.progressReports);
}

// The application reads a DfuSe download back before the leave request: a real file (and the
// image of its shape built here) still ends in "Success", after "Verifying" has run over every
// byte of it.
void TestEndToEnd::realFileIsReadBackBeforeTheLeave_data()
{
    QTest::addColumn<QString>("realFile"); // in the firmware folder; empty: the image built here
    QTest::newRow("built-image") << QString();
    QTest::newRow("real-file") << QStringLiteral("micropython-f407.dfu");
}

void TestEndToEnd::realFileIsReadBackBeforeTheLeave()
{
    QFETCH(QString, realFile);
    const TestSupport::RealFirmware file = f4File(realFile);
    if (!file.missing.empty())
        QSKIP(file.missing.c_str());
    auto device = plugDevice();
    const QString path = QString::fromStdString(file.path);
    const Elements elements = elementsOfFile(readFile(path));
    QStringList texts;
    connect(m_window->worker(), &DfuWorker::progress, m_window, [&texts](float, const QString& text) {
        if (texts.isEmpty() || texts.back() != text)
            texts.append(text);
    });

    const Run run = runUpdate(path);

    QVERIFY(run.success);
    QCOMPARE(logText(), QStringLiteral("Started update...\n") +
                            QLatin1String(realFile.isEmpty() ? "" : kNamedSTWarning) + QLatin1String(kSuccessLines));
    QCOMPARE(texts, (QStringList{"Searching USB devices", "Downloading", "Verifying", "Success"}));
    // 14784 + 307392 bytes in blocks of 2048: 8 + 151 UPLOADs between the last write and the leave
    // request. Before them, the comparison reads the first bytes of each of the 4 sectors: its
    // flash is blank, so they differ from the file at once and the sector is erased, one UPLOAD
    // each (the check that reads land where asked waits for a first run that matches).
    const std::vector<std::string> sequence = m_bus->log().dfuseSequence();
    const auto isUpload = [](const std::string& line) { return line.rfind("UPLOAD ", 0) == 0; };
    const auto lastWrite = std::find_if(sequence.rbegin(), sequence.rend(), [](const std::string& line) {
        return line.rfind("DNLOAD ", 0) == 0 && line != "DNLOAD 2 0";
    });
    QVERIFY(lastWrite != sequence.rend());
    QCOMPARE(int(std::count_if(sequence.rbegin(), lastWrite, isUpload)), 159);
    QCOMPARE(int(std::count_if(lastWrite, sequence.rend(), isUpload)), 4);
    QCOMPARE(int(std::count(sequence.begin(), sequence.end(), std::string("ERASE_PAGE 0x08000000"))), 1);
    QCOMPARE(sequence.back(), std::string("DNLOAD 2 0"));
    QCOMPARE(device->leaves(), 1u);
    const QString difference = flashDifference(*device, elements);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// A write-protected sector acknowledges the erase and the writes and keeps what it held: the
// read-back finds it, the update fails with the first differing address, and the device stays in
// its bootloader.
void TestEndToEnd::writeProtectedSectorFailsVerification()
{
    auto device = plugDevice();
    device->setWriteProtected(0, 0x08020000, 1, true); // the 128 KiB sector of the second element

    const Run run = runUpdate(writeFile(buildFile(sampleElements())));

    QCOMPARE(run.finishedSignals, 1);
    QVERIFY(!run.success);
    QCOMPARE(logText(), QStringLiteral("Started update...\n"
                                       "Error: Verification failed at 0x08020000: wrote 0x02, read 0xff\n"
                                       "Warning: The MERRIDEX was being written when the update stopped: its "
                                       "firmware may be incomplete. Keep it in firmware update mode (or put it "
                                       "back into that mode) and start the update again before using it.\n"
                                       "Firmware update failed\n") +
                            helpText());
    QCOMPARE(child<QLabel>("statusTxt")->text(), QStringLiteral("Failed"));
    verifyIdle();
    QCOMPARE(device->leaves(), 0u);
    QVERIFY(device->isErased(0, 0x08020000, 0x20000));
}

// Re-executes itself under the USB emulation's preload first, so plain ctest runs it.
int main(int argc, char** argv)
{
    UsbEmu::ensurePreloaded(argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // Closing a test's window must not end the application's event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    qRegisterMetaType<Elements>();
    TestEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_endtoend.moc"
