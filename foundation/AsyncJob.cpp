#include "foundation/AsyncJob.h"

#include <exception>

#include "foundation/CLogger.h"

namespace Halvard {

namespace {
constexpr const wchar_t* kLogSource = L"Thread\\AsyncJob";
constexpr const wchar_t* kExecuteFunction = L"Halvard::AsyncJob::_execute";
} // namespace

void AsyncJob::start(std::function<void()> job) {
    std::future<bool> started = m_started.get_future();
    // The thread refers to m_started only until it has fulfilled it, which
    // happens before this constructor returns.
    m_thread.start([&promise = m_started, job = std::move(job)] { _execute(promise, job); });
    started.wait();
}

AsyncJob::~AsyncJob() {
    if (m_thread.isCurrentThread()) {
        // The member lets the thread run out alone: it no longer touches
        // this object.
        return;
    }
    try {
        wait();
    } catch (const std::exception& e) {
        CLogger::LogHere(2, kLogSource, L"Failed to join asynchronous job: %hs.", e.what());
    }
}

void AsyncJob::wait() {
    m_thread.join();
}

void AsyncJob::_execute(std::promise<bool>& started, const std::function<void()>& job) {
    try {
        started.set_value(true);
        job();
    } catch (const std::exception& e) {
        CLogger::Log(2, kLogSource, kExecuteFunction, 58,
                     L"STL exception caught while invoking asynchronous job: %hs.", e.what());
    } catch (...) {
        CLogger::Log(2, kLogSource, kExecuteFunction, 62,
                     L"Unknown exception caught while invoking asynchronous job.");
    }
}

} // namespace Halvard
