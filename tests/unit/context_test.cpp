#include "context.h"
#include "format.h"

#include "logrecorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace LogLevel = FwUpd::LogLevel;
namespace ErrorCode = FwUpd::ErrorCode;
using FwUpd::LogMsg;

// libusb_init as the engine sees it in this test program: counts the calls and, when a test asks
// for it, fails with a given result instead of starting libusb. Otherwise the real one runs.
// With the shared libusb of a Linux build this definition comes first and finds the real one
// behind it; the Windows build links libusb statically and wraps the engine's calls at link time
// (-Wl,--wrap=libusb_init), which names the real one __real_libusb_init.
namespace {
std::atomic<int> g_usbInitCalls{0};
std::atomic<int> g_usbInitForcedResult{0}; // 0: call the real libusb_init
} // namespace

#ifdef _WIN32
extern "C" int __real_libusb_init(libusb_context** context);
extern "C" int __wrap_libusb_init(libusb_context** context)
#else
extern "C" int libusb_init(libusb_context** context)
#endif
{
    ++g_usbInitCalls;
    if (const int forced = g_usbInitForcedResult.load())
        return forced;
#ifdef _WIN32
    return __real_libusb_init(context);
#else
    using Init = int (*)(libusb_context**);
    static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "libusb_init"));
    return real ? real(context) : LIBUSB_ERROR_NOT_SUPPORTED;
#endif
}

namespace {

// Calls FwUpd::vformat with the arguments as given (no compile-time format check here, so that a
// null "%s" argument can be passed on purpose).
std::string formatArgs(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FwUpd::vformat(format, args);
    va_end(args);
    return text;
}

// True when another thread gets through a log call on the context, i.e. nothing still holds its
// lock. A lock that stays held is seen as a thread that never finishes (generous wait).
bool otherThreadCanLog(const std::shared_ptr<FwUpd::Context>& context)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread other([context, &done] {
        context->impl()->logText(LogLevel::Error, "from another thread");
        done.set_value();
    });
    const bool ok = finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (ok)
        other.join();
    else
        other.detach(); // blocked for good; it keeps the context alive through its own copy
    return ok;
}

std::vector<std::string> errorTexts(const std::vector<LogMsg>& records)
{
    std::vector<std::string> out;
    for (const LogMsg& msg : records)
        if (msg.level == LogLevel::Error)
            out.push_back(msg.text);
    return out;
}

} // namespace

// ---- threshold -------------------------------------------------------------------------------

TEST(ContextDefaults, ThresholdWarningAndGenericDeviceName)
{
    FwUpd::ContextImpl context;
    EXPECT_EQ(context.logLevel(), LogLevel::Warning);
    EXPECT_EQ(context.deviceName(), "USB device");
    context.setDeviceName("MERRIDEX in DFU mode");
    EXPECT_EQ(context.deviceName(), "MERRIDEX in DFU mode");
}

struct ThresholdCase {
    int threshold;
    int level;
    bool delivered;
};

void PrintTo(const ThresholdCase& c, std::ostream* os)
{
    *os << "threshold " << c.threshold << ", level " << c.level;
}

class ThresholdTest : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdTest, LevelAtOrAboveThresholdIsDeliveredAndOnlyThenFormatted)
{
    const ThresholdCase& c = GetParam();
    LogRecorder log(c.threshold);
    EXPECT_EQ(log.impl().shouldLog(c.level), c.delivered);

    // %n stores how many characters were formatted so far: it shows whether formatting ran.
    int formatted = -1;
    log.impl().logf(c.level, "abc%n", &formatted);
    log.impl().logText(c.level, "plain");
    log.impl().log(c.level, ErrorCode::FileInvalid, "with code");

