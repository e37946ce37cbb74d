/*
 * Formats printf-style text into a std::string, and pauses the calling thread. The variadic
 * wrapper only collects its arguments and leaves the work to the va_list version.
 */
#include "format.h"

#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace FwUpd {

namespace {
constexpr size_t kInitialBufferSize = 512;
constexpr int kMaxFormattedLength = 0x100000;
} // namespace

std::string vformat(const char* format, va_list args)
{
    std::vector<char> buffer(kInitialBufferSize);
    for (;;) {
        va_list attempt;
        // vsnprintf uses up the list it is given, so each retry needs a fresh copy of args.
        va_copy(attempt, args);
        const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, attempt);
        va_end(attempt);
        // A formatter error or an absurd length keeps what the buffer already holds.
        if (needed < 0 || needed > kMaxFormattedLength || static_cast<size_t>(needed) < buffer.size())
            break;
        // A length equal to the buffer size also lands here, as the NUL needs room: 1,500
        // characters take buffers of 512, 1024, then 2048.
        buffer.resize(buffer.size() * 2);
    }
    buffer.back() = '\0';
    return std::string(buffer.data());
}

std::string format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

void sleepMs(unsigned milliseconds)
{
    if (milliseconds == 0)
        return;
    std::this_thread::sleep_for(std::chrono::seconds(milliseconds / 1000) +
                                std::chrono::nanoseconds((milliseconds % 1000) * 1000000LL));
}

} // namespace FwUpd
