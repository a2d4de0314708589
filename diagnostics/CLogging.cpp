#include "diagnostics/CLogging.h"

// Writing one line. The in-process mutex guards the logger's fields only and
// is held for short copies; the file work of a line runs on a copy of what it
// needs (folder, names, settings file) and on descriptors of its own, opened
// and closed by the platform within each call. A line therefore never shares
// a file handle with another thread, whatever the folder lock did.
//
// The folder check opens the log folder once (win32/LogFiles.h) and every
// file, lock and settings operation afterwards goes through that handle, so a
// name on the folder's path swapped for a link later redirects nothing.
//
// The folder lock (a lock file in the opened log folder that only its owner
// can open, so no other user can hold it) orders the writers of one folder
// across processes: reading "LastLogIdx", choosing, creating or
// rotating the file and appending the line happen under it, so rotation is
// decided once and no line lands in a file that another writer is removing.
// The threads of one logger first take turns on a condition (so only
// processes meet at the lock file, whose wait has to poll). A writer that
// waits longer than kLockWaitMs in all goes on without them, as a stuck
// writer must not silence the others; its line is still written whole by one
// append, through a descriptor of its own.
//
// Torn lines. A writer killed in the middle of its append leaves its line cut
// short (anywhere, even inside a UTF-16 unit). The next append looks at the
// file's end first and, when it is not a line feed, ends the torn line with
// "\r\n" in the same write (PlatformAppendLineToOwnFileAt), so no line is
// ever joined to a torn one. Under the folder lock the end it sees is final
// (a dead writer writes no more); a writer that went on without the lock may
// see a line still being written and add an empty line, which loses nothing.
//
// Shared folders. The levels from QVLOGS down are sticky and world-writable,
// since the service and the processes of every user log below them. A user
// other than the owner of a log folder writes in its own sub-folder u<uid>,
// settings file and rotation state included. Files are created exclusively
// and appended to only while they are the writer's own regular single-link
// files; a name that is something else is removed and created anew, never
// written through. Another user can still make names first that a writer
// cannot use or remove (the group's folder, a folder where a file goes); the
// service and every other process of root or the administrator must log
// whatever others made, so they then write in their private folder beside
// QVLOGS (win32/LogFiles.h), which nobody else can write, and the first line
// there says why. A line refused in the shared folder for such a name is
// written again there (MoveToPrivateFolder).
//
// Names. The group and the module's name each become one folder level, so a
// group that is not a plain name (a separator, "." or "..") is left out of
// the path rather than let it lead elsewhere; the logger writes as one
// without a group and its first line says so. String arguments of formatted
// lines are escaped and cut (foundation/LogArguments.h) so that a name from
// outside can neither forge a line nor fill the file.
//
// Re-entrance: reading the settings file may log (the INI reader reports its
// own failures through Halvard::CLogger, which reaches this logger). Such a
// nested line on the same thread runs under the lock its outer line holds;
// a line nested in that one is refused (170) rather than recursing.

#include <cwchar>
#include <cwctype>
#include <map>
#include <new>
#include <vector>

#include "diagnostics/Logging.h"
#include "foundation/FileHelpers.h"
#include "foundation/FormatString.h"
#include "foundation/IniReader.h"
#include "foundation/LogArguments.h"
#include "win32/Clock.h"
#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/LogFiles.h"
#include "win32/Numbers.h"
#include "win32/Paths.h"
#include "win32/Strings.h"
#include "win32/Modules.h"

