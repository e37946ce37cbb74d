// The whole update procedure, through the real libusb against emulated devices.
#include "dfuupdater.h"
#include "pollbudget.h"
#include "dfusebuilder.h"
#include "logrecorder.h"
#include "usbtestsupport.h"

#include "bus.h"
#include "dfusedevice.h"
#include "plaindfudevice.h"
#include "runtimedevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

using TestSupport::Bytes;
using TestSupport::DfuseBuilder;
using TestSupport::pattern;
using TestSupport::Suffix;
using TestSupport::withSuffix;
using UsbEmu::Fault;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
namespace LogLevel = FwUpd::LogLevel;
namespace ErrorCode = FwUpd::ErrorCode;

namespace {

constexpr unsigned kWaitMs = 300; // instead of the 5000 ms a detached device gets in the product
const FwUpd::VidPid kBootloader{0x0483, 0xDF11};

// The update with a shorter wait for a detached device to come back in DFU mode.
class QuickUpdater : public FwUpd::DfuUpdater {
public:
    QuickUpdater(std::shared_ptr<FwUpd::Context> context, std::shared_ptr<FwUpd::DfuFile> file, unsigned waitMs,
                 const FwUpd::PollLimits& limits = {})
        : DfuUpdater(std::move(context), std::move(file))
    {
        m_reenumerationWaitMs = waitMs;
        m_pollLimits = limits;
    }
    unsigned reenumerationWaitMs() const { return m_reenumerationWaitMs; }
};

const Bytes kImage = pattern(3000);
const Bytes kPlainFile = withSuffix(kImage, Suffix{}.withDfuVersion(0x0110)); // names 0483:DF11

// The devices of one case and the updater's settings, as a row sets them up.
struct Bench {
    explicit Bench(UsbEmu::Bus& bus) : bus(bus) {}

    // A plain DFU device in DFU mode; by default its manifestation is over with the first status.
    std::shared_ptr<UsbEmu::PlainDfuDevice> plugPlain(UsbEmu::PlainDfuDevice::Config config = quickPlain())
    {
        plain = std::make_shared<UsbEmu::PlainDfuDevice>(config);
        bus.plug(plain);
        return plain;
    }
    // A run-time device that comes back as a plain DFU device; with the bootloader's ids when the
    // worker's id filters are on.
    void plugRuntime(UsbEmu::RuntimeDevice::Config config)
    {
        if (idFilters) {
            config.vendor = 0x0483;
            config.product = 0xDF11;
        }
        plain = std::make_shared<UsbEmu::PlainDfuDevice>(quickPlain());
        if (!config.dfuMode)
            config.dfuMode = plain;
        runtime = std::make_shared<UsbEmu::RuntimeDevice>(config);
        bus.plug(runtime);
    }
    void plugDfuse(UsbEmu::DfuseDevice::Config config = {})
    {
        dfuse = std::make_shared<UsbEmu::DfuseDevice>(config);
        bus.plug(dfuse);
    }

    static UsbEmu::PlainDfuDevice::Config quickPlain()
    {
        UsbEmu::PlainDfuDevice::Config config;
        config.manifestPolls = 0;
        return config;
    }

    UsbEmu::Bus& bus;
    std::shared_ptr<UsbEmu::PlainDfuDevice> plain;
    std::shared_ptr<UsbEmu::RuntimeDevice> runtime;
    std::shared_ptr<UsbEmu::DfuseDevice> dfuse;
    Bytes file = kPlainFile;
    bool idFilters = true; // the worker's filters on the bootloader's ids
    bool altFilter = true; // the worker's filter on the first alternate setting
    bool forceDfuse = false;
    bool resetAfterDownload = false;
    bool leave = false; // the DfuSe leave request after the download
    bool massErase = false; // with force
    bool verify = false;    // the DfuSe read-back before the leave request
    bool checkFileFirst = false; // the DfuSe file checked before the device search, as the application does
};

// The bus first: it must exist before the engine's libusb context and outlive it.
using Answers = UsbEmu::Bus::Answers;
using InflightEnd = UsbEmu::Bus::InflightEnd;

// Whose answers the bus gives: Linux's, or Windows' with the request in flight at an unplug ending
// as an I/O error or as a stall (every later one fails as an I/O error).
struct Host {
    const char* name;
    Answers answers;
    InflightEnd inflight;
    int unplugCode; // what the request in flight at an unplug returns
    UsbEmu::Bus::Options options() const
    {
        UsbEmu::Bus::Options options;
        options.answers = answers;
        options.inflightAtUnplug = inflight;
        return options;
    }
    // An error text as this host gives it: the code of a request cut by an unplug is its own.
    std::string text(std::string error) const
    {
        const std::string linux = "returned -4";
        const size_t at = error.find(linux);
        if (at != std::string::npos)
            error.replace(at, linux.size(), "returned " + std::to_string(unplugCode));
        return error;
    }
};
void PrintTo(const Host& h, std::ostream* os) { *os << h.name; }
const Host kLinux{"Linux", Answers::Linux, InflightEnd::NoDevice, -4};
const Host kHosts[] = {kLinux,
                       {"Windows", Answers::Windows, InflightEnd::Io, -1},
                       {"WindowsStall", Answers::Windows, InflightEnd::Pipe, -9}};

class UpdaterTest : public ::testing::Test {
protected:
    // The bus answers as libusb does on Linux, or as it does on Windows.
    explicit UpdaterTest(const Host& host = kLinux) : bus(host.options()) {}

    // Runs one update the way the worker sets it up; the result, checked not to throw.
    bool runUpdate()
    {
        auto file = TestSupport::loadFile(log, bench.file);
        log.context->setProgressCallback([this](float fraction, std::string text) {
            progress.emplace_back(fraction, text);
            if (fraction == 1.0f)
                statsAtEnd = bus.stats();
            if ((throwOnSuccess && text == "Success") || (throwOnFailed && text == "Failed"))
                throw std::runtime_error("progress receiver failed");
        });
        bus.clearLog();
        bus.resetStats();

        QuickUpdater updater(log.context, file, kWaitMs, pollLimits);
        if (bench.idFilters) {
            updater.finder.runtimeIds = kBootloader;
            updater.finder.dfuIds = kBootloader;
        }
        if (bench.altFilter)
            updater.finder.altIndex = 0;
        updater.forceDfuse = bench.forceDfuse;
        updater.resetAfterDownload = bench.resetAfterDownload;
        updater.dfuseOptions->leave = bench.leave;
        updater.dfuseOptions->massErase = updater.dfuseOptions->force = bench.massErase;
        updater.dfuseOptions->verify = bench.verify;
        updater.checkDfuseFileFirst = bench.checkFileFirst;
        bool result = false;
        EXPECT_NO_THROW(result = updater.update());
        return result;
    }

    // What every update shows: its result, the one Error record (or none), the progress from
    // 0.0 "Searching USB devices" to 1.0 "Success" / "Failed" with only download reports between,
    // and every interface it claimed released again before the last report (a reset that loses the
    // device releases once more inside libusb).
    void expectOutcome(bool result, bool expected, int code, const std::string& error)
    {
        EXPECT_EQ(result, expected);
        const std::vector<FwUpd::LogMsg> records = log.records();
        std::vector<std::pair<int, std::string>> errors;
        for (const FwUpd::LogMsg& msg : records)
            if (msg.level == LogLevel::Error)
                errors.emplace_back(msg.code, msg.text);
        if (error.empty()) {
            EXPECT_THAT(errors, IsEmpty());
        } else {
            EXPECT_THAT(errors, ElementsAre(std::make_pair(code, error)));
        }

        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(progress.front(), std::make_pair(0.0f, std::string("Searching USB devices")));
        EXPECT_EQ(progress.back(), std::make_pair(1.0f, std::string(expected ? "Success" : "Failed")));
        float last = 0.05f;
        for (size_t i = 1; i + 1 < progress.size(); ++i) {
            EXPECT_EQ(progress[i].second, "Downloading");
            EXPECT_GE(progress[i].first, last);
            EXPECT_LE(progress[i].first, 0.95f);
            last = progress[i].first;
        }

        std::map<unsigned long, unsigned>& ioctls = statsAtEnd.ioctls;
        EXPECT_GE(ioctls[USBDEVFS_RELEASEINTERFACE], ioctls[USBDEVFS_CLAIMINTERFACE] + ioctls[USBDEVFS_DISCONNECT_CLAIM]);
    }

    // The DFU requests of every device up to the first DNLOAD.
    std::vector<std::string> requestsBeforeDownload() const
    {
        std::vector<std::string> out;
        for (const std::string& request : bus.log().dfuRequests()) {
            if (request.rfind("DNLOAD", 0) == 0)
                break;
            out.push_back(request);
        }
        return out;
    }

