// What admission costs: how long a signed client waits from opening the service's pipe until the
// named-pipe server admits it (its connect callback runs), and the CPU the server's process spends on
// it, with and without an attack running beside it. Run from the release tree (see bench/README.md).
//
// This process serves the pipe (the service's named-pipe server, default limits) and is the signed
// client as well: the check reads its image and every file it maps, as it would a bus engine's. The
// attack is four processes that each run, over and over, an unsigned copy of this program padded to
// 4 GiB with holes that connects once and waits to be refused: the cost of refusing images a client
// makes as large as it likes, while the signed client is being admitted.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/BenchProcess.h"
#include "foundation/CRegKey.h"
#include "ipc/NamedPipeServer.h"
#include "ipc/PipeFactory.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"

extern char** environ;

namespace {

using BenchProcess::fail;
using BenchProcess::monotonicNs;
using BenchProcess::programPath;

constexpr int kAttackers = 4;

pid_t spawn(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

// The unsigned client: opens the pipe and waits until the server closes it.
int runConnectOnce(const std::string& pipe) {
    const std::wstring name = Platform::fromUtf8(pipe);
    HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return 3;
    }
    char byte = 0;
    DWORD count = 0;
    ReadFile(handle, &byte, 1, &count, nullptr);
    CloseHandle(handle);
    return 0;
}

// One attacker: runs the padded copy over and over until this process is killed.
int runAttacker(const std::string& copy, const std::string& pipe) {
    for (;;) {
        const pid_t pid = spawn(copy, {"--connect-once", pipe});
        if (pid < 0) {
            return 2;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The service's pipe server in this process, reporting each admission.
class Server {
public:
    Server() {
        m_server = std::make_unique<Brevant::NamedPipeServer>();
        if (m_server->initialize(
                [](unsigned char, Brevant::MoveVector<unsigned char>) -> uint32_t { return 0; },
                [this](unsigned char, unsigned int) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_admitted;
                    m_changed.notify_all();
                },
                [this](unsigned char) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_left;
                    m_changed.notify_all();
                }) != MODULE_STATUS_SUCCESS ||
            m_server->start() != MODULE_STATUS_SUCCESS) {
            fail("the pipe server does not start");
        }
        Halvard::CRegKey key;
        std::wstring suffix;
        if (key.Open(HKEY_LOCAL_MACHINE, Brevant::NamedPipeServer::kRegistryKey, KEY_READ) != ERROR_SUCCESS ||
            key.QueryStringValue(Brevant::NamedPipeServer::kRegistryValue, suffix) != ERROR_SUCCESS) {
            fail("no published pipe name");
        }
        m_name = std::wstring(Brevant::NamedPipeServer::kBasePipeName) + suffix;
    }
    ~Server() { m_server->stop(); }

    const std::wstring& name() const { return m_name; }
    // Waits until `count` clients in all have been admitted (or have left).
    bool waitAdmitted(uint64_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_admitted >= count; });
    }
    bool waitLeft(uint64_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_left >= count; });
    }
    uint64_t admitted() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_admitted;
    }

private:
    std::unique_ptr<Brevant::NamedPipeServer> m_server;
    std::wstring m_name;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_admitted = 0;
    uint64_t m_left = 0;
};

Server& server() {
    static Server* instance = new Server; // stopped by the process's end
    return *instance;
}

// An unsigned copy of this program with 4 GiB of holes after its end (a copy's signature no longer
// ends the file, so the copy is unsigned).
std::string makePaddedCopy() {
    const std::string copy = std::string(std::getenv("TESSARIL_ROOT")) + "/admission-bench-padded";
    {
        std::ifstream in(programPath(), std::ios::binary);
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!out) {
            fail("copying the program");
        }
    }
    if (chmod(copy.c_str(), 0755) != 0 || truncate(copy.c_str(), static_cast<off_t>(4ull << 30)) != 0) {
        fail("padding the copy");
    }
    return copy;
}

// Made once: the benchmark runs more than once, and the copies an earlier run's attackers started may
// still be running it (a running file cannot be rewritten).
const std::string& paddedCopy() {
    static const std::string copy = makePaddedCopy();
    return copy;
}

// state.range(0): attacking processes beside the signed client (0 or kAttackers).
void BM_Admission(benchmark::State& state) {
    Server& s = server();
    const std::string pipe = Platform::toUtf8(s.name());
    std::vector<pid_t> attackers;
    if (state.range(0) > 0) {
        const std::string copy = paddedCopy();
        for (int64_t i = 0; i < state.range(0); ++i) {
            attackers.push_back(spawn(programPath(), {"--attacker", copy, pipe}));
        }
    }
    uint64_t done = 0;
    for (auto _ : state) {
        const int64_t start = monotonicNs();
        auto client = Brevant::PipeFactory().createClientPipe(
            s.name(), [](Brevant::MoveVector<unsigned char>) {}, [] {});
        if (!client || client->start() != MODULE_STATUS_SUCCESS || !s.waitAdmitted(s.admitted() + 1)) {
            state.SkipWithError("the signed client was not admitted");
            break;
        }
        state.SetIterationTime(static_cast<double>(monotonicNs() - start) / 1e9);
        state.PauseTiming();
        client->stop();
        client.reset();
        s.waitLeft(++done);
        state.ResumeTiming();
    }
    for (const pid_t pid : attackers) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    state.counters["admissions_per_second"] =
        benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Admission)
    ->Arg(0)
    ->Arg(kAttackers)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->MinTime(3.0);

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 3 && std::string(argv[1]) == "--connect-once") {
        return runConnectOnce(argv[2]);
    }
    if (argc >= 4 && std::string(argv[1]) == "--attacker") {
        return runAttacker(argv[2], argv[3]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
