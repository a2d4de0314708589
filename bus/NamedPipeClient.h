#pragma once
// The IPC client's transport: one client end of the service's named pipe.
// The service picks a new pipe name at every start and publishes its suffix
// in the registry, so the client reads the name there, connects, watches the
// key, and reconnects on its own thread whenever the key changes or the pipe
// breaks. While the key does not exist (the service is down) the thread sleeps
// until a key on its path is made: an idle client makes no wake-ups. Sending never waits for that thread.
// sendMessage comes from any thread; start and stop from the owner; the on-message and on-disconnect
// functions run on the pipe's worker or the connect thread, on-connect on the
// thread that connected (start's caller or the connect thread).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/IPCClient.h"
#include "bus/RegKeyMonitor.h"
#include "foundation/CRegKey.h"
#include "foundation/OwnedThread.h"
#include "foundation/Semaphore.h"
#include "ipc/NamedPipeSystemAPI.h"
#include "ipc/PipeFactory.h"
#include "ipc/PipeInstance.h"

namespace Brevant {

class NamedPipeClient : public IPCClientMechanism {
public:
    // Where the service publishes its pipe (HKEY_LOCAL_MACHINE).
    static constexpr const wchar_t* kServerPipeKey = L"SOFTWARE\\WOW6432NODE\\OSTREL\\TESRIN\\NPSERVICE";
    static constexpr const wchar_t* kServerPipeValue = L"Server Pipe";
    // The value (1 to 128 hex digits) follows this base.
    static constexpr const wchar_t* kServerPipeBaseName = L"\\\\.\\pipe\\calderwyn_tovik_ipc_server";
    static constexpr unsigned kServerPipeValueChars = 128;
    // How long the connect thread waits before it looks for the key again
    // when it could not watch for it (no event could be made, or no key on
    // the way could be watched): the one timed wait, on a failure only.
    static constexpr uint32_t kWatchRetryMs = 1000;

    // Null arguments are made by default: system calls, the factory over
    // them, the registry key, the key monitor.
    NamedPipeClient(std::shared_ptr<PipeFactory> pipeFactory = nullptr,
                    std::shared_ptr<NamedPipeSystemAPI> systemAPI = nullptr,
                    std::shared_ptr<Halvard::CRegKey> registryKey = nullptr,
                    std::shared_ptr<RegKeyMonitor> keyMonitor = nullptr);
    // Stops first.
    ~NamedPipeClient() override;
    NamedPipeClient(const NamedPipeClient&) = delete;
    NamedPipeClient& operator=(const NamedPipeClient&) = delete;

    // Stores the three functions; 0.
    uint32_t initialize(MessageFunction onMessage, ConnectFunction onConnect,
                        DisconnectFunction onDisconnect) override;
    // Connects once on the calling thread (a failure is logged and left to
    // the connect thread), then starts the connect thread. 0; a second call,
    // or one after stop, is refused with MODULE_STATUS_INVALID_STATE.
    uint32_t start() override;
    // Ends the connect thread (at once, also while it waits for the key),
    // then drops the connection. 0. Throws std::system_error when called on
    // the connect thread itself.
    uint32_t stop() override;
    // Queues the bytes on the current connection and returns; never waits
    // for the write or for a reconnection. MODULE_STATUS_INVALID_STATE
    // without a connection.
    uint32_t sendMessage(const std::vector<uint8_t>& bytes, bool lowPriority) override;

private:
    // The full pipe name from the registry; UNSUCCESSFUL (logged) when the key
    // or the value is missing or the value is not 1-128 hex digits.
    uint32_t retrieveServerPipeName(std::wstring& pipeName);
    uint32_t connectPipe();
    uint32_t disconnectPipe();
    // Waits (cut short by stop) until the key exists, then watches it.
    // `waited` tells whether the key was missing at first.
    uint32_t setupRegistryMonitor(bool& waited);
    // One wait for the key to appear: until the deepest key on its path that
    // exists gets a new subkey, or stop. Returns at once when that key is
    // deeper than before the watch was armed.
    void waitForServerPipeKey();
    void connectLoop();
    // Sets the reconnect flag and lets the connect loop make one pass.
    void requestReconnect();
    // Whether the current connection still runs and goes to the pipe the
    // registry names now: a signal that arrives after a pass has already
    // followed the change has nothing left to do.
    bool connectedToPublishedPipe();

    std::shared_ptr<NamedPipeSystemAPI> m_systemAPI;
    std::shared_ptr<PipeFactory> m_pipeFactory;
    std::shared_ptr<Halvard::CRegKey> m_registryKey; // start's thread, then the connect thread only
    std::shared_ptr<RegKeyMonitor> m_keyMonitor;     // the connect thread only

    // Set by initialize before start; read-only afterwards.
    MessageFunction m_onMessage;
    ConnectFunction m_onConnect;
    DisconnectFunction m_onDisconnect;

    // Held only to read, swap or clear the pointer, never while an instance
    // is made, started, stopped or written to.
    std::mutex m_instanceMutex;
    std::shared_ptr<PipeInstance> m_instance;
    std::wstring m_pipeName;
    // The connection whose break counts; a break reported by an instance
    // that is already gone changes nothing.
    std::atomic<uint64_t> m_currentConnection{0};
    std::atomic<uint64_t> m_lastConnection{0};
    // The last connection whose instance has ended.
    std::atomic<uint64_t> m_endedConnection{0};

    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_reconnect{false};
    // Counts signals: one pass of the connect loop each.
    Halvard::Semaphore m_wakeUp{0, 0};
    // Set by a change on the way to the key, and by stop; made by the
    // constructor (null when it could not be).
    HANDLE m_keyEvent = nullptr;
    // Cut the retry wait after a failed watch short on stop.
    std::mutex m_stopMutex;
    std::condition_variable m_stopCondition;
    Halvard::OwnedThread m_connectThread;
};

} // namespace Brevant
