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
// stop event), so a name that cannot be served does not spin the loop.
#include <cstdio>
#include <new>
#include <utility>

#include "diagnostics/Logging.h"
#include "foundation/CQvCryptoRandomWin.h"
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
                                 std::shared_ptr<Halvard::CRegKey> registryKey)
    : m_systemAPI(systemAPI ? std::move(systemAPI) : std::make_shared<NamedPipeSystemAPI>()),
      m_registryKey(registryKey ? std::move(registryKey) : std::make_shared<Halvard::CRegKey>()) {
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
    // Out of the table under the lock, stopped without it: a worker inside
    // the router may be waiting for the table lock in getClientIds.
    std::unordered_map<unsigned char, std::shared_ptr<PipeInstance>> clients;
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        clients.swap(m_clientTable);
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

        HANDLE pipe =
            m_systemAPI->CreateNamedPipeW(m_pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                          kMaxInstances, kBufferSize, kBufferSize, 0, &attributes);
        if (pipe == INVALID_HANDLE_VALUE || pipe == nullptr) {
            ETWLogging::LogHere(
                ETWLogging::Warning, kLogSource,
                L"Failed to create named pipe instance. Error code: %lu. Retrying with new pipe name.",
                m_systemAPI->GetLastError());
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
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to connect named pipe instance. Error code: %lu. Retrying.",
                                connectError);
            retire(pipe);
            pauseAfterFailure();
            continue;
        }

        storePipeName();
        m_startedSignal.notify(1);

        if (connectError == ERROR_IO_PENDING) {
            const HANDLE handles[] = {connectEvent, m_stopEvent, m_reapEvent};
            DWORD result = WAIT_FAILED;
            for (;;) {
                result = m_systemAPI->WaitForMultipleObjects(3, handles, FALSE, INFINITE);
                if (result != WAIT_OBJECT_0 + 2) {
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
        ULONG processId = 0;
        m_systemAPI->GetNamedPipeClientProcessId(pipe, &processId);
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Connected to process: %lu. Client Id: %u.",
                            static_cast<DWORD>(processId), static_cast<unsigned>(clientId));

        std::shared_ptr<PipeInstance> instance = m_pipeFactory->createPipeInstance(
            pipe,
            [this, clientId](MoveVector<unsigned char> message) {
                if (m_messageCallback) {
                    m_messageCallback(clientId, std::move(message));
                }
            },
            [this, clientId] { recordDisconnected(clientId); });
        if (!instance) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to start pipe instance thread. Retrying.");
            retire(pipe);
            releaseClientId(clientId);
            continue;
        }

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
            continue; // the instance goes with the last reference, disconnecting its pipe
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

} // namespace Brevant
