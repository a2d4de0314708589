// The audit's files live in one folder that the processes of every user
// write, so it is shared (sticky, world-writable) and written as shared log
// folders are: the folder is opened once per line without following links,
// and a line is appended only to a regular single-link file of the writer's
// own, created exclusively when missing. A writer that does not own the
// folder writes files of its own whose names carry its uid, so no user can
// make another's process write through a name it planted.
//
// Another user can still take a name first that a writer needs and cannot
// replace (a folder, a link, a FIFO or a file of theirs where its file goes),
// and an ordinary writer's line is then lost, as it must not go anywhere else
// a user could plant. The records of root and the administrator (the service
// among them) must be written whatever others made: a line that a name held
// by another user refused goes to its file in their private folder beside
// the audit folder (win32/LogFiles.h), which nobody else can write, and the
// file's later lines follow it there. The process log says once per file
// where its records went; the file itself holds records only.
//
// Each line is one append, so lines of processes writing at the same time do
// not mix within a line; within a process a lock per file keeps them whole
// and in order. A line never joins the torn last line of a writer that was
// killed while appending: it starts on a line of its own.
#include "callguard/ModuleVerificationRecord.h"

#include <cstdlib>
#include <map>

#include "diagnostics/Logging.h"
#include "foundation/CRegKey.h"
#include "foundation/FileVersionInfo.h"
#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/LogFiles.h"
#include "win32/Modules.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace Vek::internal {

namespace {

constexpr const wchar_t* kLogSource = L"ModuleVerificationRecord";
constexpr const wchar_t* kModeKey = L"Software\\Ostrel\\Tesrin\\ModuleVerification";
constexpr const wchar_t* kModeValue = L"ModuleVerificationMode";
// Only the folder itself is shared: the levels above it belong to the system.
constexpr DWORD kSharedLevels = 1;
constexpr DWORD kLongestPath = 32768;

// A text field as written: a line break would start a record of its own.
void appendField(std::wstring& line, const std::wstring& text) {
    for (const wchar_t c : text) {
        line += (c == L'\r' || c == L'\n') ? L' ' : c;
    }
}

template <typename Number> void appendNumber(std::wstring& line, Number number) {
    if (number != 0) {
        line += std::to_wstring(number);
    }
}

// The full path of the loaded module of that file name; empty when none is loaded.
std::wstring loadedModulePath(const std::wstring& dllName) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(0, dllName.c_str(), &module) || module == nullptr) {
        return std::wstring();
    }
    std::wstring path;
    for (DWORD size = MAX_PATH; size <= kLongestPath; size *= 2) {
        std::wstring buffer(size, L'\0');
        const DWORD length = GetModuleFileNameW(module, buffer.data(), size);
        if (length == 0) {
            break;
        }
        if (length < size) {
            buffer.resize(length);
            path = std::move(buffer);
            break;
        }
    }
    FreeLibrary(module);
    return path;
}

void logLostLine(const std::wstring& name, DWORD error) {
    ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                        ETWLogging::LoggedAs{L"Vek::internal::ModuleVerificationLog::write"},
                        L"Audit line not written: %ls is not a file of this user's own (%lu)", name, error);
}

// The caller's private folder beside the audit folder `folder`; empty when
// the platform cannot say.
std::wstring privateFolderOf(const std::wstring& folder) {
    const DWORD needed =
        PlatformOwnLogFolderPath(folder.c_str(), kSharedLevels, PLATFORM_LOG_FOLDER_PRIVATE, nullptr, 0);
    if (needed == 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return std::wstring();
    }
    std::wstring path(needed, L'\0');
    const DWORD length = PlatformOwnLogFolderPath(folder.c_str(), kSharedLevels, PLATFORM_LOG_FOLDER_PRIVATE,
                                                  path.data(), needed);
    if (length == 0 || length >= needed) {
        return std::wstring();
    }
    path.resize(length);
    return path;
}

void logPrivateFile(const std::wstring& folder, const std::wstring& name) {
    ETWLogging::LogHere(
        ETWLogging::Warning, kLogSource, ETWLogging::LoggedAs{L"Vek::internal::ModuleVerificationLog::write"},
        L"A name in the audit folder %ls is held by another user. Writing %ls to %ls instead.", folder, name,
        privateFolderOf(folder));
}