    // The Info lines of the procedure itself: those before the download's first line.
    std::vector<std::string> procedureInfos() const
    {
        std::vector<std::string> out;
        for (const std::string& text : log.texts(LogLevel::Info)) {
            if (text.rfind("Device returned transfer size", 0) == 0)
                break;
            out.push_back(text);
        }
        return out;
    }

    size_t resets() const
    {
        size_t count = 0;
        for (const UsbEmu::TransferRecord& r : bus.log().records())
            count += r.kind == UsbEmu::TransferRecord::Kind::Reset;
        return count;
    }

    UsbEmu::Bus bus;
    LogRecorder log{LogLevel::Debug}; // Trace would switch on libusb's own debug output
    Bench bench{bus};
    std::vector<std::pair<float, std::string>> progress;
    UsbEmu::Bus::Stats statsAtEnd; // when the last progress report came
    bool throwOnSuccess = false;   // the progress receiver throws at 1.0 "Success"
    bool throwOnFailed = false;    // ... at 1.0 "Failed"
    FwUpd::PollLimits pollLimits;  // the product's unless a test shortens them
};

TEST_F(UpdaterTest, StartsWithEverythingOffAndTheFullWait)
{
    auto file = std::make_shared<FwUpd::DfuFile>(log.context);
    FwUpd::DfuUpdater plain(log.context, file);
    EXPECT_FALSE(plain.forceDfuse);
    EXPECT_FALSE(plain.resetAfterDownload);
    ASSERT_TRUE(plain.dfuseOptions);
    EXPECT_FALSE(plain.dfuseOptions->force || plain.dfuseOptions->leave || plain.dfuseOptions->unprotect ||
                 plain.dfuseOptions->massErase);
    EXPECT_EQ(plain.finder.runtimeIds.vendor, -1);
    EXPECT_EQ(plain.finder.dfuIds.product, -1);
    EXPECT_EQ(plain.finder.altIndex, -1);
    EXPECT_EQ(QuickUpdater(log.context, file, 5000).reenumerationWaitMs(), 5000u);
}

// ---------------------------------------------------------------------------------------------
// Device situations: how the procedure finds the device and brings it to dfuIDLE.

struct Situation {
    const char* name;
    std::function<void(Bench&)> setup;
    bool result;
    int code;
    std::string error; // empty: no Error record
    std::vector<std::string> warnings;
    std::vector<std::string> infos;    // the procedure's Info lines, in order
    std::vector<std::string> requests; // DFU requests before the first DNLOAD
    size_t resets;                     // USB resets
};
void PrintTo(const Situation& c, std::ostream* os) { *os << c.name; }

class UpdateSituationTest : public UpdaterTest, public ::testing::WithParamInterface<Situation> {};

TEST_P(UpdateSituationTest, FollowsTheProcedure)
{
    const Situation& c = GetParam();
    c.setup(bench);
    const bool result = runUpdate();

    expectOutcome(result, c.result, c.code, c.error);
    EXPECT_THAT(log.texts(LogLevel::Warning), ElementsAreArray(c.warnings));
    EXPECT_THAT(procedureInfos(), ElementsAreArray(c.infos));
    EXPECT_THAT(requestsBeforeDownload(), ElementsAreArray(c.requests)) << bus.log().dump();
    EXPECT_EQ(resets(), c.resets);
    if (c.result) {
        ASSERT_TRUE(bench.plain);
        EXPECT_EQ(bench.plain->manifestations(), 1u);
        EXPECT_EQ(bench.plain->manifestedImage(), kImage);
    }

    // A detached device is searched for only after the wait.
    const std::vector<UsbEmu::TransferRecord> records = bus.log().records();
    for (size_t i = 0; i < records.size(); ++i) {
        if (!records[i].isDfu(UsbEmu::DFU_DETACH))
            continue;
        for (size_t j = i + 1; j < records.size(); ++j) {
            if (records[j].isDfu()) {
                EXPECT_GE(records[j].timeMs - records[i].timeMs, double(kWaitMs)) << records[j].describe();
                break;
            }
        }
    }
}

// The Info lines every path shares.
std::vector<std::string> lines(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}
const std::vector<std::string> kOpenDfuMode = {"Opening USB device", "ID 0483:df11",
                                               "Run-time device DFU version 0110"};
const std::vector<std::string> kOpenRuntime = {"Opening USB device", "ID 0483:df11",
                                               "Run-time device DFU version 011a",
                                               "Claiming USB DFU Runtime Interface...", "Determining device status: "};
const std::vector<std::string> kClaimDfu = {"Claiming USB DFU Interface...", "Setting Alternate Setting #0 ...",
                                            "Determining device status: "};
const std::vector<std::string> kIdle = {"state = dfuIDLE, status = 0", "dfuIDLE, continuing\n",
                                        "DFU mode device DFU version 0110\n"};
const std::vector<std::string> kDetach = {"Device really in Runtime Mode, sending DFU detach request..."};
const std::vector<std::string> kReopen = {"Opening DFU USB Device..."};
const std::string kAgain = "Determining device status: ";
const std::string kMoreThanOne =
    "More than one matching DFU capable USB device found! Try disconnecting all but one device";
const std::string kOnlyOne =
    "Only one USB device in firmware update mode may be connected: unplug the others and start again.";

UsbEmu::PlainDfuDevice::Config startingIn(uint8_t state, uint8_t status = UsbEmu::OK, std::vector<Fault> faults = {})
{
    UsbEmu::PlainDfuDevice::Config config = Bench::quickPlain();
    config.faults.startState = state;
    config.faults.startStatus = status;
    config.faults.transfers = std::move(faults);
    return config;
}

UsbEmu::RuntimeDevice::Config runtimeConfig(std::function<void(UsbEmu::RuntimeDevice::Config&)> change)
{
    UsbEmu::RuntimeDevice::Config config;
    change(config);
    return config;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, UpdateSituationTest,
    ::testing::Values(
        Situation{"NoDevice", [](Bench&) {}, false, ErrorCode::NoDevice,
                  "No matching DFU capable USB device found",
                  {"No USB device in firmware update mode was found. Most often the USB device is not in its update "
                   "mode (its screen stays blank in that mode), or its USB cable is charge-only: use a cable that "
                   "also carries data."},
                  {}, {}, 0},
        Situation{"TwoDevices",
                  [](Bench& b) {
                      b.plugPlain();
                      b.plugPlain();
                  },
                  false, ErrorCode::MultipleDevices, kMoreThanOne, {kOnlyOne}, {}, {}, 0},
        Situation{"TwoAlternateSettingsWithoutAltFilter",
                  [](Bench& b) {
                      UsbEmu::PlainDfuDevice::Config config = Bench::quickPlain();
                      config.altNames = {"Firmware", "Settings"};
                      b.plugPlain(config);
                      b.altFilter = false;
                  },
                  false, ErrorCode::MultipleDevices, kMoreThanOne, {kOnlyOne}, {}, {}, 0},
        Situation{"AlreadyIdle", [](Bench& b) { b.plugPlain(); }, true, 0, "", {},
                  lines({kOpenDfuMode, kClaimDfu, kIdle}), {"GETSTATUS"}, 0},
        Situation{"RuntimeWithoutStatusIsDetachedAndReset",
                  [](Bench& b) { b.plugRuntime(runtimeConfig([](auto& c) { c.getStatusStalls = true; })); }, true,
                  0, "", {},
                  lines({kOpenRuntime, {"Device does not implement get_status, assuming appIDLE"}, kDetach,
                         {"Resetting USB..."}, kReopen, kClaimDfu, kIdle}),
                  {"GETSTATUS", "DETACH 1000", "GETSTATUS"}, 1},
        Situation{"RuntimeThatDetachesByItselfIsNotReset",
                  [](Bench& b) {
                      b.plugRuntime(runtimeConfig([](auto& c) { c.attributes |= UsbEmu::DFU_WILL_DETACH; }));
                  },
                  true, 0, "", {},
                  lines({kOpenRuntime, {"state = appIDLE, status = 0\n"}, kDetach,
                         {"Device will detach and reattach..."}, kReopen, kClaimDfu, kIdle}),
                  {"GETSTATUS", "DETACH 1000", "GETSTATUS"}, 0},
        Situation{"RuntimeComingBackInRuntimeModeIsLost",
                  [](Bench& b) {
                      b.plugRuntime(runtimeConfig(
                          [](auto& c) { c.comeback = UsbEmu::RuntimeDevice::Comeback::RuntimeMode; }));
                  },
                  false, ErrorCode::General, "Lost device after RESET?", {},
                  lines({kOpenRuntime, {"state = appIDLE, status = 0\n"}, kDetach, {"Resetting USB..."}}),
                  {"GETSTATUS", "DETACH 1000"}, 1},
        Situation{"RefusedDetachOnlyWarns",
                  [](Bench& b) {
                      b.plugRuntime(runtimeConfig(
                          [](auto& c) { c.faults.transfers.push_back(Fault::on(UsbEmu::DFU_DETACH).stall()); }));
                  },
                  false, ErrorCode::General, "Lost device after RESET?", {"error detaching"},
                  lines({kOpenRuntime, {"state = appIDLE, status = 0\n"}, kDetach, {"Resetting USB..."}}),
                  {"GETSTATUS", "DETACH 1000"}, 1},
        Situation{"RuntimeInterfaceInADfuStateGoesOnWithAWarning",
                  [](Bench& b) {
                      b.plugRuntime(runtimeConfig([](auto& c) {
                          c.reportedState = UsbEmu::dfuIDLE;
                          c.dfuVersion = 0x0110;
                      }));
                  },
                  false, ErrorCode::Usb, "Error during download", {"WARNING: Runtime device already in DFU state ?!?"},
                  lines({{"Opening USB device", "ID 0483:df11", "Run-time device DFU version 0110",
                          "Claiming USB DFU Runtime Interface...", "Determining device status: ",
                          "state = dfuIDLE, status = 0\n"},
                         kClaimDfu, kIdle}),
                  {"GETSTATUS", "GETSTATUS"}, 0},
        Situation{"RuntimeInterfaceInErrorIsCleared",
                  [](Bench& b) {
                      b.plugRuntime(runtimeConfig([](auto& c) { c.reportedState = UsbEmu::dfuERROR; }));
                  },
                  false, ErrorCode::General, "error clear_status", {},
                  lines({kOpenRuntime, {"state = dfuERROR, status = 0\n", "dfuERROR, clearing status"}}),
                  {"GETSTATUS", "CLRSTATUS"}, 0},
        Situation{"DownloadIdleIsAborted", [](Bench& b) { b.plugPlain(startingIn(UsbEmu::dfuDNLOAD_IDLE)); }, true,
                  0, "", {},
                  lines({kOpenDfuMode, kClaimDfu,
                         {"state = dfuDNLOAD-IDLE, status = 0", "aborting previous incomplete transfer\n", kAgain},
                         kIdle}),
                  {"GETSTATUS", "ABORT", "GETSTATUS"}, 0},
        Situation{"UploadIdleIsAborted", [](Bench& b) { b.plugPlain(startingIn(UsbEmu::dfuUPLOAD_IDLE)); }, true, 0,
                  "", {},
                  lines({kOpenDfuMode, kClaimDfu,
                         {"state = dfuUPLOAD-IDLE, status = 0", "aborting previous incomplete transfer\n", kAgain},
                         kIdle}),
                  {"GETSTATUS", "ABORT", "GETSTATUS"}, 0},
        Situation{"ErrorIsClearedAsOftenAsReported",
                  [](Bench& b) {
                      // The second status comes back short, which reads as dfuERROR / errUNKNOWN.
                      b.plugPlain(startingIn(UsbEmu::dfuERROR, UsbEmu::errFIRMWARE,
                                             {Fault::on(UsbEmu::DFU_GETSTATUS).nth(2).shortReply(4)}));
                  },
                  true, 0, "", {},
                  lines({kOpenDfuMode, kClaimDfu,
                         {"state = dfuERROR, status = 10", "dfuERROR, clearing status\n", kAgain,
                          "state = dfuERROR, status = 14", "dfuERROR, clearing status\n", kAgain},
                         kIdle}),
                  {"GETSTATUS", "CLRSTATUS", "GETSTATUS", "CLRSTATUS", "GETSTATUS"}, 0},
        Situation{"StatusNotOkIsClearedOnce",
                  [](Bench& b) { b.plugPlain(startingIn(UsbEmu::dfuIDLE, UsbEmu::errFIRMWARE)); }, true, 0, "",
                  {"DFU Status: 'Device's firmware is corrupt. It cannot return to run-time (non-DFU) operations'\n"},
                  lines({kOpenDfuMode, kClaimDfu,
                         {"state = dfuIDLE, status = 10", "dfuIDLE, continuing\n", "DFU mode device DFU version 0110\n"}}),
                  {"GETSTATUS", "CLRSTATUS", "GETSTATUS"}, 0},
        Situation{"StatusStillNotOkAfterClearing",
                  [](Bench& b) {
                      b.plugPlain(startingIn(UsbEmu::dfuIDLE, UsbEmu::errFIRMWARE,
                                             {Fault::on(UsbEmu::DFU_GETSTATUS).nth(2).shortReply(4)}));
                  },
                  false, ErrorCode::General, "Status is not OK: 14",
                  {"DFU Status: 'Device's firmware is corrupt. It cannot return to run-time (non-DFU) operations'\n"},
                  lines({kOpenDfuMode, kClaimDfu, {"state = dfuIDLE, status = 10", "dfuIDLE, continuing\n"}}),
                  {"GETSTATUS", "CLRSTATUS", "GETSTATUS"}, 0},
        Situation{"ClearingAfterTheLoopFails",
                  [](Bench& b) {
                      b.plugPlain(startingIn(UsbEmu::dfuIDLE, UsbEmu::errFIRMWARE,
                                             {Fault::on(UsbEmu::DFU_CLRSTATUS).stall()}));
                  },
                  false, ErrorCode::General, "USB communication error",
                  {"DFU Status: 'Device's firmware is corrupt. It cannot return to run-time (non-DFU) operations'\n"},
                  lines({kOpenDfuMode, kClaimDfu, {"state = dfuIDLE, status = 10", "dfuIDLE, continuing\n"}}),
                  {"GETSTATUS", "CLRSTATUS"}, 0},
        Situation{"DfuInterfaceInARuntimeState", [](Bench& b) { b.plugPlain(startingIn(UsbEmu::appIDLE)); }, false,
                  ErrorCode::General, "Device still in Runtime Mode!", {},
                  lines({kOpenDfuMode, kClaimDfu, {"state = appIDLE, status = 0"}}), {"GETSTATUS"}, 0},
        Situation{"StatusRequestFails",
                  [](Bench& b) {
                      b.plugPlain(startingIn(UsbEmu::dfuIDLE, UsbEmu::OK, {Fault::on(UsbEmu::DFU_GETSTATUS).stall()}));
                  },
                  false, ErrorCode::General, "error get_status", {}, lines({kOpenDfuMode, kClaimDfu}),
                  {"GETSTATUS"}, 0},
        Situation{"AbortRefused",
                  [](Bench& b) {
                      b.plugPlain(
                          startingIn(UsbEmu::dfuDNLOAD_IDLE, UsbEmu::OK, {Fault::on(UsbEmu::DFU_ABORT).stall()}));
                  },
                  false, ErrorCode::General, "can't send DFU_ABORT", {},
                  lines({kOpenDfuMode, kClaimDfu,
                         {"state = dfuDNLOAD-IDLE, status = 0", "aborting previous incomplete transfer\n"}}),
                  {"GETSTATUS", "ABORT"}, 0},
        Situation{"ClearStatusRefused",
                  [](Bench& b) {
                      b.plugPlain(startingIn(UsbEmu::dfuERROR, UsbEmu::errFIRMWARE,
                                             {Fault::on(UsbEmu::DFU_CLRSTATUS).stall()}));
                  },
                  false, ErrorCode::General, "error clear_status", {},
                  lines({kOpenDfuMode, kClaimDfu, {"state = dfuERROR, status = 10", "dfuERROR, clearing status\n"}}),
                  {"GETSTATUS", "CLRSTATUS"}, 0}),
    [](const ::testing::TestParamInfo<Situation>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The file against the device, and which download runs.

const Bytes kDfuseElement = pattern(5000, 0x00);
const Bytes kDfuseFile = DfuseBuilder().target(0).element(0x08000000, kDfuseElement).build();

UsbEmu::DfuseDevice::Config dfuseVersion(uint16_t version)
{
    UsbEmu::DfuseDevice::Config config;
    config.dfuVersion = version;
    return config;
}

struct FileCase {
    const char* name;
    std::function<void(Bench&)> setup;
    bool result;
    int code;
    std::string error;
    bool dfuse; // the DfuSe download ran (its first command reached the device) or was chosen and refused
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class UpdateFileTest : public UpdaterTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(UpdateFileTest, ChecksTheFileAndChoosesTheDownload)
{
    const FileCase& c = GetParam();
    c.setup(bench);
    const bool result = runUpdate();
    expectOutcome(result, c.result, c.code, c.error);

    const std::vector<std::string> sequence = bus.log().dfuseSequence();
    if (bench.plain) {
        EXPECT_EQ(bench.plain->manifestations(), c.result ? 1u : 0u);
        EXPECT_EQ(bench.plain->manifestedImage(), c.result ? kImage : Bytes());
    }
    if (bench.dfuse && c.result) {
        EXPECT_EQ(sequence.front(), "ERASE_PAGE 0x08000000") << bus.log().dump();
        EXPECT_EQ(bench.dfuse->read(0, 0x08000000, kDfuseElement.size()), kDfuseElement);
        EXPECT_TRUE(bench.dfuse->isErased(0, 0x08000000 + uint32_t(kDfuseElement.size()),
                                          0x4000 - kDfuseElement.size()));
    }
    if (!c.result) { // refused before the download or by its first check: nothing written
        EXPECT_EQ(bus.log().count(UsbEmu::DFU_DNLOAD), 0u) << bus.log().dump();
    }

    // The DfuSe download logs its own lines; the plain one logs no container walk.
    const std::vector<std::string> infos = log.texts(LogLevel::Info);
    const bool walked = std::find(infos.begin(), infos.end(), "file contains 1 DFU images") != infos.end();
    if (c.result) {
        EXPECT_EQ(walked, c.dfuse);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, UpdateFileTest,
    ::testing::Values(
        FileCase{"PlainDeviceAndFile", [](Bench& b) { b.plugPlain(); }, true, 0, "", false},
        FileCase{"FileForAnotherDevice",
                 [](Bench& b) {
                     b.plugPlain();
                     b.file = withSuffix(kImage, Suffix{}.withIds(0x1234, 0xDF11).withDfuVersion(0x0110));
                 },
                 false, ErrorCode::General, "Error: File ID 1234:df11 does not match device (0483:df11 or 0483:df11)",
                 false},
        FileCase{"FileForAnotherProduct",
                 [](Bench& b) {
                     b.plugPlain();
                     b.file = withSuffix(kImage, Suffix{}.withIds(0x0483, 0x5740).withDfuVersion(0x0110));
                 },
                 false, ErrorCode::General, "Error: File ID 0483:5740 does not match device (0483:df11 or 0483:df11)",
                 false},
        FileCase{"FileForTheRuntimeIdentityOfADetachedDevice",
                 [](Bench& b) {
                     b.idFilters = false; // the run-time device is found through the file's ids
                     b.plugRuntime(UsbEmu::RuntimeDevice::Config{});
                     b.file = withSuffix(kImage, Suffix{}.withIds(0x0483, 0x5740).withDfuVersion(0x0110));
                 },
                 true, 0, "", false},
        FileCase{"FileForAnyDevice",
                 [](Bench& b) {
                     b.plugPlain();
                     b.file = withSuffix(kImage, Suffix{}.withIds(0xFFFF, 0xFFFF).withDfuVersion(0x0110));
                 },
                 true, 0, "", false},
        FileCase{"FileWithoutSuffix",
                 [](Bench& b) {
                     b.plugPlain();
                     b.file = kImage;
                 },
                 true, 0, "", false},
        FileCase{"DfuseDeviceAndFile",
                 [](Bench& b) {
                     b.plugDfuse();
                     b.file = kDfuseFile;
                 },
                 true, 0, "", true},
        FileCase{"DfuseFileChoosesDfuseOnAnyDevice",
                 [](Bench& b) {
                     b.plugDfuse(dfuseVersion(0x0110));
                     b.file = kDfuseFile;
                 },
                 true, 0, "", true},
        FileCase{"DfuseDeviceChoosesDfuseForAPlainFile", [](Bench& b) { b.plugDfuse(); }, false, ErrorCode::General,
                 "Only DfuSe file version 1.1a is supported for DfuSe format files", true},
        FileCase{"ForcedDfuse",
                 [](Bench& b) {
                     b.plugDfuse(dfuseVersion(0x0110));
                     b.forceDfuse = true;
                 },
                 false, ErrorCode::General, "Only DfuSe file version 1.1a is supported for DfuSe format files", true}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

// The last report is part of the update: a receiver that throws there makes it fail, not throw.
TEST_F(UpdaterTest, ReceiverThrowingAtSuccessEndsAsFailedWithoutThrowing)
{
    bench.plugPlain();
    throwOnSuccess = true;
    EXPECT_FALSE(runUpdate());

    EXPECT_EQ(bench.plain->manifestedImage(), kImage);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[progress.size() - 2], std::make_pair(1.0f, std::string("Success")));
    EXPECT_EQ(progress.back(), std::make_pair(1.0f, std::string("Failed")));
}

TEST_F(UpdaterTest, ReceiversThatThrowNeverMakeTheUpdateThrow)
{
    bench.plugPlain(startingIn(UsbEmu::dfuIDLE, UsbEmu::OK, {Fault::onData().nth(1).stall()}));
    throwOnFailed = true;
    EXPECT_FALSE(runUpdate());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(1.0f, std::string("Failed")));

    // A log receiver that throws while the devices are probed: the update fails, and the
    // device list and descriptors are freed (the sanitizer build sees any leak).
    log.context->setLogCallback([](const FwUpd::LogMsg& msg) {
        if (msg.level == LogLevel::Warning)
            throw std::runtime_error("log receiver failed");
    });
    UsbEmu::PlainDfuDevice::Config absent = Bench::quickPlain();
    absent.placement = UsbEmu::PlainDfuDevice::Placement::Absent;
    bench.plugPlain(absent);
    throwOnFailed = false;
    EXPECT_FALSE(runUpdate());
}

// ---------------------------------------------------------------------------------------------
// A device that never gets anywhere is given up on, with the state it is stuck in; limits shortened
// here (the product waits up to 60 s at a time and 2 minutes per loop).

struct StuckCase {
    const char* name;
    std::function<void(Bench&)> setup;
    std::string error; // the start of the one Error record (code 1) ...
    std::string after = "for 40 status requests"; // ... and how long the engine tried
};
void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class StuckDeviceTest : public UpdaterTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckDeviceTest, IsGivenUpOnWithItsState)
{
    const StuckCase& c = GetParam();
    c.setup(bench);
    pollLimits = FwUpd::PollLimits{20, 5000, 40};
    const bool result = runUpdate();

    EXPECT_FALSE(result);
    std::vector<FwUpd::LogMsg> errors;
    for (const FwUpd::LogMsg& msg : log.records())
        if (msg.level == LogLevel::Error)
            errors.push_back(msg);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, ErrorCode::Usb);
    EXPECT_THAT(errors[0].text, ::testing::StartsWith(c.error));
    EXPECT_THAT(errors[0].text, ::testing::HasSubstr(c.after));
    // A CLRSTATUS that has not worked 5 times in a row is not sent again.
    const std::vector<std::string> requests = bus.log().dfuRequests();
    EXPECT_LE(std::count(requests.begin(), requests.end(), "CLRSTATUS"), 5);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(1.0f, std::string("Failed")));
    std::map<unsigned long, unsigned>& ioctls = statsAtEnd.ioctls;
    EXPECT_GE(ioctls[USBDEVFS_RELEASEINTERFACE], ioctls[USBDEVFS_CLAIMINTERFACE]);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, StuckDeviceTest,
    ::testing::Values(
        // Every status reply short: read as dfuERROR, cleared, again and again.
        StuckCase{"ErrorForEverBeforeIdle",
                  [](Bench& b) { b.plugPlain(startingIn(UsbEmu::dfuIDLE, UsbEmu::OK, {Fault::on(UsbEmu::DFU_GETSTATUS).every().shortReply(2)})); },
                  "Gave up on bringing the device to dfuIDLE: the device stayed in state dfuERROR, status "
                  "Something went wrong, but the device does not know what it was",
                  "after 5 CLRSTATUS requests in a row"},
        // Every ABORT acknowledged and ignored: the device stays in dfuDNLOAD-IDLE.
        StuckCase{"UnfinishedTransferForEverBeforeIdle",
                  [](Bench& b) {
                      UsbEmu::DfuseDevice::Config config;
                      config.faults.startState = UsbEmu::dfuDNLOAD_IDLE;
                      config.faults.transfers.push_back(Fault::on(UsbEmu::DFU_ABORT).every().ignore());
                      b.plugDfuse(config);
                      b.file = kDfuseFile;
                  },
                  "Gave up on bringing the device to dfuIDLE: the device stayed in state dfuDNLOAD-IDLE",
                  "after 5 ABORT requests in a row"},
        StuckCase{"BlockBusyForEver",
                  [](Bench& b) { b.plugPlain(startingIn(UsbEmu::dfuIDLE, UsbEmu::OK, {Fault::onData().busyPolls(255)})); },
                  "Gave up on the download of a block: the device stayed in state dfuDNBUSY"},
        StuckCase{"ManifestationForEver",
                  [](Bench& b) {
                      UsbEmu::PlainDfuDevice::Config config = Bench::quickPlain();
                      config.manifestPolls = 1000;
                      b.plugPlain(config);
                  },
                  "Gave up on the manifestation: the device stayed in state dfuMANIFEST"},
        StuckCase{"EraseBusyForEver",
                  [](Bench& b) {
                      UsbEmu::DfuseDevice::Config config;
                      config.faults.transfers.push_back(Fault::onCommand(UsbEmu::DFUSE_ERASE).busyPolls(255));
                      b.plugDfuse(config);
                      b.file = kDfuseFile;
                  },
                  "Gave up on the special command \"ERASE_PAGE\": the device stayed in state dfuDNBUSY"},
        // The same wait follows the leave request.
        StuckCase{"DfuseBlockBusyForEver",
                  [](Bench& b) {
                      UsbEmu::DfuseDevice::Config config;
                      config.faults.transfers.push_back(Fault::onData().busyPolls(255));
                      b.plugDfuse(config);
                      b.file = kDfuseFile;
                  },
                  "Gave up on the download of a block: the device stayed in state dfuDNBUSY"}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

// An update that stopped while the device was at a block (here: the status request after the first
// block failed on the bus, unseen by the device) leaves it busy with that block; the next update
// asks until it is done, aborts it and writes the file.
TEST_F(UpdaterTest, FinishesTheUpdateThatStoppedWhileTheDeviceWasBusy)
{
    UsbEmu::DfuseDevice::Config config;
    config.faults.transfers = {Fault::on(UsbEmu::DFU_GETSTATUS).nth(6).busError()};
    config.timing.writeMs = 1; // a block keeps the device busy for a poll
    bench.file = kDfuseFile;
    bench.leave = true;
    bench.plugDfuse(config);
    ASSERT_FALSE(runUpdate());
    ASSERT_EQ(bench.dfuse->state(), UsbEmu::dfuDNLOAD_SYNC) << bus.log().dump();
    log.clear();
    progress.clear();

    const bool result = runUpdate();

    expectOutcome(result, true, 0, "");
    EXPECT_EQ(bench.dfuse->read(0, 0x08000000, kDfuseElement.size()), kDfuseElement);
    EXPECT_EQ(bench.dfuse->leaves(), 1u);
    const std::vector<std::string> infos = log.texts(LogLevel::Info);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "still busy with an earlier request, asking again\n"), 1)
        << bus.log().dump();
}

// Each operation keeps the device busy for 31 polls of 20 ms, under what one status loop allows
// (40 polls, 5 s): only the waits of the whole update together can end it.
TEST_F(UpdaterTest, GivesUpOnAnUpdateWhoseWaitsAddUpPastTheirLimit)
{
    UsbEmu::DfuseDevice::Config config;
    config.timing.commandMs = config.timing.eraseMs = config.timing.writeMs = 20;
    config.faults.extraBusyPolls = 30;
    bench.file = kDfuseFile;
    bench.leave = true;
    bench.plugDfuse(config);
    pollLimits = FwUpd::PollLimits{20, 5000, 40};
    pollLimits.maxUpdateWaitMs = 2000;

    const bool result = runUpdate();

    expectOutcome(result, false, ErrorCode::Usb, "Gave up on the update: the device asked for more than 2 s of waits");
    EXPECT_NE(bench.dfuse->read(0, 0x08000000, kDfuseElement.size()), kDfuseElement);
    EXPECT_EQ(bench.dfuse->leaves(), 0u);
    // The product's limit: half an hour.
    EXPECT_EQ(FwUpd::PollLimits{}.maxUpdateWaitMs, 30u * 60 * 1000);
}

class HostTest : public UpdaterTest, public ::testing::WithParamInterface<Host> {
protected:
    HostTest() : UpdaterTest(GetParam()) {}
};

// Every block confirmed: a device that drops off the bus at the final abort, or when asked for its
// status after the leave request, has the file and has left as asked.
TEST_P(HostTest, DeviceLeavingTheBusAfterTheLastBlockIsASuccess)
{
    UsbEmu::DfuseDevice::Config config;
    bench.file = kDfuseFile;
    bench.leave = true;
    bench.plugDfuse(config);
    ASSERT_TRUE(runUpdate());
    ASSERT_EQ(bench.dfuse->leaves(), 1u);
    const std::vector<std::string> requests = bus.log().dfuRequests();
    const unsigned statusRequests = unsigned(std::count(requests.begin(), requests.end(), "GETSTATUS"));

    const std::vector<Fault> vanishes = {Fault::on(UsbEmu::DFU_ABORT).nth(1).vanish(),
                                         Fault::on(UsbEmu::DFU_GETSTATUS).nth(statusRequests).vanish()};
    const std::vector<std::string> infos = {"USB device left the bus after the last block", "USB device has left DFU mode"};
    for (size_t i = 0; i < vanishes.size(); ++i) {
        SCOPED_TRACE(infos[i]);
        log.clear();
        progress.clear();
        config.faults.transfers = {vanishes[i]};
        bench.plugDfuse(config);
        const bool result = runUpdate();
        expectOutcome(result, true, 0, "");
        EXPECT_EQ(bench.dfuse->read(0, 0x08000000, kDfuseElement.size()), kDfuseElement);
        const std::vector<std::string> texts = log.texts(LogLevel::Info);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), infos[i]), 1);
        EXPECT_EQ(bench.dfuse->leaves(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostTest, ::testing::ValuesIn(kHosts),
                         [](const auto& info) { return std::string(info.param.name); });

// The leave request never fails a written update, whatever its status request answers; and only a
// device still there in a state other than the restart's gets the Warning that it did not restart.
struct LeaveCase {
    const char* name;
    bool canUpload;
    // The fault, given the numbers of the update's last GETSTATUS and last DNLOAD (the leave
    // request's status request and the leave request); null: none.
    std::function<Fault(unsigned lastStatus, unsigned lastDnload)> fault;
    std::vector<std::string> warnings;
};
void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

const std::string kNotVerified = "The MERRIDEX cannot be read back; the firmware was written but not verified";
const std::string kRestartNotConfirmed =
    "The MERRIDEX holds the new firmware, but did not confirm its restart: unplug it and plug it in again.";

class LeaveTest : public UpdaterTest, public ::testing::WithParamInterface<std::tuple<LeaveCase, Host>> {
protected:
    LeaveTest() : UpdaterTest(std::get<1>(GetParam())) {}

    bool update(const UsbEmu::DfuseDevice::Config& config)
    {
        log.clear();
        bench.plugDfuse(config);
        auto file = TestSupport::loadFile(log, bench.file);
        bus.clearLog();
        QuickUpdater updater(log.context, file, kWaitMs, pollLimits);
        updater.finder.altIndex = 0; // the internal flash, as the application asks
        updater.dfuseOptions->leave = true;
        updater.dfuseOptions->verify = true;
        updater.dfuseOptions->sequentialBlocks = true;
        const bool result = updater.update();
        verified = updater.verified;
        restarted = updater.restarted;
        return result;
    }
    bool verified = false;
    bool restarted = false;
};

TEST_P(LeaveTest, NeverFailsAWrittenUpdate)
{
    const LeaveCase& c = std::get<0>(GetParam());
    log.context->setDeviceName("MERRIDEX");
    UsbEmu::DfuseDevice::Config config;
    if (!c.canUpload)
        config.attributes = UsbEmu::DFU_CAN_DOWNLOAD | UsbEmu::DFU_WILL_DETACH;
    bench.file = kDfuseFile;
    ASSERT_TRUE(update(config)) << ::testing::PrintToString(log.texts(LogLevel::Error));
    EXPECT_TRUE(restarted); // a clean leave restarts the device, whatever the host reads at its reset
    const std::vector<std::string> requests = bus.log().dfuRequests();
    const auto lastStatus = unsigned(std::count(requests.begin(), requests.end(), "GETSTATUS"));
    const auto lastDnload = unsigned(std::count_if(requests.begin(), requests.end(),
                                                   [](const std::string& r) { return r.rfind("DNLOAD", 0) == 0; }));
    if (c.fault)
        config.faults.transfers = {c.fault(lastStatus, lastDnload)};

    EXPECT_TRUE(update(config)) << bus.log().dump();
    EXPECT_THAT(log.texts(LogLevel::Error), IsEmpty());
    EXPECT_THAT(log.texts(LogLevel::Warning), ElementsAreArray(c.warnings));
    EXPECT_EQ(verified, c.canUpload);
    EXPECT_EQ(bench.dfuse->read(0, 0x08000000, kDfuseElement.size()), kDfuseElement);
}

Fault leaveStatus(unsigned lastStatus) { return Fault::on(UsbEmu::DFU_GETSTATUS).nth(lastStatus); }

INSTANTIATE_TEST_SUITE_P(
    Leaves, LeaveTest,
    ::testing::Combine(
        ::testing::Values(
            LeaveCase{"Verified", true, nullptr, {}},
            LeaveCase{"NotVerified", false, nullptr, {kNotVerified}},
            // A device that stalls the status request and stays (in dfuERROR): not restarted.
            LeaveCase{"VerifiedStatusStalls", true, [](unsigned s, unsigned) { return leaveStatus(s).stall(); },
                      {kRestartNotConfirmed}},
            LeaveCase{"NotVerifiedStatusStalls", false, [](unsigned s, unsigned) { return leaveStatus(s).stall(); },
                      {kNotVerified, kRestartNotConfirmed}},
            // No answer, a bus error, or gone: nothing says that it did not restart.
            LeaveCase{"NotVerifiedStatusTimesOut", false,
                      [](unsigned s, unsigned) { return leaveStatus(s).noReply(); }, {kNotVerified}},
            LeaveCase{"NotVerifiedStatusBusError", false,
                      [](unsigned s, unsigned) { return leaveStatus(s).busError(); }, {kNotVerified}},
            LeaveCase{"NotVerifiedGoneAtTheStatus", false,
                      [](unsigned s, unsigned) { return leaveStatus(s).vanish(); }, {kNotVerified}},
            LeaveCase{"VerifiedGoneAtTheLeaveRequest", true,
                      [](unsigned, unsigned d) { return Fault::on(UsbEmu::DFU_DNLOAD).nth(d).vanish(); }, {}},
            // Still there, answering dfuERROR: the one case for the Warning.
            LeaveCase{"VerifiedLeaveRefused", true,
                      [](unsigned s, unsigned) { return leaveStatus(s).enterError(UsbEmu::errTARGET); },
                      {kRestartNotConfirmed}},
            LeaveCase{"NotVerifiedLeaveRefused", false,
                      [](unsigned s, unsigned) { return leaveStatus(s).enterError(UsbEmu::errTARGET); },
                      {kNotVerified, kRestartNotConfirmed}}),
        ::testing::ValuesIn(kHosts)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name; });

// For a support request: libusb's own messages reach the log as Info records although the log's
// threshold lets only Warnings and Errors through; without the option, none.
TEST(UsbDebugLog, BringsLibusbsMessagesIntoTheLogOnlyWhenAsked)
{
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        UsbEmu::Bus bus;
        bus.plug(std::make_shared<UsbEmu::DfuseDevice>());
        LogRecorder log(LogLevel::Warning);
        log.context->setUsbDebugLog(on);
        auto file = TestSupport::loadFile(log, kDfuseFile);
        QuickUpdater updater(log.context, file, kWaitMs);
        updater.finder.altIndex = 0;
        EXPECT_TRUE(updater.update());
        std::vector<std::string> usbLines;
        for (const FwUpd::LogMsg& msg : log.records())
            if (msg.text.find("libusb: ") != std::string::npos) {
                EXPECT_EQ(msg.level, LogLevel::Info);
                EXPECT_EQ(msg.text.find('\n'), std::string::npos); // one record a line, no line break
                usbLines.push_back(msg.text);
            }
        if (on) {
            // Every control transfer of the update, among others.
            EXPECT_GT(usbLines.size(), 20u);
            EXPECT_TRUE(std::any_of(usbLines.begin(), usbLines.end(), [](const std::string& line) {
                return line.find("libusb_open") != std::string::npos;
            }));
        } else {
            EXPECT_THAT(usbLines, IsEmpty());
        }
        EXPECT_EQ(log.texts(LogLevel::Info).size(), usbLines.size()); // nothing else below the threshold
    }
}

TEST_F(UpdaterTest, ResetAfterDownloadDetachesAndResets)
{
    bench.plugPlain();
    bench.resetAfterDownload = true;
    const bool result = runUpdate();
    expectOutcome(result, true, 0, "");

    EXPECT_EQ(bench.plain->manifestedImage(), kImage);
    // A DFU-mode device refuses the detach; the reset restarts it.
    EXPECT_THAT(log.texts(LogLevel::Warning), ElementsAre("can't detach"));
    const std::vector<std::string> infos = log.texts(LogLevel::Info);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back(), "Resetting USB to switch back to runtime mode");
    const std::vector<std::string> requests = bus.log().dfuRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), "DETACH 1000");
    EXPECT_EQ(resets(), 1u);
}

