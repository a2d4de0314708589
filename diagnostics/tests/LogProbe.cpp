// A test plug-in that carries its own copy of the logging front end. Its one
// entry sets this copy's logging context, makes the holder with a recording
// logger, logs through the front end and through Halvard::CLogger, and
// reports what its own holder was built with and what its logger received.
#include <cwchar>
#include <memory>
#include <string>

#include "diagnostics/LogManager.h"
#include "diagnostics/Logging.h"
#include "diagnostics/tests/LoggerFakes.h"
#include "foundation/CLogger.h"
#include "win32/Modules.h"

extern "C" __attribute__((visibility("default"))) DWORD
LogProbeRun(const wchar_t* applicationName, const wchar_t* text, wchar_t* report, DWORD size);

DWORD LogProbeRun(const wchar_t* applicationName, const wchar_t* text, wchar_t* report, DWORD size) {
    using namespace LoggerFakes;
    if (report == nullptr || size == 0) {
        return 87;
    }
    ETWLogging::InitLoggingContext(applicationName, nullptr, nullptr, 0);
    auto journal = std::make_shared<Journal>();
    auto builder = std::make_shared<ScriptedBuilder>(
        [journal](const BuildCall&, std::unique_ptr<ETWLogging::CLoggingIf>& logger) {
            logger = std::make_unique<RecordingLogger>(journal);
            return true;
        });
    ETWLogging::SetProcessLogBuilder(builder);
    ETWLogging::RebuildForTesting();

    DWORD result =
        ETWLogging::Log(ETWLogging::Information, L"LogProbe", L"LogProbeRun", __LINE__, L"%ls", text);
    if (result == 0) {
        result = Halvard::CLogger::Log(1, L"LogProbe", L"LogProbeRun", __LINE__, L"halvard %ls", text);
    }

    std::wstring out;
    const std::vector<BuildCall> calls = builder->calls();
    if (!calls.empty()) {
        wchar_t path[4096];
        const DWORD length = GetModuleFileNameW(calls.back().module, path, 4096);
        out = calls.back().group + L"\n" + std::wstring(path, length) + L"\n";
    }
    for (const Received& r : journal->all()) {
        out += r.text + L"\n";
    }
    ETWLogging::SetProcessLogBuilder(nullptr);
    ETWLogging::RebuildForTesting();

    const size_t n = out.size() < size - 1 ? out.size() : size - 1;
    std::wmemcpy(report, out.data(), n);
    report[n] = L'\0';
    return result;
}
