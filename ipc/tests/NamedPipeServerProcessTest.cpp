// The named-pipe server against real client processes: a signed probe is
// admitted and exchanges messages; an unsigned copy of it is refused with the
// analytics event; a copy that runs unsigned and whose file is then replaced
// by the signed one is refused too, because the running image is checked,
// not whatever file sits at its path now. The attacks of a user without a
// signing key: a signed program running a library of its own, a forked child
// speaking on the connection a signed process made, swapping files at the
// image's path while the check runs, a signed program that its user
// traces, and one run under a seccomp filter of its user's. A client of
// another user is closed to that user's tracers; one that writes and exits
// at once has all it wrote read.
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/TelemetryServer.h"
#include "diagnostics/tests/TelemetryRegistration.h"
#include "ipc/NamedPipeServer.h"
#include "ipc/PipeFactory.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

extern char** environ;

namespace {

using Brevant::NamedPipeServer;
using namespace std::chrono_literals;

std::string probePath() {
    return Testing::binFolder() + "/PipeClientProbe";
}

std::string publishedPipeName() {
    Halvard::CRegKey key;
    std::wstring suffix;
    if (key.Open(HKEY_LOCAL_MACHINE, NamedPipeServer::kRegistryKey, KEY_READ) == ERROR_SUCCESS) {
        key.QueryStringValue(NamedPipeServer::kRegistryValue, suffix);
    }
    return Platform::toUtf8(std::wstring(NamedPipeServer::kBasePipeName) + suffix);
}

bool copyExecutable(const std::string& from, const std::string& to) {
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        if (!in || !out) {
            return false;
        }
        out << in.rdbuf();
        if (!out) {
            return false;
        }
    }
    return ::chmod(to.c_str(), 0755) == 0;
}

int signTool(const std::vector<std::string>& args) {
    return Testing::runProgram(Testing::binFolder() + "/tessaril-sign", args).exitCode;
}

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX] = {};
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// A started probe; `stdinFd` is the write end of its stdin when asked for.
struct Probe {
    pid_t pid = -1;
    int stdinFd = -1;

    // `environment` is added to this process's, a variable of it replacing
    // an inherited one of the same name.
    bool start(const std::string& program, const std::vector<std::string>& args, bool withStdin,
               const std::vector<std::string>& environment = {}) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int fds[2] = {-1, -1};
        if (withStdin) {
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                return false;
            }
            posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        }
        // The copies outside bin/ find the runtime library through this.
        std::vector<std::string> added = environment;
        added.push_back("LD_LIBRARY_PATH=" + Testing::binFolder());
        std::vector<std::string> all;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string inherited(*entry);
            const std::string name = inherited.substr(0, inherited.find('=') + 1);
            if (std::none_of(added.begin(), added.end(), [&name](const std::string& mine) {
                    return mine.compare(0, name.size(), name) == 0;
                })) {
                all.push_back(inherited);
            }
        }
        all.insert(all.end(), added.begin(), added.end());
        std::vector<char*> envp;
        for (std::string& entry : all) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (withStdin) {
            ::close(fds[0]);
            stdinFd = fds[1];
        }
        return rc == 0;
    }
    // Its exit code, or -1 (killed past the deadline, or died of a signal).
    int finish() {
        if (stdinFd >= 0) {
            ::close(stdinFd);
            stdinFd = -1;
        }
        int status = 0;
        if (!Testing::waitForExit(pid, status, 40s)) {
            ::kill(pid, SIGKILL);
            Testing::waitForExit(pid, status, 10s);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Runs `program` as uid and gid 65534 with `environment` added to this
// process's, under `filter` (a filter of that user's own) when given; -1 when
// it could not be started.
pid_t startAsNobody(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment,
                    std::optional<Testing::SeccompFilter> filter = std::nullopt) {
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStore) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // A given variable replaces an inherited one of the same name (the first of
    // two would win, and the test's environment may set ASAN_OPTIONS).
    const auto given = [&environment](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        return std::any_of(environment.begin(), environment.end(), [&name](const std::string& mine) {
            return mine.compare(0, name.size(), name) == 0;
        });
    };
    std::vector<std::string> envStore;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!given(*entry)) {
            envStore.emplace_back(*entry);
        }
    }
    envStore.insert(envStore.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& entry : envStore) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(20);
        }
        if (filter && !Testing::installSeccompFilter(*filter)) {
            ::_exit(22);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(21);
    }
    return child;
}

