#pragma once
// The file logger: writes text lines to rotating UTF-16 log files below
// ProgramData\Ostrel\QVLOGS, with limits and threshold from "log.ini" files
// next to the logs. Each line opens the current file, appends and closes it
// again, so no file stays open between lines. Any thread may call it; several
// processes (and users) may write one log folder at once.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/LoggingIf.h"
#include "foundation/ShlObjAPI.h"
#include "win32/WinTypes.h"

namespace ETWLogging {

// Bits of the "Options" setting.
enum LogOptions : DWORD {
    LogOptionDebugOutput = 0x01, // also send each line to the debugger output
    LogOptionIds = 0x04,         // process and thread ids
    LogOptionSource = 0x08,      // source file and line
    LogOptionImageName = 0x10,   // the process image's name
    LogOptionFunction = 0x20,    // function name
};

// The parts of one line besides the time; null texts mean none.
struct LogLineFields {
    DWORD level = 0;
    DWORD options = 0;
    const wchar_t* imageName = nullptr;
    DWORD processId = 0;
    DWORD threadId = 0;
    const wchar_t* file = nullptr;
    int line = 0;
    const wchar_t* function = nullptr;
    const wchar_t* text = nullptr;
};

class CLogging final : public CLoggingIf {
public:
    static constexpr DWORD kDefaultMaxSize = 0x40000;
    static constexpr DWORD kLargestMaxSize = 0xA00000;
    static constexpr DWORD kDefaultMaxEntries = 3;
    static constexpr DWORD kFewestEntries = 2;
    static constexpr DWORD kMostEntries = 100;
    static constexpr DWORD kDefaultSeverity = 3;
    static constexpr DWORD kDefaultOptions = LogOptionImageName;
    // The threshold of a logger that disabled itself: no level passes.
    static constexpr DWORD kDisabledSeverity = 10000;
    // How long a write waits for the other writers of its folder.
    static constexpr DWORD kLockWaitMs = 7000;

    // A null seam takes the default known-folder lookup.
    explicit CLogging(std::shared_ptr<Halvard::ShlObjAPI> shlObj = nullptr);
    ~CLogging() override;
    CLogging(const CLogging&) = delete;
    CLogging& operator=(const CLogging&) = delete;

    // 0; 87 for a group or host given as an empty string, 14 when the module
    // path cannot be split, 20001 when already initialised, or the folder
    // lookup's error. On failure every field is back at its default. The
    // listener is not used. A group that is not a plain folder name (one
    // holding "\" or "/", or "." or "..") is not used: the logger writes as
    // one without a group, and its first line is a Warning that says so.
    DWORD Initialize(const wchar_t* group, HMODULE module, const wchar_t* host,
                     LoggingConfigListenerIf* listener) override;
    DWORD EnsureRegistered() override;
    DWORD GetLogPath(std::wstring& path) override;
    DWORD GetApplicationName(std::wstring& name) override;
    DWORD Uninitialize() override;
    void SetEnabled(bool enabled) override;
    bool IsEnabled() override;
    // Writes only when enabled and the level passes the threshold; the text
    // is cut to 4159 characters.
    DWORD LogV(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
               const Halvard::FormatArgs& args) override;
    // Writes one line whatever the enabled flag and threshold: 0, 87 for an
    // empty text, a level outside 1 to 6, an uninitialised logger or one that
    // could not create its folder, 14 without memory, else the system error
    // of creating or writing the file (the next line tries again). When a
    // name in the folder is another user's and cannot be replaced, root and
    // the administrator move to their private log folder (win32/LogFiles.h)
    // for the rest of the process and write the line there.
    DWORD LogText(const wchar_t* file, const wchar_t* function, int line, DWORD level,
                  const wchar_t* text) override;
    bool IsLevelEnabled(DWORD level) override;
    void SetMaxEntries(DWORD entries) override;
    DWORD GetMaxEntries() override;
    void SetMaxSize(DWORD bytes) override;
    DWORD GetMaxSize() override;
    void SetSeverity(DWORD level) override;
    DWORD GetSeverity() override;
    ULONG AddRef() override;
    // Destroys the object when the count reaches 0.
    ULONG Release() override;

