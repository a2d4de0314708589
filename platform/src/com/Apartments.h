#pragma once
// Apartments and the objects they lend to other apartments (internal).
//
// A thread's apartment: the model and count in two plain words of
// thread-local state (no destructor, so no library is pinned by it), and for
// a single-threaded apartment a pointer to its record, which the process's
// list owns until the thread's last CoUninitialize. The process's
// multi-threaded apartment is one record, made when the first thread enters
// it and disconnected when the last one leaves.
//
// An object lent to other apartments is a Stub: it holds the object's one
// reference for them and is shared by the interface table's entry and by
// every proxy made from it. The reference goes home: the last owner of the
// stub releases it on the home thread when it is that thread (or the home
// is the multi-threaded apartment), else queues the release there.
//
// Work for a single-threaded apartment waits in its queue; a message posted
// to the apartment's message-only window, and its event, announce it. The
// thread runs the queue when it dispatches that message or while it waits
// for a call of its own to another apartment (waitForCall).
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "win32/Com.h"

namespace Platform::Com {

// Work queued to an apartment's thread.
class Task {
public:
    virtual ~Task() = default;
    // On the home thread.
    virtual void run() noexcept = 0;
    // On the home thread, at its last CoUninitialize, instead of run().
    virtual void disconnected() noexcept = 0;
};

class Stub;

class Apartment : public std::enable_shared_from_this<Apartment> {
public:
    // A single-threaded apartment of the calling thread (sta), or the
    // process's multi-threaded one.
    Apartment(bool sta, HWND window, HANDLE pending) noexcept
        : m_sta(sta), m_window(window), m_pending(pending) {}
    ~Apartment();
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

    bool sta() const noexcept { return m_sta; }
    // Whether the calling thread is this apartment's own (for the
    // multi-threaded one: whether it is the caller's apartment).
    bool isCurrent() const noexcept;
    bool isDisconnected() noexcept;

    // Any thread: queues `task` for the home thread; false once disconnected.
    bool post(std::shared_ptr<Task> task);
    // On the home thread: runs what is queued, one task at a time.
    void runQueued() noexcept;
    // On the home thread (any thread for the multi-threaded apartment), once:
    // queued tasks are told, lent objects released, and nothing is queued any
    // more.
    void disconnect() noexcept;

    // The event a waiting call of the home thread watches.
    HANDLE pendingEvent() const noexcept { return m_pending; }

private:
    friend class Stub;

    const bool m_sta;
    const HWND m_window;    // null for the multi-threaded apartment
    const HANDLE m_pending; // auto-reset; null for the multi-threaded apartment
    std::mutex m_mutex;
    std::deque<std::shared_ptr<Task>> m_queue; // under m_mutex
    std::set<Stub*> m_stubs;                   // under m_mutex
    bool m_disconnected = false;               // under m_mutex
};

// One object lent by its home apartment.
class Stub {
public:
    // On the home thread (or in the multi-threaded apartment): takes over
    // one reference of `object`. Null, with the reference still the
    // caller's, without memory or when the home is disconnecting.
    static std::shared_ptr<Stub> make(const std::shared_ptr<Apartment>& home, IUnknown* object,
                                      const IID& iid) noexcept;
    ~Stub();
    Stub(const Stub&) = delete;
    Stub& operator=(const Stub&) = delete;

    const std::shared_ptr<Apartment>& home() const noexcept { return m_home; }
    const IID& iid() const noexcept { return m_iid; }
    // The object with a reference for the caller, or null once disconnected.
    // On the home thread, or any thread for the multi-threaded apartment.
    IUnknown* acquire() noexcept;

private:
    friend class Apartment;
    Stub(std::shared_ptr<Apartment> home, const IID& iid) noexcept : m_home(std::move(home)), m_iid(iid) {}

    const std::shared_ptr<Apartment> m_home;
    const IID m_iid;
    IUnknown* m_object = nullptr; // under the home's m_mutex; null once released
};

// The calling thread's apartment (the implicit MTA included), or null.
std::shared_ptr<Apartment> current();

// Runs `body` in `home`: at once on its own thread or in the
// multi-threaded apartment, else queued to its thread while the caller
// waits (an STA caller runs its own incoming calls meanwhile).
// RPC_E_DISCONNECTED when the home has gone.
template <class Body> HRESULT callIn(const std::shared_ptr<Apartment>& home, Body&& body);

// The queued form of callIn.
class CallTask : public Task {
public:
    explicit CallTask(HANDLE done) noexcept : m_done(done) {}
    ~CallTask() override;
    HRESULT result() const noexcept { return m_result; }

protected:
    void finish(HRESULT result) noexcept;

private:
    HANDLE m_done;
    HRESULT m_result = E_UNEXPECTED; // written before m_done is set
    template <class Body> friend HRESULT callIn(const std::shared_ptr<Apartment>& home, Body&& body);
    template <class Body> class Of;
};

// Waits for `done` on the calling thread, running the calls queued to its
// own single-threaded apartment meanwhile.
HRESULT waitForCall(HANDLE done) noexcept;

// A proxy for `stub` under `iid` (IID_IUnknown or IID_IDispatch), with one
// reference for the caller; null without memory.
IUnknown* makeProxy(std::shared_ptr<Stub> stub, const IID& iid) noexcept;
// The stub behind `object` when it is one of this runtime's proxies.
std::shared_ptr<Stub> stubOf(IUnknown* object) noexcept;
// Lends `object` (an interface of the calling thread's apartment `home`) as
// a proxy; the caller keeps its own reference. Null without memory.
IUnknown* marshalOut(const std::shared_ptr<Apartment>& home, IUnknown* object, const IID& iid) noexcept;

template <class Body> class CallTask::Of final : public CallTask {
public:
    Of(HANDLE done, Body& body) noexcept : CallTask(done), m_body(body) {}
    void run() noexcept override { finish(m_body()); }
    void disconnected() noexcept override { finish(RPC_E_DISCONNECTED); }

private:
    Body& m_body;
};

HANDLE makeCallEvent() noexcept;

template <class Body> HRESULT callIn(const std::shared_ptr<Apartment>& home, Body&& body) {
    if (!home->sta() || home->isCurrent()) {
        return home->isDisconnected() ? RPC_E_DISCONNECTED : body();
    }
    HANDLE done = makeCallEvent();
    if (done == nullptr) {
        return E_OUTOFMEMORY;
    }
    auto task = std::make_shared<CallTask::Of<Body>>(done, body);
    if (!home->post(task)) {
        return RPC_E_DISCONNECTED;
    }
    if (const HRESULT waited = waitForCall(done); FAILED(waited)) {
        return waited;
    }
    return task->result();
}

} // namespace Platform::Com
