#include "modules/system/NetworkMonitor.h"

// The monitor thread makes its message queue before start returns, so the
// quit message that stop posts always finds it, however early stop comes.
// Stop posts only while the thread is still inside its body (m_queueOpen,
// under m_threadMutex): a thread that ended early on its own leaves an id
// the kernel may hand to another thread with a queue of its own.
//
// The event handler may outlive the monitor (it is shared), so stop, which
// the destructor calls, clears its callback once the thread has unadvised;
// the handler's mutex makes that wait for a callback in progress.
//
// The first status is read before the advise, and the runtime raises no event
// for a change made before the advise: the thread reads the status once more
// after it, under the same lock as the events' reports (catchUp).

#include <stdexcept>
#include <utility>

#include "diagnostics/Logging.h"
#include "win32/Kernel.h"
#include "win32/Messages.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"NetworkMonitor";
using Analytics::internal::CComInitializer;

// One reference on an interface, released when it goes.
template <typename Interface> class Held {
public:
    Held() = default;
    ~Held() {
        if (m_interface != nullptr) {
            m_interface->Release();
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Interface* get() const { return m_interface; }
    Interface** out() { return &m_interface; }
    void** outVoid() { return reinterpret_cast<void**>(&m_interface); }

private:
    Interface* m_interface = nullptr;
};

} // namespace

NetworkMonitor::NetworkMonitor(std::shared_ptr<NetworkEventHandler> eventHandler,
                               std::shared_ptr<Vek::NLMWrapper> nlmWrapper,
                               std::shared_ptr<Vek::NetworkAPI> networkApi, std::shared_ptr<Vek::ComAPI> com)
    : m_eventHandler(eventHandler ? std::move(eventHandler) : std::make_shared<NetworkEventHandler>()),
      m_nlmWrapper(std::move(nlmWrapper)), m_com(com ? std::move(com) : std::make_shared<Vek::ComAPI>()) {
    m_networkApi =
        networkApi ? std::move(networkApi) : std::make_shared<Vek::NetworkAPI>(m_nlmWrapper, m_com);
}

NetworkMonitor::~NetworkMonitor() {
    stop();
}

void NetworkMonitor::setCallback(StatusCallback callback) {
    std::lock_guard lock(m_callbackMutex);
    m_callback = std::move(callback);
}

bool NetworkMonitor::start() {
    {
        std::lock_guard lock(m_threadMutex);
        if (m_started) {
            return false;
        }
        m_started = true;
    }
    m_eventHandler->setCallback([this] { onConnectivityChanged(); });
    try {
        m_thread.start([this] {
            MSG message{};
            PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
            {
                std::lock_guard lock(m_threadMutex);
                m_threadId = GetCurrentThreadId();
                m_queueReady = true;
                m_queueOpen = true;
            }
            m_queueMade.notify_all();
            networkMonitor();
            std::lock_guard lock(m_threadMutex);
            m_queueOpen = false;
        });
    } catch (const std::exception& error) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Network networkMonitor thread failed. what: %hs",
                            error.what());
        m_eventHandler->setCallback(nullptr);
        return false;
    }
    std::unique_lock lock(m_threadMutex);
    m_queueMade.wait(lock, [this] { return m_queueReady; });
    return true;
}

std::error_code NetworkMonitor::stop() {
    if (m_thread.isCurrentThread()) {
        return std::make_error_code(std::errc::resource_deadlock_would_occur);
    }
    {
        std::lock_guard lock(m_threadMutex);
        if (m_queueOpen) {
            PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        }
    }
    m_thread.join();
    m_eventHandler->setCallback(nullptr);
    return {};
}

void NetworkMonitor::setStatus(NetworkStatus status) {
    std::lock_guard lock(m_statusMutex);
    m_status = status;
}

void NetworkMonitor::onConnectivityChanged() {
    std::lock_guard order(m_changeMutex);
    const NetworkStatus oldStatus = getStatus();
    const NetworkStatus newStatus = queryStatus();
    // Cached before the report, so that whoever hears of the change and asks
    // at once is answered the new status.
    setStatus(newStatus);
    StatusCallback callback;
    {
        std::lock_guard lock(m_callbackMutex);
        callback = m_callback;
    }
    if (callback) {
        callback(oldStatus, newStatus);
    }
}

void NetworkMonitor::catchUp() {
    std::lock_guard order(m_changeMutex);
    const NetworkStatus oldStatus = getStatus();
    const NetworkStatus newStatus = queryStatus();
    if (newStatus == oldStatus) {
        return;
    }
    setStatus(newStatus);
    StatusCallback callback;
    {
        std::lock_guard lock(m_callbackMutex);
        callback = m_callback;
    }
    if (callback) {
        callback(oldStatus, newStatus);
    }
}

NetworkStatus NetworkMonitor::queryStatus() {
    return m_networkApi->isConnected();
}

NetworkStatus NetworkMonitor::getStatus() {
    std::lock_guard lock(m_statusMutex);
    return m_status;
}

void NetworkMonitor::networkMonitor() {
    CComInitializer apartment;
    if (m_com->initialize(apartment, COINIT_MULTITHREADED) != S_OK) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Network Monitor - could not initialize COM");
        return;
    }
    try {
        adviseAndPump();
    } catch (const std::exception& error) {
        const char* what = error.what();
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Network networkMonitor thread failed. what: %hs",
                            what != nullptr && *what != '\0' ? what : "Unknown exception");
    } catch (...) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Network networkMonitor thread failed. what: %hs",
                            "Unknown exception");
    }
    if (m_nlmWrapper != nullptr) {
        m_nlmWrapper->release();
    }
}

void NetworkMonitor::adviseAndPump() {
    if (m_nlmWrapper == nullptr) {
        Held<IUnknown> unknown;
        if (FAILED(m_com->createInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_IUnknown,
                                         unknown.outVoid())) ||
            unknown.get() == nullptr) {
            throw std::runtime_error("Network Monitor - COM instance not created");
        }
        INetworkListManager* manager = nullptr;
        if (FAILED(
                unknown.get()->QueryInterface(IID_INetworkListManager, reinterpret_cast<void**>(&manager))) ||
            manager == nullptr) {
            throw std::runtime_error("Network Monitor - COM failed to query INetworkListManager interface");
        }
        m_nlmWrapper = std::make_shared<Vek::NLMWrapper>(manager);
    }
    setStatus(queryStatus());

    Held<IConnectionPointContainer> container;
    if (FAILED(m_nlmWrapper->queryInterface(IID_IConnectionPointContainer, container.outVoid())) ||
        container.get() == nullptr) {
        throw std::runtime_error("Network Monitor - COM failed to query IConnectionPointContainer interface");
    }
    Held<IConnectionPoint> point;
    if (FAILED(container.get()->FindConnectionPoint(IID_INetworkListManagerEvents, point.out())) ||
        point.get() == nullptr) {
        throw std::runtime_error("Network Monitor - COM failed to query INetworkListManager interface");
    }
    DWORD cookie = 0;
    if (FAILED(point.get()->Advise(static_cast<INetworkListManagerEvents*>(m_eventHandler.get()), &cookie))) {
        throw std::runtime_error("Network Monitor - Failed to advise NetworkEventHandler");
    }
    catchUp();

    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    point.get()->Unadvise(cookie);
}

} // namespace Brevant