namespace ETWLogging {
namespace {

constexpr wchar_t kSection[] = L"Config";
constexpr wchar_t kLastIndexKey[] = L"LastLogIdx";
constexpr wchar_t kIniName[] = L"log.ini";

constexpr DWORD kAlreadyInitialized = 20001;
constexpr DWORD kNotInitialized = 20002;

// Nesting depth of LogText on this thread (trivial, so it pins no plug-in).
alignas(Platform::kLoadedLibraryTlsAlignment) constinit thread_local int t_writeDepth = 0;

// One settings file: values are read plain or scrambled, and written
// scrambled. The reader finds only entries that decoded; a plain value is
// taken from the section as written and converted as _wtol converts it.
class LogIni {
public:
    // The own file: `name` in the opened log folder `folder` (none: no own
    // file yet), owned by the caller; a name that is anything else is
    // replaced on the first write.
    LogIni(HANDLE folder, const wchar_t* name) : m_path(name), m_own(true) {
        m_reader.SetSource(folder, PLATFORM_TRUST_CALLER);
        if (folder != nullptr) {
            m_reader.Load(m_path);
            m_reader.GetSection(kSection, m_raw);
        }
    }
    // The common file by its path: the caller's, the log root owner's or root's.
    explicit LogIni(std::wstring path) : m_path(std::move(path)), m_own(false) {
        m_reader.SetSource(nullptr,
                           PLATFORM_TRUST_CALLER | PLATFORM_TRUST_FOLDER_OWNER | PLATFORM_TRUST_ROOT);
        m_reader.Load(m_path);
        m_reader.GetSection(kSection, m_raw);
    }

    bool GetInt(const wchar_t* key, int& value) {
        int32_t decoded = 0;
        if (m_reader.GetInt(kSection, key, decoded)) {
            value = decoded;
            return true;
        }
        const auto raw = m_raw.find(key);
        if (raw == m_raw.end()) {
            return false;
        }
        value = toLong(raw->second);
        return true;
    }

    // Writes only into a file of the caller's own (or a new one).
    bool SetInt(const wchar_t* key, int value) {
        if (!m_own) {
            ULONGLONG size = 0;
            if (!PlatformQueryOwnFile(m_path.c_str(), &size) && GetLastError() != ERROR_FILE_NOT_FOUND) {
                return false;
            }
        }
        return m_reader.SetInt(kSection, key, value);
    }

private:
    // Leading blanks, a sign and digits; 0 without digits; clamped to 32 bits.
    static int toLong(const std::wstring& text) { return Platform::leadingInt32(text); }