int exitCodeOf(pid_t pid) {
    int status = 0;
    if (!Testing::waitForExit(pid, status, 40s)) {
        ::kill(pid, SIGKILL);
        Testing::waitForExit(pid, status, 10s);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NamedPipeServerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_recordFile = Testing::rootFolder() + "/telemetry-pipeserver-" + test + ".bin";
        std::remove(m_recordFile.c_str());
        ::setenv(kRecordFileVariable, m_recordFile.c_str(), 1);
        ASSERT_EQ(TelemetryTesting::registerServer(CLSID_TelemetryServer, TelemetryTesting::standInPath()),
                  ERROR_SUCCESS);
        std::string pattern = Testing::rootFolder() + "/pipeprobe-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;

        startServer(NamedPipeServer::Limits());
    }
    void startServer(NamedPipeServer::Limits limits) {
        if (m_server) {
            m_server->stop();
        }
        m_server = std::make_unique<NamedPipeServer>(nullptr, nullptr, nullptr, limits);
        ASSERT_EQ(m_server->initialize(
                      [this](unsigned char clientId, Brevant::MoveVector<unsigned char> message) -> uint32_t {
                          std::lock_guard<std::mutex> lock(m_mutex);
                          m_messages.emplace_back(clientId, std::string(message.begin(), message.end()));
                          m_changed.notify_all();
                          return 0;
                      },
                      [this](unsigned char clientId, unsigned int processId) {
                          std::function<void(unsigned int)> onConnect;
                          {
                              std::lock_guard<std::mutex> lock(m_mutex);
                              onConnect = m_onConnect;
                          }
                          if (onConnect) {
                              onConnect(processId);
                          }
                          std::lock_guard<std::mutex> lock(m_mutex);
                          m_connects.emplace_back(clientId, processId);
                          m_changed.notify_all();
                      },
                      [this](unsigned char clientId) {
                          std::lock_guard<std::mutex> lock(m_mutex);
                          m_disconnects.emplace_back(clientId, m_messages.size());
                          m_changed.notify_all();
                      }),
                  MODULE_STATUS_SUCCESS);
        ASSERT_EQ(m_server->start(), MODULE_STATUS_SUCCESS);
    }
    void TearDown() override {
        if (m_server) {
            m_server->stop();
        }
        TelemetryTesting::unregisterServer(CLSID_TelemetryServer);
        ::unsetenv(kRecordFileVariable);
    }

    bool waitForMessages(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_messages.size() >= count; });
    }
    // Waits for an admitted client's first message and answers it "reply",
    // which the probe waits for before it exits 0.
    void answerTheFirstMessage() {
        ASSERT_TRUE(waitForMessages(1));
        unsigned char clientId = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            clientId = m_messages[0].first;
        }
        const std::string reply = "reply";
        ASSERT_EQ(
            m_server->sendMessage(clientId, std::vector<unsigned char>(reply.begin(), reply.end()), false),
            MODULE_STATUS_SUCCESS);
    }
    bool waitForDisconnects(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_disconnects.size() >= count; });
    }
    void forgetClients() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connects.clear();
        m_messages.clear();
        m_disconnects.clear();
    }

    // An unsigned copy of the probe in the test's folder.
    std::string unsignedCopy() {
        const std::string copy = m_folder + "/PipeClientProbe";
        if (!copyExecutable(probePath(), copy) || signTool({"strip", copy}) != 0) {
            return "";
        }
        return copy;
    }

    std::string m_recordFile;
    std::string m_folder;
    std::unique_ptr<NamedPipeServer> m_server;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<unsigned char, unsigned int>> m_connects;
    std::vector<std::pair<unsigned char, std::string>> m_messages;
    // Each client that went, with how many messages had arrived by then.
    std::vector<std::pair<unsigned char, size_t>> m_disconnects;
    // Runs on the server's thread once a client is admitted, before its
    // messages are read.
    std::function<void(unsigned int processId)> m_onConnect;
};

