#include "ipc/NamedPipeServer.h"

// The main loop keeps one listening instance of the current name. Once a
// client connects it gets an id, its process is validated by the factory, and
// the new instance joins the client table; then the next listening instance
// is made. While it waits for a connection it also waits for the reap event,
// which every instance's disconnect callback raises, so a client whose pipe
// broke is removed and reported to the router at once, not only when the
// next client connects.
//
// Locks: the table lock guards the client table, the id lock the id counter
// and free ids, the disconnected lock the disconnected ids. No lock is held
// while a callback of the router runs or while an instance is stopped (an
// instance's worker may be inside the router, which calls getClientIds).
//
// A create or connect failure that repeats is retried after a pause (on the
// stop event), so a name that cannot be served does not spin the loop. Before
// the first instance has listened, a second failure in a row ends the loop
// instead and start fails: a new name does not cure a pipe folder that cannot
// hold a socket (a root too deep for a socket address, a folder that cannot
// be made), and start would otherwise wait for ever.
//
// Admission: the check of a client (its process's code, read from files)
// may be slow, and a client may make it slow on purpose, so it never runs on
// the main loop: each connection's check runs on a thread of its own, whose
// outcome the main loop takes up when the reap event wakes it. A check
// still running at its time limit has its connection ended by the main loop
// (the client sees the pipe close); the thread then closes what it holds.
// Each user id may hold a bounded number of connections, checks included,
// and only so many checks run at once: a connection past either bound is
// closed at once, so no client waits on a connection nobody serves.
//
// Memory: what the router queues for a client counts, until it is written,
// against that client's bound and against one budget its user's clients
// share, so a user's many clients that do not read cannot hold many times
// one client's bound. The budget lives as long as one of its user's
// instances does; the table here only finds it for the next client.
//
// Lock order: the admission lock is taken alone.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>
#include <utility>

#include "diagnostics/Logging.h"
#include "foundation/CQvCryptoRandomWin.h"
#include "win32/Clock.h"
#include "win32/Registry.h"
#include "win32/WinError.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"NamedPipeServer";
// The pause before retrying after a second failure in a row.
constexpr DWORD kRetryPauseMs = 1000;

} // namespace

NamedPipeServer::NamedPipeServer(std::shared_ptr<PipeFactory> pipeFactory,
                                 std::shared_ptr<NamedPipeSystemAPI> systemAPI,
                                 std::shared_ptr<Halvard::CRegKey> registryKey, Limits limits)
    : m_systemAPI(systemAPI ? std::move(systemAPI) : std::make_shared<NamedPipeSystemAPI>()),
      m_registryKey(registryKey ? std::move(registryKey) : std::make_shared<Halvard::CRegKey>()),
      m_limits(limits) {
    m_pipeFactory = pipeFactory ? std::move(pipeFactory) : std::make_shared<PipeFactory>(m_systemAPI);
}

NamedPipeServer::~NamedPipeServer() {
    // stop() belongs before destruction; a main loop still running here would
    // otherwise end the process.
    if (m_mainLoop.joinable()) {
        stop();
    }
    if (m_stopEvent != nullptr) {
        m_systemAPI->CloseHandle(m_stopEvent);
    }
    if (m_reapEvent != nullptr) {
        m_systemAPI->CloseHandle(m_reapEvent);
    }
}