// One try at appending a line to an audit file.
struct Attempt {
    bool written = false;
    DWORD error = ERROR_SUCCESS;
    std::wstring name; // the file's; empty when the folder could not be opened
};

// Appends `line` to the file of `severity` in the audit folder `folder`, or
// with PLATFORM_LOG_FOLDER_PRIVATE in the caller's private folder beside it,
// creating the file exclusively when missing.
Attempt appendLine(const std::wstring& folder, DWORD flags, int severity, const std::string& line) {
    Attempt attempt;
    BOOL owns = FALSE;
    DWORD uid = 0;
    HANDLE opened = PlatformOpenSharedLogFolder(folder.c_str(), kSharedLevels,
                                                PLATFORM_LOG_FOLDER_CREATE | flags, &owns, &uid);
    if (opened == nullptr) {
        attempt.error = GetLastError();
        return attempt;
    }
    attempt.name = ModuleVerificationLog::fileName(severity, owns != FALSE, uid);
    const wchar_t* name = attempt.name.c_str();
    const auto size = static_cast<DWORD>(line.size());
    BOOL written = PlatformAppendLineToOwnFileAt(opened, name, line.data(), size, 1);
    DWORD error = written ? ERROR_SUCCESS : GetLastError();
    if (!written && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
        written = PlatformCreateOwnFileAt(opened, name, FALSE, line.data(), size);
        error = written ? ERROR_SUCCESS : GetLastError();
        if (!written && error == ERROR_FILE_EXISTS) {
            // Another writer made it in between: append as to any file of ours.
            written = PlatformAppendLineToOwnFileAt(opened, name, line.data(), size, 1);
            error = written ? ERROR_SUCCESS : GetLastError();
        }
    }
    CloseHandle(opened);
    attempt.written = written != FALSE;
    attempt.error = error;
    return attempt;
}

// Whether another user holds a name the line needed: its file's, or the
// folder's own (a link, a file or a FIFO standing there).
bool heldByAnother(const Attempt& attempt) {
    return attempt.error == ERROR_ACCESS_DENIED ||
           (attempt.name.empty() && attempt.error == ERROR_ALREADY_EXISTS);
}

// Set once the calling thread's COM check has fired. A plain bool: nothing
// to destroy when the thread ends.
alignas(Platform::kLoadedLibraryTlsAlignment) thread_local bool t_comCheckFired = false;

} // namespace

std::string ModuleVerificationRecord::csvLine() const {
    std::wstring line;
    appendField(line, eventText);
    line += L',';
    appendField(line, moduleName);
    line += L',';
    appendNumber(line, status);
    line += L',';
    appendField(line, messageName);
    line += L',';
    appendField(line, messageId);
    line += L',';
    appendNumber(line, firstNumber);
    line += L',';
    appendNumber(line, secondNumber);
    line += L',';
    appendNumber(line, thirdNumber);
    line += L',';
    appendNumber(line, fourthNumber);
    line += L',';
    std::wstring cleanVersion = version;
    for (wchar_t& c : cleanVersion) {
        if (c == L',') {
            c = L'.';
        }
    }
    appendField(line, cleanVersion);
    line += L'\n';
    return Platform::toUtf8(line);
}

void ModuleVerificationRecord::report(int severity) {
    ModuleVerificationLog& log = ModuleVerificationLog::process();
    if (log.mode() == ModuleVerificationMode::Off) {
        return;
    }
    const bool written = log.write(*this, severity);
    // Escalation ends the process through its crash handling; the audit's
    // locks are released by now.
    if (written && severity == Severe && log.mode() == ModuleVerificationMode::Escalate) {
        std::abort();
    }
}

ModuleVerificationMode ModuleVerificationLog::readMode() {
    Halvard::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kModeKey, KEY_READ) != ERROR_SUCCESS) {
        return ModuleVerificationMode::Off;
    }
    DWORD value = 0;
    if (key.QueryDWORDValue(kModeValue, value) != ERROR_SUCCESS) {
        return ModuleVerificationMode::Off;
    }
    switch (value) {
    case 1:
        return ModuleVerificationMode::On;
    case 2:
        return ModuleVerificationMode::Escalate;
    default:
        return ModuleVerificationMode::Off;
    }
}

