// "TessarilReg": application installers record ("/register=<code>") and
// remove ("/unregister=<code>") the codes of the applications that depend on
// the platform. Removing the last code uninstalls the platform through the
// maker's installer and schedules the tool's own files for deletion at the
// next start. Prints nothing; exits 0 on success, 1 otherwise.
#include <string>
#include <vector>

#include "diagnostics/Logging.h"
#include "foundation/CRegKey.h"
#include "foundation/OSInfoProxy.h"
#include "foundation/ProgramNames.h"
#include "foundation/SecureDllLoading.h"
#include "tools/CollectiveRegistrar.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Process.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

constexpr const wchar_t* kLogSource = L"TessarilReg";
constexpr const wchar_t* kInstallKey = L"Software\\Ostrel\\Tesrin";
constexpr const wchar_t* kInstallerKey = L"Software\\Ostrel\\QvInst\\InstallSettings";
constexpr const wchar_t* kInstallDirValue = L"Install Dir";
constexpr ULONG kFolderChars = 260;

// The "Install Dir" string of an HKLM key, as a buffer of 260 characters
// holds it; false when the key, the value or the room is missing.
bool readInstallDir(const wchar_t* key, std::wstring& folder) {
    Halvard::CRegKey reg;
    if (reg.Open(HKEY_LOCAL_MACHINE, key, KEY_READ) != ERROR_SUCCESS) {
        return false;
    }
    wchar_t buffer[kFolderChars] = {};
    ULONG chars = kFolderChars;
    if (reg.QueryStringValue(kInstallDirValue, buffer, &chars) != ERROR_SUCCESS) {
        return false;
    }
    folder = buffer;
    return true;
}

// The installer script for this Windows: "tessaril64.inf" on a 64-bit one,
// "tessaril32.inf" otherwise, also when the platform cannot be told.
const wchar_t* installerScript() {
    Halvard::internal::OSInfoProxy<Halvard::WinOSVersionAPI> os;
    return os.is64BitSystem() ? L"tessaril64.inf" : L"tessaril32.inf";
}

// Why the installer in `folder` was not started, from the last
// error of the start that refused it.
std::wstring refusalReason(DWORD error, const std::wstring& folder) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return L"it is missing";
    case ERROR_BAD_EXE_FORMAT:
        return L"it is not a regular executable program";
    case ERROR_ACCESS_DENIED:
        return PlatformIsAdministratorFolder(folder.c_str())
                   ? L"it, or a folder above its own, may be changed by others than the administrator"
                   : L"its folder is not one only the administrator can write in";
    default:
        return L"it could not be started";
    }
}

// Runs the maker's installer to uninstall the platform and waits for it; its
// own exit code does not count, only that it ran. Then the program, the list
// and the install folder (when empty by then) go at the next start.
bool uninstallPlatform(const std::wstring& path) {
    std::wstring installerFolder;
    std::wstring installFolder;
    if (!readInstallDir(kInstallerKey, installerFolder) || !readInstallDir(kInstallKey, installFolder)) {
        return false;
    }
    // The command line is split into the installer's arguments at quotes; a
    // quote inside a folder would move the boundaries. The installer runs with
    // this tool's rights, so it must be a file that only the administrator
    // can have put there, on a path whose every folder only the administrator
    // can change, and the file checked is the file started.
    if (installerFolder.find(L'"') != std::wstring::npos || installFolder.find(L'"') != std::wstring::npos) {
        return false;
    }
    // "/" joins: the installer is a program of this system and takes its paths.
    const std::wstring installer = installerFolder + L"/QvInst.exe";
    std::wstring commandLine =
        L"\"" + installer + L"\" /uninstall \"" + installFolder + L"/" + installerScript() + L"\" /longpath";
    PROCESS_INFORMATION process{};
    if (!PlatformCreateAdministratorProcess(installer.c_str(), commandLine.data(), CREATE_NO_WINDOW,
                                            &process)) {
        const DWORD error = GetLastError();
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Not running the installer %ls: %ls (error %lu).",
                            installer.c_str(), refusalReason(error, installerFolder).c_str(), error);
        return false;
    }
    DWORD exitCode = 0;
    const bool ended = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (!ended) {
        return false;
    }
    if (!installFolder.empty()) {
        wchar_t self[4096] = {};
        if (GetModuleFileNameW(nullptr, self, 4096) != 0) {
            MoveFileExW(self, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        }
        MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        MoveFileExW(installFolder.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
    return true;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (!Brevant::initializeSecureDllLoading()) {
        return 1;
    }
    ETWLogging::InitLoggingContext(Halvard::ProgramNames::kTessarilReg, nullptr, GetModuleHandleW(nullptr));
    std::wstring installFolder;
    if (!readInstallDir(kInstallKey, installFolder)) {
        return 1;
    }
    Brevant::CollectiveRegistrar registrar(installFolder + L"\\appregistry.dat", uninstallPlatform);
    return registrar.execute(argc, argv) ? 0 : 1;
}

// The arguments arrive as UTF-8 whatever the locale; the tool takes them wide.
int main(int argc, char** argv) {
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(Platform::fromUtf8(argv[i]));
    }
    std::vector<wchar_t*> wide;
    for (std::wstring& argument : arguments) {
        wide.push_back(argument.data());
    }
    wide.push_back(nullptr);
    return wmain(argc, wide.data());
}