    // The ProgramData folder into `buffer`: 0; 87 without a buffer or when
    // the folder cannot be obtained, 122 when it does not fit.
    DWORD GetCommonDataFolder(wchar_t* buffer, DWORD size);

    // Where this logger writes: the folder (a user other than the shared
    // folder's owner writes in its own sub-folder), the own settings file and
    // the file of an index. Empty before initialisation.
    std::wstring LogFolder();
    std::wstring OwnIniPath();
    std::wstring CommonIniPath();
    std::wstring LogFilePath(DWORD index);

    // One line as the logger writes it, for the local time `time`; empty for
    // a level outside 1 to 6.
    static std::wstring FormatLine(const SYSTEMTIME& time, const LogLineFields& fields);

private:
    enum class FolderCheck { Unchecked, Passed, Failed };
    // A writer's hold on its folder (CLogging.cpp).
    class FolderLock;

    // What a write needs, copied under the mutex.
    struct WriteTarget {
        std::shared_ptr<void> folderHandle; // the opened log folder every file is reached through
        std::wstring folder;
        std::wstring baseName;
        std::optional<std::wstring> host;
        std::wstring ownIni;
        std::optional<std::wstring> imageName;
        DWORD processId = 0;
    };

    void ResetLocked();
    DWORD CheckFolderLocked();
    void CopyTargetLocked(WriteTarget& target);
    // Moves this logger to the private log folder after `target` met a name
    // it cannot replace, adding the notice to `notices`; true with `target`
    // updated when the line should be written again (also when another
    // thread moved meanwhile).
    bool MoveToPrivateFolder(WriteTarget& target, std::vector<std::wstring>& notices);
    // Writes the notices as Warning lines, then `line`; the result of `line`.
    DWORD WriteWithNotices(const WriteTarget& target, const std::vector<std::wstring>& notices,
                           const SYSTEMTIME& now, DWORD options, const std::string& line);
    DWORD CommonDataFolder(std::wstring& folder);
    static std::wstring FilePath(const WriteTarget& target, DWORD index);
    static std::wstring FileName(const WriteTarget& target, DWORD index);
    DWORD WriteLine(const WriteTarget& target, const std::string& bytes);

    std::shared_ptr<Halvard::ShlObjAPI> m_shlObj;
    std::atomic<ULONG> m_refs{0};

    // Writers of this logger take turns here before the folder lock, so that
    // only writers of other processes meet there.
    std::mutex m_turnMutex;
    std::condition_variable m_turnCv;
    bool m_turnTaken = false; // guarded by m_turnMutex

    std::mutex m_mutex;
    // Guarded by m_mutex.
    bool m_initialized = false;
    std::optional<std::wstring> m_group;
    std::wstring m_moduleBaseName;
    std::optional<std::wstring> m_imageName;
    DWORD m_processId = 0;
    std::optional<std::wstring> m_host;
    std::wstring m_sharedFolder; // the folder of the group and module
    std::wstring m_logFolder;    // where this user writes: the above or its own below it
    std::wstring m_commonIniPath;
    std::wstring m_ownIniPath;
    FolderCheck m_folderCheck = FolderCheck::Unchecked;
    // What the next line written says first, as Warning lines: a refused
    // group name, a folder this user's files left because another user
    // holds it.
    std::vector<std::wstring> m_notices;
    bool m_privateTried = false;          // the move to the private folder was tried
    std::shared_ptr<void> m_folderHandle; // opened by the folder check, closed with the last user

    // Read without the mutex by the level test and every write.
    std::atomic<DWORD> m_maxSize{kDefaultMaxSize};
    std::atomic<DWORD> m_maxEntries{kDefaultMaxEntries};
    std::atomic<DWORD> m_severity{kDefaultSeverity};
    std::atomic<DWORD> m_options{kDefaultOptions};
    std::atomic<bool> m_enabled{true};
};

} // namespace ETWLogging
