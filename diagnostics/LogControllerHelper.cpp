/*
 * Locates the log-controller DLL and checks its signer before handing back a path. Find tries the
 * program's own folder first, then the path named by the logging application's properties. It
 * falls back to the common-files location only when those properties cannot be loaded. Each path
 * it returns has passed Verify. The registry key and shell-folder API are injected and replaced by
 * defaults when null.
 */
#include "diagnostics/LogControllerHelper.h"

#include "foundation/FileHelpers.h"
#include "foundation/SignerCheck.h"
#include "win32/Com.h"
#include "win32/Paths.h"

namespace ETWLogging {
namespace {

Halvard::SignerSet controllerSigners() {
    Halvard::SignerSet set = Halvard::builtinSignerSet();
    // Keeps the built-in signer names and roots but rejects no certificate by its serial.
    set.refusedSerials.clear();
    return set;
}

bool endsWithSeparator(const std::wstring& text) {
    return !text.empty() && (text.back() == L'\\' || text.back() == L'/');
}

} // namespace

bool VerifyLogControllerFile(HANDLE trustFile) {
    return trustFile != nullptr && Halvard::checkSignerOfFile(trustFile, controllerSigners());
}

LogControllerHelper::LogControllerHelper(std::shared_ptr<Halvard::ShlObjAPI> shlObj,
                                         std::unique_ptr<Halvard::CRegKey> registryKey)
    : m_shlObj(shlObj ? std::move(shlObj) : std::make_shared<Halvard::ShlObjAPI>()),
      m_registryKey(registryKey ? std::move(registryKey) : std::make_unique<Halvard::CRegKey>()),
      m_properties(m_shlObj) {}

bool LogControllerHelper::FindInCommonFiles(std::wstring& path) {
    std::wstring folder;
    if (m_registryKey->Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Plov", KEY_READ) == ERROR_SUCCESS &&
        m_registryKey->QueryStringValue(L"CommonFiles Dir64", folder) == ERROR_SUCCESS && !folder.empty()) {
        m_registryKey->Close();
        // A separator is added only when missing, so a folder stored with or without a trailing
        // backslash gives the same path.
        if (!endsWithSeparator(folder)) {
            folder += L'\\';
        }
        path = folder + L"Torvane\\" + kLogControllerFileName;
        return true;
    }
    m_registryKey->Close();
    PWSTR common = nullptr;
    const HRESULT hr =
        m_shlObj->SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, KF_FLAG_DEFAULT, nullptr, &common);
    // The buffer is freed on failure too, because the shell may have allocated it; CoTaskMemFree
    // accepts null.
    if (FAILED(hr) || common == nullptr) {
        CoTaskMemFree(common);
        return false;
    }
    path = std::wstring(common) + L"\\Ostrel\\Platform\\Torvane\\" + kLogControllerFileName;
    CoTaskMemFree(common);
    return true;
}

bool LogControllerHelper::Verify(const std::wstring& path) {
    return !path.empty() && Halvard::checkSigner(path, controllerSigners());
}

bool LogControllerHelper::FindNextToProgram(std::wstring& path) {
    std::wstring folder;
    if (!Halvard::GetModuleFolder(folder, true)) {
        return false;
    }
    const std::wstring candidate = folder + kLogControllerFileName;
    if (!Verify(candidate)) {
        return false;
    }
    path = candidate;
    return true;
}

bool LogControllerHelper::FindInCommonFilesVerified(std::wstring& path) {
    std::wstring candidate;
    if (!FindInCommonFiles(candidate) || !Verify(candidate)) {
        return false;
    }
    path = candidate;
    return true;
}

bool LogControllerHelper::Find(const wchar_t* applicationName, std::wstring& path) {
    path.clear();
    if (FindNextToProgram(path)) {
        return true;
    }
    // Loading into a local first means a failed load leaves m_properties as it was.
    internal::ETWAppProperties properties(m_shlObj);
    if (!properties.Load(applicationName)) {
        // Common files are searched only when the properties fail to load; loaded properties
        // naming a missing or unsigned file end the search with failure.
        return FindInCommonFilesVerified(path);
    }
    m_properties = properties;
    if (Verify(m_properties.controllerPath)) {
        path = m_properties.controllerPath;
        return true;
    }
    path.clear();
    return false;
}

} // namespace ETWLogging
