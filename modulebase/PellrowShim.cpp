/*
 * Keeps the host's context and unload callback, and turns unloadModule into one call of that
 * callback with the module's name.
 */
#include "modulebase/PellrowShim.h"

#include "diagnostics/Logging.h"

namespace Brevant::internal {

namespace {

constexpr const wchar_t* kLogSource = L"PellrowShim";

} // namespace

PellrowShim::PellrowShim(void* hostContext, PellrowUnloadCallback hostCallback)
    : m_hostContext(hostContext), m_hostCallback(hostCallback) {}

MODULE_STATUS PellrowShim::unloadModule(const std::wstring& name) {
    if (m_hostCallback == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"No unload function from the host for module %ls.", name);
        return MODULE_STATUS_INVALID_STATE;
    }
    // The host gets its own context back, and name's characters stay valid only for this call.
    return m_hostCallback(static_cast<PellrowHandle*>(m_hostContext), name.c_str(), 0);
}

} // namespace Brevant::internal
