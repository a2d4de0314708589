// Reconnection runs on the connect thread, one pass per signal of the wake-up
// semaphore (a change of the registry key, a pipe break, stop). Senders only
// copy the instance pointer under the instance lock: a new instance is made
// and started outside the lock and swapped in under it, and the old one is
// taken out under the lock and stopped outside it, so a slow connect or a
// peer that stopped reading never holds a sender.
//
// Each connection gets a number; an instance's end counts as a pipe break
// only while its number is the current one, so stopping an instance that was
// already taken out does not start another pass.
//
// Waiting for the key: while it does not exist, the connect thread watches
// the deepest key on its path that does (for subkeys made or removed) and
// sleeps on the watch's event, which stop sets too. A key made between the
// look and the arming of the watch is caught by looking again after arming;
// each wake-up looks again and watches one level deeper as the service makes
// the path, so the thread wakes only for changes on that path.
//
// The watch on the key ends when the key goes away (a stopped service takes
// it along). A pass whose reconnection fails therefore arms the watch again
// (waiting for the key to come back, if need be) and tries once more, so the
// next start of the service is seen whichever way it writes its name.
#include "bus/NamedPipeClient.h"

#include <cwchar>
#include <utility>
#include <vector>

#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"
#include "win32/Clock.h"
#include "win32/Registry.h"
#include "win32/WinError.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"NamedPipeClient";

// The value becomes part of a pipe name, so it is held to what the service
// writes: 1 to 128 hexadecimal digits.
bool isPipeSuffix(const std::wstring& value) {
    if (value.empty() || value.size() > NamedPipeClient::kServerPipeValueChars) {
        return false;
    }
    for (const wchar_t c : value) {
        const bool hex = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

} // namespace

NamedPipeClient::NamedPipeClient(std::shared_ptr<PipeFactory> pipeFactory,
                                 std::shared_ptr<NamedPipeSystemAPI> systemAPI,
                                 std::shared_ptr<Halvard::CRegKey> registryKey,
                                 std::shared_ptr<RegKeyMonitor> keyMonitor)
    : m_systemAPI(systemAPI ? std::move(systemAPI) : std::make_shared<NamedPipeSystemAPI>()),
      m_pipeFactory(pipeFactory ? std::move(pipeFactory) : std::make_shared<PipeFactory>(m_systemAPI)),
      m_registryKey(registryKey ? std::move(registryKey) : std::make_shared<Halvard::CRegKey>()),
      m_keyMonitor(keyMonitor ? std::move(keyMonitor) : std::make_shared<RegKeyMonitor>()) {
    m_keyEvent = m_systemAPI->CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_keyEvent == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create event to wait for server pipe key. Error code: %lu",
                            m_systemAPI->GetLastError());
    }
}

NamedPipeClient::~NamedPipeClient() {
    try {
        (void)stop();
    } catch (...) {
        // Only a stop on the connect thread throws; the member then detaches
        // the thread and leaves it to end by itself, and the event stays
        // open for it.
        return;
    }
    if (m_keyEvent != nullptr) {
        m_systemAPI->CloseHandle(m_keyEvent);
    }
}

uint32_t NamedPipeClient::initialize(MessageFunction onMessage, ConnectFunction onConnect,
                                     DisconnectFunction onDisconnect) {
    m_onMessage = std::move(onMessage);
    m_onConnect = std::move(onConnect);
    m_onDisconnect = std::move(onDisconnect);
    return MODULE_STATUS_SUCCESS;
}

uint32_t NamedPipeClient::start() {
    if (m_started.exchange(true) || m_stop.load()) {
        // A second thread would replace the first one's owner and end the process.
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Named pipe client already started or stopped.");
        return MODULE_STATUS_INVALID_STATE;
    }
    const uint32_t status = connectPipe();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to connect to server pipe. Error code: %lu", status);
        requestReconnect();
    }
    m_connectThread.start([this] { connectLoop(); });
    return MODULE_STATUS_SUCCESS;
}

uint32_t NamedPipeClient::stop() {
    m_stop.store(true);
    {
        // Taken so the store above cannot fall between the waiter's check
        // and its wait.
        const std::lock_guard<std::mutex> lock(m_stopMutex);
    }
    m_stopCondition.notify_all();
    if (m_keyEvent != nullptr) {
        m_systemAPI->SetEvent(m_keyEvent);
    }
    m_wakeUp.notify(1);
    m_connectThread.join(); // throws on the connect thread itself
    (void)disconnectPipe();
    return MODULE_STATUS_SUCCESS;
}

