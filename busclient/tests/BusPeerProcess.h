#pragma once
// Bus peers in processes of their own and the service's router in the test
// process, for the tests that watch the bus across processes: a scripted
// peer program (BusPeer, SupervisorPeer or another) talked to over a socket
// on its stdin, and the named-pipe server under the IPC server.
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "foundation/CRegKey.h"
#include "ipc/IPCServer.h"
#include "ipc/NamedPipeServer.h"
#include "testing/ServiceInRoot.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

extern char** environ;

namespace BusTesting {

using namespace std::chrono_literals;
using Brevant::IPCServer;
using Brevant::NamedPipeServer;

inline constexpr auto kLineTimeout = 20s;
// How long a peer may take to say it is ready: an ASan program that loads the
// bus library (a copy of it checked whole) takes many seconds on a loaded
// machine. A peer that starts sooner is waited for no longer.
inline constexpr auto kStartTimeout = 90s;

// One scripted peer process: a BusPeer by default, whose first argument names its publisher. The
// program is looked up in bin/ unless its path is absolute. The destructor ends its script and reaps it,
// killing it past a deadline, so no test path leaves a child behind.
class BusPeerProcess {
public:
    explicit BusPeerProcess(std::string publisher, std::string program = "BusPeer")
        : m_publisher(std::move(publisher)), m_program(std::move(program)) {}
    // A peer whose XDG_SESSION_ID is `session` (none when empty) instead of this process's.
    BusPeerProcess(std::string publisher, std::string program, std::optional<std::string> session)
        : m_publisher(std::move(publisher)), m_program(std::move(program)), m_session(std::move(session)) {}
    BusPeerProcess(const BusPeerProcess&) = delete;
    BusPeerProcess& operator=(const BusPeerProcess&) = delete;
    ~BusPeerProcess() { (void)finish(); }

    // Makes start run the program as user and group `id`, with no other groups (this process must be
    // root; the program must lie where that user can run it: Testing::copyForAnyUser).
    void runAs(uid_t id) { m_user = id; }

