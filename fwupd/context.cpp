/*
 * Carries the engine's log records, progress reports, raised errors and its libusb context. A
 * record that passes the threshold goes to the log callback or, without one, to the standard
 * streams; the raise functions log first and then throw. Messages from libusb take another path: a
 * global map leads from the libusb context to the ContextImpl that logs them, past the threshold.
 * Settings may be made before libusb is in use: they are stored, and applied when usbContext
 * creates its context.
 */
#include "context.h"

#include "format.h"

#include <libusb.h>

#include <cstdio>
#include <map>

namespace FwUpd {

namespace {
// Indexed by the distance from LogLevel::Info, so the order must follow the levels.
const char* const kLevelNames[] = {"Info", "Warning", "Error"};

// libusb's log callback carries no pointer of ours: the contexts whose messages go to a log, by
// their libusb context.
std::mutex g_usbLogMutex;
// Guarded by g_usbLogMutex. The pointers are not owned, and an entry exists only while that
// object's USB debug log is on.
std::map<libusb_context*, ContextImpl*> g_usbLogTargets;

void forwardUsbLog(libusb_context* usbContext, enum libusb_log_level, const char* text)
{
    // Held until the message is logged, so the entry cannot be removed while its target is in use.
    // A message from a context without an entry is dropped.
    std::lock_guard<std::mutex> lock(g_usbLogMutex);
    const auto target = g_usbLogTargets.find(usbContext);
    if (target != g_usbLogTargets.end())
        target->second->logUsbMessage(text);
}

// libusb writes every message to stderr too unless a global handler takes them: that one drops
// them, the context's handler has them.
void dropUsbLog(libusb_context*, enum libusb_log_level, const char*) {}

void setUsbLogTarget(libusb_context* usbContext, ContextImpl* target)
{
    std::lock_guard<std::mutex> lock(g_usbLogMutex);
    if (target)
        libusb_set_log_cb(nullptr, dropUsbLog, LIBUSB_LOG_CB_GLOBAL);
    if (target)
        g_usbLogTargets[usbContext] = target;
    else
        g_usbLogTargets.erase(usbContext);
}
} // namespace

const char* logLevelName(int level)
{
    if (level < LogLevel::Info || level > LogLevel::Error)
        return nullptr;
    return kLevelNames[level - LogLevel::Info];
}

ContextImpl::ContextImpl() : m_logLevel(LogLevel::Warning), m_deviceName("USB device") {}

ContextImpl::~ContextImpl()
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_usbContext) {
            // The entry goes before libusb_exit, so that messages sent during the shutdown find no
            // target instead of an object being destroyed.
            setUsbLogTarget(m_usbContext, nullptr);
            libusb_exit(m_usbContext);
            m_usbContext = nullptr;
        }
    }
}

// An empty callback brings back the output to the standard streams. Without the explicit reset,
// the old callback would die with the parameter, after the lock is released.
void ContextImpl::setLogCallback(LogCallback callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::swap(m_logCallback, callback); // the old callback dies here, still under the lock
    callback = nullptr;
}

void ContextImpl::setProgressCallback(ProgressCallback callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::swap(m_progressCallback, callback);
    callback = nullptr;
}

void ContextImpl::setLogLevel(int level)
{
    m_logLevel.exchange(level);
    // The level libusb itself logs at depends on the threshold, so it has to be worked out again.
    applyUsbDebug();
}

int ContextImpl::logLevel() const { return m_logLevel.load(); }

bool ContextImpl::shouldLog(int level) const { return level >= m_logLevel.load(); }

void ContextImpl::setDeviceName(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_deviceName = name;
}

std::string ContextImpl::deviceName() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_deviceName;
}

// The threshold is checked before the lock, so a dropped record costs one atomic read. The
// callback runs with m_mutex held: as the mutex is recursive, it may log again from the same
// thread, while other threads wait.
void ContextImpl::log(int level, int code, const std::string& text)
{
    if (!shouldLog(level))
        return;
    const LogMsg msg{level, code, text};
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_logCallback)
        m_logCallback(msg);
    else
        writeToStandardStreams(msg);
}

