/*
 * Answers COM identity queries for the events interface and forwards each connectivity event to a
 * replaceable callback.
 */
#include "modules/system/NetworkEventHandler.h"

#include <utility>

namespace Brevant {

HRESULT STDMETHODCALLTYPE NetworkEventHandler::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    // Both interfaces are answered with the same pointer, so either query gives the same identity.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_INetworkListManagerEvents)) {
        *object = static_cast<INetworkListManagerEvents*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE NetworkEventHandler::AddRef() {
    return ++m_references;
}

ULONG STDMETHODCALLTYPE NetworkEventHandler::Release() {
    return --m_references;
}

HRESULT STDMETHODCALLTYPE NetworkEventHandler::ConnectivityChanged(NLM_CONNECTIVITY) {
    std::lock_guard lock(m_mutex);
    // With an empty callback the event is still acknowledged; nothing else happens.
    if (m_callback) {
        m_callback();
    }
    return S_OK;
}

void NetworkEventHandler::setCallback(std::function<void()> callback) {
    std::lock_guard lock(m_mutex);
    m_callback = std::move(callback);
}

} // namespace Brevant
