/*
 * Delivers records to the telemetry COM server. Each Open or Send enters a multithreaded apartment
 * for that call, obtains a fresh server object from createServer and releases it before returning.
 * Send formats the record as JSON and passes it as a BSTR between an empty context and empty
 * options.
 */
#include "diagnostics/CLegacyTransport.h"

#include <string>

#include "diagnostics/CComInitializer.h"
#include "foundation/CodeTrust.h"

namespace Brevant::Analytics {

namespace {

// Frees its BSTR whatever way the call leaves.
class Bstr {
public:
    // SysAllocStringLen copies by length, so embedded null units are kept, and a null result means
    // the allocation failed.
    explicit Bstr(const std::wstring& text)
        : m_text(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Bstr() { SysFreeString(m_text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return m_text; }

private:
    BSTR m_text;
};

} // namespace

CLegacyTransport::CLegacyTransport(const CLSID& clsid)
    : CBaseTransport(L"Legacy", 1), m_clsid(clsid == CLSID{} ? CLSID_TelemetryServer : clsid),
      m_formatter(std::make_unique<CJSONFormatter>()) {}

ITelemetryServer* CLegacyTransport::createServer() const {
    void* object = nullptr;
    // The trusted creation also registers the process's trust anchors, which
    // the plain creation after it relies on.
    TrustedCoCreateInstance(m_clsid, nullptr, CLSCTX_ALL, IID_ITelemetryServer, &object, TRUE);
    // The plain creation runs only when the trusted one left no object, and a still-null pointer
    // is the failure signal.
    if (object == nullptr) {
        CoCreateInstance(m_clsid, nullptr, CLSCTX_ALL, IID_ITelemetryServer, &object);
    }
    return static_cast<ITelemetryServer*>(object);
}

bool CLegacyTransport::Open() {
    // The apartment object lives until Open returns, so the server is created and released inside
    // it.
    internal::CComInitializer apartment;
    apartment.Initialize(COINIT_MULTITHREADED);
    ITelemetryServer* server = createServer();
    if (server == nullptr) {
        return false;
    }
    // Open only probes that the server can be created, and drops the object at once.
    server->Release();
    return true;
}

bool CLegacyTransport::Send(const Record& record) {
    if (!m_formatter) {
        return false;
    }
    internal::CComInitializer apartment;
    apartment.Initialize(COINIT_MULTITHREADED);
    ITelemetryServer* server = createServer();
    if (server == nullptr) {
        return false;
    }
    std::wstring json;
    bool delivered = false;
    if (m_formatter->Format(record, json)) {
        const Bstr context(L"");
        const Bstr text(json);
        const Bstr options(L"");
        // A text too long for a BSTR is not sent half.
        if (context.get() != nullptr && text.get() != nullptr && options.get() != nullptr) {
            // A negative HRESULT counts as not delivered, and the server is released below either
            // way.
            delivered = server->Track(context.get(), text.get(), options.get()) >= 0;
        }
    }
    server->Release();
    return delivered;
}

} // namespace Brevant::Analytics
