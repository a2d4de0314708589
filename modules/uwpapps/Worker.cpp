#include "modules/uwpapps/Worker.h"

#include <exception>
#include <system_error>
#include <utility>

#include "diagnostics/Logging.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"Worker";

void guarded(const Worker::Task& task) {
    try {
        if (task) {
            task();
        }
    } catch (const std::exception& e) {
        // The worker goes on: one failed send must not stop the others.
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"A task of the worker failed: %hs", e.what());
    } catch (...) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"A task of the worker failed with an unknown exception.");
    }
}

} // namespace

Worker::Worker() {
    // The worker waits for sends that take milliseconds at least: it parks
    // at once rather than spin.
    m_queue.setSpinLimits(0, 0);
}

Worker::~Worker() {
    try {
        stop();
    } catch (...) {
    }
}

void Worker::start(Task init, Task exit) {
    if (m_thread.joinable()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"The worker runs already.");
        return;
    }
    m_thread.start([this, init = std::move(init), exit = std::move(exit)] { run(init, exit); });
}

void Worker::post(Task task) {
    m_queue.push(std::move(task));
}

void Worker::stop() {
    if (m_thread.isCurrentThread()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    if (m_thread.joinable()) {
        m_queue.drainAndClose();
        m_thread.join();
        m_thread = Halvard::OwnedThread();
    } else {
        // Nobody would ever take what is queued.
        m_queue.close();
    }
}

void Worker::run(const Task& init, const Task& exit) {
    guarded(init);
    Task task;
    while (m_queue.pop(task)) {
        guarded(task);
        task = nullptr;
    }
    guarded(exit);
}

} // namespace Brevant