TEST_F(NamedPipeServerProcessTest, SignedClientIsAdmittedAndExchangesMessages) {
    Probe probe;
    ASSERT_TRUE(probe.start(probePath(), {publishedPipeName()}, false));
    ASSERT_TRUE(waitForMessages(1));
    unsigned char clientId = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ASSERT_EQ(m_connects.size(), 1u);
        EXPECT_EQ(m_connects[0].second, static_cast<unsigned int>(probe.pid));
        clientId = m_connects[0].first;
        EXPECT_EQ(m_messages[0].first, clientId);
        EXPECT_EQ(m_messages[0].second, "hello from " + std::to_string(probe.pid));
    }
    const std::string reply = "reply from the service";
    ASSERT_EQ(m_server->sendMessage(clientId, std::vector<unsigned char>(reply.begin(), reply.end()), false),
              MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(waitForMessages(2));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(m_messages[1].second, "echo:" + reply);
    }
    EXPECT_EQ(probe.finish(), 0);
    EXPECT_TRUE(TelemetryTesting::readCalls(m_recordFile).empty());
}

TEST_F(NamedPipeServerProcessTest, UnsignedClientIsRefusedWithTheAnalyticsEvent) {
    Testing::LogCapture capture;
    const std::string copy = unsignedCopy();
    ASSERT_FALSE(copy.empty());
    Probe probe;
    ASSERT_TRUE(probe.start(copy, {publishedPipeName()}, false));
    EXPECT_EQ(probe.finish(), 5); // its pipe closed without a message
    EXPECT_TRUE(capture.waitFor(L"Failed to start pipe instance thread. Retrying."));
    EXPECT_TRUE(capture.contains(L"Failed to validate file " + Platform::fromUtf8(realPath(copy)) + L"."));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_TRUE(m_connects.empty());
        EXPECT_TRUE(m_messages.empty());
    }
    const auto calls = TelemetryTesting::readCalls(m_recordFile);
    ASSERT_EQ(calls.size(), 1u);
    rapidjson::Document json;
    json.Parse(calls[0].record.c_str());
    ASSERT_TRUE(json.IsObject()) << calls[0].record;
    EXPECT_STREQ(json["UniqueIdentifier"].GetString(), "Vek.TessarilService.Rejected.Connection");
    EXPECT_EQ(std::string(json["Event.Label"].GetString()), realPath(copy));
    EXPECT_STREQ(json["Hit.Result"].GetString(), "Validation Failed");
}

TEST_F(NamedPipeServerProcessTest, ClientWhosePathWasReplacedBySignedFileIsRefused) {
    Testing::LogCapture capture;
    const std::string copy = unsignedCopy();
    ASSERT_FALSE(copy.empty());
    Probe probe;
    ASSERT_TRUE(probe.start(copy, {publishedPipeName(), "--wait-stdin"}, true));
    // The probe runs the unsigned copy once its image is that file.
    const std::string exeLink = "/proc/" + std::to_string(probe.pid) + "/exe";
    ASSERT_TRUE(Testing::pollUntil([&] {
        char target[PATH_MAX] = {};
        const ssize_t length = ::readlink(exeLink.c_str(), target, sizeof(target) - 1);
        return length > 0 && std::string(target, static_cast<size_t>(length)) == realPath(copy);
    }));
    const std::string signedCopy = m_folder + "/PipeClientProbe.signed";
    ASSERT_TRUE(copyExecutable(probePath(), signedCopy));
    ASSERT_EQ(::rename(signedCopy.c_str(), copy.c_str()), 0);
    ASSERT_EQ(::write(probe.stdinFd, "x", 1), 1);

    EXPECT_EQ(probe.finish(), 5);
    EXPECT_TRUE(capture.waitFor(L"Failed to start pipe instance thread. Retrying."));
    EXPECT_TRUE(capture.contains(L"Failed to get the fully qualified path for processId: " +
                                 std::to_wstring(probe.pid) + L" ErrorCode: "));
    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_TRUE(m_connects.empty());
}

