#pragma once
// The service's IPC transport: owns one pipe name that changes with every
// start, publishes it in the registry for every bus engine to find, accepts
// client processes one listening instance at a time, admits only those whose
// code is trusted, gives each a one-byte client id and moves opaque byte
// messages between the router and the pipe instances. One main-loop thread
// accepts, admits and reaps; each connection's check runs on a thread of its
// own; each instance's worker delivers messages; the router calls in from
// any thread.
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/CRegKey.h"
#include "foundation/ModuleStatus.h"
#include "foundation/OwnedThread.h"
#include "foundation/Semaphore.h"
#include "ipc/IPCMessage.h"
#include "ipc/IPCServerMechanism.h"
#include "ipc/NamedPipeSystemAPI.h"
#include "ipc/PipeFactory.h"
#include "ipc/PipeInstance.h"

namespace Brevant {

// What one client may hold of the server (docs/pipe-transport.md).
struct NamedPipeServerLimits {
    // Connections of one user id, checks in progress included; kept
    // below the 255 client ids so one user never takes them all.
    DWORD connectionsPerUser = 64;
    // Connections whose check is in progress; one more is closed at once.
    DWORD checksInProgress = 16;
    // Of those, the connections of one user id: below checksInProgress, so
    // one user hammering the server never holds every check.
    DWORD checksPerUser = 4;
    // How long a check may take; a connection still unchecked then is
    // closed.
    DWORD checkTimeLimitMs = 5000;
    // Bytes queued for one client and not yet written (the write in
    // progress included); past it the client is dropped. A single message
    // longer than this is not queued at all (the client stays).
    size_t queuedBytesPerClient = IPCMessage::kMaxSendMessageSize;
    // The same, summed over the connections of one user id; past it the
    // connection being queued to is dropped. Room for two clients at their
    // own bound, so one user's clients that do not read cannot hold the
    // server's memory many times over.
    size_t queuedBytesPerUser = size_t{128} << 20;
};

class NamedPipeServer : public IPCServerMechanism {
public:
    static constexpr const wchar_t* kBasePipeName = L"\\\\.\\pipe\\calderwyn_tovik_ipc_server";
    static constexpr const wchar_t* kRegistryKey = L"SOFTWARE\\WOW6432NODE\\OSTREL\\TESRIN\\NPSERVICE";
    static constexpr const wchar_t* kRegistryValue = L"Server Pipe";
    static constexpr unsigned long kSuffixBytes = 64;
    static constexpr DWORD kMaxInstances = 255;
    static constexpr DWORD kBufferSize = 4096;

    using Limits = NamedPipeServerLimits;

    // Each null argument is made by default (the factory over the same
    // system API).
    NamedPipeServer(std::shared_ptr<PipeFactory> pipeFactory = nullptr,
                    std::shared_ptr<NamedPipeSystemAPI> systemAPI = nullptr,
                    std::shared_ptr<Halvard::CRegKey> registryKey = nullptr, Limits limits = Limits());
    NamedPipeServer(const NamedPipeServer&) = delete;
    NamedPipeServer& operator=(const NamedPipeServer&) = delete;
    // stop comes first; this only closes the events and frees the tables.
    ~NamedPipeServer() override;

    uint32_t initialize(MessageCallback messageCallback, ConnectCallback connectCallback,
                        DisconnectCallback disconnectCallback) override;
    // Returns once the first listening instance exists and its name has been
    // published; UNSUCCESSFUL when the main loop ended before one listened
    // (no name could be served: the reason is logged), the loop joined.
    uint32_t start() override;
    // Joins the main loop, then stops and destroys every client's instance
    // (no disconnect callback for them).
    uint32_t stop() override;
    uint32_t sendMessage(unsigned char clientId, const std::vector<unsigned char>& message,
                         bool lowPriority) override;
    uint32_t broadcastMessage(const std::vector<unsigned char>& message) override;
    std::vector<unsigned char> getClientIds() override;
    // Known from the moment the connect callback runs until the client's id
    // is released.
    bool getClientUserId(unsigned char clientId, uint32_t& userId) override;

private:
    friend class NamedPipeServerTestPeer;

    // A connection whose client is being checked. The check's thread owns
    // the pipe until the main loop takes the outcome; once the time limit
    // has passed, the main loop disconnects it and the thread closes it.
    struct Admission {
        unsigned char clientId = 0;
        DWORD processId = 0;
        DWORD userId = 0;
        HANDLE pipe = nullptr;
        ULONGLONG deadline = 0; // GetTickCount64
        // Guarded by m_admissionLock:
        bool decided = false;
        bool timedOut = false;
        bool finished = false;
        std::shared_ptr<PipeInstance> instance; // null: refused
        Halvard::OwnedThread thread;
    };

    void mainLoop();
    // Starts the check of a connection just accepted; false (the pipe stays
    // with the caller, the id is released) when it cannot be served.
    bool beginAdmission(HANDLE pipe, unsigned char clientId);
    void checkClient(Admission& admission);
    // Main loop: admits the checked, closes the overdue, joins finished
    // checks; answers the wait until the next deadline.
    DWORD settleAdmissions();
    void admit(unsigned char clientId, DWORD processId, std::shared_ptr<PipeInstance> instance);
    // The queue budget of the client's user, made on first use; null when the
    // client's user is no longer known.
    std::shared_ptr<PipeQueueBudget> queueBudgetOf(unsigned char clientId);
    void releaseUser(unsigned char clientId);
    // Stop: waits for every check and closes what it held.
    void abandonAdmissions();
    MODULE_STATUS generateNewPipeName();
    MODULE_STATUS storePipeName();
    void removeDisconnectedClients();
    // 0 when no id is free.
    unsigned char allocateClientId();
    void releaseClientId(unsigned char clientId);
    void recordDisconnected(unsigned char clientId);

    std::shared_ptr<PipeFactory> m_pipeFactory;
    std::shared_ptr<NamedPipeSystemAPI> m_systemAPI;
    std::shared_ptr<Halvard::CRegKey> m_registryKey;
    MessageCallback m_messageCallback;
    ConnectCallback m_connectCallback;
    DisconnectCallback m_disconnectCallback;
    // Main-loop thread only (and initialize before it starts):
    std::wstring m_pipeName;
    std::wstring m_pipeSuffix;
    bool m_nameStored = false;
    Halvard::Semaphore m_startedSignal{0, 1};
    // Set by the main loop once an instance listens, before it signals start.
    std::atomic<bool> m_listening{false};
    Halvard::OwnedThread m_mainLoop;
    std::atomic<bool> m_stopping{false};
    HANDLE m_stopEvent = nullptr;
    // Raised by an instance's disconnect callback so the main loop reaps the
    // client at once instead of at the next connection (auto-reset).
    HANDLE m_reapEvent = nullptr;

    std::mutex m_tableLock;
    std::unordered_map<unsigned char, std::shared_ptr<PipeInstance>> m_clientTable;

    std::mutex m_idLock;
    unsigned char m_idCounter = 0;
    std::vector<unsigned char> m_freeIds;

    std::mutex m_disconnectedLock;
    std::vector<unsigned char> m_disconnectedIds;

    const Limits m_limits;
    std::mutex m_admissionLock;
    // Guarded by m_admissionLock:
    std::list<Admission> m_admissions;
    std::map<DWORD, DWORD> m_connectionsOfUser;
    std::map<unsigned char, DWORD> m_userOfClient;
    // Each user's queue budget, shared by the instances of its clients.
    std::map<DWORD, std::weak_ptr<PipeQueueBudget>> m_queueBudgetOfUser;
};

} // namespace Brevant
