#pragma once

// Shared by the fuzz targets: each defines LLVMFuzzerTestOneInput, which libFuzzer drives in the
// fuzz build and replay_main.cpp drives over a stored corpus in the test builds.

#include "context.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace FuzzSupport {

// One context for the whole run with every record below its threshold: nothing is formatted or
// written, so an input costs only the parsing.
inline std::shared_ptr<FwUpd::Context> quietContext()
{
    static const std::shared_ptr<FwUpd::Context> context = [] {
        auto made = std::make_shared<FwUpd::Context>();
        made->setLogLevel(FwUpd::LogLevel::Error + 1);
        return made;
    }();
    return context;
}

// A broken invariant: stops the run in a way both libFuzzer and the replay report as a crash.
[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "fuzz target invariant broken: %s\n", what);
    std::abort();
}

} // namespace FuzzSupport