void ContextImpl::writeToStandardStreams(const LogMsg& msg)
{
    FILE* stream = msg.level <= LogLevel::Info ? stdout : stderr;
    // A level outside Info to Error has no name, and its text is written without a prefix.
    if (const char* name = logLevelName(msg.level))
        std::fprintf(stream, "%s: ", name);
    // Written by length, so a percent sign or a zero byte in the text has no special effect.
    std::fwrite(msg.text.data(), 1, msg.text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void ContextImpl::logText(int level, const std::string& text) { log(level, ErrorCode::General, text); }

void ContextImpl::logf(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlogf(level, ErrorCode::General, format, args);
    va_end(args);
}

void ContextImpl::vlogf(int level, int code, const char* format, va_list args)
{
    // log checks this again; checking here saves the formatting of a record that would be dropped.
    if (!shouldLog(level))
        return;
    log(level, code, vformat(format, args));
}

// The code reaches only the log record: the exception carries ErrorCode::General. The throw does
// not depend on the threshold, so it happens even when the record is dropped.
void ContextImpl::raise(int code, const std::string& text)
{
    log(LogLevel::Error, code, text);
    throw Error(ErrorCode::General, text);
}

void ContextImpl::raise(const std::string& text) { raise(ErrorCode::General, text); }

void ContextImpl::raisef(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    // Has to come before raise, which throws and would leave the argument list open.
    va_end(args);
    raise(code, text);
}

void ContextImpl::raisef(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    raise(ErrorCode::General, text);
}

// The advice travels twice: as a Warning record for whoever reads the log, and inside the
// exception for whoever catches it.
void ContextImpl::raiseWithAdvice(int code, const std::string& text, const std::string& advice)
{
    log(LogLevel::Error, code, text);
    log(LogLevel::Warning, ErrorCode::General, advice);
    throw Error(ErrorCode::General, text, {advice});
}

void ContextImpl::reportProgress(float fraction, const std::string& text)
{
    // Installed before the update starts and not changed while it runs: no lock.
    if (m_progressCallback)
        m_progressCallback(fraction, text);
}

// Checks and creates under one lock, so two threads cannot both initialize libusb.
libusb_context* ContextImpl::usbContext()
{
    libusb_context* created = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_usbContext)
            return m_usbContext;
        const int rc = libusb_init(&m_usbContext);
        if (rc != 0) {
            // Leaves the member null after a failure, so a later call tries again and the
            // destructor has nothing to close.
            m_usbContext = nullptr;
            logf(LogLevel::Error, "libusb_init return code: %d", rc);
            raise("unable to initialize libusb");
        }
        created = m_usbContext;
    }
    applyUsbDebug();
    return created;
}

// Zero and positive results pass, as libusb reports errors as negative numbers and some calls
// return a byte count.
void ContextImpl::checkUsbResult(int result, const std::string& text)
{
    if (result < 0)
        raise(ErrorCode::Usb, text);
}

void ContextImpl::applyUsbDebug()
{
    // Not under m_mutex: libusb's threads may be in forwardUsbLog, which takes the targets' lock
    // and then m_mutex. The libusb context lives until the destructor.
    libusb_context* usbContext = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        usbContext = m_usbContext;
    }
    if (!usbContext)
        return;
    // libusb_set_debug is deprecated; the log-level option does the same job.
    const bool debugLog = m_usbDebugLog.load();
    // The condition is the whole "or": a threshold of 0 gives DEBUG with the debug log off, while
    // a threshold of 1 gives NONE unless it is on.
    const int usbLevel = m_logLevel.load() <= 0 || debugLog ? LIBUSB_LOG_LEVEL_DEBUG : LIBUSB_LOG_LEVEL_NONE;
    // When switching on, the target is entered before the handler is installed and the level is
    // raised last, so the first message already finds its way.
    setUsbLogTarget(usbContext, debugLog ? this : nullptr);
    libusb_set_log_cb(usbContext, debugLog ? forwardUsbLog : nullptr, LIBUSB_LOG_CB_CONTEXT);
    libusb_set_option(usbContext, LIBUSB_OPTION_LOG_LEVEL, usbLevel);
}

void ContextImpl::setUsbDebugLog(bool on)
{
    m_usbDebugLog.store(on);
    applyUsbDebug();
}

void ContextImpl::logUsbMessage(const char* text)
{
    // A null text becomes an empty line. Line ends are cut off because the stream output adds its
    // own: "text\r\n" is logged as "text".
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    const LogMsg msg{LogLevel::Info, ErrorCode::General, line}; // libusb's line names it: "... libusb: debug [...] ..."
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_logCallback)
        m_logCallback(msg);
    else
        writeToStandardStreams(msg);
}

Context::Context() : m_impl(new ContextImpl) {}

// The implementation belongs to this object alone, so a pointer from impl() is valid only as long
// as the Context lives.
Context::~Context() { delete m_impl; }

void Context::setLogCallback(LogCallback callback) { m_impl->setLogCallback(std::move(callback)); }
void Context::setProgressCallback(ProgressCallback callback) { m_impl->setProgressCallback(std::move(callback)); }
void Context::setLogLevel(int level) { m_impl->setLogLevel(level); }
void Context::setDeviceName(const std::string& name) { m_impl->setDeviceName(name); }
void Context::setUsbDebugLog(bool on) { m_impl->setUsbDebugLog(on); }

} // namespace FwUpd
