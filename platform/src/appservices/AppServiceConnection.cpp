// App-service connections over the session bus.
//
// Names. A package family name becomes the bus name
// "com.ostrel.Tessaril.Pkg.<esc>" and an app service name the object path
// "/com/ostrel/Tessaril/AppService/<esc>", where <esc> keeps the ASCII
// letters and digits of the name's UTF-8 bytes and writes every other byte
// (and a leading digit) as "_" and two lower-case hex digits; an empty name is
// "_". The mapping is one to one and always gives a valid name element, so no
// outside text reaches the bus unescaped.
//
// Threads. The calls to an app go over the calling thread's connection to the
// session bus, the one its other queries use (dbus/BusCalls.h: sd-bus
// connections belong to one thread), which RoInitialize opens and the last
// RoUninitialize closes, and wait within the caller's time limit: an app that
// never answers cannot hold its caller. That connection finishes its
// handshake when it is opened, so the bus keeps it however long the thread
// waits before its first call; one the bus has closed since (a restarted bus)
// is replaced at the next call, within that call's limit. The
// end of an app is heard by one watcher thread of the runtime, started with
// the first open connection that has a closed callback and ended with the
// last: it listens on a connection of its own for every unique name that
// leaves the bus, as the bus itself announces it, and calls the callbacks of
// the connections that spoke to it; a session bus that closes under it is
// listened on again once it returns.
// A connection is subscribed before its app's presence is checked once more,
// so an app that ends between its answer and the subscription is not missed:
// Open then reports it unavailable. CloseHandle unsubscribes, waiting for a
// callback in flight unless it is called from that callback.
//
// Value sets travel as a{sv} in their order: Boolean b, UInt8 y, Int16 n,
// UInt16 q, Int32 i, UInt32 u, Int64 x, UInt64 t, Double d, String s, a nested
// set a{sv}; Char16 goes as q, Int8 as n and Single as d, which have no type
// of their own. An answer's values of other types arrive as null values. The
// writer and the bounded reader of that form are appservices/ValueSetWire.
#include "win32/AppService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "appservices/ValueSetObject.h"
#include "appservices/ValueSetWire.h"
#include "dbus/BusCalls.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "dbus/SessionBus.h"
#include "threads/Watchers.h"
#include "win32/Clock.h"
#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"