uint32_t NamedPipeServer::initialize(MessageCallback messageCallback, ConnectCallback connectCallback,
                                     DisconnectCallback disconnectCallback) {
    if (m_stopEvent != nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to initialize server. It was initialized before.");
        return MODULE_STATUS_INVALID_STATE;
    }
    m_messageCallback = std::move(messageCallback);
    m_connectCallback = std::move(connectCallback);
    m_disconnectCallback = std::move(disconnectCallback);
    m_stopEvent = m_systemAPI->CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_stopEvent == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to create stop event. Error code: %lu.",
                            m_systemAPI->GetLastError());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    m_reapEvent = m_systemAPI->CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_reapEvent == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create disconnect event. Error code: %lu.",
                            m_systemAPI->GetLastError());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (generateNewPipeName() != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to generate pipe name for server. Clients will be unable to connect.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

uint32_t NamedPipeServer::start() {
    if (m_stopEvent == nullptr || m_reapEvent == nullptr || m_pipeName.empty() || m_mainLoop.joinable() ||
        m_stopping) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to start server. It is not initialized or was started before.");
        return MODULE_STATUS_INVALID_STATE;
    }
    try {
        m_mainLoop.start([this] { mainLoop(); });
    } catch (const std::system_error& error) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to start server. No main-loop thread: %hs", error.what());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    m_startedSignal.wait();
    if (!m_listening) {
        // The main loop ended before any instance listened, and said why.
        m_mainLoop.join();
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

uint32_t NamedPipeServer::stop() {
    m_stopping = true;
    if (m_stopEvent != nullptr && !m_systemAPI->SetEvent(m_stopEvent)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to raise stop event. Error code: %lu.",
                            m_systemAPI->GetLastError());
    }
    if (!m_mainLoop.isCurrentThread()) {
        m_mainLoop.join();
    }
    abandonAdmissions();
    // Out of the table under the lock, stopped without it: a worker inside
    // the router may be waiting for the table lock in getClientIds.
    std::unordered_map<unsigned char, std::shared_ptr<PipeInstance>> clients;
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        clients.swap(m_clientTable);
    }
    // Every drain begins before the first is waited for: clients that do not
    // read hold the stop for one drain limit in all, not one each.
    for (auto& [clientId, instance] : clients) {
        instance->beginStop();
    }
    for (auto& [clientId, instance] : clients) {
        const MODULE_STATUS status = instance->stop();
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to stop client pipe server. Client id: %u, Error code: %lu",
                                static_cast<unsigned>(clientId), status);
        }
    }
    clients.clear();
    return MODULE_STATUS_SUCCESS;
}

uint32_t NamedPipeServer::sendMessage(unsigned char clientId, const std::vector<unsigned char>& message,
                                      bool lowPriority) {
    if (m_stopping) {
        return MODULE_STATUS_INVALID_STATE;
    }
    std::shared_ptr<PipeInstance> instance;
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        const auto found = m_clientTable.find(clientId);
        if (found != m_clientTable.end()) {
            instance = found->second;
        }
    }
    if (!instance) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to queue message. Client not found. Client id: %u.",
                            static_cast<unsigned>(clientId));
        return MODULE_STATUS_NOT_FOUND;
    }
    const MODULE_STATUS status = instance->queueMessage(message, lowPriority);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to queue message. Client id: %u, Error code: %lu",
                            static_cast<unsigned>(clientId), status);
    }
    return status;
}

uint32_t NamedPipeServer::broadcastMessage(const std::vector<unsigned char>& message) {
    if (m_stopping) {
        return MODULE_STATUS_INVALID_STATE;
    }
    std::vector<std::pair<unsigned char, std::shared_ptr<PipeInstance>>> clients;
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        clients.assign(m_clientTable.begin(), m_clientTable.end());
    }
    const bool lowPriority = true;
    for (const auto& [clientId, instance] : clients) {
        const MODULE_STATUS status = instance->queueMessage(message, lowPriority);
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to queue message. Client id: %u, Error code: %lu",
                                static_cast<unsigned>(clientId), status);
        }
    }
    return MODULE_STATUS_SUCCESS;
}

std::vector<unsigned char> NamedPipeServer::getClientIds() {
    std::vector<unsigned char> ids;
    std::lock_guard<std::mutex> lock(m_tableLock);
    ids.reserve(m_clientTable.size());
    for (const auto& entry : m_clientTable) {
        ids.push_back(entry.first);
    }
    return ids;
}

