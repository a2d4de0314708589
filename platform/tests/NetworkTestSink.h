#pragma once
// A sink of the network list manager's events for tests: it counts its
// references as a COM object must, records every connectivity it is told,
// and lets a test wait for a call with a deadline.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "win32/NetworkList.h"

namespace NetworkTests {

class RecordingSink : public INetworkListManagerEvents {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_INetworkListManagerEvents)) {
            *object = static_cast<INetworkListManagerEvents*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = 0;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            left = --refs;
        }
        m_changed.notify_all();
        return left;
    }
    HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY connectivity) override {
        // The action runs first, so a test that saw the call sees its effects.
        if (onCall) {
            onCall();
        }
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(connectivity);
        }
        m_changed.notify_all();
        return S_OK;
    }

    size_t count() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }
    // Waits for a call after the first `seen` whose connectivity satisfies
    // `wanted`; returns whether one came within `timeout`, and moves `seen`
    // past it.
    bool waitForCall(size_t& seen, const std::function<bool(NLM_CONNECTIVITY)>& wanted,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (; seen < m_calls.size(); ++seen) {
                if (wanted(m_calls[seen])) {
                    ++seen;
                    return true;
                }
            }
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && seen == m_calls.size()) {
                return false;
            }
        }
    }

    // Waits until the sink holds `count` references; false at the deadline.
    // A sink that leaves from its own call is released once the call returns.
    bool waitForRefs(ULONG count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return refs == count; });
    }

    std::atomic<ULONG> refs{1};
    std::function<void()> onCall; // set before advising; runs on the calling thread

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<NLM_CONNECTIVITY> m_calls;
};

inline bool internet(NLM_CONNECTIVITY flags) {
    return (flags & (NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET)) != 0;
}

} // namespace NetworkTests
