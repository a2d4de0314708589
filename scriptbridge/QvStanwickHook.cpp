/*
 * Implements the script-facing hook object. Each of its five methods checks its VARIANT arguments
 * in a fixed order; when a check fails, its code goes straight to pRetVal and the method still
 * returns S_OK. A call whose checks pass goes through Submit to MakeStanwickRequest. That method
 * packs the name, the callbacks and, depending on the method type, the data and time-out into one
 * shared record for the engine held in m_impl, and pRetVal then says whether the engine took it.
 * FinalConstruct builds the engine and FinalRelease stops it, handing it off to finish later when
 * the release happens inside a script callback.
 */
#include "scriptbridge/QvStanwickHook.h"

#include <new>
#include <string>
#include <utility>

#include "diagnostics/Logging.h"
#include "win32/Kernel.h"

namespace {

using QvStanwickHookImpl::CQvStanwickHookImpl;
using QvStanwickHookImpl::Msg_Arguments;

// Source name under which every error entry of this file is logged.
constexpr const wchar_t* kLogSource = L"Orrimel";

// Only VT_DISPATCH with a non-null pointer counts; VT_EMPTY, VT_NULL and a null dispatch all fail.
bool isCallback(const VARIANT& v) {
    return v.vt == VT_DISPATCH && v.pdispVal != nullptr;
}

// At least one character.
bool isName(const VARIANT& v) {
    // SysStringLen of a null BSTR is 0, so a null string fails just like an empty one.
    return v.vt == VT_BSTR && SysStringLen(v.bstrVal) > 0;
}

// Empty and null strings pass.
bool isData(const VARIANT& v) {
    return v.vt == VT_BSTR;
}

bool isTimeout(const VARIANT& v) {
    // Only a 32-bit integer variant passes; other numeric types such as VT_I2 or VT_R8 fail, and
    // MakeStanwickRequest reads lVal relying on this.
    return v.vt == VT_I4;
}

// The checks every method makes first: the first that fails gives the code.
ULONG checkNameAndCallbacks(const VARIANT& name, const VARIANT& success, const VARIANT& error) {
    // The name is checked first, so a call with both a bad name and a bad callback reports
    // kBadName (105).
    if (!isName(name)) {
        return CQvStanwickHook::kBadName;
    }
    if (!isCallback(success)) {
        return CQvStanwickHook::kBadSuccessCallback;
    }
    if (!isCallback(error)) {
        return CQvStanwickHook::kBadErrorCallback;
    }
    return CQvStanwickHook::kArgumentsValid;
}

// The code of a check, as the calling thread's last error leaves it.
ULONG throughLastError(ULONG code) {
    SetLastError(code);
    return GetLastError();
}

std::wstring textOf(const VARIANT& v) {
    // A null BSTR gives an empty string; the length comes from SysStringLen, so embedded null
    // characters are kept.
    return v.bstrVal != nullptr ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
}

const wchar_t* refusedText(int32_t methodType) {
    switch (methodType) {
    case QvStanwickHookImpl::kMethodPublish:
        return L"CQvStanwickHook::MakeStanwickRequest, Failed to process the publish call.";
    case QvStanwickHookImpl::kMethodSubscribe:
        return L"CQvStanwickHook::MakeStanwickRequest, Failed to process the subscribe call.";
    case QvStanwickHookImpl::kMethodSubscribeSession:
        return L"CQvStanwickHook::MakeStanwickRequest, Failed to process the subscribeSession call.";
    case QvStanwickHookImpl::kMethodRequest:
        return L"CQvStanwickHook::MakeStanwickRequest, Failed to process the request call.";
    // Unsubscribe and any unknown method type share this text.
    default:
        return L"CQvStanwickHook::MakeStanwickRequest, Failed to process the unsubscribe call.";
    }
}

} // namespace

HRESULT CQvStanwickHook::create(IQvStanwickHook** hook) noexcept {
    if (hook == nullptr) {
        return E_POINTER;
    }
    *hook = nullptr;
    ATL::CComObject<CQvStanwickHook>* made = nullptr;
    // CreateInstance returns an object with no references and runs FinalConstruct; when that
    // fails, the object is deleted and *hook stays null.
    const HRESULT hr = ATL::CComObject<CQvStanwickHook>::CreateInstance(&made);
    if (FAILED(hr)) {
        return hr;
    }
    // Gives the caller its one reference; without it, the object's count would still be zero.
    made->AddRef();
    *hook = made;
    return S_OK;
}