// A signed program is admitted for what it runs, not for its image alone: a
// library its user put beside it (here through LD_PRELOAD) that is neither
// signed nor a system file gets it refused, with the library named; a system
// library does not.
TEST_F(NamedPipeServerProcessTest, SignedProgramRunningAnUnsignedLibraryOfItsUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    const std::string systemLibrary = realPath("/usr/lib/x86_64-linux-gnu/libz.so.1");
    if (::access(systemLibrary.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "no system zlib to preload";
    }
    const std::string program = Testing::copyForAnyUser({"PipeClientProbe"}) + "/PipeClientProbe";
    ASSERT_EQ(::chown(m_folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    const std::string ownLibrary = m_folder + "/libz.so.1";
    ASSERT_TRUE(copyExecutable(systemLibrary, ownLibrary));
    ASSERT_EQ(::chown(ownLibrary.c_str(), 65534, 65534), 0);
    struct Case {
        const char* name;
        std::string library;
        bool admitted;
    };
    const Case cases[] = {
        {"a system library", systemLibrary, true},
        {"a copy of it its user owns", ownLibrary, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connects.clear();
            m_messages.clear();
        }
        // The library comes before the sanitizer runtime the program links.
        const pid_t pid = startAsNobody(program, {publishedPipeName()},
                                        {"LD_PRELOAD=" + c.library, "ASAN_OPTIONS=verify_asan_link_order=0"});
        ASSERT_GT(pid, 0);
        if (c.admitted) {
            ASSERT_TRUE(waitForMessages(1));
            unsigned char clientId = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                clientId = m_messages[0].first;
            }
            const std::string reply = "reply";
            ASSERT_EQ(m_server->sendMessage(clientId, std::vector<unsigned char>(reply.begin(), reply.end()),
                                            false),
                      MODULE_STATUS_SUCCESS);
            EXPECT_EQ(exitCodeOf(pid), 0);
        } else {
            EXPECT_EQ(exitCodeOf(pid), 5);
            EXPECT_TRUE(capture.waitFor(L"Failed to start pipe instance thread. Retrying."));
            EXPECT_TRUE(capture.contains(L"Failed to validate file " + Platform::fromUtf8(c.library) + L"."));
            std::lock_guard<std::mutex> lock(m_mutex);
            EXPECT_TRUE(m_connects.empty());
            EXPECT_TRUE(m_messages.empty());
        }
    }
    const auto calls = TelemetryTesting::readCalls(m_recordFile);
    ASSERT_EQ(calls.size(), 1u);
    rapidjson::Document json;
    json.Parse(calls[0].record.c_str());
    ASSERT_TRUE(json.IsObject()) << calls[0].record;
    EXPECT_EQ(std::string(json["Event.Label"].GetString()), ownLibrary);
}

// The process that connected was checked; a child it forked that keeps the
// connection and speaks on it was not: its first message ends the
// connection, with a Warning, and never reaches the router.
TEST_F(NamedPipeServerProcessTest, ForkedChildSpeakingOnTheConnectionEndsIt) {
    Testing::LogCapture capture;
    Probe probe;
    ASSERT_TRUE(probe.start(probePath(), {publishedPipeName(), "--child-speaks"}, false));
    EXPECT_EQ(probe.finish(), 5);
    EXPECT_TRUE(capture.waitFor(L"Message from a process other than the connected one. Disconnecting."));
    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_TRUE(m_messages.empty());
}

// Files swapped at the image's path (rename with RENAME_EXCHANGE) while the
// router checks: the running image is what is checked, every time.
TEST_F(NamedPipeServerProcessTest, SwappingTheImagePathDuringTheCheckNeverAdmits) {
    const std::string copy = unsignedCopy();
    ASSERT_FALSE(copy.empty());
    const std::string signedCopy = m_folder + "/PipeClientProbe.signed";
    ASSERT_TRUE(copyExecutable(probePath(), signedCopy));
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE(attempt);
        Probe probe;
        ASSERT_TRUE(probe.start(copy, {publishedPipeName(), "--wait-stdin"}, true));
        const std::string exeLink = "/proc/" + std::to_string(probe.pid) + "/exe";
        ASSERT_TRUE(Testing::pollUntil([&] {
            char target[PATH_MAX] = {};
            const ssize_t length = ::readlink(exeLink.c_str(), target, sizeof(target) - 1);
            return length > 0 && std::string(target, static_cast<size_t>(length)) == realPath(copy);
        }));
        std::atomic<bool> stop{false};
        std::atomic<unsigned> swaps{0};
        std::thread swapper([&] {
            while (!stop) {
                if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, signedCopy.c_str(), RENAME_EXCHANGE) == 0) {
                    ++swaps;
                }
            }
        });
        ASSERT_EQ(::write(probe.stdinFd, "x", 1), 1);
        const int code = probe.finish();
        stop = true;
        swapper.join();
        if (swaps % 2 != 0) { // the next probe must start from the unsigned file again
            ASSERT_EQ(::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, signedCopy.c_str(), RENAME_EXCHANGE), 0);
        }
        EXPECT_EQ(code, 5);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_TRUE(m_connects.empty());
}

