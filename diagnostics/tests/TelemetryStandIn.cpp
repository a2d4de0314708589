// A stand-in for the telemetry COM server: serves one object for whatever
// class it is registered under, through the classic and the maker's secure
// class factory, and records every record it is handed (TelemetryStandIn.h).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TelemetryStandIn.h"
#include "diagnostics/TelemetryServer.h"
#include "foundation/CodeTrust.h"
#include "testing/TestClassFactory.h"
#include "win32/Strings.h"

namespace {

// Parses the variable as hexadecimal, so any HRESULT a test names can be answered; text with no
// hex digits gives 0, which is S_OK.
HRESULT configuredAnswer() {
    const char* text = std::getenv(kAnswerVariable);
    return text != nullptr ? static_cast<HRESULT>(std::strtoul(text, nullptr, 16)) : S_OK;
}

// Lives only as long as its COM references: the count starts at 1 and Release deletes the object
// when it reaches zero.
class StandInServer final : public ITelemetryServer {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        // Only IUnknown and ITelemetryServer are served; for any other iid the out pointer is left
        // null.
        if (iid != IID_IUnknown && iid != IID_ITelemetryServer) {
            return E_NOINTERFACE;
        }
        *object = static_cast<ITelemetryServer*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    // Fails with E_FAIL when the record variable is unset or the file cannot be opened or fully
    // written; otherwise it answers configuredAnswer().
    HRESULT STDMETHODCALLTYPE Track(BSTR context, BSTR record, BSTR options) override {
        const char* path = std::getenv(kRecordFileVariable);
        if (path == nullptr) {
            return E_FAIL;
        }
        std::string call =
            text(context) + kFieldSeparator + text(record) + kFieldSeparator + text(options) + kCallSeparator;
        // One write per call in append mode, so concurrent callers never interleave.
        std::FILE* file = std::fopen(path, "ab");
        if (file == nullptr) {
            return E_FAIL;
        }
        std::setvbuf(file, nullptr, _IONBF, 0);
        const bool written = std::fwrite(call.data(), 1, call.size(), file) == call.size();
        std::fclose(file);
        return written ? configuredAnswer() : E_FAIL;
    }

private:
    // A null BSTR becomes empty, and the length comes from SysStringLen, so embedded nulls are
    // kept.
    static std::string text(BSTR value) {
        return Platform::toUtf8(std::wstring_view(value != nullptr ? value : L"", SysStringLen(value)));
    }

    std::atomic<ULONG> m_refs{1};
};

// A successful query adds a second reference, and the Release drops the creator's one; on failure
// the count falls to zero and the object is deleted.
HRESULT create(REFIID iid, void** object) {
    auto* created = new StandInServer;
    const HRESULT hr = created->QueryInterface(iid, object);
    created->Release();
    return hr;
}

} // namespace

// The class id is ignored, so the same server is served under whatever CLSID this file is
// registered for.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID, REFIID iid,
                                                                            void** object) {
    return Testing::getClassObject<create>(iid, object);
}
