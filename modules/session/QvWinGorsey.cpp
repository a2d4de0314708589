/*
 * Registers the session's sink with the system's event sources and undoes that registration.
 * RegisterSystemEvents enters the multithreaded apartment and creates the sink once, keeping one
 * reference of its own. It subscribes the sink to the logon events through RegisterDisplayEvents
 * and advises it on app visibility, keeping the cookie. UnRegisterSystemEvents unadvises with that
 * cookie, removes the logon subscription by a query built from its id, drops the sink and leaves
 * the apartment. The constructor allocates the BSTR texts these calls need; the destructor frees
 * them and releases whatever an unpaired registration left held.
 */
#include "modules/session/QvWinGorsey.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "diagnostics/Logging.h"

namespace Ostrel {

namespace {

constexpr const wchar_t* kLogSource = L"QvWinGorsey";
// Activation in process with cloaking enabled, shared by the three objects this file creates.
constexpr DWORD kInprocCloaked = CLSCTX_INPROC_SERVER | CLSCTX_ENABLE_CLOAKING;

// A BSTR of `text`; throws std::bad_alloc when none can be made.
BSTR allocate(const wchar_t* text) {
    // Null here means only that the allocation failed, since every text passed in is a literal or
    // a built string, never null.
    BSTR made = SysAllocString(text);
    if (made == nullptr) {
        throw std::bad_alloc();
    }
    return made;
}

std::wstring guidText(REFGUID guid) {
    // A GUID in braced registry form takes 38 characters, so 40 holds it with its terminator; the
    // zero fill leaves an empty text should the conversion write nothing.
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// Reinterprets the HRESULT for the %08X logs, so a failure such as E_FAIL prints as 80004005
// rather than as a negative number.
unsigned hex(HRESULT hr) {
    return static_cast<unsigned>(hr);
}

} // namespace

QvWinGorsey::QvWinGorsey() {
    // Every member starts null, so the cleanup below frees the texts made before the failing one
    // and passes null for the rest, which SysFreeString ignores.
    try {
        m_LogonSubscriptionId = allocate(kSubscriptionId);
        m_LogonSubscriptionName = allocate(kSubscriptionName);
        // The logon event class's GUID as registry-form text, the form put_EventClassID takes.
        m_LogonEventClassId = allocate(guidText(SENSGUID_EVENTCLASS_LOGON).c_str());
        m_LogonEventSubscription = allocate(PROGID_EventSubscription);
        m_RemovalQueryPrefix = allocate(kRemovalPrefix);
    } catch (...) {
        for (BSTR text : {m_LogonSubscriptionId, m_LogonSubscriptionName, m_LogonEventClassId,
                          m_LogonEventSubscription, m_RemovalQueryPrefix}) {
            SysFreeString(text);
        }
        // Rethrows the std::bad_alloc, so no half-built registrar is left behind.
        throw;
    }
}

QvWinGorsey::~QvWinGorsey() {
    for (BSTR text : {m_LogonSubscriptionId, m_LogonSubscriptionName, m_LogonEventClassId,
                      m_LogonEventSubscription, m_RemovalQueryPrefix}) {
        SysFreeString(text);
    }
    // UnRegisterSystemEvents nulls each interface it releases, so only what it left behind is
    // released here, and each at most once.
    if (m_spAppVisibility != nullptr) {
        m_spAppVisibility->Release();
    }
    if (m_EventSystem != nullptr) {
        m_EventSystem->Release();
    }
    // A registration never undone would otherwise keep the sink for good.
    if (m_pSystemState != nullptr) {
        m_pSystemState->Release();
    }
    m_com.Uninitialize();
}

// Both reserved operations answer E_NOTIMPL without touching any state.
HRESULT QvWinGorsey::Reserved1() {
    return E_NOTIMPL;
}

HRESULT QvWinGorsey::Reserved2() {
    return E_NOTIMPL;
}

HRESULT QvWinGorsey::RegisterSystemEvents() {
    // Any result but S_OK, a thread already in the apartment included, ends the call here with
    // E_FAIL before anything is created.
    if (m_com.Initialize(COINIT_MULTITHREADED) != S_OK) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"QvWinGorsey::RegisterSystemEvents could not initialize COM");
        return E_FAIL;
    }
    HRESULT hr = E_FAIL;
    try {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Begin QvWinGorsey::RegisterSystemEvents");
        // The sink and its logon subscription are made on the first call only; a later call with
        // the sink held skips both and goes straight to app visibility, with hr still E_FAIL.
        if (m_pSystemState == nullptr) {
            // CreateInstance hands back an object with no references, so the AddRef below gives
            // the registrar its one reference; on failure nothing is held.
            hr = ATL::CComObject<CQvWinSystemState>::CreateInstance(&m_pSystemState);
            if (FAILED(hr)) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"CComObject<CQvWinSystemState>::CreateInstance failed with 0x%08X",
                                    hex(hr));
                return hr;
            }
            m_pSystemState->AddRef();
            ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                                L"CComObject<CQvWinSystemState>::CreateInstance(&m_pSystemState) done");
            // This result is only logged: the app-visibility step below overwrites hr, so a failed
            // logon subscription does not change what this call returns.
            hr = RegisterDisplayEvents();
            if (FAILED(hr)) {
                // The launcher's part does not depend on it.
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"RegisterDisplayEvents failed with 0x%08X", hex(hr));
            }
        }
        // With app visibility already advised, the current hr is returned; for example, a second
        // call after a full registration does nothing and returns E_FAIL.
        if (m_spAppVisibility != nullptr) {
            return hr;
        }
        hr = CoCreateInstance(CLSID_AppVisibility, nullptr, kInprocCloaked, IID_IAppVisibility,
                              reinterpret_cast<LPVOID*>(&m_spAppVisibility));
        if (FAILED(hr)) {
            // Kept null so that UnRegisterSystemEvents and the destructor skip it; the sink and
            // the apartment entry stay held.
            m_spAppVisibility = nullptr;
            ETWLogging::LogHere(
                ETWLogging::Error, kLogSource,
                L"spAppVisibility.CoCreateInstance for CLSID_AppVisibility failed with 0x%08X", hex(hr));
            return hr;
        }
        ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                            L"m_spAppVisibility.CoCreateInstance(CLSID_AppVisibility done");
        // The static_cast picks the sink's IAppVisibilityEvents base out of its several interface
        // bases; the cookie kept here is what Unadvise needs later.
        hr = m_spAppVisibility->Advise(static_cast<IAppVisibilityEvents*>(m_pSystemState), &m_cookie);
        if (SUCCEEDED(hr)) {
            ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                                L"m_spAppVisibility->Advise(m_pSystemState done");
        } else {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"m_spAppVisibility->Advise failed with 0x%08X", hex(hr));
        }
        // Advise's result is the result of the whole call, even when the logon subscription
        // failed.
        return hr;
    } catch (const std::exception& error) {
        // An exception returns whatever hr held when it was thrown, which may be the success of an
        // earlier step.
        const char* what = error.what();
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"QvWinGorsey::gorsey thread failed. what: %hs",
                            what != nullptr ? what : "Unknown exception");
        return hr;
    }
}

