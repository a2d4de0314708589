#include "diagnostics/LogBuilder.h"

#include "diagnostics/CETWLogging.h"
#include "diagnostics/CLogging.h"
#include "foundation/CObfuscatedRegKey.h"
#include "win32/Registry.h"

// The file logger and the ETW logger are separate pieces of this library;
// each plugs in by returning its object from the built-in factory below.
// While one is missing, that build fails and the process runs without a
// logger, which every caller treats as "nothing is written".

namespace ETWLogging {
namespace {

std::unique_ptr<CLoggingIf> builtInFileLogger() {
    return std::make_unique<CLogging>();
}

std::unique_ptr<CLoggingIf_ex> builtInEtwLogger() {
    return std::make_unique<CETWLogging>();
}

// Read through the scrambled-value key, from the caller's key or the
// machine's logging key. A key that cannot be opened counts as missing; a
// value that is missing or unreadable counts as 0.
bool builtInReadMechanism(HKEY key, DWORD& value) {
    Halvard::CObfuscatedRegKey reg;
    if (key != nullptr) {
        reg.Attach(key);
    } else if (reg.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Logging", KEY_READ) != ERROR_SUCCESS) {
        return false;
    }
    DWORD stored = 0;
    value = reg.QueryDWORDValue(L"Logging Mechanism", stored) == ERROR_SUCCESS ? stored : 0;
    if (key != nullptr) {
        reg.Detach(); // the caller's key stays open
    }
    return true;
}

bool emptyGiven(const wchar_t* text) {
    return text != nullptr && *text == L'\0';
}

} // namespace

CDefaultLogBuilder::CDefaultLogBuilder(FileLoggerFactory fileFactory, EtwLoggerFactory etwFactory,
                                       MechanismReader readMechanism)
    : m_fileFactory(fileFactory ? std::move(fileFactory) : FileLoggerFactory(builtInFileLogger)),
      m_etwFactory(etwFactory ? std::move(etwFactory) : EtwLoggerFactory(builtInEtwLogger)),
      m_readMechanism(readMechanism ? std::move(readMechanism) : MechanismReader(builtInReadMechanism)) {}

LoggingMechanism CDefaultLogBuilder::ChooseMechanism(DWORD mechanismOverride, HKEY registryKey) const {
    if (mechanismOverride == 1) {
        return LoggingMechanism::File;
    }
    DWORD value = 0;
    if (!m_readMechanism(registryKey, value)) {
        return LoggingMechanism::Etw;
    }
    return value == 1 ? LoggingMechanism::File : LoggingMechanism::Etw;
}

bool CDefaultLogBuilder::Build(const wchar_t* group, HMODULE module, const wchar_t* host,
                               DWORD mechanismOverride, std::unique_ptr<CLoggingIf>& logger,
                               HKEY registryKey) {
    return BuildEx(nullptr, group, module, host, mechanismOverride, logger, registryKey);
}

bool CDefaultLogBuilder::BuildEx(const wchar_t* etwApplicationName, const wchar_t* group, HMODULE module,
                                 const wchar_t* host, DWORD mechanismOverride,
                                 std::unique_ptr<CLoggingIf>& logger, HKEY registryKey) {
    if (logger != nullptr || emptyGiven(group) || emptyGiven(host)) {
        return false;
    }
    if (ChooseMechanism(mechanismOverride, registryKey) == LoggingMechanism::File) {
        std::unique_ptr<CLoggingIf> file = m_fileFactory();
        if (file == nullptr || file->Initialize(group, module, host, nullptr) != 0) {
            return false;
        }
        file->AddRef();
        logger = std::move(file);
        return true;
    }
    std::unique_ptr<CLoggingIf_ex> etw = m_etwFactory();
    if (etw == nullptr) {
        return false;
    }
    if (etw->InitializeEx(etwApplicationName, group, module, host, nullptr) != 0 &&
        etw->Initialize(group, module, host, nullptr) != 0) {
        return false;
    }
    etw->AddRef();
    logger = std::move(etw);
    return true;
}

} // namespace ETWLogging
