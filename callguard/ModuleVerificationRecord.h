#pragma once
// The module-verification audit: records of how modules behave inside a host
// process (long steps, long or throwing callbacks, COM left initialized),
// written as CSV lines when the audit is switched on in the registry, and the
// per-thread COM check the writers run after calling module code. Any thread
// may report; each process keeps its own settings and file locks.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Vek::internal {

class ModuleVerificationRecord {
public:
    enum Severity : int {
        Normal = 0,
        Severe = 1,
    };

    // An empty record: every text empty, every number 0.
    ModuleVerificationRecord() = default;

    std::wstring eventText;
    std::wstring moduleName;
    std::wstring dllName; // not written; finds `version` (from the known-module table when empty)
    std::wstring version; // filled by report when empty
    uint32_t status = 0;
    std::wstring messageName;
    std::wstring messageId;
    int64_t firstNumber = 0;
    uint64_t secondNumber = 0;
    uint64_t thirdNumber = 0;
    uint64_t fourthNumber = 0;

    // Writes the record to the normal (0) or severe (1) audit file when the
    // audit is on; any other severity, or the audit off, writes nothing. A
    // line that cannot be written is lost (logged when a name another user
    // holds refused it). With escalation on, a severe record then ends the
    // process through its crash handling.
    void report(int severity);

    // The record's CSV line, LF included, as UTF-8: ten fields, numbers in
    // decimal and empty when 0, commas in the version become periods. A line
    // break in a text field becomes a blank, so a field cannot start a record
    // of its own.
    std::string csvLine() const;
};

// The audit's switch: 0 off, 1 on, 2 on with severe records escalated.
enum class ModuleVerificationMode : int {
    Off = 0,
    On = 1,
    Escalate = 2,
};

// What report does with a record, given the settings: one per process
// (ModuleVerificationLog::process()); tests make their own.
class ModuleVerificationLog {
public:
    // The folder's Windows path and the two file names.
    static constexpr const wchar_t* kFolder = L"C:\\ProgramData\\Ostrel\\VekLogs";
    static constexpr const wchar_t* kNormalFile = L"ModuleVerificationNormalLog.csv";
    static constexpr const wchar_t* kSevereFile = L"ModuleVerificationSevereLog.csv";

    // The mode the registry value gives: HKLM
    // "Software\Ostrel\Tesrin\ModuleVerification" "ModuleVerificationMode",
    // a REG_DWORD of 1 or 2; anything else is Off.
    static ModuleVerificationMode readMode();

    // The process's log, settings read on first use and kept.
    static ModuleVerificationLog& process();

    ModuleVerificationLog(ModuleVerificationMode mode, std::wstring folder = kFolder);

    ModuleVerificationMode mode() const { return m_mode; }
    // The file a record of `severity` goes to in the shared folder: with
    // ".<uid>" before the extension for a writer that does not own the
    // folder. Empty for an unknown severity. Once another user holds a name
    // they need in the shared folder, root and the administrator write in
    // their private folder beside it, which they own.
    static std::wstring fileName(int severity, bool callerOwnsFolder, uint32_t callerId);

    // Fills the DLL name and version as report does, then writes the line.
    // Returns whether it was written (false also when the mode is Off or the
    // severity unknown). Does not escalate.
    bool write(ModuleVerificationRecord& record, int severity);

    // The DLL file name the known-module table gives a module, or empty.
    static std::wstring knownDllName(const std::wstring& moduleName);

private:
    bool writeLine(const std::string& line, int severity);

    const ModuleVerificationMode m_mode;
    const std::wstring m_folder;
    // One lock per file: lines of one file never interleave. Each guards
    // whether its file went to the private folder; once it has, its later
    // lines follow, so the file's records stay in one place and in order.
    std::mutex m_normalLock;
    bool m_normalPrivate = false;
    std::mutex m_severeLock;
    bool m_severePrivate = false;
};

// True, once per thread, when the calling thread still has COM initialized in
// an apartment other than the implicit multithreaded one; logs the apartment
// at Normal level when it fires. Takes no lock.
bool isCOMStillInitializedSTA();

} // namespace Vek::internal