HRESULT QvWinGorsey::RegisterDisplayEvents() {
    HRESULT hr = E_FAIL;
    try {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Begin QvWinGorsey::RegisterDisplayEvents");
        // Kept in the member so UnRegisterSystemEvents can remove the subscription through it;
        // nulled on failure so nothing releases it.
        hr = CoCreateInstance(CLSID_CEventSystem, nullptr, kInprocCloaked, IID_IEventSystem,
                              reinterpret_cast<LPVOID*>(&m_EventSystem));
        if (FAILED(hr)) {
            m_EventSystem = nullptr;
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"m_EventSystem.CoCreateInstance with 0x%08X",
                                hex(hr));
            return hr;
        }
        ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                            L"m_EventSystem.CoCreateInstance(CLSID_CEventSystem done");
        IEventSubscription* subscription = nullptr;
        // A local reference, released once the steps below end, whatever their outcome.
        hr = CoCreateInstance(CLSID_CEventSubscription, nullptr, kInprocCloaked, IID_IEventSubscription,
                              reinterpret_cast<LPVOID*>(&subscription));
        // Returning here keeps m_EventSystem held, so UnRegisterSystemEvents still attempts a
        // removal through it.
        if (FAILED(hr)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"eventLogonSubscription.CoCreateInstance with 0x%08X", hex(hr));
            return hr;
        }
        ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                            L"eventLogonSubscription.CoCreateInstance(CLSID_CEventSubscription done");
        // Each step logs its own outcome; the first failure ends the steps.
        const auto step = [&](HRESULT result, const wchar_t* failure, const wchar_t* success) {
            // Every step records its result in hr, so after the chain hr holds either the first
            // failure or, when all steps pass, Store's result.
            hr = result;
            if (FAILED(hr)) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource, failure, hex(hr));
                return false;
            }
            // A null success text logs nothing, as for the per-user step.
            if (success != nullptr) {
                ETWLogging::LogHere(ETWLogging::Information, kLogSource, success);
            }
            return true;
        };
        (void)(step(subscription->put_SubscriptionID(m_LogonSubscriptionId),
                    L"eventLogonSubscription->put_SubscriptionID failed with 0x%08X",
                    L"eventLogonSubscription->put_SubscriptionID done") &&
               step(subscription->put_SubscriptionName(m_LogonSubscriptionName),
                    L"eventLogonSubscription->put_SubscriptionName failed with 0x%08X",
                    L"eventLogonSubscription->put_SubscriptionName(m_LogonSubscriptionName) done") &&
               step(subscription->put_EventClassID(m_LogonEventClassId),
                    L"eventLogonSubscription->put_EventClassID with 0x%08X",
                    L"eventLogonSubscription->put_EventClassID(m_LogonEventClassId) done") &&
               // Transient: it lives as long as the sink is registered here.
               step(subscription->put_SubscriberInterface(m_pSystemState->GetUnknown()),
                    L"eventLogonSubscription->put_SubscriberInterface failed with 0x%08X",
                    L"eventLogonSubscription->put_SubscriberInterface(m_pSystemState->GetControllingUnknown()"
                    L") "
                    L"done") &&
               // The events of this process's own session only.
               step(subscription->put_PerUser(TRUE), L"eventLogonSubscription->put_PerUse failed with 0x%08X",
                    nullptr) &&
               step(m_EventSystem->Store(m_LogonEventSubscription, subscription),
                    L"m_EventSystem->Store with failed 0x%08X",
                    L"m_EventSystem->Store(m_LogonEventSubscription, eventLogonSubscription) done"));
        // Released on every path past its creation, after the last step that ran.
        subscription->Release();
        return hr;
    } catch (...) {
        std::printf("%s", "Unknown Error");
        return hr;
    }
}