uint32_t NamedPipeClient::sendMessage(const std::vector<uint8_t>& bytes, bool lowPriority) {
    std::shared_ptr<PipeInstance> instance;
    {
        const std::lock_guard<std::mutex> lock(m_instanceMutex);
        instance = m_instance;
    }
    if (!instance) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to send message. Server pipe is invalid.");
        return MODULE_STATUS_INVALID_STATE;
    }
    const uint32_t status = instance->queueMessage(bytes, lowPriority);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to queue message. Error code: %lu",
                            status);
    }
    return status;
}

uint32_t NamedPipeClient::retrieveServerPipeName(std::wstring& pipeName) {
    DWORD result = m_registryKey->Open(HKEY_LOCAL_MACHINE, kServerPipeKey, KEY_READ);
    if (result != ERROR_SUCCESS) {
        // No key is the service not running: expected, so no error.
        ETWLogging::LogHere(result == ERROR_FILE_NOT_FOUND ? ETWLogging::Warning : ETWLogging::Error,
                            kLogSource, L"Failed to open registry key for server pipe.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    wchar_t buffer[kServerPipeValueChars + 1] = {};
    ULONG chars = kServerPipeValueChars + 1;
    result = m_registryKey->QueryStringValue(kServerPipeValue, buffer, &chars);
    (void)m_registryKey->Close();
    const std::wstring value(buffer,
                             result == ERROR_SUCCESS ? wcsnlen(buffer, kServerPipeValueChars + 1) : 0);
    if (result != ERROR_SUCCESS || !isPipeSuffix(value)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to query registry value for server pipe.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    pipeName = kServerPipeBaseName + value;
    return MODULE_STATUS_SUCCESS;
}

uint32_t NamedPipeClient::connectPipe() {
    std::wstring pipeName;
    uint32_t status = retrieveServerPipeName(pipeName);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to retrieve server pipe name from registry. Error code: %lu", status);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Current from here on, so that a break before the swap below still counts.
    const uint64_t connection = m_lastConnection.fetch_add(1) + 1;
    m_currentConnection.store(connection);
    std::shared_ptr<PipeInstance> instance = m_pipeFactory->createClientPipe(
        pipeName,
        [this](MoveVector<unsigned char> message) {
            if (m_onMessage) {
                (void)m_onMessage(message);
            }
        },
        [this, connection] {
            m_endedConnection.store(connection);
            if (m_currentConnection.load() == connection) {
                requestReconnect();
            }
        });
    if (!instance) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to create client pipe instance.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    status = instance->start();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to start pipe instance. Error code: %lu",
                            status);
        return status;
    }
    std::shared_ptr<PipeInstance> previous;
    {
        const std::lock_guard<std::mutex> lock(m_instanceMutex);
        previous = std::exchange(m_instance, std::move(instance));
        m_pipeName = std::move(pipeName);
    }
    if (previous) {
        (void)previous->stop();
    }
    if (m_onConnect) {
        m_onConnect();
    }
    return MODULE_STATUS_SUCCESS;
}

uint32_t NamedPipeClient::disconnectPipe() {
    std::shared_ptr<PipeInstance> instance;
    {
        const std::lock_guard<std::mutex> lock(m_instanceMutex);
        instance = std::move(m_instance);
        m_currentConnection.store(0);
    }
    if (!instance) {
        return MODULE_STATUS_SUCCESS;
    }
    // Senders go quiet before the drain below, which may take a while.
    if (m_onDisconnect) {
        m_onDisconnect();
    }
    const uint32_t status = instance->stop();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to stop pipe instance. Error code: %lu",
                            status);
    }
    // Dropped either way: its destructor ends what stop could not, and the
    // client goes on with a new connection.
    instance.reset();
    return status;
}