// ---------------------------------------------------------------------------------------------
// A failure after the first erase or write request reached the device leaves one Warning after
// the Error record: the device's firmware may be incomplete. Earlier failures leave none.

const std::string kChangedWarning =
    "The MERRIDEX was being written when the update stopped: its firmware may be incomplete. Keep it in firmware "
    "update mode (or put it back into that mode) and start the update again before using it.";

// Writeable, not erasable memory: the first DNLOAD of a download there sets the address pointer.
const Bytes kRamElement = pattern(100, 0x30);
const Bytes kRamFile = DfuseBuilder().target(0).element(0x20000000, kRamElement).build();

UsbEmu::DfuseDevice::Config dfuseWith(std::vector<Fault> faults, std::vector<std::string> maps = {})
{
    UsbEmu::DfuseDevice::Config config;
    config.faults.transfers = std::move(faults);
    if (!maps.empty())
        config.memoryMaps = std::move(maps);
    return config;
}

struct StopCase {
    const char* name;
    std::function<void(Bench&)> setup;
    int code;
    std::string error;
    bool changed; // the Warning follows the Error
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class UpdateStopTest : public UpdaterTest, public ::testing::WithParamInterface<std::tuple<StopCase, Host>> {
protected:
    UpdateStopTest() : UpdaterTest(std::get<1>(GetParam())) {}
};

TEST_P(UpdateStopTest, WarnsOnlyWhenTheDeviceWasChanged)
{
    const StopCase& c = std::get<0>(GetParam());
    const std::string expectedError = std::get<1>(GetParam()).text(c.error);
    log.context->setDeviceName("MERRIDEX");
    bench.file = kDfuseFile;
    c.setup(bench);
    EXPECT_FALSE(runUpdate());

    // One Error record, the failure's own.
    const std::vector<FwUpd::LogMsg> records = log.records();
    const auto error = std::find_if(records.begin(), records.end(),
                                    [](const FwUpd::LogMsg& m) { return m.level == LogLevel::Error; });
    ASSERT_NE(error, records.end());
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->text, expectedError);
    EXPECT_THAT(log.texts(LogLevel::Error), ElementsAre(expectedError));
    const std::vector<std::string> warnings = log.texts(LogLevel::Warning);
    const auto changedWarnings = std::count(warnings.begin(), warnings.end(), kChangedWarning);
    EXPECT_EQ(changedWarnings, c.changed ? 1 : 0) << bus.log().dump();
    if (c.changed) {
        // After the Error record (and after the Warning that the device left the bus, when it
        // did), the last record of the update.
        ASSERT_GE(records.end() - error, 2);
        for (auto record = error + 1; record != records.end(); ++record)
            EXPECT_EQ(record->level, LogLevel::Warning);
        EXPECT_EQ(records.back().code, 0);
        EXPECT_EQ(records.back().text, kChangedWarning);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, UpdateStopTest,
    ::testing::Combine(::testing::Values(
        StopCase{"StatusFailsBeforeTheDownload",
                 [](Bench& b) { b.plugDfuse(dfuseWith({Fault::on(UsbEmu::DFU_GETSTATUS).stall()})); },
                 ErrorCode::General, "error get_status", false},
        StopCase{"FileRefusedBeforeTheFirstErase",
                 [](Bench& b) {
                     b.plugDfuse();
                     b.file = kPlainFile;
                 },
                 ErrorCode::General, "Only DfuSe file version 1.1a is supported for DfuSe format files", false},
        // A stalled request was refused by the device: nothing was erased.
        StopCase{"FirstEraseRefused",
                 [](Bench& b) { b.plugDfuse(dfuseWith({Fault::onCommand(UsbEmu::DFUSE_ERASE).stall()})); },
                 ErrorCode::Usb, "req_dnload: libusb_control_transfer returned -9", false},
        StopCase{"UnpluggedDuringTheFirstErase",
                 [](Bench& b) { b.plugDfuse(dfuseWith({Fault::onCommand(UsbEmu::DFUSE_ERASE).vanish()})); },
                 ErrorCode::Usb, "req_dnload: libusb_control_transfer returned -4", true},
        // A status error on an erase or a write is a refusal: another attempt will not help, so the
        // Warning says that instead (UpdateHintTest).
        StopCase{"FirstEraseFails",
                 [](Bench& b) {
                     b.plugDfuse(dfuseWith({Fault::onCommand(UsbEmu::DFUSE_ERASE).endIn(UsbEmu::dfuERROR, UsbEmu::errERASE)}));
                 },
                 ErrorCode::General, "ERASE_PAGE not correctly executed", false},
        StopCase{"MassEraseFails",
                 [](Bench& b) {
                     b.plugDfuse(dfuseWith({Fault::onCommand(UsbEmu::DFUSE_ERASE).endIn(UsbEmu::dfuERROR, UsbEmu::errERASE)}));
                     b.massErase = true;
                 },
                 ErrorCode::General, "MASS_ERASE not correctly executed", false},
        StopCase{"UnpluggedDuringTheSecondBlock",
                 [](Bench& b) { b.plugDfuse(dfuseWith({Fault::onData().nth(2).vanish()})); }, ErrorCode::Usb,
                 "req_dnload: libusb_control_transfer returned -4", true},
        // Setting the address pointer changes nothing; the data block after it does.
        StopCase{"AddressPointerFailsFirst",
                 [](Bench& b) {
                     b.plugDfuse(dfuseWith({Fault::onCommand(UsbEmu::DFUSE_SET_ADDRESS).endIn(UsbEmu::dfuERROR, UsbEmu::errTARGET)},
                                           {"@SRAM /0x20000000/04*016Ke"}));
                     b.file = kRamFile;
                 },
                 ErrorCode::General, "SET_ADDRESS not correctly executed", false},
        StopCase{"FirstBlockFailsAfterTheAddressPointer",
                 [](Bench& b) {
                     b.plugDfuse(dfuseWith({Fault::onData().endIn(UsbEmu::dfuERROR, UsbEmu::errWRITE)},
                                           {"@SRAM /0x20000000/04*016Ke"}));
                     b.file = kRamFile;
                 },
                 ErrorCode::General, "Failed to write whole chunk: -1 of 100 bytes", false},
        // Plain DFU: every data block changes the device.
        StopCase{"PlainFirstBlockRefused",
                 [](Bench& b) {
                     b.plugPlain(startingIn(UsbEmu::dfuIDLE, UsbEmu::OK, {Fault::on(UsbEmu::DFU_DNLOAD).stall()}));
                     b.file = kPlainFile;
                 },
                 ErrorCode::Usb, "Error during download", false},
        StopCase{"PlainUnpluggedAfterTheFirstBlock",
                 [](Bench& b) {
                     b.plugPlain(startingIn(UsbEmu::dfuIDLE, UsbEmu::OK, {Fault::on(UsbEmu::DFU_DNLOAD).nth(2).vanish()}));
                     b.file = kPlainFile;
                 },
                 ErrorCode::Usb, "Error during download", true}),
                       ::testing::ValuesIn(kHosts)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name; });

// ---------------------------------------------------------------------------------------------
// The failures users meet most get a plain sentence after their Error record: what it means and
// what to do. Each comes once, right after the Error; the device leaving the bus comes before the
// Warning that its firmware may be incomplete.

const std::string kNotAFirmwareFile = "This is not a complete MERRIDEX firmware file: choose the .dfu file made for "
                                      "the MERRIDEX, or download it again.";
const std::string kLeftTheBus =
    "The MERRIDEX left the USB bus during the update: it was unplugged, or its cable or USB port failed.";
const std::string kOnlyOneMerridex =
    "Only one MERRIDEX in firmware update mode may be connected: unplug the others and start again.";
const std::string kRefused =
    "The MERRIDEX refused to change its memory: the memory may be protected. Starting the update again will not help: "
    "contact the MERRIDEX's maker through the firmware page; the MERRIDEX is unchanged.";
const std::string kRefusedPartWay = "If the MERRIDEX refuses the update again at the same place, starting again will "
                                    "not help: contact the MERRIDEX's maker through the firmware page.";
const std::string kNotFound =
    "No MERRIDEX in firmware update mode was found. Most often the MERRIDEX is not in its update mode (its screen "
    "stays blank in that mode), or its USB cable is charge-only: use a cable that also carries data.";

struct HintCase {
    const char* name;
    std::function<void(Bench&)> setup;
    int code;
    std::string error;
    std::vector<std::string> after; // the records after the Error record, all Warnings, in order
    bool nothingWritten;            // no erase or write request reached the device
};
void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

// The same rules with Windows' answers, where a device that leaves fails its requests as I/O errors.
class UpdateHintTest : public UpdaterTest, public ::testing::WithParamInterface<std::tuple<HintCase, Host>> {
protected:
    UpdateHintTest() : UpdaterTest(std::get<1>(GetParam())) {}
};

TEST_P(UpdateHintTest, FollowsTheErrorWithWhatToDo)
{
    const HintCase& c = std::get<0>(GetParam());
    const std::string expectedError = std::get<1>(GetParam()).text(c.error);
    log.context->setDeviceName("MERRIDEX");
    bench.file = kDfuseFile;
    c.setup(bench);
    EXPECT_FALSE(runUpdate());
    SCOPED_TRACE(bus.log().dump());

    const std::vector<FwUpd::LogMsg> records = log.records();
    EXPECT_THAT(log.texts(LogLevel::Error), ElementsAre(expectedError));
    const auto error = std::find_if(records.begin(), records.end(),
                                    [](const FwUpd::LogMsg& m) { return m.level == LogLevel::Error; });
    ASSERT_NE(error, records.end());
    EXPECT_EQ(error->code, c.code);
    std::vector<std::string> after;
    for (auto record = error + 1; record != records.end(); ++record) {
        EXPECT_EQ(record->level, LogLevel::Warning) << record->text;
        after.push_back(record->text);
    }
    EXPECT_THAT(after, ElementsAreArray(c.after));
    // Each at most once in the whole log, none before the Error.
    const std::vector<std::string> warnings = log.texts(LogLevel::Warning);
    for (const std::string& hint :
         {kNotAFirmwareFile, kLeftTheBus, kOnlyOneMerridex, kChangedWarning, kRefused, kRefusedPartWay})
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), hint),
                  std::count(c.after.begin(), c.after.end(), hint))
            << hint;

    if (c.nothingWritten) {
        EXPECT_EQ(bus.log().count(UsbEmu::DFU_DNLOAD), 0u);
        if (bench.dfuse) {
            EXPECT_TRUE(bench.dfuse->isErased(0, 0x08000000, 0x10000));
        }
    }
}