    std::wstring m_path;
    bool m_own;
    Halvard::CObfuscatedIniReader m_reader;
    std::map<std::wstring, std::wstring> m_raw;
};

struct SettingKey {
    const wchar_t* name;
    int defaultValue;
    bool (*valid)(int value);
};

bool anyValue(int) {
    return true;
}
bool validMaxSize(int v) {
    return v >= static_cast<int>(CLogging::kDefaultMaxSize) &&
           v <= static_cast<int>(CLogging::kLargestMaxSize);
}
bool validMaxEntries(int v) {
    return v >= static_cast<int>(CLogging::kFewestEntries) && v <= static_cast<int>(CLogging::kMostEntries);
}
bool validSeverity(int v) {
    return v >= 0 && v <= 6;
}

// In the order they are read.
constexpr SettingKey kSettings[] = {
    {L"Enable", 1, anyValue},
    {L"MaxSize", static_cast<int>(CLogging::kDefaultMaxSize), validMaxSize},
    {L"MaxEntries", static_cast<int>(CLogging::kDefaultMaxEntries), validMaxEntries},
    {L"Severity", static_cast<int>(CLogging::kDefaultSeverity), validSeverity},
    {L"Options", static_cast<int>(CLogging::kDefaultOptions), anyValue},
};

bool emptyGiven(const wchar_t* text) {
    return text != nullptr && *text == L'\0';
}

// Whether `name` is one folder level: the group and the module's name become
// levels below the log root, and must not lead anywhere else.
bool plainFolderName(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/") == std::wstring::npos;
}

// The folder levels of `path` from `from` on (QVLOGS, the group's levels and
// the module's): the ones that every user may write.
DWORD levelsBelow(const std::wstring& path, size_t from) {
    DWORD levels = 0;
    bool inLevel = false;
    for (size_t i = from; i < path.size(); ++i) {
        const bool separator = path[i] == L'\\' || path[i] == L'/';
        if (!separator && !inLevel) {
            ++levels;
        }
        inLevel = !separator;
    }
    return levels;
}

// The shared levels of a log folder: QVLOGS and everything below it.
DWORD sharedLevelsOf(const std::wstring& sharedFolder) {
    const size_t qvlogs = sharedFolder.find(L"\\Ostrel\\QVLOGS\\");
    return qvlogs == std::wstring::npos ? 0 : levelsBelow(sharedFolder, qvlogs + 8);
}

std::shared_ptr<void> holdHandle(HANDLE handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    try {
        return std::shared_ptr<void>(handle, [](HANDLE h) { CloseHandle(h); });
    } catch (...) {
        CloseHandle(handle);
        throw;
    }
}

// The text cut to `width` characters and right-aligned in `width`.
std::wstring fitRight(std::wstring_view text, size_t width) {
    text = text.substr(0, width);
    return std::wstring(width - text.size(), L' ') + std::wstring(text);
}

std::wstring afterLastBackslash(const wchar_t* file) {
    const wchar_t* slash = std::wcsrchr(file, L'\\');
    return slash != nullptr ? slash + 1 : file;
}

} // namespace

// Holds this writer's turn and the folder lock for one write, each waited
// for at most kLockWaitMs in all; after a time-out the write goes on without
// them. A nested write on the same thread already holds both.
class CLogging::FolderLock {
public:
    FolderLock(CLogging& logger, HANDLE folder) : m_logger(logger) {
        if (t_writeDepth++ > 0 || folder == nullptr) {
            return;
        }
        const Platform::Clock::TimePoint deadline = Platform::Clock::deadlineAfter(kLockWaitMs);
        {
            std::unique_lock lock(m_logger.m_turnMutex);
            m_turn = Platform::Clock::waitUntil(m_logger.m_turnCv, lock, deadline,
                                                [&] { return !m_logger.m_turnTaken; });
            if (m_turn) {
                m_logger.m_turnTaken = true;
            }
        }
        m_handle = PlatformLockOwnLogFolder(folder, Platform::Clock::remaining(deadline));
    }
    ~FolderLock() {
        --t_writeDepth;
        if (m_handle != nullptr) {
            CloseHandle(m_handle);
        }
        if (m_turn) {
            {
                std::lock_guard lock(m_logger.m_turnMutex);
                m_logger.m_turnTaken = false;
            }
            m_logger.m_turnCv.notify_one();
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    CLogging& m_logger;
    bool m_turn = false;
    HANDLE m_handle = nullptr;
};

CLogging::CLogging(std::shared_ptr<Halvard::ShlObjAPI> shlObj)
    : m_shlObj(shlObj ? std::move(shlObj) : std::make_shared<Halvard::ShlObjAPI>()) {}

CLogging::~CLogging() = default;

void CLogging::ResetLocked() {
    m_initialized = false;
    m_group.reset();
    m_moduleBaseName.clear();
    m_imageName.reset();
    m_processId = 0;
    m_host.reset();
    m_sharedFolder.clear();
    m_logFolder.clear();
    m_commonIniPath.clear();
    m_ownIniPath.clear();
    m_folderCheck = FolderCheck::Unchecked;
    m_folderHandle.reset();
    m_notices.clear();
    m_privateTried = false;
    m_maxSize = kDefaultMaxSize;
    m_maxEntries = kDefaultMaxEntries;
    m_severity = kDefaultSeverity;
    m_options = kDefaultOptions;
    m_enabled = true;
}

DWORD CLogging::CommonDataFolder(std::wstring& folder) {
    PWSTR path = nullptr;
    const HRESULT hr = m_shlObj->SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(hr) || path == nullptr) {
        CoTaskMemFree(path);
        // A Win32 failure carries its code; any other is a folder not found.
        return (static_cast<DWORD>(hr) >> 16) == 0x8007u ? (static_cast<DWORD>(hr) & 0xFFFFu)
                                                         : ERROR_PATH_NOT_FOUND;
    }
    try {
        folder = path;
    } catch (...) {
        CoTaskMemFree(path);
        throw;
    }
    CoTaskMemFree(path);
    return ERROR_SUCCESS;
}

DWORD CLogging::Initialize(const wchar_t* group, HMODULE module, const wchar_t* host,
                           LoggingConfigListenerIf*) {
    if (emptyGiven(group) || emptyGiven(host)) {
        return ERROR_INVALID_PARAMETER;
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_initialized) {
            return kAlreadyInitialized;
        }
    }
    try {
        // Everything is worked out before the fields change, so that the
        // settings reader may log meanwhile without meeting a half-set logger.
        std::optional<std::wstring> newGroup;
        std::wstring refusedGroup;
        if (group != nullptr) {
            newGroup = group;
            if (!plainFolderName(*newGroup)) {
                // The last guard before the name becomes a folder: it stays
                // out of every path, and the log says so.
                refusedGroup = Halvard::LoggedText(*newGroup);
                newGroup.reset();
            }
        }
        std::wstring folderPart;
        std::wstring fileName;
        if (!Halvard::SplitModulePath(nullptr, folderPart, false, fileName)) {
            return ERROR_OUTOFMEMORY;
        }
        std::optional<std::wstring> imageName = fileName;
        std::wstring baseName = fileName.substr(0, fileName.rfind(L'.'));
        if (module != nullptr && Halvard::SplitModulePath(module, folderPart, false, fileName)) {
            imageName.reset();
            baseName = fileName.substr(0, fileName.rfind(L'.'));
        }
        std::optional<std::wstring> newHost;
        if (host != nullptr) {
            newHost = host;
        }

        std::wstring commonData;
        const DWORD lookup = CommonDataFolder(commonData);
        if (lookup != ERROR_SUCCESS) {
            return lookup;
        }
        const std::wstring logRoot = commonData + L"\\Ostrel\\QVLOGS\\";
        const std::wstring sharedFolder =
            newGroup ? logRoot + *newGroup + L"\\" + baseName : logRoot + baseName;
        // Another user's folder: this user's files live in its own below it,
        // or beside a level of the shared path another user made.
        std::wstring logFolder = sharedFolder;
        wchar_t own[4096];
        const DWORD ownLength =
            PlatformOwnLogFolderPath(sharedFolder.c_str(), sharedLevelsOf(sharedFolder), 0, own, 4096);
        if (ownLength > 0 && ownLength < 4096) {
            logFolder.assign(own, ownLength);
        }
        const std::wstring ownIni = logFolder + L"\\log.ini";
        const std::wstring commonIni = logRoot + L"log.ini";

        DWORD settings[std::size(kSettings)];
        for (size_t i = 0; i < std::size(kSettings); ++i) {
            settings[i] = static_cast<DWORD>(kSettings[i].defaultValue);
        }
        {
            // The own file only through the folder as it really is (nothing
            // is created here: a missing folder holds no settings).
            const std::shared_ptr<void> folder = holdHandle(
                PlatformOpenOwnLogFolder(sharedFolder.c_str(), sharedLevelsOf(sharedFolder), FALSE, nullptr));
            FolderLock folderLock(*this, folder.get());
            LogIni ownFile(folder.get(), kIniName);
            LogIni commonFile(commonIni);
            for (size_t i = 0; i < std::size(kSettings); ++i) {
                const SettingKey& key = kSettings[i];
                int value = 0;
                bool used = false;
                bool consultCommon = true;
                if (ownFile.GetInt(key.name, value)) {
                    if (key.valid(value)) {
                        settings[i] = static_cast<DWORD>(value);
                        used = true;
                    } else if (!ownFile.SetInt(key.name, key.defaultValue)) {
                        consultCommon = false;
                    }
                }
                if (!used && consultCommon && commonFile.GetInt(key.name, value)) {
                    if (key.valid(value)) {
                        settings[i] = static_cast<DWORD>(value);
                    } else {
                        commonFile.SetInt(key.name, key.defaultValue);
                    }
                }
            }
        }

        std::lock_guard lock(m_mutex);
        if (m_initialized) {
            return kAlreadyInitialized;
        }
        m_group = std::move(newGroup);
        m_moduleBaseName = std::move(baseName);
        m_imageName = std::move(imageName);
        m_host = std::move(newHost);
        m_sharedFolder = sharedFolder;
        m_logFolder = logFolder;
        m_ownIniPath = ownIni;
        m_commonIniPath = commonIni;
        m_enabled = settings[0] != 0;
        m_maxSize = settings[1];
        m_maxEntries = settings[2];
        m_severity = settings[3];
        m_options = settings[4];
        m_processId = GetCurrentProcessId();
        m_folderCheck = FolderCheck::Unchecked;
        m_notices.clear();
        m_privateTried = false;
        if (!refusedGroup.empty()) {
            m_notices.push_back(L"The log group name \"" + refusedGroup +
                                L"\" is not a plain folder name. Logging to " + sharedFolder + L" instead.");
        }
        m_initialized = true;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        std::lock_guard lock(m_mutex);
        ResetLocked();
        return ERROR_OUTOFMEMORY;
    }
}

DWORD CLogging::EnsureRegistered() {
    return ERROR_SUCCESS;
}

DWORD CLogging::GetLogPath(std::wstring&) {
    return ERROR_SUCCESS;
}

DWORD CLogging::GetApplicationName(std::wstring&) {
    return ERROR_SUCCESS;
}

DWORD CLogging::Uninitialize() {
    std::lock_guard lock(m_mutex);
    if (!m_initialized) {
        return kNotInitialized;
    }
    ResetLocked();
    return ERROR_SUCCESS;
}

void CLogging::SetEnabled(bool enabled) {
    m_enabled = enabled;
}

bool CLogging::IsEnabled() {
    return m_enabled;
}

DWORD CLogging::LogV(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                     const wchar_t* format, const Halvard::FormatArgs& args) {
    if (!m_enabled || level < m_severity) {
        return ERROR_SUCCESS;
    }
    try {
        std::wstring text = Halvard::FormatStringV(format, Halvard::LogArguments(args));
        if (text.size() > kLogTextBufferChars - 1) {
            text.resize(kLogTextBufferChars - 1);
        }
        return LogText(file, function, line, level, text.c_str());
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

DWORD CLogging::CheckFolderLocked() {
    if (m_folderCheck == FolderCheck::Passed) {
        return ERROR_SUCCESS;
    }
    if (m_folderCheck == FolderCheck::Unchecked) {
        bool passed = false;
        if (!m_sharedFolder.empty()) {
            // ProgramData and Ostrel are ordinary folders; QVLOGS and below are
            // shared by every user.
            const size_t qvlogs = m_sharedFolder.find(L"\\Ostrel\\QVLOGS\\");
            std::shared_ptr<void> folderHandle;
            if (qvlogs != std::wstring::npos &&
                Halvard::CreateDirectoryRecursive(m_sharedFolder.substr(0, qvlogs + 7).c_str()) == 0 &&
                (folderHandle = holdHandle(PlatformOpenOwnLogFolder(
                     m_sharedFolder.c_str(), levelsBelow(m_sharedFolder, qvlogs + 8), TRUE, nullptr)))) {
                m_folderHandle = folderHandle;
                wchar_t own[4096];
                const DWORD length = PlatformOwnLogFolderPath(
                    m_sharedFolder.c_str(), levelsBelow(m_sharedFolder, qvlogs + 8), 0, own, 4096);
                if (length > 0 && length < 4096) {
                    const std::wstring folder(own, length);
                    if (folder.rfind(m_sharedFolder, 0) != 0) {
                        m_notices.push_back(L"The log folder " + m_sharedFolder +
                                            L" is held by another user. Logging to " + folder + L" instead.");
                    }
                    if (folder != m_logFolder) {
                        // The folder turned out to be another user's since
                        // initialisation: this user's files move below it.
                        m_logFolder = folder;
                        m_ownIniPath = folder + L"\\log.ini";
                    }
                    passed = true;
                }
            }
        }
        if (passed) {
            m_folderCheck = FolderCheck::Passed;
            return ERROR_SUCCESS;
        }
        m_folderCheck = FolderCheck::Failed;
        m_enabled = false;
        m_severity = kDisabledSeverity;
    }
    return ERROR_INVALID_PARAMETER;
}

void CLogging::CopyTargetLocked(WriteTarget& target) {
    target.folderHandle = m_folderHandle;
    target.folder = m_logFolder;
    target.baseName = m_moduleBaseName;
    target.host = m_host;
    target.ownIni = m_ownIniPath;
    target.imageName = m_imageName;
    target.processId = m_processId;
}

bool CLogging::MoveToPrivateFolder(WriteTarget& target, std::vector<std::wstring>& notices) {
    std::lock_guard lock(m_mutex);
    if (!m_initialized || m_folderCheck != FolderCheck::Passed) {
        return false;
    }
    if (m_folderHandle != target.folderHandle) {
        CopyTargetLocked(target); // another thread moved meanwhile
        return true;
    }
    if (m_privateTried) {
        return false;
    }
    m_privateTried = true;
    // Only root and the administrator have a private folder; anyone else's
    // line fails as it did.
    const DWORD levels = sharedLevelsOf(m_sharedFolder);
    std::shared_ptr<void> folderHandle = holdHandle(PlatformOpenOwnLogFolder(
        m_sharedFolder.c_str(), levels, PLATFORM_LOG_FOLDER_CREATE | PLATFORM_LOG_FOLDER_PRIVATE, nullptr));
    if (!folderHandle) {
        return false;
    }
    wchar_t own[4096];
    const DWORD length =
        PlatformOwnLogFolderPath(m_sharedFolder.c_str(), levels, PLATFORM_LOG_FOLDER_PRIVATE, own, 4096);
    if (length == 0 || length >= 4096) {
        return false;
    }
    const std::wstring folder(own, length);
    notices.push_back(L"A name in the log folder " + m_logFolder + L" is held by another user. Logging to " +
                      folder + L" instead.");
    m_folderHandle = std::move(folderHandle);
    m_logFolder = folder;
    m_ownIniPath = folder + L"\\log.ini";
    CopyTargetLocked(target);
    return true;
}

DWORD CLogging::WriteWithNotices(const WriteTarget& target, const std::vector<std::wstring>& notices,
                                 const SYSTEMTIME& now, DWORD options, const std::string& line) {
    for (const std::wstring& notice : notices) {
        LogLineFields warning;
        warning.level = ETWLogging::Warning;
        warning.options = options;
        warning.imageName = target.imageName ? target.imageName->c_str() : nullptr;
        warning.processId = target.processId;
        warning.threadId = GetCurrentThreadId();
        warning.file = L"CLogging.cpp";
        warning.line = __LINE__;
        warning.function = L"CLogging::LogText";
        warning.text = notice.c_str();
        WriteLine(target, Platform::toUtf16Le(FormatLine(now, warning)));
    }
    return WriteLine(target, line);
}

DWORD CLogging::LogText(const wchar_t* file, const wchar_t* function, int line, DWORD level,
                        const wchar_t* text) {
    if (t_writeDepth > 1) {
        // A line logged while a nested line is written: stop the recursion.
        return ERROR_BUSY;
    }
    try {
        WriteTarget target;
        DWORD options = 0;
        std::vector<std::wstring> notices;
        {
            std::lock_guard lock(m_mutex);
            if (!m_initialized) {
                return ERROR_INVALID_PARAMETER;
            }
            const DWORD folder = CheckFolderLocked();
            if (folder != ERROR_SUCCESS) {
                return folder;
            }
            if (text == nullptr || *text == L'\0' || level < 1 || level > 6) {
                return ERROR_INVALID_PARAMETER;
            }
            CopyTargetLocked(target);
            options = m_options;
            notices.swap(m_notices);
        }
        if (target.folder.empty() || !plainFolderName(target.baseName) ||
            (target.host && target.host->empty())) {
            return ERROR_INVALID_PARAMETER;
        }
        SYSTEMTIME now;
        GetLocalTime(&now);
        LogLineFields fields;
        fields.level = level;
        fields.options = options;
        fields.imageName = target.imageName ? target.imageName->c_str() : nullptr;
        fields.processId = target.processId;
        fields.threadId = GetCurrentThreadId();
        fields.file = file;
        fields.line = line;
        fields.function = function;
        fields.text = text;
        const std::wstring formatted = FormatLine(now, fields);
        const std::string bytes = Platform::toUtf16Le(formatted);
        DWORD result = WriteWithNotices(target, notices, now, options, bytes);
        if (result == ERROR_ACCESS_DENIED && MoveToPrivateFolder(target, notices)) {
            result = WriteWithNotices(target, notices, now, options, bytes);
        }
        if (result == ERROR_SUCCESS && (options & LogOptionDebugOutput) != 0) {
            OutputDebugStringW(formatted.c_str());
        }
        return result;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

std::wstring CLogging::FileName(const WriteTarget& target, DWORD index) {
    std::wstring name = target.baseName;
    if (target.host) {
        name += L"_" + *target.host;
    }
    return name + Halvard::FormatString(L"%0.3lu", index) + L".log";
}

std::wstring CLogging::FilePath(const WriteTarget& target, DWORD index) {
    return target.folder + L"\\" + FileName(target, index);
}

DWORD CLogging::WriteLine(const WriteTarget& target, const std::string& line) {
    static constexpr char kByteOrderMark[] = "\xFF\xFE";
    const std::string fresh = std::string(kByteOrderMark, 2) + line;
    const DWORD maxEntries = m_maxEntries;
    const DWORD maxSize = m_maxSize;

    HANDLE folder = target.folderHandle.get();
    FolderLock folderLock(*this, folder);
    LogIni ownIni(folder, kIniName);
    int stored = 0;
    const DWORD index = ownIni.GetInt(kLastIndexKey, stored) ? static_cast<DWORD>(stored) : 0;

    // A new file of `next` (removing whatever had its name) that becomes the current one.
    // The index is kept first: a folder whose settings file cannot be written
    // (another user holds its name) cannot rotate, and would empty the same
    // file again at every line.
    auto rotateTo = [&](DWORD next) -> DWORD {
        if (!ownIni.SetInt(kLastIndexKey, static_cast<int>(next))) {
            return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_WRITE_FAULT;
        }
        const std::wstring path = FileName(target, next);
        if (!PlatformCreateOwnFileAt(folder, path.c_str(), TRUE, fresh.data(),
                                     static_cast<DWORD>(fresh.size()))) {
            return GetLastError();
        }
        return ERROR_SUCCESS;
    };

    if (index >= maxEntries) {
        return rotateTo(0);
    }
    const std::wstring path = FileName(target, index);
    ULONGLONG size = 0;
    if (PlatformQueryOwnFileAt(folder, path.c_str(), &size)) {
        if (size < maxSize) {
            return PlatformAppendLineToOwnFileAt(folder, path.c_str(), line.data(),
                                                 static_cast<DWORD>(line.size()), 2)
                       ? ERROR_SUCCESS
                       : GetLastError();
        }
        return rotateTo(index + 1 >= maxEntries ? 0 : index + 1);
    }
    const DWORD missing = GetLastError();
    if (missing == ERROR_FILE_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND) {
        if (PlatformCreateOwnFileAt(folder, path.c_str(), FALSE, fresh.data(),
                                    static_cast<DWORD>(fresh.size()))) {
            return ERROR_SUCCESS;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return GetLastError();
        }
        // Another writer made it meanwhile (one that went on without the lock).
        return PlatformAppendLineToOwnFileAt(folder, path.c_str(), line.data(),
                                             static_cast<DWORD>(line.size()), 2)
                   ? ERROR_SUCCESS
                   : GetLastError();
    }
    // Something that is not this user's own file has the name: replace the
    // name, never write through it.
    const std::wstring& replaced = path;
    if (!PlatformCreateOwnFileAt(folder, replaced.c_str(), TRUE, fresh.data(),
                                 static_cast<DWORD>(fresh.size()))) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

bool CLogging::IsLevelEnabled(DWORD level) {
    return level >= m_severity;
}

void CLogging::SetMaxEntries(DWORD entries) {
    m_maxEntries =
        entries < kFewestEntries ? kFewestEntries : (entries > kMostEntries ? kMostEntries : entries);
}

DWORD CLogging::GetMaxEntries() {
    return m_maxEntries;
}

void CLogging::SetMaxSize(DWORD bytes) {
    m_maxSize =
        bytes < kDefaultMaxSize ? kDefaultMaxSize : (bytes > kLargestMaxSize ? kLargestMaxSize : bytes);
}

DWORD CLogging::GetMaxSize() {
    return m_maxSize;
}

void CLogging::SetSeverity(DWORD level) {
    m_severity = level >= 7 ? 6 : (level == 0 ? 1 : level);
}

DWORD CLogging::GetSeverity() {
    return m_severity;
}

ULONG CLogging::AddRef() {
    return ++m_refs;
}

ULONG CLogging::Release() {
    const ULONG left = --m_refs;
    if (left == 0) {
        delete this;
    }
    return left;
}

DWORD CLogging::GetCommonDataFolder(wchar_t* buffer, DWORD size) {
    if (buffer == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        std::wstring folder;
        if (CommonDataFolder(folder) != ERROR_SUCCESS) {
            return ERROR_INVALID_PARAMETER;
        }
        if (size <= folder.size()) {
            return ERROR_INSUFFICIENT_BUFFER;
        }
        folder.copy(buffer, folder.size());
        buffer[folder.size()] = L'\0';
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

std::wstring CLogging::LogFolder() {
    std::lock_guard lock(m_mutex);
    return m_logFolder;
}

std::wstring CLogging::OwnIniPath() {
    std::lock_guard lock(m_mutex);
    return m_ownIniPath;
}

std::wstring CLogging::CommonIniPath() {
    std::lock_guard lock(m_mutex);
    return m_commonIniPath;
}

std::wstring CLogging::LogFilePath(DWORD index) {
    WriteTarget target;
    {
        std::lock_guard lock(m_mutex);
        if (!m_initialized) {
            return {};
        }
        target.folder = m_logFolder;
        target.baseName = m_moduleBaseName;
        target.host = m_host;
    }
    return FilePath(target, index);
}

std::wstring CLogging::FormatLine(const SYSTEMTIME& time, const LogLineFields& fields) {
    const wchar_t* levelName = LogLevelName(fields.level);
    if (fields.level < 1 || fields.level > 6) {
        return {};
    }
    const WORD hour = time.wHour % 12 == 0 ? 12 : time.wHour % 12;
    const wchar_t* half = time.wHour < 12 ? L"AM" : L"PM";
    const std::wstring stamp =
        Halvard::FormatString(L"%02hu/%02hu/%hu %02hu:%02hu:%02hu %s$", time.wMonth, time.wDay, time.wYear,
                              hour, time.wMinute, time.wSecond, half);
    std::wstring line = Halvard::FormatString(L"%s -- (%s)$", stamp, levelName);
    if ((fields.options & LogOptionImageName) != 0) {
        line += L' ';
        if (fields.imageName != nullptr) {
            line += Halvard::FormatString(L"[%s]$", fitRight(fields.imageName, 15));
        }
    }
    if ((fields.options & LogOptionIds) != 0) {
        line += L' ';
        line += Halvard::FormatString(L"[PID:%5lu TID:%5lu]$", fields.processId, fields.threadId);
    }
    if ((fields.options & LogOptionSource) != 0) {
        line += L' ';
        if (fields.file != nullptr) {
            line += Halvard::FormatString(L"[%s:%5d]$", fitRight(afterLastBackslash(fields.file), 20),
                                          fields.line);
        }
    }
    if ((fields.options & LogOptionFunction) != 0) {
        line += L' ';
        if (fields.function != nullptr) {
            line += Halvard::FormatString(L"[%s()]$", fitRight(fields.function, 40));
        }
    }
    line += L' ';
    line += fields.text != nullptr ? fields.text : L"";
    if (line.empty() || line.back() != L'\n') {
        line += L"\r\n";
    }
    return line;
}

} // namespace ETWLogging
