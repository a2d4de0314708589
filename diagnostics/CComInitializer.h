#pragma once
// Holds one thread's entry into a COM apartment: Initialize enters (once),
// Uninitialize leaves only what Initialize entered, and so does the
// destructor. Used on the thread that made it.
#include "win32/Com.h"

namespace Brevant::Analytics::internal {

class CComInitializer {
public:
    CComInitializer() = default;
    ~CComInitializer();
    CComInitializer(const CComInitializer&) = delete;
    CComInitializer& operator=(const CComInitializer&) = delete;

    // When not yet entered: CoInitializeEx for `apartment` (a COINIT value);
    // the result is kept, and counts as entered unless it is a failure
    // (S_FALSE, a repeat entry, counts). Returns the kept result.
    HRESULT Initialize(DWORD apartment);
    // When entered: CoUninitialize, then back to the initial state.
    void Uninitialize();

    HRESULT result() const { return m_result; }
    bool initialized() const { return m_initialized; }

private:
    HRESULT m_result = E_UNEXPECTED;
    bool m_initialized = false;
};

} // namespace Brevant::Analytics::internal
