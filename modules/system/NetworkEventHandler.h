#pragma once
// The sink advised on the network list manager's connection point. It lives
// as long as its shared owner: the reference count is kept for COM's sake
// and never deletes. ConnectivityChanged comes on a runtime thread; the
// callback runs under the handler's mutex, so setCallback returns only once
// a running callback has finished and none of the old one follows.
#include <atomic>
#include <functional>
#include <mutex>

#include "win32/NetworkList.h"

namespace Brevant {

class NetworkEventHandler : public INetworkListManagerEvents {
public:
    NetworkEventHandler() = default;
    virtual ~NetworkEventHandler() = default;
    NetworkEventHandler(const NetworkEventHandler&) = delete;
    NetworkEventHandler& operator=(const NetworkEventHandler&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // The new connectivity is not looked at: the callback asks again.
    HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY connectivity) override;

    // Replaces the callback (an empty one ends the calls).
    void setCallback(std::function<void()> callback);

private:
    std::atomic<ULONG> m_references{1};
    std::mutex m_mutex;
    std::function<void()> m_callback;
};

} // namespace Brevant
