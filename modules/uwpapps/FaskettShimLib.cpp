/*
 * Wraps the shim library behind the FaskettShim interface. The constructor takes the given library
 * or a new one over libraryDescriptor(), then createInstance asks the library's CreateObject for
 * the versioned table and calls its create entry for the handle. send forwards through that table
 * and handle. The destructor runs destroyInstance, which calls the destroy entry once and clears
 * both pointers; a null handle means no instance exists.
 */
#include "modules/uwpapps/FaskettShimLib.h"

#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"FaskettShimLib";

} // namespace

const LibraryDescriptor& FaskettShimLib::libraryDescriptor() {
    // Built once on first call and shared by every instance; the folders are searched in the order
    // listed.
    static const LibraryDescriptor descriptor{L"FaskettShim.dll",
                                              {L"$(App.Folder)", L"$(Tessaril.InstallDir)"}};
    return descriptor;
}

FaskettShimLib::FaskettShimLib(std::shared_ptr<SharedLibrary> library)
    : m_library(library ? std::move(library) : std::make_shared<SharedLibrary>(libraryDescriptor())) {
    // Throwing here means any constructed object holds a non-null table and handle.
    if (createInstance() != MODULE_STATUS_SUCCESS) {
        throw ModuleException("Failed to create FaskettShim instance.");
    }
}

FaskettShimLib::~FaskettShimLib() {
    // A destructor must not throw, so anything thrown is swallowed; the library itself is released
    // afterwards by the member's destructor.
    try {
        destroyInstance();
    } catch (...) {
    }
}

uint32_t FaskettShimLib::send(const wchar_t* appServiceName, const wchar_t* packageFamilyName,
                              const wchar_t* messageName, const wchar_t* publisher, const wchar_t* userData) {
    return m_table->SendFaskettShimMessage(m_handle, appServiceName, packageFamilyName, messageName,
                                           publisher, userData);
}

MODULE_STATUS FaskettShimLib::createInstance() {
    m_table = static_cast<const FaskettShimFunctions*>(
        m_library->getFunctions()->CreateObject(kFaskettShimVersion));
    if (m_table == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to retrieve CaldrinShim functions.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const MODULE_STATUS status = m_table->CreateFaskettShim(&m_handle);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create CaldrinShim. Error code %ls(%lu)",
                            moduleStatusToString(status), status);
        // Reset so that destroyInstance finds no instance to destroy.
        m_handle = nullptr;
        return status;
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS FaskettShimLib::destroyInstance() {
    // Never created or already destroyed: a second call does nothing and still reports success.
    if (m_handle == nullptr) {
        return MODULE_STATUS_SUCCESS;
    }
    const MODULE_STATUS status = m_table->DestroyFaskettShim(m_handle);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to destroy CaldrinShim. Error code %ls(%lu)",
                            moduleStatusToString(status), status);
    }
    // Cleared even when the destroy entry failed, so the instance is never destroyed twice.
    m_handle = nullptr;
    m_table = nullptr;
    return MODULE_STATUS_SUCCESS;
}

} // namespace Brevant