HRESULT QvWinGorsey::UnRegisterSystemEvents() {
    // Starts at E_FAIL, which is what returns when neither the app-visibility object nor the event
    // system is held.
    HRESULT hr = E_FAIL;
    try {
        if (m_spAppVisibility != nullptr) {
            // The cookie from Advise names the sink's advice; the object is released whatever
            // Unadvise returns.
            hr = m_spAppVisibility->Unadvise(m_cookie);
            if (FAILED(hr)) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"spAppVisibility->Unadvise failed with 0x%08X", hex(hr));
            }
            m_spAppVisibility->Release();
            // Nulled so a second call and the destructor skip it.
            m_spAppVisibility = nullptr;
        }
        if (m_EventSystem != nullptr) {
            // Matches the stored subscription by its id: the criteria become L"SubscriptionID ==
            // {A3E81C5F-62D4-4B9E-8F07-1D5C93B2E64A}".
            std::wstring query = std::wstring(m_RemovalQueryPrefix) + m_LogonSubscriptionId;
            BSTR criteria = SysAllocString(query.c_str());
            int errorIndex = 0;
            // A failed allocation skips the removal with E_OUTOFMEMORY; Remove sets errorIndex to
            // where in the criteria a parse error lies.
            hr = criteria != nullptr ? m_EventSystem->Remove(m_LogonEventSubscription, criteria, &errorIndex)
                                     : E_OUTOFMEMORY;
            // SysFreeString also accepts the null left by a failed allocation.
            SysFreeString(criteria);
            // The removal's result replaces the unadvise's in hr, so when the event system is
            // held, an unadvise failure is only logged.
            if (FAILED(hr)) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"m_EventSystem->Remove PROGID_EventSubscription with 0x%08X", hex(hr));
            }
            m_EventSystem->Release();
            m_EventSystem = nullptr;
        }
        // The sink's reference goes last, after both sources have been told to drop it.
        if (m_pSystemState != nullptr) {
            m_pSystemState->Release();
            m_pSystemState = nullptr;
        }
    } catch (...) {
        std::printf("%s", "Unknown Error");
        // Any exception is reported as E_FAIL, and the apartment is still left below.
        hr = E_FAIL;
    }
    // Runs on every path, the exception's included, ending the entry RegisterSystemEvents made.
    m_com.Uninitialize();
    return hr;
}

} // namespace Ostrel
