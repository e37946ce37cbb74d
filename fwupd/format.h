#pragma once

#include <cstdarg>
#include <string>

namespace FwUpd {

// printf-style formatting into a string (C99 semantics; a null "%s" argument prints as "(null)").
std::string vformat(const char* format, va_list args);
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Blocks the calling thread; 0 returns at once.
void sleepMs(unsigned milliseconds);

} // namespace FwUpd