    if (c.delivered) {
        EXPECT_EQ(formatted, 3);
        const std::vector<LogMsg> records = log.records();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].text, "abc");
        EXPECT_EQ(records[1].text, "plain");
        EXPECT_EQ(records[2].text, "with code");
        EXPECT_EQ(records[0].code, 0);
        EXPECT_EQ(records[1].code, 0);
        EXPECT_EQ(records[2].code, ErrorCode::FileInvalid);
        for (const LogMsg& msg : records)
            EXPECT_EQ(msg.level, c.level);
    } else {
        EXPECT_EQ(formatted, -1) << "a filtered record was formatted";
        EXPECT_TRUE(log.records().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, ThresholdTest,
                         ::testing::Values(ThresholdCase{4, LogLevel::Info, false},
                                           ThresholdCase{4, LogLevel::Warning, true},
                                           ThresholdCase{4, LogLevel::Error, true},
                                           ThresholdCase{0, LogLevel::Trace, true},
                                           ThresholdCase{3, LogLevel::Verbose, false},
                                           ThresholdCase{3, LogLevel::Info, true},
                                           ThresholdCase{5, LogLevel::Warning, false},
                                           ThresholdCase{5, LogLevel::Error, true}));

TEST(ThresholdChange, TakesEffectForTheNextRecord)
{
    LogRecorder log(LogLevel::Warning);
    log.impl().logText(LogLevel::Info, "hidden");
    log.context->setLogLevel(LogLevel::Info);
    EXPECT_EQ(log.impl().logLevel(), LogLevel::Info);
    log.impl().logText(LogLevel::Info, "shown");
    EXPECT_EQ(log.texts(LogLevel::Info), std::vector<std::string>{"shown"});
}

// ---- raising ---------------------------------------------------------------------------------

TEST(Raise, LogsErrorRecordWithCodeThenThrowsWithCodeZero)
{
    LogRecorder log(LogLevel::Warning);
    try {
        log.impl().raise(ErrorCode::MultipleDevices, "More than one DFU capable USB device found!");
        FAIL() << "raise returned";
    } catch (const FwUpd::Error& error) {
        EXPECT_STREQ(error.what(), "More than one DFU capable USB device found!");
        EXPECT_EQ(error.code, 0) << "the code travels only in the log record";
    }
    const std::vector<LogMsg> records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Error);
    EXPECT_EQ(records[0].code, ErrorCode::MultipleDevices);
    EXPECT_EQ(records[0].text, "More than one DFU capable USB device found!");
}

TEST(Raise, EveryFormIsLoggedBeforeTheThrow)
{
    LogRecorder log(LogLevel::Error);
    FwUpd::ContextImpl& impl = log.impl();
    log.expectRaise([&] { impl.raise("plain"); }, ErrorCode::General, "plain");
    log.expectRaise([&] { impl.raisef(ErrorCode::FileInvalid, "bLength %u of %s", 12u, "suffix"); },
                    ErrorCode::FileInvalid, "bLength 12 of suffix");
    log.expectRaise([&] { impl.raisef("state %d\n", 10); }, ErrorCode::General, "state 10\n");
    log.expectRaise([&] { impl.checkUsbResult(LIBUSB_ERROR_PIPE, "Failed to claim interface"); }, ErrorCode::Usb,
                    "Failed to claim interface");
    EXPECT_EQ(log.records().size(), 4u);
}

TEST(Raise, ErrorIsARuntimeError)
{
    FwUpd::ContextImpl impl;
    impl.setLogCallback([](const LogMsg&) {});
    EXPECT_THROW(impl.raise("x"), std::runtime_error);
}

TEST(CheckUsbResult, ZeroAndPositiveResultsPass)
{
    LogRecorder log;
    for (int result : {0, 1, 4096})
        EXPECT_NO_THROW(log.impl().checkUsbResult(result, "unused"));
    EXPECT_TRUE(log.records().empty());
}

// ---- formatting ------------------------------------------------------------------------------

class LongMessageTest : public ::testing::TestWithParam<size_t> {};

TEST_P(LongMessageTest, ArrivesWhole)
{
    const std::string body(GetParam(), 'x');
    const std::string expected = "<" + body + ">\n";
    LogRecorder log;
    log.impl().logf(LogLevel::Warning, "<%s>\n", body.c_str());
    log.expectRaise([&] { log.impl().raisef(ErrorCode::FileRead, "<%s>\n", body.c_str()); }, ErrorCode::FileRead,
                    expected);
    EXPECT_EQ(log.texts(LogLevel::Warning), std::vector<std::string>{expected});
}

