#pragma once

#include <QThread>

#include <memory>

class DfuWorker;

// The thread that runs the updates and the worker that lives on it, owned together. The worker is
// made without a parent and moved to the thread, whose event loop runs until this goes; each update
// is one call of the worker's run(), reached only through queued signals. Going, it lets an update
// that runs end first (the engine cannot stop one part-way, and a cut USB transfer could leave the
// MERRIDEX half-written), then joins the thread and deletes the worker.
class UpdateThread {
public:
    UpdateThread();
    ~UpdateThread();
    UpdateThread(const UpdateThread&) = delete;
    UpdateThread& operator=(const UpdateThread&) = delete;

    DfuWorker* worker() const { return m_worker.get(); }

private:
    QThread m_thread;
    std::unique_ptr<DfuWorker> m_worker;
};
