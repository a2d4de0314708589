#include "diagnostics/LogBuilder.h"

// The file logger and the ETW logger are separate pieces of this library;
// each plugs in by returning its object from the built-in factory below.
// Until one does, that build fails and the process runs without a logger,
// which every caller treats as "nothing is written".

namespace ETWLogging {
namespace {

std::unique_ptr<CLoggingIf> builtInFileLogger() {
    return nullptr;
}

std::unique_ptr<CLoggingIf_ex> builtInEtwLogger() {
    return nullptr;
}

// The machine's logging key is not readable yet, which counts as a missing
// key: the ETW logger.
bool builtInReadMechanism(HKEY, DWORD&) {
    return false;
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