MODULE_STATUS NamedPipeServer::generateNewPipeName() {
    BYTE bytes[kSuffixBytes] = {};
    QvCryptoLib::CQvCryptoRandomWin random(kSuffixBytes);
    const DWORD status = random.GetRandomBytes(bytes);
    random.Close();
    if (status != QvCryptoLib::kStatusSuccess) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to generate random bytes for server pipe.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring suffix;
    suffix.reserve(2 * kSuffixBytes);
    for (const BYTE byte : bytes) {
        suffix.push_back(kDigits[byte >> 4]);
        suffix.push_back(kDigits[byte & 0x0F]);
    }
    m_pipeSuffix = std::move(suffix);
    m_pipeName = std::wstring(kBasePipeName) + m_pipeSuffix;
    m_nameStored = false;
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS NamedPipeServer::storePipeName() {
    if (m_nameStored) {
        return MODULE_STATUS_SUCCESS;
    }
    if (m_registryKey->Create(HKEY_LOCAL_MACHINE, kRegistryKey, nullptr, REG_OPTION_VOLATILE,
                              KEY_READ | KEY_WRITE) != ERROR_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create or open registry key for server pipe.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (m_registryKey->SetStringValue(kRegistryValue, m_pipeSuffix.c_str(), REG_SZ) != ERROR_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to set registry value for server pipe.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    m_nameStored = true;
    return MODULE_STATUS_SUCCESS;
}

unsigned char NamedPipeServer::allocateClientId() {
    std::lock_guard<std::mutex> lock(m_idLock);
    if (m_idCounter < 255) {
        return ++m_idCounter;
    }
    if (m_freeIds.empty()) {
        return 0;
    }
    const unsigned char id = m_freeIds.back();
    m_freeIds.pop_back();
    return id;
}

void NamedPipeServer::releaseClientId(unsigned char clientId) {
    std::lock_guard<std::mutex> lock(m_idLock);
    m_freeIds.push_back(clientId);
}

void NamedPipeServer::recordDisconnected(unsigned char clientId) {
    {
        std::lock_guard<std::mutex> lock(m_disconnectedLock);
        m_disconnectedIds.push_back(clientId);
    }
    m_systemAPI->SetEvent(m_reapEvent);
}

void NamedPipeServer::removeDisconnectedClients() {
    // Taken out under the lock and handled without it, so the router's
    // disconnect callback runs with no lock of ours held.
    std::vector<unsigned char> disconnected;
    {
        std::lock_guard<std::mutex> lock(m_disconnectedLock);
        disconnected.swap(m_disconnectedIds);
    }
    for (const unsigned char clientId : disconnected) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"Attempting to disconnect client. Client Id: %u.",
                            static_cast<unsigned>(clientId));
        std::shared_ptr<PipeInstance> instance;
        {
            std::lock_guard<std::mutex> lock(m_tableLock);
            const auto found = m_clientTable.find(clientId);
            if (found == m_clientTable.end()) {
                continue;
            }
            instance = std::move(found->second);
            m_clientTable.erase(found);
        }
        instance->stop();
        if (m_disconnectCallback) {
            m_disconnectCallback(clientId);
        }
        releaseUser(clientId);
        releaseClientId(clientId);
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Client disconnected. Client Id: %u.",
                            static_cast<unsigned>(clientId));
    }
}

