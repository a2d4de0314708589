#pragma once
// What a script hook holds by value: takes the hook's accepted calls on the
// script's thread and stops its engine when the hook goes. One per hook.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "scriptbridge/StanwickHelper.h"

namespace QvStanwickHookImpl {

class CQvStanwickHookImpl {
public:
    // The engine gets a new callback registry and, at once, a bus client
    // from `busFactory` (null: the default, see CQvStanwickHelper).
    explicit CQvStanwickHookImpl(BusClientFactory busFactory = nullptr);
    virtual ~CQvStanwickHookImpl();
    CQvStanwickHookImpl(const CQvStanwickHookImpl&) = delete;
    CQvStanwickHookImpl& operator=(const CQvStanwickHookImpl&) = delete;

    // Script thread. 0 when the call was queued; MODULE_STATUS_DATA_ERROR
    // (logged) for no record or an empty name; MODULE_STATUS_UNSUCCESSFUL
    // when the engine refused it (no callback will be called for it).
    uint32_t ProcessRequestFromJS(const std::shared_ptr<Msg_Arguments>& arguments);
    // Script thread: stops the engine's worker once it has handled every
    // queued item, dispatching this thread's messages meanwhile, so the
    // callbacks of those items reach script. Returns when the worker ended.
    void ShutDown();
    // True while the worker waits in a call to a script function.
    bool IsCallbackInFlight() const { return m_helper.IsCallbackInFlight(); }
    // True while one of the engine's script functions runs a call of the
    // worker: a release made from inside it must put off ShutDown until the
    // call has returned (the worker cannot end before), see below.
    bool IsInsideCallback() const { return m_helper.IsInsideCallback(); }
    // Script thread, while IsCallbackInFlight: ShutDown, then `finish` (which
    // may destroy this object), run on this thread from its first dispatch of
    // messages after the worker's call has returned (or before this returns,
    // when the call has returned already). E_FAIL when that cannot be
    // arranged.
    HRESULT ShutDownAfterCallback(std::function<void()> finish) {
        return m_helper.ShutDownAfterCallback(std::move(finish));
    }

private:
    CQvStanwickHelper m_helper;
};

} // namespace QvStanwickHookImpl
