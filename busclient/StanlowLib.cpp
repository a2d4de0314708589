/*
 * Loads the bus library, takes its function table for STANLOW_INTERFACE_VERSION, creates one bus
 * handle and, unless a shim was given, wraps handle and table in a StanlowShimImpl; every bus
 * operation then goes straight to that shim. The constructor acquires library, table, handle and
 * shim in that order, and the destructor gives them back in reverse. loadFromRegistry builds the
 * fallback library location from the registry or the common program files folder.
 */
#include "busclient/StanlowLib.h"

#include "busclient/StanlowShimImpl.h"
#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"
#include "foundation/PerfTimer.h"
#include "win32/Com.h"
#include "win32/Paths.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"StanlowLib";
constexpr const wchar_t* kInstallKey = L"SOFTWARE\\OSTREL\\TESRIN";
constexpr const wchar_t* kLibraryName = L"Stanlow.dll";

} // namespace

StanlowLib::StanlowLib(std::shared_ptr<SharedLibrary> library, std::shared_ptr<StanlowShim> shim)
    : m_library(std::move(library)), m_shim(std::move(shim)) {
    internal::PerfTimer timer(L"StanlowLib::StanlowLib");
    if (m_library == nullptr) {
        const LibraryDescriptor& descriptor = defaultDescriptor();
        // The registry fallback is used only when the default search list names no folder;
        // otherwise the default descriptor is loaded as is.
        m_library =
            std::make_shared<SharedLibrary>(descriptor.folders.empty() ? loadFromRegistry() : descriptor);
    }
    // A null table means the loaded library offers no functions object for this interface version.
    m_table = static_cast<const StanlowFunctions*>(
        m_library->getFunctions()->CreateObject(STANLOW_INTERFACE_VERSION));
    if (m_table == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to get stanlow functions object. Throwing ModuleException.");
        throw ModuleException("Failed to get stanlow functions object");
    }
    const MODULE_STATUS status = m_table->StanlowCreate(&m_handle);
    if (status != MODULE_STATUS_SUCCESS) {
        // Whatever StanlowCreate left in m_handle is dropped, so nothing is released for a handle
        // the bus refused.
        m_handle = nullptr;
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to get stanlow handle. Error code: %ls(%lu). Throwing ModuleException.",
                            moduleStatusToString(status), status);
        throw ModuleException("Failed to get stanlow handle");
    }
    // A given shim is used as is; the default one wraps the handle and table just obtained.
    if (m_shim == nullptr) {
        try {
            m_shim = std::make_shared<StanlowShimImpl>(m_handle, m_table);
        } catch (...) {
            // The destructor does not run for a failed construction: the handle goes back here.
            releaseHandle();
            throw;
        }
    }
}

// Order matters: the shim's destructor still calls into the handle, the handle is released through
// the table, and the table comes from the library, so the library goes last.
StanlowLib::~StanlowLib() {
    m_shim.reset();
    releaseHandle();
    m_library.reset();
}

void StanlowLib::releaseHandle() noexcept {
    if (m_handle == nullptr) {
        return;
    }
    // The catch-all keeps the noexcept promise; an exception leaving here would terminate the
    // process.
    try {
        const MODULE_STATUS status = m_table->StanlowRelease(m_handle);
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to release stanlow. Error code %ls(%lu).",
                                moduleStatusToString(status), status);
        }
    } catch (...) {
    }
    // Cleared even after a failed release, so a second call returns at once instead of releasing
    // twice.
    m_handle = nullptr;
}

// Each forwarder relies on m_shim being non-null, which the constructor guarantees or throws.
MODULE_STATUS StanlowLib::publish(const std::shared_ptr<Message>& message, bool activeSession) {
    return m_shim->publish(message, activeSession);
}

MODULE_STATUS StanlowLib::request(const std::shared_ptr<Message>& message, uint64_t key,
                                  ReplyFunction* replyFunction, uint64_t timeoutMs, bool activeSession) {
    return m_shim->request(message, key, replyFunction, timeoutMs, activeSession);
}

MODULE_STATUS StanlowLib::releaseReplyCallback() {
    return m_shim->releaseReplyCallback();
}

int32_t StanlowLib::subscribe(const std::wstring& messageName, MessageFunction* function) {
    return m_shim->subscribe(messageName, function);
}

int32_t StanlowLib::subscribeFilter(const std::wstring& pattern, MessageFunction* function) {
    return m_shim->subscribeFilter(pattern, function);
}

MODULE_STATUS StanlowLib::unsubscribe(int32_t subscriptionId) {
    return m_shim->unsubscribe(subscriptionId);
}

const LibraryDescriptor& StanlowLib::defaultDescriptor() {
    // Built on first use, so no other static's initialisation order matters.
    static const LibraryDescriptor descriptor{kLibraryName, {L"$(App.Folder)", L"$(Tessaril.InstallDir)"}};
    return descriptor;
}

LibraryDescriptor StanlowLib::loadFromRegistry(std::shared_ptr<RegistryAPI> registry,
                                               std::shared_ptr<OSInfo> osInfo,
                                               std::shared_ptr<Halvard::ShlObjAPI> shell) {
    if (registry == nullptr) {
        registry = std::make_shared<RegistryAPI>();
    }
    if (osInfo == nullptr) {
        osInfo = std::make_shared<OSInfo>();
    }
    if (shell == nullptr) {
        shell = std::make_shared<Halvard::ShlObjAPI>();
    }
    // A WoW64 process reads the 32-bit install value, any other process the plain one.
    const bool wow64 = osInfo->isWow64Process();
    std::wstring path;
    if (registry->readString(kInstallKey, wow64 ? L"Install Dir32" : L"Install Dir", path) !=
        MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            wow64 ? L"Failed to retrieve Tesrin WoW64 path from registry"
                                  : L"Failed to retrieve Tesrin path from registry");
        // Emptied so a failed read always falls through to the common-folder lookup, whatever the
        // call left in path.
        path.clear();
    }
    // Also taken when the registry value exists but is empty. If the shell lookup fails too, path
    // stays empty and the descriptor names one empty folder.
    if (path.empty()) {
        PWSTR common = nullptr;
        if (SUCCEEDED(shell->SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, &common)) &&
            common != nullptr) {
            path = std::wstring(common) + L"\\Ostrel\\Tessaril";
        }
        // Freed whether or not the lookup succeeded; CoTaskMemFree accepts a null pointer.
        CoTaskMemFree(common);
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Loading StanloLib by force from path: %s",
                        path);
    return LibraryDescriptor{kLibraryName, {path}};
}

} // namespace Brevant