void NamedPipeServer::mainLoop() {
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    HANDLE connectEvent = nullptr;
    if (!m_systemAPI->InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to initialize security descriptor: error code %lu. Returning.",
                            m_systemAPI->GetLastError());
    } else if (!m_systemAPI->SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to set security descriptor DACL: error code %lu. Returning.",
                            m_systemAPI->GetLastError());
    } else if ((connectEvent = m_systemAPI->CreateEventW(nullptr, TRUE, TRUE, nullptr)) == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create event for ConnectNamedPipe. Error code: %lu.",
                            m_systemAPI->GetLastError());
    }
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;

    unsigned failuresInARow = 0;
    // After a second failure in a row, waits before the next attempt (ends
    // early on stop).
    const auto pauseAfterFailure = [&] {
        if (++failuresInARow > 1) {
            m_systemAPI->WaitForSingleObject(m_stopEvent, kRetryPauseMs);
        }
    };
    // Before the first instance listens, a failure after another one ends
    // the loop: no name can be served.
    const auto givesUp = [&] { return !m_listening && failuresInARow > 0; };

    // An instance the loop is done with is closed only once the next one
    // listens: closing the name's last instance would drop the clients
    // already queued to connect, and one opening the pipe meanwhile would
    // find no pipe at all and wait for a name change that never comes.
    HANDLE retired = nullptr;
    const auto retire = [&](HANDLE pipe) {
        if (retired != nullptr) {
            m_systemAPI->CloseHandle(retired);
        }
        retired = pipe;
    };

    while (connectEvent != nullptr) {
        if (m_stopping) {
            break;
        }
        removeDisconnectedClients();
        settleAdmissions();

        HANDLE pipe =
            m_systemAPI->CreateNamedPipeW(m_pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                          kMaxInstances, kBufferSize, kBufferSize, 0, &attributes);
        if (pipe == INVALID_HANDLE_VALUE || pipe == nullptr) {
            const DWORD createError = m_systemAPI->GetLastError();
            if (givesUp()) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"Failed to create the server pipe %ls. Error code: %lu. The server does "
                                    L"not start.",
                                    m_pipeName, createError);
                break;
            }
            ETWLogging::LogHere(
                ETWLogging::Warning, kLogSource,
                L"Failed to create named pipe instance. Error code: %lu. Retrying with new pipe name.",
                createError);
            retire(nullptr);
            if (generateNewPipeName() != MODULE_STATUS_SUCCESS) {
                ETWLogging::LogHere(
                    ETWLogging::Error, kLogSource,
                    L"Failed to generate pipe name for server. Clients will be unable to connect.");
                break;
            }
            pauseAfterFailure();
            continue;
        }

        retire(nullptr);

        OVERLAPPED overlapped{};
        overlapped.hEvent = connectEvent;
        const DWORD connectError =
            m_systemAPI->ConnectNamedPipe(pipe, &overlapped) ? ERROR_SUCCESS : m_systemAPI->GetLastError();
        if (connectError != ERROR_PIPE_CONNECTED && connectError != ERROR_IO_PENDING) {
            if (givesUp()) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"Failed to listen on the server pipe %ls. Error code: %lu. The server "
                                    L"does not start.",
                                    m_pipeName, connectError);
                m_systemAPI->CloseHandle(pipe);
                break;
            }
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to connect named pipe instance. Error code: %lu. Retrying.",
                                connectError);
            retire(pipe);
            pauseAfterFailure();
            continue;
        }

        storePipeName();
        m_listening = true;
        m_startedSignal.notify(1);

        if (connectError == ERROR_IO_PENDING) {
            const HANDLE handles[] = {connectEvent, m_stopEvent, m_reapEvent};
            DWORD result = WAIT_FAILED;
            for (;;) {
                result = m_systemAPI->WaitForMultipleObjects(3, handles, FALSE, settleAdmissions());
                if (result != WAIT_OBJECT_0 + 2 && result != WAIT_TIMEOUT) {
                    break;
                }
                removeDisconnectedClients();
            }
            if (result == WAIT_OBJECT_0 + 1) {
                ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Stop signal received. Returning.");
                m_systemAPI->CloseHandle(pipe);
                continue;
            }
            if (result != WAIT_OBJECT_0) {
                ETWLogging::LogHere(
                    ETWLogging::Warning, kLogSource,
                    L"Failed waiting for connect named pipe event. Error code: %lu. Retrying.",
                    m_systemAPI->GetLastError());
                retire(pipe);
                pauseAfterFailure();
                continue;
            }
            DWORD transferred = 0;
            if (!m_systemAPI->GetOverlappedResult(pipe, &overlapped, &transferred, FALSE)) {
                ETWLogging::LogHere(
                    ETWLogging::Warning, kLogSource,
                    L"Asynchronous connect named pipe operation failed. Error code: %lu. Retrying.",
                    m_systemAPI->GetLastError());
                retire(pipe);
                pauseAfterFailure();
                continue;
            }
        }
        failuresInARow = 0;

        const unsigned char clientId = allocateClientId();
        if (clientId == 0) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Reached maximum supported clients. Closing pipe instance.");
            retire(pipe);
            continue;
        }
        if (!beginAdmission(pipe, clientId)) {
            m_systemAPI->DisconnectNamedPipe(pipe); // the client sees the end at once
            retire(pipe);
            releaseClientId(clientId);
        }
    }
    retire(nullptr);
    if (connectEvent != nullptr) {
        m_systemAPI->CloseHandle(connectEvent);
    }
    // Whatever ended the loop, start() must not wait for ever.
    m_startedSignal.notify(1);
}