    // Starts the program and waits for its "ready" line.
    bool start() {
        int input[2] = {-1, -1};
        int output[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
            return false;
        }
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return false;
        }
        const std::string program =
            m_program.rfind('/', 0) == 0 ? m_program : Testing::binFolder() + "/" + m_program;
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), m_publisher.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[1], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!m_session || std::string(*entry).rfind("XDG_SESSION_ID=", 0) != 0) {
                variables.emplace_back(*entry);
            }
        }
        if (m_session && !m_session->empty()) {
            variables.push_back("XDG_SESSION_ID=" + *m_session);
        }
        std::vector<char*> envp;
        for (std::string& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        int rc = 0;
        if (m_user) {
            // Only async-signal-safe calls between fork and exec: this process has threads.
            const uid_t user = *m_user;
            m_pid = ::fork();
            if (m_pid == 0) {
                if (::dup2(input[1], 0) < 0 || ::dup2(output[1], 1) < 0 || ::setgroups(0, nullptr) != 0 ||
                    ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
                    ::_exit(126);
                }
                ::execve(program.c_str(), argv.data(), envp.data());
                ::_exit(127);
            }
            rc = m_pid < 0 ? errno : 0;
        } else {
            rc = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[1]);
        ::close(output[1]);
        m_input = input[0];
        m_output = output[0];
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        const std::optional<std::string> ready = waitForLine("ready ", kStartTimeout);
        return ready && *ready == "ready " + std::to_string(m_pid);
    }

    pid_t pid() const { return m_pid; }

    bool send(const std::string& line) {
        const std::string text = line + "\n";
        return ::send(m_input, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // The first line printed so far or within the deadline that starts with `prefix`; with `from`,
    // the first after that many lines (lineCount() taken before the event it waits for).
    std::optional<std::string> waitForLine(const std::string& prefix,
                                           std::chrono::milliseconds timeout = kLineTimeout,
                                           size_t from = 0) {
        return waitFor([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, from, timeout);
    }

    // How many lines were printed so far.
    size_t lineCount() {
        (void)readAvailable();
        return m_lines.size();
    }

    // Sends `command` and waits for the first line after it that starts with `answerPrefix`.
    std::optional<std::string> ask(const std::string& command, const std::string& answerPrefix) {
        (void)readAvailable();
        const size_t from = m_lines.size();
        if (!send(command)) {
            return std::nullopt;
        }
        return waitFor([&](const std::string& line) { return line.rfind(answerPrefix, 0) == 0; }, from,
                       kLineTimeout);
    }

    // Everything printed so far, for failure messages.
    std::string transcript() {
        readAvailable();
        std::string text = m_publisher + " printed:\n";
        for (const std::string& line : m_lines) {
            text += "  " + line + "\n";
        }
        return text;
    }

    // The lines printed so far that start with `prefix`, in order.
    std::vector<std::string> linesStarting(const std::string& prefix) {
        readAvailable();
        std::vector<std::string> lines;
        std::copy_if(m_lines.begin(), m_lines.end(), std::back_inserter(lines),
                     [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
        return lines;
    }

    // How many lines printed so far are exactly `line`.
    long count(const std::string& line) {
        readAvailable();
        return std::count(m_lines.begin(), m_lines.end(), line);
    }

    // Ends the script (stdin's end), reaps the process and returns its exit code; -1 when it died
    // of a signal or had to be killed.
    int finish() {
        if (m_pid > 0) {
            ::shutdown(m_input, SHUT_WR);
            int status = 0;
            bool exited = Testing::waitForExit(m_pid, status, 30s);
            if (!exited) {
                ::kill(m_pid, SIGKILL);
                (void)Testing::waitForExit(m_pid, status, 30s);
            }
            m_exitCode = exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            m_pid = -1;
        }
        for (int* fd : {&m_input, &m_output}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        return m_exitCode;
    }

private:
    template <typename Match>
    std::optional<std::string> waitFor(Match match, size_t from, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const bool open = readAvailable();
            for (size_t index = from; index < m_lines.size(); ++index) {
                if (match(m_lines[index])) {
                    return m_lines[index];
                }
            }
            from = m_lines.size();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!open || left <= 0ms || !Testing::waitForInput(m_output, left)) {
                return std::nullopt;
            }
        }
    }

    // Takes whatever output is there without blocking; false at the output's end.
    bool readAvailable() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(m_output, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got == 0) {
                return false;
            }
            if (got < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            }
            m_pending.append(buffer, static_cast<size_t>(got));
            for (size_t end = m_pending.find('\n'); end != std::string::npos; end = m_pending.find('\n')) {
                m_lines.push_back(m_pending.substr(0, end));
                m_pending.erase(0, end + 1);
            }
        }
    }

    std::string m_publisher;
    std::string m_program;
    std::optional<std::string> m_session;
    std::optional<uid_t> m_user;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    int m_exitCode = -1;
    std::string m_pending;
    std::vector<std::string> m_lines;
};

// The exact names a router's client list (its "clientList" JSON) holds for the client in process
// `pid`; none while that process is not connected.
inline std::optional<std::set<std::string>> subscriptionsIn(const std::string& list, pid_t pid) {
    rapidjson::Document json;
    json.Parse(list.c_str());
    if (!json.IsObject() || !json.HasMember("clientList") || !json["clientList"].IsArray()) {
        return std::nullopt;
    }
    for (const auto& client : json["clientList"].GetArray()) {
        if (!client.IsObject() || !client.HasMember("processID") || !client["processID"].IsString() ||
            client["processID"].GetString() != std::to_string(pid)) {
            continue;
        }
        std::set<std::string> names;
        if (!client.HasMember("subscriptionNames") || !client["subscriptionNames"].IsArray()) {
            return std::nullopt;
        }
        for (const auto& name : client["subscriptionNames"].GetArray()) {
            if (name.IsString()) {
                names.insert(name.GetString());
            }
        }
        return names;
    }
    return std::nullopt;
}

// The router's transport with the test watching: everything goes to and from the real named-pipe
// server; it counts the messages clients send by type, and on demand holds the router's answers to
// checks (what a router busy between computing an answer and sending it would do) until released.
class WatchingTransport : public Brevant::IPCServerMechanism {
public:
    WatchingTransport() : m_server(std::make_shared<NamedPipeServer>()) {}

    uint32_t initialize(MessageCallback messageCallback, ConnectCallback connectCallback,
                        DisconnectCallback disconnectCallback) override {
        return m_server->initialize(
            [this, onMessage = std::move(messageCallback)](unsigned char clientId,
                                                           Brevant::MoveVector<unsigned char> message) {
                // Counted first: whatever the router sends in answer comes after the count.
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_received[typeOf(message)];
                }
                m_changed.notify_all();
                return onMessage(clientId, std::move(message));
            },
            std::move(connectCallback), std::move(disconnectCallback));
    }
    uint32_t start() override { return m_server->start(); }
    uint32_t stop() override {
        release();
        return m_server->stop();
    }
    uint32_t sendMessage(unsigned char clientId, const std::vector<unsigned char>& message,
                         bool lowPriority) override {
        const uint32_t type = typeOf(message);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_holding &&
                (type == Brevant::IPCMessage::CHECK_ANSWER || type == Brevant::IPCMessage::REQUEST_ACK)) {
                m_held.push_back({clientId, message});
                m_changed.notify_all();
                return MODULE_STATUS_SUCCESS;
            }
        }
        // Counted once queued: a message held back and released later goes behind it.
        const uint32_t status = m_server->sendMessage(clientId, message, lowPriority);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_sent[type];
        }
        m_changed.notify_all();
        return status;
    }
    uint32_t broadcastMessage(const std::vector<unsigned char>& message) override {
        return m_server->broadcastMessage(message);
    }
    std::vector<unsigned char> getClientIds() override { return m_server->getClientIds(); }
    bool getClientUserId(unsigned char clientId, uint32_t& userId) override {
        return m_server->getClientUserId(clientId, userId);
    }

    // Messages of `type` the router has taken from its clients, and queued for them.
    size_t received(uint32_t type) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received[type];
    }
    size_t sent(uint32_t type) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent[type];
    }
    bool waitForSent(uint32_t type, size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kLineTimeout, [&] { return m_sent[type] >= count; });
    }
    // From now on answers to checks are held; waits until `count` are.
    void hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = true;
    }
    bool waitForHeld(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kLineTimeout, [&] { return m_held.size() >= count; });
    }
    // Sends what is held, in order, and holds nothing more.
    void release() {
        std::vector<std::pair<unsigned char, std::vector<unsigned char>>> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_holding = false;
            held.swap(m_held);
        }
        for (const auto& [clientId, message] : held) {
            (void)m_server->sendMessage(clientId, message, false);
        }
    }

