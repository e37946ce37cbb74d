#pragma once

#include <cstdarg>
#include <string>

// Lets the compiler check the arguments of a printf-style function against its format string:
// FWUPD_PRINTF_FORMAT(position of the format, position of the first argument), counting from 1
// (from 2 in a member function, whose "this" counts as 1). MinGW's C++ runtime formats with C99
// semantics, hence gnu_printf there; compilers without the attribute (MSVC) check nothing.
#if defined(__MINGW32__)
#define FWUPD_PRINTF_FORMAT(formatIndex, firstArg) __attribute__((format(gnu_printf, formatIndex, firstArg)))
#elif defined(__GNUC__) || defined(__clang__)
#define FWUPD_PRINTF_FORMAT(formatIndex, firstArg) __attribute__((format(printf, formatIndex, firstArg)))
#else
#define FWUPD_PRINTF_FORMAT(formatIndex, firstArg)
#endif

namespace FwUpd {

// printf-style formatting into a string (C99 semantics; a null "%s" argument prints as "(null)").
std::string vformat(const char* format, va_list args);
std::string format(const char* format, ...) FWUPD_PRINTF_FORMAT(1, 2);

// Blocks the calling thread; 0 returns at once.
void sleepMs(unsigned milliseconds);

} // namespace FwUpd