bool NamedPipeServer::beginAdmission(HANDLE pipe, unsigned char clientId) {
    ULONG processId = 0;
    DWORD userId = 0;
    if (!m_systemAPI->GetNamedPipeClientProcessId(pipe, &processId) ||
        !m_systemAPI->PlatformGetNamedPipeClientUserId(pipe, &userId)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to identify the client of a pipe instance. Error code: %lu.",
                            m_systemAPI->GetLastError());
        return false;
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Connected to process: %lu. Client Id: %u.",
                        static_cast<DWORD>(processId), static_cast<unsigned>(clientId));
    std::lock_guard<std::mutex> lock(m_admissionLock);
    size_t checking = 0;
    size_t checkingOfUser = 0;
    for (const Admission& admission : m_admissions) {
        // An overdue check still holds its thread.
        checking += admission.finished ? 0 : 1;
        checkingOfUser += !admission.finished && admission.userId == userId ? 1 : 0;
    }
    if (checkingOfUser >= m_limits.checksPerUser) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"User %lu has %u clients being checked, the most one user may. Closing pipe instance "
            L"of process %lu.",
            userId, static_cast<unsigned>(checkingOfUser), static_cast<DWORD>(processId));
        return false;
    }
    if (checking >= m_limits.checksInProgress) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Too many clients are being checked (%u). Closing pipe instance of process %lu.",
                            static_cast<unsigned>(checking), static_cast<DWORD>(processId));
        return false;
    }
    DWORD& connections = m_connectionsOfUser[userId];
    if (connections >= m_limits.connectionsPerUser) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"User %lu holds %lu connections, the most one user may. Closing pipe instance of "
            L"process %lu.",
            userId, connections, static_cast<DWORD>(processId));
        return false;
    }
    Admission& admission = m_admissions.emplace_back();
    admission.clientId = clientId;
    admission.processId = static_cast<DWORD>(processId);
    admission.userId = userId;
    admission.pipe = pipe;
    admission.deadline = GetTickCount64() + m_limits.checkTimeLimitMs;
    try {
        admission.thread.start([this, &admission] { checkClient(admission); });
    } catch (const std::exception& error) {
        m_admissions.pop_back();
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to start the check of a client: %hs. Closing pipe instance.",
                            error.what());
        return false;
    }
    ++connections;
    m_userOfClient[clientId] = userId;
    return true;
}

void NamedPipeServer::checkClient(Admission& admission) {
    const unsigned char clientId = admission.clientId;
    std::shared_ptr<PipeInstance> instance = m_pipeFactory->createPipeInstance(
        admission.pipe,
        [this, clientId](MoveVector<unsigned char> message) {
            if (m_messageCallback) {
                m_messageCallback(clientId, std::move(message));
            }
        },
        [this, clientId] { recordDisconnected(clientId); });
    HANDLE abandoned = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_admissionLock);
        if (admission.timedOut) {
            // The main loop has ended the connection and forgotten it.
            abandoned = instance ? nullptr : admission.pipe;
        } else {
            admission.decided = true;
            admission.instance = instance;
        }
        admission.finished = true;
    }
    instance.reset();
    if (abandoned != nullptr) {
        m_systemAPI->CloseHandle(abandoned);
    }
    m_systemAPI->SetEvent(m_reapEvent);
}

