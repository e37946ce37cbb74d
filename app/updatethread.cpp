#include "updatethread.h"

#include "dfuworker.h"

UpdateThread::UpdateThread() : m_worker(new DfuWorker)
{
    m_worker->moveToThread(&m_thread);
    m_thread.start();
}

UpdateThread::~UpdateThread()
{
    // The event loop ends after the run in progress, if any; the worker goes once its thread has.
    m_thread.quit();
    m_thread.wait();
    m_worker.reset();
}
