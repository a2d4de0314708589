// A bus-engine-like client for the named-pipe server's process tests: opens
// the pipe named by argv[1] through the pipe factory, sends "hello from
// <pid>", waits for one message and sends it back prefixed with "echo:".
// With "--wait-stdin" it first waits for a byte on stdin (so a test can
// change its image file while it runs); with "--wait-stdin-on-a-thread" a
// thread of its own waits for that byte and then stays, blocked on stdin, for
// the process's life (so a test can trace that thread alone). With "--child-speaks" it opens the
// pipe, forks, and only the child writes "hello from <pid>" and waits for an
// answer, while this process (the one that connected) waits for the child.
// With "--write-then-exit <count>" it opens the pipe, writes "message <i>
// from <pid>" for i from 1 to count, waits for a byte or the end of stdin
// (so a test can let its check finish first) and exits at once, reading
// nothing.
// Exit codes: 0 exchanged (or written), 2 usage, 3 no pipe, 4 stdin closed,
// 5 disconnected before any reply, 6 no reply in time.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/PipeFactory.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    if (argc > 2 && std::string(argv[2]) == "--child-speaks") {
        // No thread runs yet, so the child may go on using the pipe handle.
        const std::wstring name = Platform::fromUtf8(argv[1]);
        HANDLE pipe =
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            return 3;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            const std::string hello = "hello from " + std::to_string(::getpid());
            DWORD count = 0;
            if (!WriteFile(pipe, hello.data(), static_cast<DWORD>(hello.size()), &count, nullptr)) {
                ::_exit(5);
            }
            char reply[256];
            ::_exit(ReadFile(pipe, reply, sizeof reply, &count, nullptr) ? 0 : 5);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child) {
            return 3;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 6;
    }
    if (argc > 3 && std::string(argv[2]) == "--write-then-exit") {
        const std::wstring name = Platform::fromUtf8(argv[1]);
        HANDLE pipe =
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            return 3;
        }
        const int count = std::atoi(argv[3]);
        for (int i = 1; i <= count; ++i) {
            const std::string message =
                "message " + std::to_string(i) + " from " + std::to_string(::getpid());
            DWORD written = 0;
            if (!WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written, nullptr)) {
                return 5;
            }
        }
        char byte = 0;
        (void)!::read(0, &byte, 1);
        ::_exit(0);
    }
    if (argc > 2 && std::string(argv[2]) == "--wait-stdin") {
        char byte = 0;
        if (::read(0, &byte, 1) != 1) {
            return 4;
        }
    }
    if (argc > 2 && std::string(argv[2]) == "--wait-stdin-on-a-thread") {
        std::mutex mutex;
        std::condition_variable changed;
        int got = -1;
        std::thread([&] {
            char byte = 0;
            const int read = ::read(0, &byte, 1) == 1 ? 1 : 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                got = read;
                changed.notify_all();
            }
            while (read == 1 && ::read(0, &byte, 1) > 0) {
            }
        }).detach();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return got >= 0; });
        if (got != 1) {
            return 4;
        }
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<unsigned char>> received;
    bool disconnected = false;
    auto instance = Brevant::PipeFactory().createClientPipe(
        Platform::fromUtf8(argv[1]),
        [&](Brevant::MoveVector<unsigned char> message) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(std::move(message));
            changed.notify_all();
        },
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            disconnected = true;
            changed.notify_all();
        });
    if (!instance || instance->start() != MODULE_STATUS_SUCCESS) {
        return 3;
    }
    const std::string hello = "hello from " + std::to_string(::getpid());
    const bool lowPriority = true;
    instance->queueMessage(std::vector<unsigned char>(hello.begin(), hello.end()), lowPriority);
    std::vector<unsigned char> reply;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A test waits no longer than this for the probe either.
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return !received.empty() || disconnected; });
        if (received.empty()) {
            return disconnected ? 5 : 6;
        }
        reply = received.front();
    }
    const std::string prefix = "echo:";
    reply.insert(reply.begin(), prefix.begin(), prefix.end());
    instance->queueMessage(reply, lowPriority);
    instance->stop();
    return 0;
}