// A signed client that something traces is refused at its check: its
// tracer could change the code just checked, or speak through it. ptrace
// attaches thread by thread, so a client with one thread traced, its main
// thread not, is traced all the same. The same program traced by nobody is
// admitted.
TEST_F(NamedPipeServerProcessTest, TracedClientIsRefusedAndAnUntracedOneAdmitted) {
    enum class Traced { Process, OtherThread, No };
    struct Case {
        const char* name;
        Traced traced;
    } const cases[] = {
        {"traced by the test", Traced::Process},
        {"a thread other than its main one traced by the test", Traced::OtherThread},
        {"traced by nobody", Traced::No},
    };
    // The leak check stops the probe's threads with ptrace when it exits,
    // which a process traced already cannot have done.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck =
        "ASAN_OPTIONS=" + std::string(asanOptions != nullptr ? asanOptions : "") + ":detect_leaks=0";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        forgetClients();
        Probe probe;
        const bool onAThread = c.traced == Traced::OtherThread;
        ASSERT_TRUE(probe.start(
            probePath(), {publishedPipeName(), onAThread ? "--wait-stdin-on-a-thread" : "--wait-stdin"}, true,
            {noLeakCheck}));
        const std::string exeLink = "/proc/" + std::to_string(probe.pid) + "/exe";
        ASSERT_TRUE(Testing::pollUntil([&] {
            char target[PATH_MAX] = {};
            const ssize_t length = ::readlink(exeLink.c_str(), target, sizeof(target) - 1);
            return length > 0 && std::string(target, static_cast<size_t>(length)) == realPath(probePath());
        }));
        // The thread that waits on stdin: the one besides the main thread.
        pid_t target = probe.pid;
        if (onAThread) {
            ASSERT_TRUE(Testing::pollUntil([&] {
                const std::string tasks = "/proc/" + std::to_string(probe.pid) + "/task";
                for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
                    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
                    if (tid != probe.pid) {
                        target = tid;
                        return true;
                    }
                }
                return false;
            }));
        }
        const bool traced = c.traced != Traced::No;
        if (traced && ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) != 0) {
            const int err = errno;
            probe.finish();
            GTEST_SKIP() << "this process may not trace its child here: " << std::strerror(err);
        }
        ASSERT_EQ(::write(probe.stdinFd, "x", 1), 1);
        if (traced) {
            EXPECT_TRUE(capture.waitFor(L"Process " + std::to_wstring(probe.pid) + L" is traced by process " +
                                        std::to_wstring(::syscall(SYS_gettid)) +
                                        L". Refusing the connection."));
            if (onAThread) {
                // A traced thread that ends waits for its tracer: let it go first.
                int status = 0;
                EXPECT_EQ(::ptrace(PTRACE_INTERRUPT, target, nullptr, nullptr), 0);
                EXPECT_EQ(::waitpid(target, &status, __WALL), target);
                EXPECT_EQ(::ptrace(PTRACE_DETACH, target, nullptr, nullptr), 0);
            }
            EXPECT_EQ(probe.finish(), 5); // its pipe closed without a message
            std::lock_guard<std::mutex> lock(m_mutex);
            EXPECT_TRUE(m_connects.empty());
            EXPECT_TRUE(m_messages.empty());
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(answerTheFirstMessage());
        EXPECT_EQ(probe.finish(), 0);
        EXPECT_FALSE(capture.contains(L"is traced by process"));
    }
}

// A client of another user closes itself to the tracers of its user before
// it connects: while it is connected its /proc files belong to root (it is
// not dumpable), and the server, which may still read them, admits it.
TEST_F(NamedPipeServerProcessTest, ClientOfAnotherUserIsClosedToItsUsersTracersAndAdmitted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    const std::string program = Testing::copyForAnyUser({"PipeClientProbe"}) + "/PipeClientProbe";
    const pid_t pid = startAsNobody(program, {publishedPipeName()}, {});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForMessages(1)); // it waits for the reply now, connected
    struct stat st {};
    EXPECT_EQ(::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a dumpable process's /proc files belong to its user";
    unsigned char clientId = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        clientId = m_messages[0].first;
    }
    const std::string reply = "reply";
    ASSERT_EQ(m_server->sendMessage(clientId, std::vector<unsigned char>(reply.begin(), reply.end()), false),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(exitCodeOf(pid), 0);
}

