/*
 * Runs each piece of work in a forked child and gathers the text it sends back through a pipe.
 * start() forks the child and records its pid, the pipe's read end and the start time in
 * m_running. collect() is meant to be called again and again: each call waits a while, reads what
 * has come and hands back the children that ended or ran out of time. trouble() then turns such an
 * end into a message, empty if all went well.
 */
#include "childprocesses.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Soak {

std::string ChildEnd::trouble(bool lineUnderstood) const {
    // Asked first, since collect() ends a hung child with SIGKILL and its status would otherwise
    // read as a crash.
    if (hung)
        return "HANG: no result after " + std::to_string(seconds) + " s";
    if (WIFSIGNALED(status))
        return "CRASH: signal " + std::to_string(WTERMSIG(status));
    if (!lineUnderstood || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "CRASH or sanitizer report: exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return std::string();
}

ChildProcesses::~ChildProcesses() {
    for (const Running& r : m_running) {
        // Killed before the wait, which would otherwise last as long as the work does.
        kill(r.pid, SIGKILL);
        close(r.fd);
        waitpid(r.pid, nullptr, 0);
    }
}

void ChildProcesses::start(size_t tag, int seconds, const std::function<std::string()>& work) {
    int fds[2];
    if (pipe(fds) != 0) {
        perror("pipe");
        exit(2);
    }
    fflush(stdout); // or the child's exit() prints what the parent had buffered once more
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        exit(2);
    }
    if (child == 0) {
        // A group of its own keeps a Ctrl-C at the terminal from reaching the child directly.
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        close(fds[0]);
        for (const Running& r : m_running)
            close(r.fd);
        const std::string line = work();
        if (write(fds[1], line.data(), line.size()) != ssize_t(line.size()))
            _exit(3);
        close(fds[1]);
        exit(0);
    }
    // While the parent held this end open, read() in collect() would never report the end of the
    // child's output.
    close(fds[1]);
    Running r{child, fds[0], std::chrono::steady_clock::now(), {}};
    r.end.tag = tag;
    r.end.seconds = seconds;
    m_running.push_back(r);
}

std::vector<ChildEnd> ChildProcesses::collect(int waitMs) {
    std::vector<ChildEnd> ended;
    if (m_running.empty())
        return ended;
    auto now = std::chrono::steady_clock::now();
    std::vector<pollfd> polls;
    for (const Running& r : m_running) {
        polls.push_back({r.fd, POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            r.started + std::chrono::seconds(r.end.seconds) - now);
        // Cut to the nearest deadline: with 500 asked and 120 ms left it waits 120. A deadline
        // already past gives 0, as a negative time-out would make poll() wait without limit.
        waitMs = int(std::max<long long>(0, std::min<long long>(waitMs, left.count())));
    }
    poll(polls.data(), polls.size(), waitMs);
    now = std::chrono::steady_clock::now();
    std::vector<Running> still;
    for (size_t i = 0; i < m_running.size(); ++i) {
        Running& r = m_running[i];
        bool done = false;
        // A hang-up without data counts too: read() then returns 0, which marks the child as done.
        if (polls[i].revents) {
            char buffer[4096];
            const ssize_t n = read(r.fd, buffer, sizeof buffer);
            if (n > 0)
                r.end.line.append(buffer, size_t(n));
            else
                done = true;
        }
        if (!done && now - r.started >= std::chrono::seconds(r.end.seconds)) {
            kill(r.pid, SIGKILL);
            done = r.end.hung = true;
        }
        if (!done) {
            still.push_back(r);
            continue;
        }
        close(r.fd);
        waitpid(r.pid, &r.end.status, 0);
        r.end.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.started).count();
        ended.push_back(r.end);
    }
    m_running = std::move(still);
    return ended;
}

} // namespace Soak
