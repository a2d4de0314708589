#pragma once
// Finds the maker's log-controller DLL "Quillet.dll" and checks its
// signature: next to the program, else where the logging application's
// properties name it, else (only when those cannot be loaded) in the common
// files. Used by one thread.
#include <memory>
#include <string>

#include "diagnostics/ETWAppProperties.h"
#include "foundation/CRegKey.h"
#include "foundation/ShlObjAPI.h"
#include "win32/WinTypes.h"

namespace ETWLogging {

inline constexpr const wchar_t* kLogControllerFileName = L"Quillet.dll";

class LogControllerHelper {
public:
    // Null seams take the default ones.
    explicit LogControllerHelper(std::shared_ptr<Halvard::ShlObjAPI> shlObj = nullptr,
                                 std::unique_ptr<Halvard::CRegKey> registryKey = nullptr);
    virtual ~LogControllerHelper() = default;
    LogControllerHelper(const LogControllerHelper&) = delete;
    LogControllerHelper& operator=(const LogControllerHelper&) = delete;

    // Where the common files keep the DLL (HKLM "SOFTWARE\Ostrel\Plov"
    // "CommonFiles Dir64", else the known common-files folder); not checked.
    virtual bool FindInCommonFiles(std::wstring& path);
    // Whether the file carries a signature of an allowed signer that chains
    // to an allowed root.
    virtual bool Verify(const std::wstring& path);
    virtual bool FindNextToProgram(std::wstring& path);
    virtual bool FindInCommonFilesVerified(std::wstring& path);
    // The search; `path` is empty when nothing was found.
    virtual bool Find(const wchar_t* applicationName, std::wstring& path);

private:
    std::shared_ptr<Halvard::ShlObjAPI> m_shlObj;
    std::unique_ptr<Halvard::CRegKey> m_registryKey;
    internal::ETWAppProperties m_properties;
};

// The signers the log controller must carry: the built-in set's names and
// roots; no refused serials.
bool VerifyLogControllerFile(HANDLE trustFile);

} // namespace ETWLogging
