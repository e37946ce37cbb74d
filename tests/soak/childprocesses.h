#pragma once
// Work in child processes, each handing back one line of text through a pipe, several at once if
// wanted: a crash, a sanitizer's report or a hang is told apart from a result, and the parent goes on.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace Soak {

struct ChildEnd {
    size_t tag = 0;     // what the caller started it for
    std::string line;   // what the child wrote; empty when it wrote nothing
    bool hung = false;  // killed when its time was up
    int seconds = 0;    // the time it had
    int status = 0;     // as waitpid() gave it
    double wall = 0;    // real time from its start to its end

    // Empty when the child handed back a line that its reader understood and exited with status 0;
    // otherwise "HANG: ..." or "CRASH...", for the list of broken rules.
    std::string trouble(bool lineUnderstood) const;
};

class ChildProcesses {
public:
    ChildProcesses() = default;
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;
    ~ChildProcesses(); // kills and reaps what still runs

    // Runs work() in a child process, in a process group of its own (a Ctrl-C on the terminal
    // stops the parent's loop, not the work under way); the line work() returns is the child's
    // result. The child ends through exit(), so the leak checker of a sanitizer build runs there.
    // A child still running after `seconds` is killed and counts as hung. Exits the process with
    // status 2 when no child can be started.
    void start(size_t tag, int seconds, const std::function<std::string()>& work);

    size_t running() const { return m_running.size(); }

    // Waits up to waitMs for children to end or to run out of time; returns those that did.
    std::vector<ChildEnd> collect(int waitMs);

private:
    struct Running {
        pid_t pid;
        int fd;
        std::chrono::steady_clock::time_point started;
        ChildEnd end;
    };
    std::vector<Running> m_running;
};

} // namespace Soak