namespace Platform {
namespace {

constexpr std::wstring_view kLogPrefix = L"Tessaril app services: ";
constexpr const char* kBusNamePrefix = "com.ostrel.Tessaril.Pkg.";
constexpr const char* kObjectPathPrefix = "/com/ostrel/Tessaril/AppService/";
constexpr const char* kInterface = "com.ostrel.Tessaril.AppService1";
constexpr size_t kLongestBusName = 255;

// ---- names --------------------------------------------------------------

std::string escape(std::wstring_view name) {
    const std::string bytes = toUtf8(name);
    if (bytes.empty()) {
        return "_";
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter || (digit && i != 0)) {
            out += static_cast<char>(c);
        } else {
            out += '_';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// ---- the calling thread's bus --------------------------------------------

// The calling thread's RoInitialize calls not yet matched by RoUninitialize:
// while there are any, its connection to the session bus (BusCalls's) carries
// the calls to apps.
thread_local unsigned t_initializations = 0;

// The thread's connection, ready for a call by `deadline`: one the bus has
// closed (it was restarted, or dropped the connection) is replaced by a new
// one, with a log line. Null when no new one could be made.
sd_bus* usableBus(const BusCalls::Deadline& deadline) noexcept {
    bool reopened = false;
    sd_bus* bus = BusCalls::threadBus(BusCalls::Which::Session, deadline, &reopened);
    if (reopened) {
        logLine(kLogPrefix, bus != nullptr
                                ? L"the session bus closed this thread's connection: connected again"
                                : L"the session bus closed this thread's connection and a new one failed");
    }
    return bus;
}

// ---- the end of apps ------------------------------------------------------

struct ClosedSubscriber {
    std::string uniqueName;
    APPSERVICE_CLOSED_CALLBACK callback = nullptr;
    void* context = nullptr;
    HAPPSERVICECONNECTION handle = nullptr;
    bool called = false;
};

class ClosedWatch {
public:
    DWORD subscribe(ClosedSubscriber subscriber, DWORD& cookie) {
        return m_subscribers.subscribe(
            std::move(subscriber), [this](Watchers::Run& run) { this->run(run); }, cookie);
    }
    void unsubscribe(DWORD cookie) {
        m_subscribers.unsubscribe(cookie, [](ClosedSubscriber&) {});
    }

private:
    void run(Watchers::Run& run);

    Watchers::Subscribers<ClosedSubscriber> m_subscribers{
        {kLogPrefix, "app watcher not started: ", "app watcher ended: out of memory", "app watcher"}};
};

Watchers::ProcessInstance<ClosedWatch> g_closedWatch;

int onNameLost(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    // Only the bus's word counts: a peer may address a NameOwnerChanged of
    // its own to this connection, whatever the match says.
    if (SystemBus::sentByBus(m) && sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 &&
        name != nullptr && name[0] == ':' && after != nullptr && after[0] == '\0') {
        try {
            static_cast<std::vector<std::string>*>(userdata)->emplace_back(name);
        } catch (const std::bad_alloc&) {
            logLine(kLogPrefix, L"the end of an app went unheard: out of memory");
        }
    }
    return 0;
}

void ClosedWatch::run(Watchers::Run& run) {
    std::vector<std::string> lost;
    SystemBus::Bus bus;
    Watchers::Source source(run);
    // A connection of its own, attached to the run's loop; none when the
    // session bus cannot be reached.
    const auto connect = [&] {
        const BusCalls::Deadline deadline = BusCalls::Deadline::after(SystemBus::kConnectMs);
        bus = SessionBus::connect(deadline, &run);
        if (bus &&
            (BusCalls::addMatch(bus.get(), nullptr,
                                "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''",
                                onNameLost, &lost, deadline) < 0 ||
             !source.attach(bus.get(), Watchers::BusKind::Session))) {
            bus.reset();
        }
        return static_cast<bool>(bus);
    };
    if (!connect()) {
        run.markReady();
        logLine(kLogPrefix, L"app watcher stopped: no session bus to listen on");
        run.idle();
        return;
    }
    run.markReady();
    for (;;) {
        if (bus && source.lost()) {
            // The apps it spoke to were on the bus that went away: each
            // connection's next call finds its app gone. A returned bus is
            // listened on again for the apps met on it.
            bus.reset();
            source.awaitBus(Watchers::BusKind::Session);
        } else if (!bus && source.fired() && !connect()) {
            source.awaitBus(Watchers::BusKind::Session);
        }
        m_subscribers.deliver(run, std::span<const std::string>(lost),
                              [](ClosedSubscriber& subscriber, const std::string& name) {
                                  if (!subscriber.called && subscriber.callback != nullptr &&
                                      name == subscriber.uniqueName) {
                                      subscriber.called = true;
                                      subscriber.callback(subscriber.handle, subscriber.context);
                                  }
                              });
        lost.clear();
        const Watchers::Wake woken = run.wait();
        if (woken == Watchers::Wake::Stop) {
            return;
        }
        if (woken == Watchers::Wake::Failed) {
            logLine(kLogPrefix, L"app watcher stopped: it could not wait for the bus");
            run.idle();
            return;
        }
    }
}

// ---- connections -----------------------------------------------------------

class ConnectionObject : public KernelObject {
public:
    ConnectionObject(std::string busName, std::string objectPath, APPSERVICE_CLOSED_CALLBACK closed,
                     void* context)
        : busName(std::move(busName)), objectPath(std::move(objectPath)), closed(closed), context(context) {}
    ~ConnectionObject() override { unsubscribe(); }

    void closing() noexcept override { unsubscribe(); }

    const std::string busName;
    const std::string objectPath;
    const APPSERVICE_CLOSED_CALLBACK closed;
    void* const context;

    std::mutex mutex;
    HAPPSERVICECONNECTION handle = nullptr; // set once at creation
    bool tried = false;                     // guarded by mutex: Open was called
    std::string uniqueName;                 // guarded by mutex: the app that answered Open
    DWORD cookie = 0;                       // guarded by mutex: the closed subscription

private:
    void unsubscribe() noexcept {
        DWORD taken = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken = std::exchange(cookie, 0);
        }
        if (taken != 0) {
            g_closedWatch.get().unsubscribe(taken);
        }
    }
};

AppServiceConnectionStatus openStatus(const sd_bus_error& error) {
    if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
        return AppServiceConnectionStatus_AppNotInstalled;
    }
    if (sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
        sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
        sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD)) {
        return AppServiceConnectionStatus_AppServiceUnavailable;
    }
    if (error.name != nullptr && std::strncmp(error.name, "org.freedesktop.DBus.Error.Spawn.", 33) == 0) {
        return AppServiceConnectionStatus_AppUnavailable;
    }
    return AppServiceConnectionStatus_Unknown;
}

HRESULT open(ConnectionObject& connection, sd_bus* bus, const BusCalls::Deadline& deadline,
             AppServiceConnectionStatus& status) {
    if (connection.busName.size() > kLongestBusName) {
        status = AppServiceConnectionStatus_AppNotInstalled; // no such name can exist
        return S_OK;
    }
    SystemBus::Error error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, connection.busName.c_str(),
                                           connection.objectPath.c_str(), kInterface, "Open");
    SystemBus::Message call(raw);
    if (r < 0) {
        return r == -ENOMEM ? E_OUTOFMEMORY : E_FAIL;
    }
    SystemBus::Message reply;
    r = BusCalls::call(bus, call.get(), deadline, error, reply);
    if (r < 0) {
        status = openStatus(error.value);
        return S_OK;
    }
    const char* sender = sd_bus_message_get_sender(reply.get());
    if (sender == nullptr) {
        status = AppServiceConnectionStatus_Unknown;
        return S_OK;
    }
    DWORD cookie = 0;
    if (connection.closed != nullptr) {
        const DWORD subscribed = g_closedWatch.get().subscribe(
            ClosedSubscriber{sender, connection.closed, connection.context, connection.handle, false},
            cookie);
        if (subscribed != ERROR_SUCCESS) {
            return HRESULT_FROM_WIN32(subscribed);
        }
    }
    // Checked after the subscription: an app that left before it is caught
    // here, within what is left of the caller's limit.
    if (!BusCalls::hasOwner(bus, sender, deadline)) {
        if (cookie != 0) {
            g_closedWatch.get().unsubscribe(cookie);
        }
        status = AppServiceConnectionStatus_AppUnavailable;
        return S_OK;
    }
    std::lock_guard<std::mutex> lock(connection.mutex);
    connection.uniqueName = sender;
    connection.cookie = cookie;
    status = AppServiceConnectionStatus_Success;
    return S_OK;
}