// Formatted lengths around each size the buffer passes through (512, 1024, 2048, ...).
INSTANTIATE_TEST_SUITE_P(Lengths, LongMessageTest, ::testing::Values(508, 509, 510, 1021, 1022, 5000, 100000));

TEST(Format, NullStringPrintsAsNull) { EXPECT_EQ(formatArgs("state %s", static_cast<const char*>(nullptr)), "state (null)"); }

TEST(Format, MoreThanOneMebibyteIsCutToTheFirstBuffer)
{
    const std::string huge(0x100001, 'y');
    EXPECT_EQ(FwUpd::format("%s", huge.c_str()), std::string(511, 'y'));
}

// ---- the standard-stream sink ----------------------------------------------------------------

struct SinkCase {
    const char* name;
    int level;
    std::string text;
    std::string out; // expected on standard output
    std::string err; // expected on standard error
};

void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

class StandardStreamSinkTest : public ::testing::TestWithParam<SinkCase> {};

TEST_P(StandardStreamSinkTest, LevelChoosesStreamAndPrefix)
{
    const SinkCase& c = GetParam();
    FwUpd::ContextImpl context; // no log callback
    context.setLogLevel(LogLevel::Trace);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    context.logText(c.level, c.text);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Levels, StandardStreamSinkTest,
                         ::testing::Values(SinkCase{"Trace", LogLevel::Trace, "t", "t\n", ""},
                                           SinkCase{"Verbose", LogLevel::Verbose, "v", "v\n", ""},
                                           SinkCase{"Info", LogLevel::Info, "i", "Info: i\n", ""},
                                           SinkCase{"Warning", LogLevel::Warning, "w", "", "Warning: w\n"},
                                           SinkCase{"Error", LogLevel::Error, "e", "", "Error: e\n"},
                                           SinkCase{"TextWithNewline", LogLevel::Warning, "line\n", "",
                                                    "Warning: line\n\n"},
                                           SinkCase{"LongText", LogLevel::Error, std::string(600, 'z'), "",
                                                    "Error: " + std::string(600, 'z') + "\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StandardStreamSink, UsedAgainOnceTheCallbackIsRemoved)
{
    FwUpd::ContextImpl context;
    int delivered = 0;
    context.setLogCallback([&](const LogMsg&) { ++delivered; });
    ::testing::internal::CaptureStderr();
    context.logText(LogLevel::Warning, "to callback");
    context.setLogCallback(nullptr);
    context.logText(LogLevel::Warning, "to stream");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: to stream\n");
    EXPECT_EQ(delivered, 1);
}

// ---- the lock --------------------------------------------------------------------------------

struct CallbackFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(ContextLock, ThrowingCallbackReleasesItAndTheExceptionReachesTheLogger)
{
    auto context = std::make_shared<FwUpd::Context>();
    std::atomic<bool> throwNext{true};
    std::vector<std::string> seen;
    context->setLogCallback([&](const LogMsg& msg) {
        if (throwNext.exchange(false))
            throw CallbackFault("sink broke");
        seen.push_back(msg.text);
    });

    EXPECT_THROW(context->impl()->logText(LogLevel::Warning, "first"), CallbackFault);
    ASSERT_TRUE(otherThreadCanLog(context));
    EXPECT_EQ(seen, std::vector<std::string>{"from another thread"});
}

TEST(ContextLock, CallbackMayLogThroughTheSameContext)
{
    LogRecorder log;
    FwUpd::ContextImpl& impl = log.impl();
    auto context = std::make_shared<FwUpd::Context>();
    context->setLogCallback([&](const LogMsg& msg) {
        if (msg.level == LogLevel::Error)
            context->impl()->logText(LogLevel::Warning, "nested: " + msg.text);
        impl.log(msg.level, msg.code, msg.text);
    });
    context->impl()->logText(LogLevel::Error, "outer");
    EXPECT_EQ(log.texts(LogLevel::Warning), std::vector<std::string>{"nested: outer"});
    EXPECT_EQ(log.texts(LogLevel::Error), std::vector<std::string>{"outer"});
}

// ---- progress --------------------------------------------------------------------------------

TEST(Progress, EveryReportReachesTheCallbackUnchanged)
{
    FwUpd::ContextImpl context;
    context.reportProgress(0.5f, "nobody listens"); // no callback: nothing happens
    std::vector<std::pair<float, std::string>> reports;
    context.setProgressCallback([&](float fraction, std::string text) { reports.emplace_back(fraction, text); });
    for (float fraction : {0.0f, 0.05f, 0.05f, 1.5f, -0.1f})
        context.reportProgress(fraction, "Downloading");
    context.reportProgress(1.0f, "Success");
    ASSERT_EQ(reports.size(), 6u);
    EXPECT_FLOAT_EQ(reports[3].first, 1.5f);
    EXPECT_FLOAT_EQ(reports[4].first, -0.1f);
    EXPECT_EQ(reports[5], (std::pair<float, std::string>{1.0f, "Success"}));
}

// ---- the libusb context ----------------------------------------------------------------------

class UsbContextTest : public ::testing::Test {
protected:
    UsbContextTest() { g_usbInitForcedResult = 0; }
    ~UsbContextTest() override { g_usbInitForcedResult = 0; }
};

TEST_F(UsbContextTest, CreatedOnceOnFirstUse)
{
    LogRecorder log;
    const int callsBefore = g_usbInitCalls.load();
    libusb_context* first = nullptr;
    try {
        first = log.impl().usbContext();
    } catch (const FwUpd::Error& error) {
        // A machine where libusb cannot start at all: the engine's way of failing, and a retry later.
        EXPECT_STREQ(error.what(), "unable to initialize libusb");
        const std::vector<std::string> errors = errorTexts(log.records());
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0].rfind("libusb_init return code: -", 0), 0u) << errors[0];
        EXPECT_EQ(errors[1], "unable to initialize libusb");
        EXPECT_THROW(log.impl().usbContext(), FwUpd::Error);
        EXPECT_EQ(g_usbInitCalls.load() - callsBefore, 2);
        return;
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(log.impl().usbContext(), first);
    EXPECT_EQ(g_usbInitCalls.load() - callsBefore, 1) << "libusb_init ran again";
    EXPECT_TRUE(errorTexts(log.records()).empty());
}

TEST_F(UsbContextTest, FailedStartLogsTwoErrorsThrowsReleasesTheLockAndRetries)
{
    LogRecorder log(LogLevel::Warning);
    g_usbInitForcedResult = LIBUSB_ERROR_OTHER;
    const int callsBefore = g_usbInitCalls.load();

    log.expectRaise([&] { log.impl().usbContext(); }, ErrorCode::General, "unable to initialize libusb");
    EXPECT_EQ(errorTexts(log.records()),
              (std::vector<std::string>{"libusb_init return code: -99", "unable to initialize libusb"}));
    EXPECT_TRUE(otherThreadCanLog(log.context));

    g_usbInitForcedResult = 0;
    log.clear();
    try {
        EXPECT_NE(log.impl().usbContext(), nullptr);
    } catch (const FwUpd::Error&) {
        // libusb cannot start on this machine at all; the retry is what matters here.
    }
    EXPECT_EQ(g_usbInitCalls.load() - callsBefore, 2) << "the failed start was not tried again";
}

TEST_F(UsbContextTest, LowestThresholdTurnsLibusbDebugOutputOnAndOff)
{
    if (std::getenv("LIBUSB_DEBUG"))
        GTEST_SKIP() << "LIBUSB_DEBUG overrides the level the engine sets";
    FwUpd::ContextImpl context;
    context.setLogCallback([](const LogMsg&) {});
    context.setLogLevel(LogLevel::Trace); // before the libusb context exists
    libusb_context* usb = nullptr;
    try {
        usb = context.usbContext();
    } catch (const FwUpd::Error&) {
        GTEST_SKIP() << "libusb cannot start on this machine";
    }

    auto libusbChatter = [usb] {
        ::testing::internal::CaptureStderr();
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(usb, &list);
        if (count >= 0)
            libusb_free_device_list(list, 1);
        return ::testing::internal::GetCapturedStderr();
    };
    EXPECT_NE(libusbChatter().find("libusb: debug"), std::string::npos);
    context.setLogLevel(LogLevel::Warning);
    EXPECT_EQ(libusbChatter(), "");
}
