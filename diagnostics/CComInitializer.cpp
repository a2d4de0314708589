#include "diagnostics/CComInitializer.h"

namespace Brevant::Analytics::internal {

CComInitializer::~CComInitializer() {
    // An entry left behind would keep the thread in the apartment for good.
    Uninitialize();
}

HRESULT CComInitializer::Initialize(DWORD apartment) {
    if (!m_initialized) {
        m_result = CoInitializeEx(nullptr, apartment);
        m_initialized = SUCCEEDED(m_result);
    }
    return m_result;
}

void CComInitializer::Uninitialize() {
    if (m_initialized) {
        CoUninitialize();
        m_initialized = false;
        m_result = E_UNEXPECTED;
    }
}

} // namespace Brevant::Analytics::internal