DWORD NamedPipeServer::settleAdmissions() {
    struct Outcome {
        unsigned char clientId;
        DWORD processId;
        HANDLE pipe;
        std::shared_ptr<PipeInstance> instance;
    };
    std::vector<Outcome> outcomes;
    std::vector<unsigned char> overdue;
    std::list<Admission> done;
    DWORD wait = INFINITE;
    {
        std::lock_guard<std::mutex> lock(m_admissionLock);
        const ULONGLONG now = GetTickCount64();
        for (auto it = m_admissions.begin(); it != m_admissions.end();) {
            Admission& admission = *it;
            if (admission.decided) {
                outcomes.push_back(
                    {admission.clientId, admission.processId, admission.pipe, std::move(admission.instance)});
            } else if (!admission.timedOut && now >= admission.deadline) {
                admission.timedOut = true;
                m_systemAPI->DisconnectNamedPipe(admission.pipe);
                overdue.push_back(admission.clientId);
                ETWLogging::LogHere(
                    ETWLogging::Warning, kLogSource,
                    L"The check of process %lu took longer than %lu ms. Closing pipe instance. "
                    L"Client Id: %u.",
                    admission.processId, m_limits.checkTimeLimitMs,
                    static_cast<unsigned>(admission.clientId));
            } else if (!admission.timedOut) {
                const ULONGLONG left = admission.deadline - now;
                wait = static_cast<DWORD>(std::min<ULONGLONG>(std::min<ULONGLONG>(left, wait), INFINITE - 1));
            }
            if (admission.decided || (admission.timedOut && admission.finished)) {
                auto next = std::next(it);
                done.splice(done.end(), m_admissions, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    done.clear(); // joins the finished checks' threads
    for (const unsigned char clientId : overdue) {
        releaseUser(clientId);
        releaseClientId(clientId);
    }
    for (Outcome& outcome : outcomes) {
        if (!outcome.instance) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to start pipe instance thread. Retrying.");
            m_systemAPI->CloseHandle(outcome.pipe);
            releaseUser(outcome.clientId);
            releaseClientId(outcome.clientId);
            continue;
        }
        admit(outcome.clientId, outcome.processId, std::move(outcome.instance));
    }
    return wait;
}

void NamedPipeServer::admit(unsigned char clientId, DWORD processId, std::shared_ptr<PipeInstance> instance) {
    instance->setQueueLimit(m_limits.queuedBytesPerClient, queueBudgetOf(clientId));
    if (m_connectCallback) {
        m_connectCallback(clientId, static_cast<unsigned int>(processId));
    }
    bool inserted = false;
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        inserted = m_clientTable.emplace(clientId, instance).second;
    }
    if (!inserted) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to emplace client. Client id already present.");
        return; // the instance goes with the last reference, disconnecting its pipe
    }
    const MODULE_STATUS status = instance->start();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to start pipe instance thread. Error code: %lu. Retrying.", status);
        {
            std::lock_guard<std::mutex> lock(m_tableLock);
            m_clientTable.erase(clientId);
        }
        if (m_disconnectCallback) {
            m_disconnectCallback(clientId);
        }
        releaseUser(clientId);
        releaseClientId(clientId);
    }
}

bool NamedPipeServer::getClientUserId(unsigned char clientId, uint32_t& userId) {
    std::lock_guard<std::mutex> lock(m_admissionLock);
    const auto found = m_userOfClient.find(clientId);
    if (found == m_userOfClient.end()) {
        return false;
    }
    userId = found->second;
    return true;
}

std::shared_ptr<PipeQueueBudget> NamedPipeServer::queueBudgetOf(unsigned char clientId) {
    std::lock_guard<std::mutex> lock(m_admissionLock);
    const auto user = m_userOfClient.find(clientId);
    if (user == m_userOfClient.end()) {
        return nullptr; // its connection count is gone already: only the per-client bound holds
    }
    // A budget lives as long as an instance of its user does, even one that
    // is winding down, so what that one still holds keeps counting.
    std::erase_if(m_queueBudgetOfUser, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<PipeQueueBudget>& entry = m_queueBudgetOfUser[user->second];
    std::shared_ptr<PipeQueueBudget> budget = entry.lock();
    if (!budget) {
        budget = std::make_shared<PipeQueueBudget>(user->second, m_limits.queuedBytesPerUser);
        entry = budget;
    }
    return budget;
}

void NamedPipeServer::releaseUser(unsigned char clientId) {
    std::lock_guard<std::mutex> lock(m_admissionLock);
    const auto found = m_userOfClient.find(clientId);
    if (found == m_userOfClient.end()) {
        return;
    }
    const auto user = m_connectionsOfUser.find(found->second);
    if (user != m_connectionsOfUser.end() && --user->second == 0) {
        m_connectionsOfUser.erase(user);
    }
    m_userOfClient.erase(found);
}

void NamedPipeServer::abandonAdmissions() {
    std::list<Admission> all;
    std::vector<HANDLE> refused;
    {
        std::lock_guard<std::mutex> lock(m_admissionLock);
        for (Admission& admission : m_admissions) {
            if (admission.decided) {
                if (!admission.instance) {
                    refused.push_back(admission.pipe);
                }
            } else if (!admission.timedOut) {
                admission.timedOut = true;
                m_systemAPI->DisconnectNamedPipe(admission.pipe);
            }
        }
        all.swap(m_admissions);
        m_userOfClient.clear();
        m_connectionsOfUser.clear();
        m_queueBudgetOfUser.clear();
    }
    all.clear(); // waits for the checks still running; each closes what it holds
    for (HANDLE pipe : refused) {
        m_systemAPI->CloseHandle(pipe);
    }
}

} // namespace Brevant
