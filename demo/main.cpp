// tessaril-demo: what the platform does so far, shown on one run. It walks
// through the runtime (root and known folders, session, clock, events), the
// foundation helpers (status names, command line, threads, version notes)
// and the crash-filter helpers, printing what each answers.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/Logging.h"
#include "foundation/AsyncJob.h"
#include "foundation/BlockingQueue.h"
#include "foundation/CommandLineParser.h"
#include "foundation/FileVersionInfo.h"
#include "foundation/ModuleStatus.h"
#include "foundation/StringHelpers.h"
#include "service/ExceptionFilter.h"
#include "win32/Clock.h"
#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Sessions.h"
#include "win32/Strings.h"

namespace {

void section(const char* title) { std::printf("\n== %s\n", title); }

void line(const char* label, const std::wstring& value) {
    std::printf("  %-26s %s\n", label, Platform::toUtf8(value).c_str());
}

std::wstring knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, &path))) {
        return L"(unavailable)";
    }
    std::wstring result(path);
    CoTaskMemFree(path);
    return result;
}

void showFolders() {
    section("Machine folders");
    line("root", Platform::fromNativePath(PlatformRootFolder()));
    line("ProgramData", knownFolder(FOLDERID_ProgramData));
    line("ProgramFiles", knownFolder(FOLDERID_ProgramFiles));
    line("runtime folder", Platform::fromNativePath(PlatformRuntimeFolder()));
    line("C:\\ProgramData\\Ostrel", Platform::fromNativePath(Platform::nativePath(L"C:\\ProgramData\\Ostrel")));
}

void showProcess() {
    section("This process");
    DWORD session = 0;
    const BOOL known = ProcessIdToSessionId(GetCurrentProcessId(), &session);
    line("process id", std::to_wstring(GetCurrentProcessId()));
    line("session", known ? std::to_wstring(session) : L"(unknown)");
    const DWORD active = WTSGetActiveConsoleSessionId();
    line("active console session", active == 0xFFFFFFFFu ? L"none" : std::to_wstring(active));
    const std::wstring path = Halvard::GetModuleFilePath(nullptr);
    line("program", path);
    Halvard::FileVersionInfo version;
    if (version.Load(path)) {
        line("FileVersion", version.GetString(L"FileVersion"));
        line("ProductName", version.GetString(L"ProductName"));
    }
    line("stack modules", vek::ExceptionFilter::getStackModules());
}

void showStatuses() {
    section("Status names");
    for (MODULE_STATUS status : {MODULE_STATUS_SUCCESS, MODULE_STATUS_NOT_FOUND, MODULE_STATUS_TIMEOUT,
                                 MODULE_STATUS_INVALID_STATE, static_cast<MODULE_STATUS>(0x80000016u)}) {
        char label[32];
        std::snprintf(label, sizeof(label), "0x%08X", status);
        line(label, Brevant::moduleStatusToString(status));
    }
}

// A worker waits 60 s on an event; the manual clock moves on a minute at a
// time until the wait ends with a time-out, without a minute of real waiting.
void showClock() {
    section("Process clock");
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Vek::BlockingQueue<DWORD> results;
    PlatformClockSetManual(TRUE);
    DWORD result = 0;
    {
        Halvard::AsyncJob worker([&] { results.push(WaitForSingleObject(event, 60000)); });
        while (!results.tryPop(result)) {
            PlatformClockAdvance(60000);
            std::this_thread::yield();
        }
    }
    line("60 s wait, manual clock", result == WAIT_TIMEOUT ? L"timed out (WAIT_TIMEOUT)" : L"unexpected");
    PlatformClockSetManual(FALSE);
    CloseHandle(event);
}

void showLogging() {
    section("Logging");
    const DWORD status = ETWLogging::Log(ETWLogging::Information, L"main", L"demo::showLogging", __LINE__,
                                         L"Demo started in session %lu.", 0u);
    line("first log call", status == 1627 ? L"no log back end configured yet (1627)" : std::to_wstring(status));
    line("formatted", Halvard::FormatString(L"Error code: %ls(%lu).",
                                            Brevant::moduleStatusToString(MODULE_STATUS_NOT_FOUND),
                                            MODULE_STATUS_NOT_FOUND));
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::wstring> wide;
    for (int i = 0; i < argc; ++i) {
        wide.push_back(Platform::fromUtf8(argv[i]));
    }
    std::vector<const wchar_t*> wideArgv;
    for (const auto& arg : wide) {
        wideArgv.push_back(arg.c_str());
    }
    Brevant::CommandLineParser parser({{L"help", L"shows this text"}, {L"brief", L"shows the folders only"}});
    if (!parser.parse(argc, wideArgv.data()) || parser.hasOption(L"help")) {
        std::printf("usage: tessaril-demo [/help] [/brief]\n%s", Platform::toUtf8(parser.getUsage()).c_str());
        return parser.hasOption(L"help") ? 0 : 1;
    }

    std::printf("Tessaril platform demo\n");
    showFolders();
    if (parser.hasOption(L"brief")) {
        return 0;
    }
    showProcess();
    showStatuses();
    showClock();
    showLogging();
    return 0;
}
