#include "foundation/AsyncJob.h"

#include <exception>
#include <system_error>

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
    m_thread = std::thread(&AsyncJob::_execute, std::ref(m_started), std::move(job));
    started.wait();
}

AsyncJob::~AsyncJob() {
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
        // Joining here would throw out of a destructor and end the process.
        // The thread no longer touches this object, so it may run out alone.
        m_thread.detach();
        return;
    }
    try {
        wait();
    } catch (const std::exception& e) {
        CLogger::LogHere(2, kLogSource, L"Failed to join asynchronous job: %hs.", e.what());
    }
}

void AsyncJob::wait() {
    if (!m_thread.joinable()) {
        return;
    }
    if (m_thread.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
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