HRESULT send(ConnectionObject& connection, const std::string& uniqueName, const ValueSetObject& message,
             sd_bus* bus, const BusCalls::Deadline& answered, Clock::TimePoint deadline,
             AppServiceResponseStatus& status, HVALUESET& response) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, uniqueName.c_str(), connection.objectPath.c_str(),
                                           kInterface, "SendMessage");
    SystemBus::Message call(raw);
    if (r < 0) {
        return r == -ENOMEM ? E_OUTOFMEMORY : E_FAIL;
    }
    {
        std::lock_guard<std::mutex> lock(ValueSetObject::lock());
        r = ValueSetWire::append(call.get(), message);
    }
    if (r < 0) {
        return r == -ENOMEM ? E_OUTOFMEMORY : E_INVALIDARG;
    }
    SystemBus::Error error;
    SystemBus::Message reply;
    r = BusCalls::call(bus, call.get(), answered, error, reply);
    if (r < 0) {
        const bool late = r == -ETIMEDOUT || sd_bus_error_has_name(&error.value, SD_BUS_ERROR_NO_REPLY) ||
                          sd_bus_error_has_name(&error.value, SD_BUS_ERROR_TIMEOUT);
        status = late ? AppServiceResponseStatus_Unknown : AppServiceResponseStatus_Failure;
        return S_OK;
    }
    auto answer = std::make_shared<ValueSetObject>();
    r = ValueSetWire::read(reply.get(), *answer, deadline);
    if (r < 0) {
        switch (r) {
        case -ETIMEDOUT: // read past the caller's limit: as late as no answer
            status = AppServiceResponseStatus_Unknown;
            break;
        case -E2BIG:
            status = AppServiceResponseStatus_ResourceLimitsExceeded;
            break;
        case -ENOMEM:
            return E_OUTOFMEMORY;
        default:
            status = AppServiceResponseStatus_Failure; // an answer of another shape
            break;
        }
        return S_OK;
    }
    HANDLE handle = HandleTable::insert(std::move(answer));
    if (handle == nullptr) {
        return E_OUTOFMEMORY;
    }
    response = handle;
    status = AppServiceResponseStatus_Success;
    return S_OK;
}

} // namespace
} // namespace Platform

