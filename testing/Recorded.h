#pragma once
// Small scoped helpers of the tests that watch a thread or a process react:
// a list that other threads append to and a test waits on, and environment
// variables set for a scope.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace Testing {

// A list of values that threads append to and a test waits on.
template <class T> class Record {
public:
    explicit Record(std::chrono::milliseconds deadline = std::chrono::seconds(30)) : m_deadline(deadline) {}

    void add(const T& value) {
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_values.push_back(value);
        }
        m_changed.notify_all();
    }
    std::vector<T> values() const {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_values;
    }
    // All values once there are `count` of them, or those there are at the deadline.
    std::vector<T> waitFor(size_t count) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, m_deadline, [&] { return m_values.size() >= count; });
        return m_values;
    }

private:
    const std::chrono::milliseconds m_deadline;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<T> m_values;
};

// Sets environment variables for a scope; null ones are removed. Each is
// given back its earlier value, or removed, when the scope ends.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const char* name, const char* value) {
        const char* previous = std::getenv(name);
        m_saved.push_back({name, previous != nullptr, previous != nullptr ? previous : ""});
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->had) {
                ::setenv(it->name.c_str(), it->value.c_str(), 1);
            } else {
                ::unsetenv(it->name.c_str());
            }
        }
    }

private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> m_saved;
};

} // namespace Testing