// With the file checked first (as the application does), a file that cannot be for the device fails
// with its Error and its plain Warning before the user is asked for a device: no USB request at all.
struct FileFirstCase {
    const char* name;
    Bytes file;
    int code;
    std::string error;
    std::string advice; // empty: the file is good and the update goes on to the device
};
void PrintTo(const FileFirstCase& c, std::ostream* os) { *os << c.name; }

class FileCheckedFirstTest : public UpdaterTest, public ::testing::WithParamInterface<FileFirstCase> {};

TEST_P(FileCheckedFirstTest, BadFileFailsBeforeTheSearch)
{
    const FileFirstCase& c = GetParam();
    log.context->setDeviceName("MERRIDEX");
    bench.plugDfuse();
    bench.file = c.file;
    bench.checkFileFirst = true;
    const bool result = runUpdate();
    SCOPED_TRACE(bus.log().dump());

    if (c.advice.empty()) {
        EXPECT_TRUE(result);
        EXPECT_THAT(log.texts(LogLevel::Error), IsEmpty());
        EXPECT_TRUE(bench.dfuse->read(0, 0x08000000, kDfuseElement.size()) == kDfuseElement);
        return;
    }
    EXPECT_FALSE(result);
    const std::vector<FwUpd::LogMsg> records = log.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2].level, LogLevel::Error);
    EXPECT_EQ(records[records.size() - 2].code, c.code);
    EXPECT_EQ(records[records.size() - 2].text, c.error);
    EXPECT_EQ(records.back().level, LogLevel::Warning);
    EXPECT_EQ(records.back().text, c.advice);
    EXPECT_THAT(log.texts(LogLevel::Error), ElementsAre(c.error));
    // No search: no "Searching USB devices", and the device was never asked anything.
    EXPECT_EQ(progress, (std::vector<std::pair<float, std::string>>{{1.0f, "Failed"}}));
    EXPECT_THAT(bus.log().records(), IsEmpty());
}

