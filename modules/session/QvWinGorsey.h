#pragma once
// The registrar of the session's system events: on the window thread it
// creates the sink, subscribes it to the event system's logon events (lock,
// unlock, screen saver) and advises it on app visibility (the launcher),
// once when the thread starts; and undoes both once when the thread ends.
// Its own entry into the multithreaded apartment is made by the first and
// left by the second. Window thread only (construction and destruction on
// the host's thread).
#include "diagnostics/CComInitializer.h"
#include "modules/session/QvWinSystemState.h"
#include "win32/Atl.h"
#include "win32/Com.h"
#include "win32/SystemEvents.h"

namespace Ostrel {

class QvWinGorsey {
public:
    // The id of the logon subscription: a fixed GUID of the system's own.
    static constexpr const wchar_t* kSubscriptionId = L"{A3E81C5F-62D4-4B9E-8F07-1D5C93B2E64A}";
    static constexpr const wchar_t* kSubscriptionName = L"SENS Logon Subscription";
    static constexpr const wchar_t* kRemovalPrefix = L"SubscriptionID == ";

    // Allocates its texts; throws std::bad_alloc when one cannot be made.
    QvWinGorsey();
    // Frees the texts and releases what is still held; leaves the apartment
    // when its own entry is still recorded.
    virtual ~QvWinGorsey();
    QvWinGorsey(const QvWinGorsey&) = delete;
    QvWinGorsey& operator=(const QvWinGorsey&) = delete;

    // Two operations of the registrar's interface that nothing calls here.
    virtual HRESULT Reserved1();
    virtual HRESULT Reserved2();
    // Before the window thread's loop: E_FAIL when the thread cannot enter
    // the multithreaded apartment afresh (it was in one already); the sink's
    // creation failure; else the app-visibility step's result. A failed logon
    // subscription is logged and leaves the launcher's part to go on.
    virtual HRESULT RegisterSystemEvents();
    // After the loop: the removal's result over the unadvise's; E_FAIL when
    // neither object was held.
    virtual HRESULT UnRegisterSystemEvents();
    // The logon subscription of the sink; the first failing step's result.
    virtual HRESULT RegisterDisplayEvents();

private:
    Brevant::Analytics::internal::CComInitializer m_com;
    ATL::CComObject<CQvWinSystemState>* m_pSystemState = nullptr; // one reference
    IEventSystem* m_EventSystem = nullptr;
    IAppVisibility* m_spAppVisibility = nullptr;
    DWORD m_cookie = 0;
    BSTR m_LogonSubscriptionId = nullptr;
    BSTR m_LogonSubscriptionName = nullptr;
    BSTR m_LogonEventClassId = nullptr;
    BSTR m_LogonEventSubscription = nullptr; // the subscriptions' ProgID
    BSTR m_RemovalQueryPrefix = nullptr;
};

} // namespace Ostrel