private:
    static uint32_t typeOf(const std::vector<unsigned char>& message) {
        uint32_t type = 0;
        if (message.size() >= 6) {
            std::memcpy(&type, message.data() + 2, sizeof(type));
        }
        return type;
    }

    const std::shared_ptr<NamedPipeServer> m_server;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<uint32_t, size_t> m_received;
    std::map<uint32_t, size_t> m_sent;
    bool m_holding = false;
    std::vector<std::pair<unsigned char, std::vector<unsigned char>>> m_held;
};

// The service's router: a named-pipe server (a new pipe name each start) under an IPC server.
class Router {
public:
    ~Router() { stop(); }

    // With a policy the router checks every message against it.
    bool start(std::shared_ptr<const Brevant::BusPolicy> policy = nullptr) {
        m_transport = std::make_shared<WatchingTransport>();
        m_server = std::make_shared<IPCServer>(m_transport, nullptr, nullptr, std::move(policy));
        return m_server->initialize() == MODULE_STATUS_SUCCESS && m_server->start() == MODULE_STATUS_SUCCESS;
    }
    void stop() {
        if (m_server) {
            (void)m_server->stop();
        }
        m_server.reset();
        m_transport.reset();
    }

    // The transport of the running router (null while stopped).
    WatchingTransport* transport() { return m_transport.get(); }

    // The exact names the router holds for the client in process `pid`; none while that process is
    // not connected.
    std::optional<std::set<std::string>> subscriptionsOf(pid_t pid) {
        if (!m_server) {
            return std::nullopt;
        }
        return subscriptionsIn(Platform::toUtf8(m_server->getClientList().at(L"clientList")), pid);
    }

    // Subscription changes reach the router after the peer's call returns; nothing in this process
    // signals their arrival, so the client list is polled.
    bool waitForSubscriptions(pid_t pid, const std::set<std::string>& names) {
        return Testing::pollUntil([&] { return subscriptionsOf(pid) == names; }, kLineTimeout);
    }

private:
    std::shared_ptr<WatchingTransport> m_transport;
    std::shared_ptr<IPCServer> m_server;
};

// The pipe suffix the running router published; empty when none is published.
inline std::wstring publishedSuffix() {
    Halvard::CRegKey key;
    std::wstring suffix;
    if (key.Open(HKEY_LOCAL_MACHINE, NamedPipeServer::kRegistryKey, KEY_READ) == ERROR_SUCCESS) {
        (void)key.QueryStringValue(NamedPipeServer::kRegistryValue, suffix);
    }
    return suffix;
}

using Testing::removePublishedPipe;

} // namespace BusTesting