uint32_t NamedPipeClient::setupRegistryMonitor(bool& waited) {
    waited = false;
    while (!m_stop.load()) {
        if (m_keyMonitor->open(HKEY_LOCAL_MACHINE, kServerPipeKey, KEY_READ) == ERROR_SUCCESS) {
            break;
        }
        if (!waited) {
            // Once per wait: the service may stay away for the life of the process.
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to open registry key for server pipe. Waiting for server.");
            waited = true;
        }
        waitForServerPipeKey();
    }
    if (m_stop.load()) {
        return MODULE_STATUS_SUCCESS;
    }
    if (!m_keyMonitor->startMonitoring([this] { requestReconnect(); }, 1,
                                       REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to register callback to monitor registry key.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

void NamedPipeClient::waitForServerPipeKey() {
    // The path's keys, from HKEY_LOCAL_MACHINE itself ("") down to the key.
    const std::wstring path = kServerPipeKey;
    std::vector<std::wstring> prefixes{L""};
    for (size_t end = path.find(L'\\'); end != std::wstring::npos; end = path.find(L'\\', end + 1)) {
        prefixes.push_back(path.substr(0, end));
    }
    prefixes.push_back(path);
    // The deepest key of the path that exists, opened in `key`; its depth.
    const auto openDeepest = [&prefixes](Halvard::CRegKey& key) {
        for (size_t depth = prefixes.size(); depth-- > 0;) {
            if (key.Open(HKEY_LOCAL_MACHINE, prefixes[depth].c_str(), KEY_READ) == ERROR_SUCCESS) {
                return depth;
            }
        }
        return std::wstring::npos;
    };
    Halvard::CRegKey watched;
    const size_t depth = openDeepest(watched);
    if (depth == prefixes.size() - 1) {
        return; // there now
    }
    const DWORD armed = m_keyEvent == nullptr ? static_cast<DWORD>(ERROR_INVALID_HANDLE)
                        : depth == std::wstring::npos
                            ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND)
                            : watched.NotifyChangeKeyValue(FALSE, REG_NOTIFY_CHANGE_NAME, m_keyEvent, TRUE);
    // Without a watch the thread would look again at once, for ever.
    const auto retryLater = [this] {
        std::unique_lock<std::mutex> lock(m_stopMutex);
        (void)Platform::Clock::waitFor(m_stopCondition, lock, kWatchRetryMs,
                                       [this] { return m_stop.load(); });
    };
    if (armed != ERROR_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to watch registry for server pipe key. Error code: %lu", armed);
        retryLater();
        return;
    }
    Halvard::CRegKey again;
    if (openDeepest(again) != depth || m_stop.load()) {
        return; // made before the watch took hold, or stopping: no wait
    }
    if (m_systemAPI->WaitForSingleObject(m_keyEvent, INFINITE) != WAIT_OBJECT_0) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to wait for server pipe key. Error code: %lu",
                            m_systemAPI->GetLastError());
        retryLater();
    }
}

void NamedPipeClient::connectLoop() {
    bool waited = false;
    if (setupRegistryMonitor(waited) == MODULE_STATUS_SUCCESS && !m_stop.load()) {
        // A name written between start's connection and the watch's arming
        // is not signalled: compare once, now that later changes are.
        std::wstring connectedTo;
        {
            const std::lock_guard<std::mutex> lock(m_instanceMutex);
            if (m_instance) {
                connectedTo = m_pipeName;
            }
        }
        std::wstring published;
        if (!connectedTo.empty() && retrieveServerPipeName(published) == MODULE_STATUS_SUCCESS &&
            published != connectedTo) {
            requestReconnect();
        }
    }
    for (;;) {
        m_wakeUp.wait();
        if (m_stop.load()) {
            (void)m_keyMonitor->stopMonitoring();
            return;
        }
        if (!m_reconnect.load()) {
            continue;
        }
        // A pipe break and the new name of a restarted service come as two
        // signals; the first pass may already have connected to the new
        // pipe, and dropping that connection again would lose what is sent
        // meanwhile.
        // Cleared first: a signal from here on makes another pass.
        m_reconnect.store(false);
        if (connectedToPublishedPipe()) {
            continue;
        }
        uint32_t status = disconnectPipe();
        if (status != MODULE_STATUS_SUCCESS) {
            // The instance is gone all the same: go on and connect anew.
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to disconnect from server pipe. Error code: %lu", status);
        }
        status = connectPipe();
        if (status != MODULE_STATUS_SUCCESS && !m_stop.load()) {
            (void)m_keyMonitor->stopMonitoring();
            (void)setupRegistryMonitor(waited);
            // A change made while the watch was down is not signalled.
            if (!m_stop.load()) {
                status = connectPipe();
            }
        }
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to reconnect to server pipe. Error code: %lu", status);
        }
    }
}

bool NamedPipeClient::connectedToPublishedPipe() {
    std::wstring connectedTo;
    {
        const std::lock_guard<std::mutex> lock(m_instanceMutex);
        const uint64_t current = m_currentConnection.load();
        if (!m_instance || current == 0 || m_endedConnection.load() == current) {
            return false;
        }
        connectedTo = m_pipeName;
    }
    std::wstring published;
    return retrieveServerPipeName(published) == MODULE_STATUS_SUCCESS && published == connectedTo;
}

void NamedPipeClient::requestReconnect() {
    m_reconnect.store(true);
    m_wakeUp.notify(1);
}

} // namespace Brevant
