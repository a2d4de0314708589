// A program for the trace-session tests: logs one line through its front end
// (the trace logger unless the machine's logging key asks for files) and one
// at Warning, then loads the probe library, which logs one line through its own front end.
// Usage: EtwLogWriter <probe library path>. Exits 0 when both lines went to
// their loggers.
#include <dlfcn.h>

#include <string>

#include "diagnostics/Logging.h"
#include "win32/WinTypes.h"

typedef DWORD (*EtwLogProbeRunFunction)(const wchar_t* text);

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    ETWLogging::InitLoggingContext(L"EtwWriter");
    if (ETWLogging::Log(ETWLogging::Information, L"Writer\\EtwLogWriter.cpp", L"main", 27, L"program line %d",
                        1) != 0) {
        return 3;
    }
    // Below the threshold of a session that asks for level 4.
    ETWLogging::Log(ETWLogging::Warning, L"Writer\\EtwLogWriter.cpp", L"main", 31, L"filtered line");
    void* probe = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (probe == nullptr) {
        return 4;
    }
    auto run = reinterpret_cast<EtwLogProbeRunFunction>(::dlsym(probe, "EtwLogProbeRun"));
    const DWORD result = run == nullptr ? 5 : run(L"library line");
    ::dlclose(probe);
    return result == 0 ? 0 : 6;
}