ModuleVerificationLog& ModuleVerificationLog::process() {
    // Never destroyed: reports may come from threads still running at exit.
    static ModuleVerificationLog* const log = new ModuleVerificationLog(readMode());
    return *log;
}

ModuleVerificationLog::ModuleVerificationLog(ModuleVerificationMode mode, std::wstring folder)
    : m_mode(mode), m_folder(std::move(folder)) {}

std::wstring ModuleVerificationLog::fileName(int severity, bool callerOwnsFolder, uint32_t callerId) {
    std::wstring name;
    if (severity == ModuleVerificationRecord::Normal) {
        name = kNormalFile;
    } else if (severity == ModuleVerificationRecord::Severe) {
        name = kSevereFile;
    } else {
        return std::wstring();
    }
    if (!callerOwnsFolder) {
        name.insert(name.rfind(L'.'), L"." + std::to_wstring(callerId));
    }
    return name;
}

std::wstring ModuleVerificationLog::knownDllName(const std::wstring& moduleName) {
    // The platform's own modules and the two libraries that host callbacks.
    static const std::map<std::wstring, std::wstring> known = {
        {L"Faskett", L"Faskett.dll"}, {L"Gorsey", L"Gorsey.dll"},   {L"Hethra", L"Hethra.dll"},
        {L"Korvane", L"Korvane.dll"}, {L"Pellrow", L"Pellrow.dll"}, {L"Stanlow", L"Stanlow.dll"},
    };
    const auto found = known.find(moduleName);
    return found != known.end() ? found->second : std::wstring();
}

bool ModuleVerificationLog::write(ModuleVerificationRecord& record, int severity) {
    if (m_mode == ModuleVerificationMode::Off ||
        (severity != ModuleVerificationRecord::Normal && severity != ModuleVerificationRecord::Severe)) {
        return false;
    }
    if (record.dllName.empty()) {
        record.dllName = knownDllName(record.moduleName);
    }
    if (record.version.empty() && !record.dllName.empty()) {
        const std::wstring path = loadedModulePath(record.dllName);
        Halvard::FileVersionInfo info;
        if (!path.empty() && info.Load(path)) {
            record.version = info.GetString(L"FileVersion");
        }
    }
    return writeLine(record.csvLine(), severity);
}

bool ModuleVerificationLog::writeLine(const std::string& line, int severity) {
    const bool normal = severity == ModuleVerificationRecord::Normal;
    Attempt attempt;
    bool moved = false;
    {
        const std::lock_guard<std::mutex> held(normal ? m_normalLock : m_severeLock);
        bool& inPrivate = normal ? m_normalPrivate : m_severePrivate;
        if (!inPrivate) {
            attempt = appendLine(m_folder, 0, severity, line);
        }
        if (inPrivate || (!attempt.written && heldByAnother(attempt))) {
            // Only root and the administrator have a private folder; anyone
            // else is refused here and the shared folder's outcome stands.
            Attempt own = appendLine(m_folder, PLATFORM_LOG_FOLDER_PRIVATE, severity, line);
            if (own.written || inPrivate) {
                moved = !inPrivate;
                inPrivate = true;
                attempt = std::move(own);
            }
        }
    }
    if (moved) {
        logPrivateFile(m_folder, attempt.name);
    }
    if (!attempt.written && attempt.error == ERROR_ACCESS_DENIED && !attempt.name.empty()) {
        logLostLine(attempt.name, attempt.error);
    }
    return attempt.written;
}

bool isCOMStillInitializedSTA() {
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    if (FAILED(CoGetApartmentType(&type, &qualifier))) {
        return false;
    }
    if (type == APTTYPE_MTA && qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA) {
        return false;
    }
    if (t_comCheckFired) {
        return false;
    }
    t_comCheckFired = true;
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"COM is not MTA. Apt Type: %d  Apt Qual: %d",
                        static_cast<int>(type), static_cast<int>(qualifier));
    return true;
}

} // namespace Vek::internal
