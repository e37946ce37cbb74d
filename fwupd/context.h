#pragma once

#include "error.h"
#include "format.h"
#include "logmsg.h"

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

struct libusb_context;

namespace FwUpd {

// The engine context behind the shared handle: log and progress sinks, the log threshold,
// the device name used in messages, and the one libusb context of an update.
class ContextImpl {
public:
    ContextImpl();
    virtual ~ContextImpl();

    ContextImpl(const ContextImpl&) = delete;
    ContextImpl& operator=(const ContextImpl&) = delete;

    void setLogCallback(LogCallback callback);
    void setProgressCallback(ProgressCallback callback);

    void setLogLevel(int level);
    int logLevel() const;
    bool shouldLog(int level) const;

    void setDeviceName(const std::string& name);
    std::string deviceName() const;

    void log(int level, int code, const std::string& text);
    void logText(int level, const std::string& text);
    void logf(int level, const char* format, ...) FWUPD_PRINTF_FORMAT(3, 4);
    void vlogf(int level, int code, const char* format, va_list args);

    // Logs the text as an Error record with the code, then throws FwUpd::Error.
    [[noreturn]] void raise(int code, const std::string& text);
    [[noreturn]] void raise(const std::string& text);
    [[noreturn]] void raisef(int code, const char* format, ...) FWUPD_PRINTF_FORMAT(3, 4);
    [[noreturn]] void raisef(const char* format, ...) FWUPD_PRINTF_FORMAT(2, 3);
    // Like raise, with a Warning right after the Error that tells the user what to do about it.
    [[noreturn]] void raiseWithAdvice(int code, const std::string& text, const std::string& advice);

    void reportProgress(float fraction, const std::string& text);

    // The libusb context, created on first use.
    libusb_context* usbContext();

    // Raises with code 1 and the text when a libusb result is negative.
    void checkUsbResult(int result, const std::string& text);

    // libusb's own messages, all of them, into the log as Info records past the log threshold: for
    // an owner's support request (a program without a console has no other way to show them).
    void setUsbDebugLog(bool on);
    bool usbDebugLog() const { return m_usbDebugLog.load(); }
    // One message of libusb's for the log (see setUsbDebugLog).
    void logUsbMessage(const char* text);

private:
    void applyUsbDebug();
    void writeToStandardStreams(const LogMsg& msg);

    LogCallback m_logCallback;
    ProgressCallback m_progressCallback;
    std::atomic<int> m_logLevel;
    std::atomic<bool> m_usbDebugLog{false};
    libusb_context* m_usbContext = nullptr;
    std::string m_deviceName;
    mutable std::recursive_mutex m_mutex;
};

// The shared handle every engine object holds (made with std::make_shared).
class Context {
public:
    Context();
    ~Context();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    void setLogCallback(LogCallback callback);
    void setProgressCallback(ProgressCallback callback);
    void setLogLevel(int level);
    void setDeviceName(const std::string& name);
    void setUsbDebugLog(bool on);

    ContextImpl* impl() const { return m_impl; }

private:
    ContextImpl* m_impl;
};

} // namespace FwUpd
