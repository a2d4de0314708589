#pragma once
// A FIFO planted where a definition file is looked for. A reader that opened
// it the plain way would wait for a writer for ever, which is the fault the
// tests using it guard against; should that happen, releaseReaders() lets
// every such reader go, again and again until the FIFO is gone, so that a
// failing test still ends and joins its threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace RegistrationTesting {

class PlantedFifo {
public:
    explicit PlantedFifo(std::filesystem::path path) : m_path(std::move(path)) {
        m_made = ::mkfifo(m_path.c_str(), 0600) == 0;
        EXPECT_TRUE(m_made) << m_path;
    }
    ~PlantedFifo() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_changed.notify_all();
        if (m_releaser.joinable()) {
            m_releaser.join();
        }
        std::filesystem::remove(m_path);
    }
    PlantedFifo(const PlantedFifo&) = delete;
    PlantedFifo& operator=(const PlantedFifo&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // A writer opens and closes the FIFO without waiting, over and over: each
    // reader blocked in its open gets the end of the file.
    void releaseReaders() {
        if (m_releaser.joinable()) {
            return;
        }
        m_releaser = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_stopped) {
                const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                }
                m_changed.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_stopped; });
            }
        });
    }

private:
    std::filesystem::path m_path;
    bool m_made = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopped = false;
    std::thread m_releaser;
};

// Runs `work` on a thread of its own and waits up to `patience` for it.
// True when it finished in time; otherwise the readers of `fifo` are let go
// until it finishes, and false.
inline bool finishesInTime(const std::function<void()>& work, PlantedFifo& fifo,
                           std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    std::future<void> done = std::async(std::launch::async, work);
    if (done.wait_for(patience) == std::future_status::ready) {
        done.get();
        return true;
    }
    fifo.releaseReaders();
    done.get();
    return false;
}

} // namespace RegistrationTesting