HRESULT CQvStanwickHook::FinalConstruct() noexcept {
    try {
        // The function is noexcept, so an escaping bad_alloc would end the process; it is turned
        // into E_OUTOFMEMORY instead.
        m_impl = std::make_unique<CQvStanwickHookImpl>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CQvStanwickHook::FinalRelease() noexcept {
    if (m_impl == nullptr) {
        return; // its construction failed
    }
    if (m_impl->IsInsideCallback()) {
        // This thread is inside the worker's call to script, and the worker
        // cannot end before that call returns: the engine goes on its own
        // after it, holding the library meanwhile.
        CQvStanwickHookImpl* const impl = m_impl.release();
        // Counted before the hand-off because the finish routine may run at any point after it,
        // and its decrement must never come first; the count keeps the module loaded while the
        // engine outlives the hook.
        ATL::moduleLockCount().fetch_add(1, std::memory_order_relaxed);
        const HRESULT deferred = impl->ShutDownAfterCallback([impl] {
            delete impl;
            ATL::moduleLockCount().fetch_sub(1, std::memory_order_acq_rel);
        });
        if (SUCCEEDED(deferred)) {
            return;
        }
        // The deferral was refused, so the extra count is undone and ownership returns to m_impl,
        // and the plain shutdown below runs as if no callback were active.
        ATL::moduleLockCount().fetch_sub(1, std::memory_order_acq_rel);
        m_impl.reset(impl);
    }
    // Stops the engine, waiting for its worker, before the engine is destroyed on the next line.
    m_impl->ShutDown();
    m_impl.reset();
}

bool CQvStanwickHook::MakeStanwickRequest(int32_t methodType, const VARIANT& name, IDispatch* success,
                                          IDispatch* error, IDispatch* onMessage, const VARIANT* data,
                                          const VARIANT* timeout) {
    // Null only when FinalConstruct failed; such a hook refuses every call.
    if (m_impl == nullptr) {
        return false;
    }
    // One record per call, shared with the engine; the switch adds only the fields that this
    // method type carries.
    auto arguments = std::make_shared<Msg_Arguments>();
    arguments->name = textOf(name);
    arguments->methodType = methodType;
    arguments->callbacks[L"success"] = success;
    arguments->callbacks[L"error"] = error;
    switch (methodType) {
    case QvStanwickHookImpl::kMethodPublish:
        // data is non-null here because only Publish and Request pass it, and only after isData
        // passed, so a null BSTR becomes an empty INPUT.
        arguments->values[L"INPUT"] = textOf(*data);
        break;
    case QvStanwickHookImpl::kMethodSubscribe:
    case QvStanwickHookImpl::kMethodSubscribeSession:
        arguments->callbacks[L"onmsg"] = onMessage;
        break;
    case QvStanwickHookImpl::kMethodRequest:
        arguments->values[L"INPUT"] = textOf(*data);
        // Stored as decimal text, e.g. lVal 2500 becomes L"2500" and -1 becomes L"-1"; reading
        // lVal is valid because Request accepted only VT_I4.
        arguments->values[L"TIMEOUT"] = std::to_wstring(timeout->lVal);
        break;
    default:
        break;
    }
    // The engine signals acceptance with 0; any other value refuses the call.
    return m_impl->ProcessRequestFromJS(arguments) == 0;
}

void CQvStanwickHook::Submit(int32_t methodType, const VARIANT& name, const VARIANT& success,
                             const VARIANT& error, const VARIANT* onMessage, const VARIANT* data,
                             const VARIANT* timeout, ULONG* pRetVal) {
    bool accepted = false;
    // Building the record allocates strings and map entries; a bad_alloc there becomes a refusal
    // instead of leaving the method.
    try {
        accepted = MakeStanwickRequest(methodType, name, success.pdispVal, error.pdispVal,
                                       onMessage != nullptr ? onMessage->pdispVal : nullptr, data, timeout);
    } catch (const std::bad_alloc&) {
        accepted = false;
    }
    if (!accepted) {
        // Logged only for a refusal after the checks passed; failed checks return before Submit
        // and log nothing.
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, refusedText(methodType));
    }
    *pRetVal = accepted ? kAccepted : kRefused;
}

HRESULT CQvStanwickHook::Publish(VARIANT strMsgName, VARIANT strMsgData, VARIANT pDispSuccessCallback,
                                 VARIANT pDispErrorCallback, ULONG* pRetVal) {
    if (pRetVal == nullptr) {
        return E_POINTER;
    }
    ULONG code = checkNameAndCallbacks(strMsgName, pDispSuccessCallback, pDispErrorCallback);
    // Later checks overwrite the code, so a bad name together with non-string data reports
    // kBadData (106), not kBadName.
    if (!isData(strMsgData)) {
        code = kBadData;
    }
    // Any code other than kArgumentsValid goes to script as the result, and the method still
    // returns S_OK.
    if (throughLastError(code) != kArgumentsValid) {
        *pRetVal = code;
        return S_OK;
    }
    Submit(QvStanwickHookImpl::kMethodPublish, strMsgName, pDispSuccessCallback, pDispErrorCallback, nullptr,
           &strMsgData, nullptr, pRetVal);
    return S_OK;
}

HRESULT CQvStanwickHook::Subscribe(VARIANT strMsgName, VARIANT pDispOnMsgCallback,
                                   VARIANT pDispSuccessCallback, VARIANT pDispErrorCallback, ULONG* pRetVal) {
    return SubscribeAs(QvStanwickHookImpl::kMethodSubscribe, strMsgName, pDispOnMsgCallback,
                       pDispSuccessCallback, pDispErrorCallback, pRetVal);
}

HRESULT CQvStanwickHook::SubscribeAs(int32_t methodType, const VARIANT& strMsgName,
                                     const VARIANT& pDispOnMsgCallback, const VARIANT& pDispSuccessCallback,
                                     const VARIANT& pDispErrorCallback, ULONG* pRetVal) {
    if (pRetVal == nullptr) {
        return E_POINTER;
    }
    ULONG code = checkNameAndCallbacks(strMsgName, pDispSuccessCallback, pDispErrorCallback);
    // Checked last, so a bad message callback overrides every earlier failure; for example, a bad
    // name plus a bad onmsg gives 103.
    if (!isCallback(pDispOnMsgCallback)) {
        code = kBadMessageCallback;
    }
    if (throughLastError(code) != kArgumentsValid) {
        *pRetVal = code;
        return S_OK;
    }
    Submit(methodType, strMsgName, pDispSuccessCallback, pDispErrorCallback, &pDispOnMsgCallback, nullptr,
           nullptr, pRetVal);
    return S_OK;
}

HRESULT CQvStanwickHook::Request(VARIANT strMsgName, VARIANT strMsgData, VARIANT lTimeoutMs,
                                 VARIANT pDispSuccessCallback, VARIANT pDispErrorCallback, ULONG* pRetVal) {
    if (pRetVal == nullptr) {
        return E_POINTER;
    }
    ULONG code = checkNameAndCallbacks(strMsgName, pDispSuccessCallback, pDispErrorCallback);
    if (!isData(strMsgData)) {
        code = kBadData;
    }
    // Checked last, so bad data together with a time-out that is not VT_I4 reports kBadTimeout
    // (104).
    if (!isTimeout(lTimeoutMs)) {
        code = kBadTimeout;
    }
    if (throughLastError(code) != kArgumentsValid) {
        *pRetVal = code;
        return S_OK;
    }
    Submit(QvStanwickHookImpl::kMethodRequest, strMsgName, pDispSuccessCallback, pDispErrorCallback, nullptr,
           &strMsgData, &lTimeoutMs, pRetVal);
    return S_OK;
}

HRESULT CQvStanwickHook::SubscribeSession(VARIANT strMsgName, VARIANT pDispOnMsgCallback,
                                          VARIANT pDispSuccessCallback, VARIANT pDispErrorCallback,
                                          ULONG* pRetVal) {
    return SubscribeAs(QvStanwickHookImpl::kMethodSubscribeSession, strMsgName, pDispOnMsgCallback,
                       pDispSuccessCallback, pDispErrorCallback, pRetVal);
}

HRESULT CQvStanwickHook::Unsubscribe(VARIANT strSubscriptionId, VARIANT pDispSuccessCallback,
                                     VARIANT pDispErrorCallback, ULONG* pRetVal) {
    if (pRetVal == nullptr) {
        return E_POINTER;
    }
    // The subscription id goes through the same non-empty string check as a message name and is
    // passed on in the name slot.
    const ULONG code = checkNameAndCallbacks(strSubscriptionId, pDispSuccessCallback, pDispErrorCallback);
    if (throughLastError(code) != kArgumentsValid) {
        *pRetVal = code;
        return S_OK;
    }
    Submit(QvStanwickHookImpl::kMethodUnsubscribe, strSubscriptionId, pDispSuccessCallback,
           pDispErrorCallback, nullptr, nullptr, nullptr, pRetVal);
    return S_OK;
}