// A client's own prctl(PR_SET_DUMPABLE) is no proof that its user cannot
// attach to it: a seccomp filter of that user's may answer the call with
// success and do nothing, and any filter of the user's may answer the
// client's later calls. A signed client of another user run under either is
// refused at its check, by what the kernel shows of it; the same program run
// without one is admitted.
TEST_F(NamedPipeServerProcessTest, ClientUnderASeccompFilterOfItsUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    struct Case {
        const char* name;
        std::optional<Testing::SeccompFilter> filter;
        const wchar_t* refusal; // null: admitted
    } const cases[] = {
        {"its prctl answered by the filter", Testing::SeccompFilter::FakeSetDumpable, L"dumpable"},
        {"every call let through by the filter", Testing::SeccompFilter::AllowEverything,
         L"under a seccomp filter of its user"},
        {"no filter", std::nullopt, nullptr},
    };
    const std::string program = Testing::copyForAnyUser({"PipeClientProbe"}) + "/PipeClientProbe";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        forgetClients();
        const pid_t pid = startAsNobody(program, {publishedPipeName()}, {}, c.filter);
        ASSERT_GT(pid, 0);
        if (c.refusal != nullptr) {
            EXPECT_EQ(exitCodeOf(pid), 5); // its pipe closed without a message
            EXPECT_TRUE(capture.waitFor(L"Process " + std::to_wstring(pid) + L" is open to its user (" +
                                        c.refusal + L"). Refusing the connection."));
            std::lock_guard<std::mutex> lock(m_mutex);
            EXPECT_TRUE(m_connects.empty());
            EXPECT_TRUE(m_messages.empty());
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(answerTheFirstMessage());
        EXPECT_EQ(exitCodeOf(pid), 0);
        EXPECT_FALSE(capture.contains(L"is open to its user"));
    }
}

