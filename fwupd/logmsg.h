#pragma once

#include <functional>
#include <string>

namespace FwUpd {

// Log levels as plain ints: a record carries its level as an int, these name the values.
namespace LogLevel {
enum : int {
    Trace = 0,
    Debug = 1,
    Verbose = 2,
    Info = 3,
    Warning = 4,
    Error = 5,
};
} // namespace LogLevel

// Printed name of a level ("Info", "Warning", "Error"), or nullptr for levels without one.
const char* logLevelName(int level);

// One log record, delivered to the host exactly as formatted (trailing newline included).
struct LogMsg {
    int level = LogLevel::Info;
    int code = 0;
    std::string text;
};

using LogCallback = std::function<void(const LogMsg&)>;
using ProgressCallback = std::function<void(float, std::string)>;

} // namespace FwUpd
