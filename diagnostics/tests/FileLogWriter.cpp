// A writer program for the multi-process tests: forces the file logger for
// its group and writes numbered lines from several threads through the
// front end. Usage: FileLogWriter <group> <tag> <threads> <lines per thread>
// <padding characters>. Exits 0 when every line was written.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/Logging.h"
#include "win32/Strings.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        return 2;
    }
    const std::wstring group = Platform::fromUtf8(argv[1]);
    const std::wstring tag = Platform::fromUtf8(argv[2]);
    const int threads = std::atoi(argv[3]);
    const int lines = std::atoi(argv[4]);
    const std::wstring padding(static_cast<size_t>(std::atoi(argv[5])), L'x');
    ETWLogging::InitLoggingContext(group.c_str(), nullptr, nullptr, 1);
    if (!ETWLogging::IsLogLevelEnabled(ETWLogging::Information)) {
        return 3;
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int n = 0; n < lines; ++n) {
                if (ETWLogging::Log(ETWLogging::Information, L"FileLogWriter", L"main", __LINE__,
                                    L"%ls t%d n%d %ls", tag, t, n, padding) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return failures == 0 ? 0 : 1;
}