// A client's dynamic loader keeps the library path the client started with
// for every later load by name, after the client's check: a client of
// another user whose library path names a folder that user may write does
// not connect, and says why; with root's folders only it is admitted.
TEST_F(NamedPipeServerProcessTest, ClientWhoseLibraryPathItsUserMayWriteDoesNotConnect) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    const std::string program = Testing::copyForAnyUser({"PipeClientProbe"}) + "/PipeClientProbe";
    const std::filesystem::path open = std::filesystem::path(Testing::rootFolder()) / "nobodys-libraries";
    std::filesystem::create_directories(open);
    ASSERT_EQ(::chown(open.c_str(), 65534, 65534), 0);
    const std::filesystem::path said = std::filesystem::path(Testing::rootFolder()) / "probe-said.log";
    struct Case {
        const char* name;
        std::string libraryPath;
        bool admitted;
    } const cases[] = {
        {"a folder of its user's", open.string(), false},
        {"root's folders, then one of its user's", "/usr/lib:" + open.string(), false},
        {"the working folder (an empty part)", "/usr/lib:", false},
        {"the program's own folder (a token)", "/$ORIGIN", false},
        {"root's folders only", "/usr/lib", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forgetClients();
        std::ofstream(said, std::ios::trunc).flush();
        ASSERT_EQ(::chown(said.c_str(), 65534, 65534), 0);
        const pid_t pid =
            startAsNobody(program, {publishedPipeName()},
                          {"LD_LIBRARY_PATH=" + c.libraryPath, "TESSARIL_DEBUG_OUTPUT=" + said.string()});
        ASSERT_GT(pid, 0);
        if (!c.admitted) {
            EXPECT_EQ(exitCodeOf(pid), 3); // no pipe
            std::ifstream in(said);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(
                text.find("refusing to connect to a pipe: the library path (LD_LIBRARY_PATH) names a folder"),
                std::string::npos)
                << text;
            std::lock_guard<std::mutex> lock(m_mutex);
            EXPECT_TRUE(m_connects.empty());
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(answerTheFirstMessage());
        EXPECT_EQ(exitCodeOf(pid), 0);
    }
}

// A client may write its messages and exit at once: once it has been
// admitted (a process that has ended can no longer be checked), whatever it
// wrote reaches the router, all of it before its disconnect, whether the
// client has been reaped by the time the server reads or not. On a kernel
// that cannot name a reaped sender, bytes read after the reap cannot be told
// from those of a later process given the same pid: the connection then ends
// as for a stranger, and nothing of them reaches the router.
TEST_F(NamedPipeServerProcessTest, ClientThatWritesAndExitsAtOnceHasEveryMessageRead) {
    const bool namesReapedSenders = Testing::kernelNamesReapedSenders();
    struct Case {
        const char* name;
        bool reapedBeforeTheRead;
    } const cases[] = {
        {"ended, not reaped yet", false},
        {"ended and reaped", true},
    };
    constexpr int kMessages = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        forgetClients();
        Probe probe;
        ASSERT_TRUE(probe.start(probePath(),
                                {publishedPipeName(), "--write-then-exit", std::to_string(kMessages)}, true));
        int reapedStatus = -1;
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Once admitted, and before anything is read, the client ends.
            m_onConnect = [&](unsigned int) {
                const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, probe.pid, 0));
                if (pidfd < 0 || ::close(probe.stdinFd) != 0) {
                    return;
                }
                probe.stdinFd = -1;
                ended = Testing::waitForInput(pidfd);
                ::close(pidfd);
                if (ended && c.reapedBeforeTheRead) {
                    Testing::waitForExit(probe.pid, reapedStatus);
                }
            };
        }
        ASSERT_TRUE(waitForDisconnects(1));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_onConnect = nullptr;
        }
        EXPECT_TRUE(ended);
        const bool kept = !c.reapedBeforeTheRead || namesReapedSenders;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ASSERT_EQ(m_connects.size(), 1u);
            EXPECT_EQ(m_connects[0].second, static_cast<unsigned int>(probe.pid));
            EXPECT_EQ(m_disconnects[0].second, kept ? size_t{kMessages} : 0u);
            ASSERT_EQ(m_messages.size(), kept ? size_t{kMessages} : 0u);
            for (size_t i = 0; i < m_messages.size(); ++i) {
                EXPECT_EQ(m_messages[i].second,
                          "message " + std::to_string(i + 1) + " from " + std::to_string(probe.pid));
            }
        }
        EXPECT_EQ(capture.contains(L"Message from a process other than the connected one. Disconnecting."),
                  !kept);
        if (c.reapedBeforeTheRead) {
            EXPECT_TRUE(WIFEXITED(reapedStatus) && WEXITSTATUS(reapedStatus) == 0) << reapedStatus;
        } else {
            EXPECT_EQ(probe.finish(), 0);
        }
    }
}

// One user at its bound of connections takes no room from another: a
// further connection of the first is closed at once, while a signed client
// of another user is admitted and keeps its round trip.
TEST_F(NamedPipeServerProcessTest, OneUserAtItsBoundLeavesRoomForAnother) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    NamedPipeServer::Limits limits;
    limits.connectionsPerUser = 1;
    startServer(limits);
    const std::string program = Testing::copyForAnyUser({"PipeClientProbe"}) + "/PipeClientProbe";
    const std::wstring name = Platform::fromUtf8(publishedPipeName());
    std::mutex mutex;
    std::condition_variable changed;
    int disconnects = 0;
    const auto open = [&] {
        return Brevant::PipeFactory().createClientPipe(
            name, [](Brevant::MoveVector<unsigned char>) {},
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                ++disconnects;
                changed.notify_all();
            });
    };
    auto held = open();
    ASSERT_TRUE(held && held->start() == MODULE_STATUS_SUCCESS);
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ASSERT_TRUE(m_changed.wait_for(lock, 20s, [&] { return m_connects.size() == 1; }));
    }
    auto surplus = open();
    ASSERT_TRUE(surplus && surplus->start() == MODULE_STATUS_SUCCESS);
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return disconnects == 1; }));
    }

    const pid_t pid = startAsNobody(program, {publishedPipeName()}, {});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForMessages(1));
    unsigned char clientId = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ASSERT_EQ(m_connects.size(), 2u);
        EXPECT_EQ(m_connects[1].second, static_cast<unsigned int>(pid));
        clientId = m_messages[0].first;
    }
    const std::string reply = "reply";
    ASSERT_EQ(m_server->sendMessage(clientId, std::vector<unsigned char>(reply.begin(), reply.end()), false),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(exitCodeOf(pid), 0);
    surplus->stop();
    held->stop();
}

} // namespace