HRESULT RoInitialize(RO_INIT_TYPE type) noexcept {
    using namespace Platform;
    if (type != RO_INIT_SINGLETHREADED && type != RO_INIT_MULTITHREADED) {
        return E_INVALIDARG;
    }
    if (t_initializations > 0) {
        ++t_initializations;
        return S_FALSE;
    }
    if (BusCalls::threadBus(BusCalls::Which::Session, BusCalls::Deadline::after(SystemBus::kConnectMs)) ==
        nullptr) {
        return E_FAIL;
    }
    t_initializations = 1;
    return S_OK;
}

void RoUninitialize(void) noexcept {
    using namespace Platform;
    if (t_initializations > 0 && --t_initializations == 0) {
        BusCalls::closeThreadBus(BusCalls::Which::Session);
    }
}

HRESULT AppServiceConnectionCreate(LPCWSTR appServiceName, LPCWSTR packageFamilyName,
                                   APPSERVICE_CLOSED_CALLBACK closed, void* context,
                                   HAPPSERVICECONNECTION* connection) noexcept {
    using namespace Platform;
    if (appServiceName == nullptr || packageFamilyName == nullptr || connection == nullptr) {
        return E_POINTER;
    }
    try {
        auto object =
            std::make_shared<ConnectionObject>(kBusNamePrefix + escape(packageFamilyName),
                                               kObjectPathPrefix + escape(appServiceName), closed, context);
        ConnectionObject* raw = object.get();
        HANDLE handle = HandleTable::insert(std::move(object));
        if (handle == nullptr) {
            return E_OUTOFMEMORY;
        }
        {
            std::lock_guard<std::mutex> lock(raw->mutex);
            raw->handle = handle;
        }
        *connection = handle;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AppServiceConnectionOpen(HAPPSERVICECONNECTION connection, DWORD timeoutMs,
                                 AppServiceConnectionStatus* status) noexcept {
    using namespace Platform;
    const auto object = std::dynamic_pointer_cast<ConnectionObject>(HandleTable::lookup(connection));
    if (!object) {
        return E_HANDLE;
    }
    if (status == nullptr) {
        return E_POINTER;
    }
    if (timeoutMs == 0 || timeoutMs == INFINITE) {
        return E_INVALIDARG;
    }
    if (t_initializations == 0) {
        return CO_E_NOTINITIALIZED;
    }
    {
        std::lock_guard<std::mutex> lock(object->mutex);
        if (std::exchange(object->tried, true)) {
            return E_ILLEGAL_METHOD_CALL;
        }
    }
    try {
        // A connection made again counts against the caller's limit too.
        const BusCalls::Deadline deadline = BusCalls::Deadline::after(timeoutMs);
        sd_bus* bus = usableBus(deadline);
        if (bus == nullptr) {
            return E_FAIL;
        }
        return open(*object, bus, deadline, *status);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AppServiceConnectionSendMessage(HAPPSERVICECONNECTION connection, HVALUESET message, DWORD timeoutMs,
                                        AppServiceResponseStatus* status, HVALUESET* response) noexcept {
    using namespace Platform;
    const auto object = std::dynamic_pointer_cast<ConnectionObject>(HandleTable::lookup(connection));
    if (!object) {
        return E_HANDLE;
    }
    if (status == nullptr || response == nullptr) {
        return E_POINTER;
    }
    const auto set = std::dynamic_pointer_cast<ValueSetObject>(HandleTable::lookup(message));
    if (!set || timeoutMs == 0 || timeoutMs == INFINITE) {
        return E_INVALIDARG;
    }
    if (t_initializations == 0) {
        return CO_E_NOTINITIALIZED;
    }
    try {
        const BusCalls::Deadline answered = BusCalls::Deadline::after(timeoutMs);
        const Clock::TimePoint deadline = Clock::deadlineAfter(timeoutMs);
        std::string uniqueName;
        {
            std::lock_guard<std::mutex> lock(object->mutex);
            uniqueName = object->uniqueName;
        }
        if (uniqueName.empty()) {
            return E_ILLEGAL_METHOD_CALL;
        }
        sd_bus* bus = usableBus(answered);
        if (bus == nullptr) {
            return E_FAIL;
        }
        HVALUESET answer = nullptr;
        const HRESULT result = send(*object, uniqueName, *set, bus, answered, deadline, *status, answer);
        if (SUCCEEDED(result)) {
            *response = answer;
        }
        return result;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