const std::string kText = "This is a text file, not firmware.\n";

INSTANTIATE_TEST_SUITE_P(
    Files, FileCheckedFirstTest,
    ::testing::Values(
        FileFirstCase{"GoodFile", kDfuseFile, 0, "", ""},
        FileFirstCase{"TextFile", Bytes(kText.begin(), kText.end()), ErrorCode::FileInvalid,
                      "The file has no DFU suffix: it is not a DFU file",
                      "This is not a DFU firmware file: choose the .dfu file made for the MERRIDEX."},
        FileFirstCase{"PlainDfuFile", kPlainFile, ErrorCode::FileInvalid,
                      "The file is a DFU file of suffix version 110, not a DfuSe file",
                      "This DFU file is not in the DfuSe format that the MERRIDEX takes: choose the .dfu file made "
                      "for the MERRIDEX."},
        FileFirstCase{"ContainerMissingATarget",
                      DfuseBuilder().target(0).element(0x08000000, kDfuseElement).targetCount(2).build(),
                      ErrorCode::FileInvalid, "DfuSe file is truncated: header of target 2 is missing",
                      kNotAFirmwareFile},
        FileFirstCase{"FileForAnotherDevice",
                      DfuseBuilder()
                          .target(0)
                          .element(0x08000000, kDfuseElement)
                          .suffix(Suffix{}.withIds(0x0694, 0x0008))
                          .build(),
                      ErrorCode::General, "Error: File ID 0694:0008 does not match device (0483:df11 or 0483:df11)",
                      "This firmware file is for another device (0694:0008), not for the MERRIDEX."},
        FileFirstCase{"OnlyAnImageForAnotherMemory", DfuseBuilder().target(1).element(0x1FFFC000, 16).build(),
                      ErrorCode::FileInvalid, "The file holds no image for alternate setting 0",
                      "This file holds nothing to write into the MERRIDEX: choose the .dfu file made for the "
                      "MERRIDEX."}),
    [](const ::testing::TestParamInfo<FileFirstCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Hints, UpdateHintTest,
    ::testing::Combine(::testing::Values(
        // Not a DfuSe file at all: a text file, an empty file, a .dfu cut short (its suffix gone).
        HintCase{"TextFile",
                 [](Bench& b) {
                     b.plugDfuse();
                     const std::string text = "This is a text file, not firmware.\n";
                     b.file = Bytes(text.begin(), text.end());
                 },
                 ErrorCode::General, "Only DfuSe file version 1.1a is supported for DfuSe format files",
                 {kNotAFirmwareFile}, true},
        HintCase{"EmptyFile",
                 [](Bench& b) {
                     b.plugDfuse();
                     b.file.clear();
                 },
                 ErrorCode::General, "Only DfuSe file version 1.1a is supported for DfuSe format files",
                 {kNotAFirmwareFile}, true},
        HintCase{"DfuseFileCutShort",
                 [](Bench& b) {
                     b.plugDfuse();
                     b.file.resize(b.file.size() / 2);
                 },
                 ErrorCode::General, "Only DfuSe file version 1.1a is supported for DfuSe format files",
                 {kNotAFirmwareFile}, true},
        // A DfuSe suffix on a container that is not whole, or not one at all.
        HintCase{"ContainerMissingATarget",
                 [](Bench& b) {
                     b.plugDfuse();
                     b.file = DfuseBuilder().target(0).element(0x08000000, kDfuseElement).targetCount(2).build();
                 },
                 ErrorCode::FileInvalid, "DfuSe file is truncated: header of target 2 is missing",
                 {kNotAFirmwareFile}, true},
        HintCase{"OtherFormatRevision",
                 [](Bench& b) {
                     b.plugDfuse();
                     b.file = DfuseBuilder().target(0).element(0x08000000, kDfuseElement).version(2).build();
                 },
                 ErrorCode::FileInvalid, "DFU format revision 2 not supported", {kNotAFirmwareFile}, true},
        // The file's DFU version 0x011A chooses the DfuSe download on a device that says 0x0110.
        HintCase{"RawImageWithADfuseSuffix",
                 [](Bench& b) {
                     b.plugDfuse(dfuseVersion(0x0110));
                     b.file = withSuffix(kImage);
                 },
                 ErrorCode::FileInvalid, "No valid DfuSe signature", {kNotAFirmwareFile}, true},
        HintCase{"FileForAnotherDevice",
                 [](Bench& b) {
                     b.plugDfuse();
                     b.file = DfuseBuilder()
                                  .target(0)
                                  .element(0x08000000, kDfuseElement)
                                  .suffix(Suffix{}.withIds(0x0694, 0x0008))
                                  .build();
                 },
                 ErrorCode::General, "Error: File ID 0694:0008 does not match device (0483:df11 or 0483:df11)",
                 {"This firmware file is for another device (0694:0008), not for the MERRIDEX."}, true},
        HintCase{"TwoDevices",
                 [](Bench& b) {
                     b.plugDfuse();
                     b.plugDfuse();
                 },
                 ErrorCode::MultipleDevices, kMoreThanOne, {kOnlyOneMerridex}, true},
        // The device leaves the bus: before anything was written, while writing, while reading back.
        HintCase{"UnpluggedBeforeTheFirstWrite",
                 [](Bench& b) { b.plugDfuse(dfuseWith({Fault::on(UsbEmu::DFU_GETSTATUS).vanish()})); },
                 ErrorCode::General, "error get_status", {kLeftTheBus}, true},
        HintCase{"UnpluggedDuringTheSecondBlock",
                 [](Bench& b) { b.plugDfuse(dfuseWith({Fault::onData().nth(2).vanish()})); }, ErrorCode::Usb,
                 "req_dnload: libusb_control_transfer returned -4", {kLeftTheBus, kChangedWarning}, false},
        HintCase{"UnpluggedDuringTheReadBack",
                 [](Bench& b) {
                     b.plugDfuse(dfuseWith({Fault::on(UsbEmu::DFU_UPLOAD).nth(2).vanish()}));
                     b.verify = true;
                 },
                 ErrorCode::Usb,
                 "The MERRIDEX left the USB bus before its firmware could be read back: put it back into firmware "
                 "update mode and start the update again.",
                 {kLeftTheBus, kChangedWarning}, false},
        HintCase{"PlainDeviceUnpluggedAfterTheFirstBlock",
                 [](Bench& b) {
                     b.plugPlain(startingIn(UsbEmu::dfuIDLE, UsbEmu::OK, {Fault::on(UsbEmu::DFU_DNLOAD).nth(2).vanish()}));
                     b.file = kPlainFile;
                 },
                 ErrorCode::Usb, "Error during download", {kLeftTheBus, kChangedWarning}, false},
        // A device that stays on the bus and fails: only what the failure means for its firmware.
        HintCase{"EraseFailsOnTheBus",
                 [](Bench& b) {
                     b.plugDfuse(dfuseWith({Fault::onCommand(UsbEmu::DFUSE_ERASE).endIn(UsbEmu::dfuERROR, UsbEmu::errERASE)}));
                 },
                 ErrorCode::General, "ERASE_PAGE not correctly executed", {kRefused}, false},
        // Read protection refuses every erase and write alike.
        HintCase{"ReadProtectedDevice",
                 [](Bench& b) {
                     UsbEmu::DfuseDevice::Config config;
                     config.readProtected = true;
                     b.plugDfuse(config);
                 },
                 ErrorCode::General, "ERASE_PAGE not correctly executed", {kRefused}, false},
        // Refused after a page was erased and a block written: the firmware may be incomplete, and
        // starting again is worth a try.
        HintCase{"WriteRefusedOnTheBus",
                 [](Bench& b) { b.plugDfuse(dfuseWith({Fault::onData().nth(2).endIn(UsbEmu::dfuERROR, UsbEmu::errWRITE)})); },
                 ErrorCode::General, "Failed to write whole chunk: -1 of 2048 bytes",
                 {kChangedWarning, kRefusedPartWay}, false},
        // Nothing matching on the bus: the two common causes.
        HintCase{"NothingConnected", [](Bench&) {}, ErrorCode::NoDevice, "No matching DFU capable USB device found",
                 {kNotFound}, true},
        // The MERRIDEX is there but may not be opened: the true cause is the last word, not update mode.
        HintCase{"DeviceThatMayNotBeOpened",
                 [](Bench& b) {
                     UsbEmu::DfuseDevice::Config config;
                     config.faults.refuseOpen = true;
                     b.plugDfuse(config);
                 },
                 ErrorCode::NoDevice, "No matching DFU capable USB device found",
                 {"The MERRIDEX was found, but this computer does not let the updater open it: the udev rule must "
                  "be in place (the package installs it; see \"The udev rule\" in the README, "
                  "/usr/share/doc/merridex-updater/README.md with the package), then unplug the MERRIDEX and plug "
                  "it in again."},
                 true},
        // The erase request reached the device and was refused with a stall: nothing more to say.
        HintCase{"EraseStalledOnTheBus",
                 [](Bench& b) { b.plugDfuse(dfuseWith({Fault::onCommand(UsbEmu::DFUSE_ERASE).stall()})); },
                 ErrorCode::Usb, "req_dnload: libusb_control_transfer returned -9", {}, false}),
                       ::testing::ValuesIn(kHosts)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name; });

} // namespace
