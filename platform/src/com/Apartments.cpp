// Apartments, the work they run for each other, and the proxies through which
// one apartment calls the objects of another (Apartments.h tells the model).
//
// Lock order: an apartment's mutex is a leaf; the list of apartments is taken
// before it, never inside it. No object's code runs under either.
#include "com/Apartments.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/PlatformLog.h"
#include "win32/Atl.h"
#include "win32/Kernel.h"
#include "win32/Messages.h"

namespace Platform::Com {
namespace {

// A thread stays at None until CoInitializeEx succeeds on it and returns to None when its count
// falls to zero.
enum class Model : uint32_t { None, Sta, Mta };

// `count` is the number of matched CoInitializeEx calls; `sta` is a raw pointer because the
// process list holds the owning pointer.
struct ThreadApartment {
    Model model;
    uint32_t count;
    Apartment* sta; // owned by the process list below while count > 0
};

// constinit makes each thread's copy start from this constant value, with no initializer run when
// a thread starts.
constinit thread_local ThreadApartment t_apartment{Model::None, 0, nullptr};

// The message that tells a single-threaded apartment's window to run what is
// queued for it.
constexpr UINT kRunQueued = WM_USER + 0x0C0Du;
constexpr wchar_t kWindowClass[] = L"TessarilComApartment";

// Used for states the code cannot continue from: the reason is logged, then the process aborts.
[[noreturn]] void broken(std::wstring_view what) noexcept {
    logLine(kPlatformLogPrefix, what);
    std::abort();
}

// Single-threaded apartments are keyed by their raw pointer so CoUninitialize can find the owning
// pointer from t_apartment.sta. One multi-threaded apartment is shared by all threads that choose
// it; `mtaThreads` counts them, and the last one to leave drops it.
struct Process {
    std::mutex mutex;
    std::unordered_map<Apartment*, std::shared_ptr<Apartment>> stas; // under mutex
    std::shared_ptr<Apartment> mta;                                  // under mutex
    uint32_t mtaThreads = 0;                                         // under mutex
};

// Never destroyed: apartments may still go while the process exits.
Process& process() noexcept {
    static Process* instance = new Process;
    return *instance;
}

// A window's messages are dispatched on the thread that made it, which is the apartment's thread,
// so t_apartment.sta is that apartment here. The message carries no task; it only asks for the
// queue to be drained.
LRESULT CALLBACK apartmentWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kRunQueued && t_apartment.sta != nullptr) {
        t_apartment.sta->runQueued();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool registerWindowClass() noexcept {
    // The lambda runs once per process; a class already registered counts as success. A failure is
    // kept too, so later calls fail without trying again.
    static const bool registered = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = apartmentWindowProc;
        windowClass.lpszClassName = kWindowClass;
        return RegisterClassW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

// A single-threaded apartment for the calling thread; null (logged) when its
// window or event cannot be made.
std::shared_ptr<Apartment> makeSta() {
    if (!registerWindowClass()) {
        logLine(kPlatformLogPrefix, L"CoInitializeEx: cannot register the apartment window class");
        return nullptr;
    }
    // An auto-reset event, set by post and waited on by waitForCall, so a thread blocked in a call
    // to another apartment still runs the work queued for it.
    HANDLE pending = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (pending == nullptr) {
        logLine(kPlatformLogPrefix, L"CoInitializeEx: cannot make the apartment's event");
        return nullptr;
    }
    // HWND_MESSAGE makes a message-only window: it is never shown and serves only to receive the
    // posted kRunQueued.
    HWND window =
        CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        // The apartment does not own the event yet, so it is closed here; once made, the
        // apartment's destructor closes it.
        CloseHandle(pending);
        logLine(kPlatformLogPrefix, L"CoInitializeEx: cannot make the apartment's window");
        return nullptr;
    }
    auto apartment = std::make_shared<Apartment>(true, window, pending);
    Process& p = process();
    const std::lock_guard<std::mutex> guard(p.mutex);
    // The list becomes the owner; after CoInitializeEx drops the returned pointer, it is the only
    // one left.
    p.stas.emplace(apartment.get(), apartment);
    return apartment;
}

// ---- proxies -------------------------------------------------------------

// {6C1B0F52-2E4D-4B8A-9F31-7D0E5A9C4B21}: asks an object whether it is one
// of this runtime's proxies; never answered by anything else.
constexpr IID kIidProxy = {0x6C1B0F52u, 0x2E4Du, 0x4B8Au, {0x9F, 0x31, 0x7D, 0x0E, 0x5A, 0x9C, 0x4B, 0x21}};

// Copies an argument for another apartment: interfaces become proxies of
// the caller's apartment `from`.
HRESULT marshalArgument(const std::shared_ptr<Apartment>& from, const VARIANT& source, VARIANT& target) {
    // The target is initialized first, so a caller may clear it after any return.
    VariantInit(&target);
    // Values by reference are refused rather than copied.
    if ((source.vt & VT_BYREF) != 0) {
        return DISP_E_BADVARTYPE;
    }
    // A non-null interface becomes a proxy homed in the caller's apartment, so calls made on it
    // from the other side run back there. A null interface falls through to VariantCopy.
    if ((source.vt == VT_DISPATCH || source.vt == VT_UNKNOWN) && source.punkVal != nullptr) {
        // `from` is null when the calling thread has no apartment and no process-wide
        // multi-threaded apartment exists.
        if (!from) {
            return CO_E_NOTINITIALIZED;
        }
        const IID& iid = source.vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
        IUnknown* proxy = marshalOut(from, source.punkVal, iid);
        // marshalOut gives null for every failure, reported here as out of memory.
        if (proxy == nullptr) {
            return E_OUTOFMEMORY;
        }
        target.vt = source.vt;
        target.punkVal = proxy;
        return S_OK;
    }
    return VariantCopy(&target, &source);
}

void clearAll(std::vector<VARIANT>& values) noexcept {
    for (VARIANT& value : values) {
        VariantClear(&value);
    }
}

// A proxy answers IDispatch itself when it stands for the object's
// IDispatch; one that stands for IUnknown asks the object at home and
// answers with a proxy of what the object gave.
class Proxy : public IDispatch, public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    // kIidProxy answers with the proxy itself, which is how stubOf recognises a proxy;
    // IID_IDispatch goes through dispatchOf. In ATL's map the first entry also serves IUnknown.
    BEGIN_COM_MAP(Proxy)
    COM_INTERFACE_ENTRY_IID(kIidProxy, IDispatch)
    COM_INTERFACE_ENTRY_FUNC(IID_IDispatch, 0, &Proxy::dispatchOf)
    END_COM_MAP()

    // Called once, before the proxy is handed out.
    void init(std::shared_ptr<Stub> stub, bool dispatch) noexcept {
        m_stub = std::move(stub);
        m_dispatch = dispatch;
    }

    const std::shared_ptr<Stub>& stub() const noexcept { return m_stub; }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        UINT answer = 0;
        // callIn runs the lambda in the object's home apartment while this thread waits; `answer`
        // is captured by reference and copied to the caller only on success.
        const HRESULT hr = callIn(m_stub->home(), [&]() -> HRESULT {
            IDispatch* real = homeDispatch();
            if (real == nullptr) {
                return RPC_E_DISCONNECTED;
            }
            const HRESULT got = real->GetTypeInfoCount(&answer);
            real->Release();
            return got;
        });
        if (SUCCEEDED(hr)) {
            *count = answer;
        }
        return hr;
    }
    // Type information does not travel between apartments.
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        // The out pointer is nulled before E_NOTIMPL, so the caller never holds a stale value.
        if (info == nullptr) {
            return E_POINTER;
        }
        *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                            DISPID* ids) override {
        if (names == nullptr || ids == nullptr) {
            return E_POINTER;
        }
        try {
            // The names are copied into strings owned by this frame, which stays alive while the
            // lambda runs at home; a null name becomes an empty string.
            std::vector<std::wstring> copies;
            for (UINT i = 0; i < count; ++i) {
                copies.emplace_back(names[i] != nullptr ? names[i] : L"");
            }
            std::vector<LPOLESTR> pointers;
            for (std::wstring& copy : copies) {
                pointers.push_back(copy.data());
            }
            // Prefilled with DISPID_UNKNOWN, so every id has a value even when the object fills
            // only some of them.
            std::vector<DISPID> found(count, DISPID_UNKNOWN);
            const IID asked = iid;
            const HRESULT hr = callIn(m_stub->home(), [&]() -> HRESULT {
                IDispatch* real = homeDispatch();
                if (real == nullptr) {
                    return RPC_E_DISCONNECTED;
                }
                const HRESULT got = real->GetIDsOfNames(asked, pointers.data(), count, locale, found.data());
                real->Release();
                return got;
            });
            // The ids are copied back for every result except a disconnect, so the partial answer
            // of a failed lookup still reaches the caller.
            if (hr != RPC_E_DISCONNECTED) {
                std::copy(found.begin(), found.end(), ids);
            }
            return hr;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override {
        try {
            // Copying the arguments may allocate; an exception must not leave a COM method, so it
            // becomes E_OUTOFMEMORY.
            return invoke(member, iid, locale, flags, params, result, exception, argumentError);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

private:
    static HRESULT dispatchOf(void* self, REFIID, void** object, DWORD_PTR) noexcept {
        auto* proxy = static_cast<Proxy*>(self);
        // A proxy made for IDispatch answers with itself and a new reference; one made for
        // IUnknown needs a new proxy built from what the object gives at home.
        if (proxy->m_dispatch) {
            proxy->AddRef();
            *object = static_cast<IDispatch*>(proxy);
            return S_OK;
        }
        return proxy->dispatchFromHome(object);
    }

    // An IUnknown proxy asked for IDispatch: the object answers at home.
    HRESULT dispatchFromHome(void** object) noexcept {
        // Filled in by the lambda at home; the proxy around it is made back on the calling thread.
        std::shared_ptr<Stub> dispatchStub;
        const std::shared_ptr<Apartment>& home = m_stub->home();
        const HRESULT hr = callIn(home, [&]() -> HRESULT {
            IUnknown* real = m_stub->acquire();
            if (real == nullptr) {
                return RPC_E_DISCONNECTED;
            }
            void* found = nullptr;
            const HRESULT asked = real->QueryInterface(IID_IDispatch, &found);
            real->Release();
            if (FAILED(asked) || found == nullptr) {
                return FAILED(asked) ? asked : E_NOINTERFACE;
            }
            // The reference from QueryInterface passes to the new stub; if no stub is made, it is
            // released on the next lines.
            dispatchStub = Stub::make(home, static_cast<IUnknown*>(found), IID_IDispatch);
            if (!dispatchStub) {
                static_cast<IUnknown*>(found)->Release();
                return E_OUTOFMEMORY;
            }
            return S_OK;
        });
        if (FAILED(hr)) {
            return hr;
        }
        // The new proxy owns the stub and comes with one reference, which is the reference the
        // caller of QueryInterface receives.
        IUnknown* proxy = makeProxy(std::move(dispatchStub), IID_IDispatch);
        if (proxy == nullptr) {
            return E_OUTOFMEMORY;
        }
        *object = static_cast<IDispatch*>(static_cast<Proxy*>(proxy));
        return S_OK;
    }

    // At home: the object as IDispatch with a reference, or null.
    IDispatch* homeDispatch() noexcept {
        // Runs only inside callIn lambdas, so at home. A stub made for IDispatch already holds
        // that interface, and its acquired reference is returned as is; otherwise the object is
        // queried and the acquired reference dropped.
        IUnknown* real = m_stub->acquire();
        if (real == nullptr || IsEqualIID(m_stub->iid(), IID_IDispatch)) {
            return static_cast<IDispatch*>(static_cast<void*>(real));
        }
        void* found = nullptr;
        if (FAILED(real->QueryInterface(IID_IDispatch, &found))) {
            found = nullptr;
        }
        real->Release();
        return static_cast<IDispatch*>(found);
    }

    HRESULT invoke(DISPID member, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argumentError) {
        // DISPPARAMS is checked before its arrays are read: the named arguments cannot outnumber
        // all arguments.
        if (params == nullptr || (params->cArgs > 0 && params->rgvarg == nullptr) ||
            (params->cNamedArgs > 0 && params->rgdispidNamedArgs == nullptr) ||
            params->cNamedArgs > params->cArgs) {
            return E_INVALIDARG;
        }
        const std::shared_ptr<Apartment> from = current();
        std::vector<VARIANT> arguments(params->cArgs);
        for (UINT i = 0; i < params->cArgs; ++i) {
            // On a failure the copies made so far are cleared and `argumentError` gets the failing
            // index.
            if (const HRESULT hr = marshalArgument(from, params->rgvarg[i], arguments[i]); FAILED(hr)) {
                clearAll(arguments);
                if (argumentError != nullptr) {
                    *argumentError = i;
                }
                return hr;
            }
        }
        std::vector<DISPID> named(params->rgdispidNamedArgs, params->rgdispidNamedArgs + params->cNamedArgs);
        VARIANT answer;
        VariantInit(&answer);
        // Exception details are gathered at home; they reach the caller only for DISP_E_EXCEPTION,
        // otherwise their strings are freed below.
        EXCEPINFO thrown{};
        UINT badArgument = 0;
        const IID asked = iid;
        const std::shared_ptr<Apartment>& home = m_stub->home();
        const HRESULT hr = callIn(home, [&]() -> HRESULT {
            IDispatch* real = homeDispatch();
            if (real == nullptr) {
                return RPC_E_DISCONNECTED;
            }
            DISPPARAMS there{arguments.data(), named.data(), static_cast<UINT>(arguments.size()),
                             static_cast<UINT>(named.size())};
            // The object gets a place for a result only when the caller asked for one.
            const HRESULT called = real->Invoke(member, asked, locale, flags, &there,
                                                result != nullptr ? &answer : nullptr, &thrown, &badArgument);
            real->Release();
            // The deferred fill-in runs at home, next to the object, and is cleared so the caller
            // never calls it a second time.
            if (thrown.pfnDeferredFillIn != nullptr) {
                thrown.pfnDeferredFillIn(&thrown);
                thrown.pfnDeferredFillIn = nullptr;
            }
            // The arguments are the caller's copies: they go here, where the
            // proxies among them were handed over.
            clearAll(arguments);
            // An interface result becomes a proxy homed where the object lives; marshalOut takes
            // its own reference, so the one the object returned is released.
            if (answer.vt == VT_DISPATCH || answer.vt == VT_UNKNOWN) {
                IUnknown* object = answer.punkVal;
                if (object != nullptr) {
                    const IID& kind = answer.vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
                    answer.punkVal = marshalOut(home, object, kind);
                    object->Release();
                    if (answer.punkVal == nullptr) {
                        answer.vt = VT_EMPTY;
                        return E_OUTOFMEMORY;
                    }
                }
            } else if ((answer.vt & VT_BYREF) != 0) {
                // A result by reference is dropped without clearing, leaving the caller VT_EMPTY.
                VariantInit(&answer);
            }
            return called;
        });
        // When the lambda ran, the arguments are already empty; VariantClear leaves a cleared
        // VARIANT as VT_EMPTY, so clearing again does nothing.
        clearAll(arguments); // left when the call never ran
        if (hr == DISP_E_EXCEPTION && exception != nullptr) {
            *exception = thrown;
        } else {
            SysFreeString(thrown.bstrSource);
            SysFreeString(thrown.bstrDescription);
            SysFreeString(thrown.bstrHelpFile);
        }
        // The failing argument's index is passed on only for the two results where IDispatch
        // defines it.
        if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND) && argumentError != nullptr) {
            *argumentError = badArgument;
        }
        // The answer is handed over as it is, or cleared when the caller passed no result.
        if (result != nullptr) {
            *result = answer;
        } else {
            VariantClear(&answer);
        }
        return hr;
    }

    // Shared: stubOf lets several proxies use one stub, all calling the same object at the same
    // home.
    std::shared_ptr<Stub> m_stub;
    bool m_dispatch = false;
};

// A queued release of an object lent by the apartment.
class ReleaseTask final : public Task {
public:
    // Holds a reference taken from a stub; run at home and disconnection both release it, and the
    // exchange makes sure that happens once.
    explicit ReleaseTask(IUnknown* object) noexcept : m_object(object) {}
    void run() noexcept override { release(); }
    void disconnected() noexcept override { release(); }

private:
    void release() noexcept {
        if (IUnknown* object = std::exchange(m_object, nullptr)) {
            object->Release();
        }
    }
    IUnknown* m_object;
};

} // namespace

// ---- apartments ------------------------------------------------------------

Apartment::~Apartment() {
    // Null for the multi-threaded apartment, which has no event.
    if (m_pending != nullptr) {
        CloseHandle(m_pending);
    }
}

// A single-threaded apartment is current only on its own thread; the multi-threaded one on any
// thread that has no single-threaded apartment, as long as it is still the process's.
bool Apartment::isCurrent() const noexcept {
    if (m_sta) {
        return t_apartment.sta == this;
    }
    return t_apartment.sta == nullptr && current().get() == this;
}

bool Apartment::isDisconnected() noexcept {
    const std::lock_guard<std::mutex> guard(m_mutex);
    return m_disconnected;
}

// The task is queued under the lock and the wake-ups happen outside it: the event for a thread in
// waitForCall, the message for the window. For the multi-threaded apartment both are null and
// nothing is signalled. Returns false once disconnected, without queueing.
bool Apartment::post(std::shared_ptr<Task> task) {
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        if (m_disconnected) {
            return false;
        }
        m_queue.push_back(std::move(task));
    }
    if (m_pending != nullptr) {
        SetEvent(m_pending);
    }
    if (m_window != nullptr) {
        PostMessageW(m_window, kRunQueued, 0, 0);
    }
    return true;
}

// Takes one task at a time and runs it outside the lock, so a task may post more and they run in
// the same loop; returns when the queue is empty.
void Apartment::runQueued() noexcept {
    for (;;) {
        std::shared_ptr<Task> task;
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            if (m_queue.empty()) {
                return;
            }
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task->run();
    }
}

// Under the lock: marks the apartment, takes the queue and takes every stub's object. Outside it:
// tells each task and releases each object. The stubs stay registered but hold null, so acquire
// returns null and proxies answer RPC_E_DISCONNECTED. A second call returns at once.
void Apartment::disconnect() noexcept {
    std::deque<std::shared_ptr<Task>> queued;
    std::vector<IUnknown*> lent;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        if (m_disconnected) {
            return;
        }
        m_disconnected = true;
        queued.swap(m_queue);
        lent.reserve(m_stubs.size());
        for (Stub* stub : m_stubs) {
            if (IUnknown* object = std::exchange(stub->m_object, nullptr)) {
                lent.push_back(object);
            }
        }
    }
    for (const auto& task : queued) {
        task->disconnected();
    }
    for (IUnknown* object : lent) {
        object->Release();
    }
    // CoUninitialize calls this on the apartment's own thread, which owns the window, as
    // DestroyWindow requires.
    if (m_window != nullptr) {
        DestroyWindow(m_window);
    }
}

// ---- stubs -----------------------------------------------------------------

std::shared_ptr<Stub> Stub::make(const std::shared_ptr<Apartment>& home, IUnknown* object,
                                 const IID& iid) noexcept {
    // The nothrow allocation lets a noexcept function return null instead of throwing.
    std::shared_ptr<Stub> stub(new (std::nothrow) Stub(home, iid), [](Stub* gone) { delete gone; });
    if (!stub) {
        return nullptr;
    }
    try {
        // Registration and storing the object share the home's lock, so a concurrent disconnect
        // either finds this stub and takes its object, or this returns null and the caller keeps
        // its reference.
        const std::lock_guard<std::mutex> guard(home->m_mutex);
        if (home->m_disconnected) {
            return nullptr; // the stub holds no object yet
        }
        home->m_stubs.insert(stub.get());
        stub->m_object = object;
        return stub;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

Stub::~Stub() {
    IUnknown* object = nullptr;
    bool queued = false;
    {
        // The stub is unregistered and its object taken under the lock. When the home is
        // single-threaded and this is another thread, the release is queued so Release runs at
        // home; otherwise it runs here once the lock is dropped. After a disconnect there is no
        // object left.
        const std::lock_guard<std::mutex> guard(m_home->m_mutex);
        m_home->m_stubs.erase(this);
        object = std::exchange(m_object, nullptr);
        if (object != nullptr && m_home->m_sta && t_apartment.sta != m_home.get()) {
            try {
                m_home->m_queue.push_back(std::make_shared<ReleaseTask>(object));
            } catch (const std::bad_alloc&) {
                // A destructor cannot report the failure, and the reference cannot be released
                // here, so the process stops.
                broken(L"COM: no memory to send a release home");
            }
            object = nullptr;
            queued = true;
        }
    }
    if (object != nullptr) {
        object->Release();
    } else if (queued) {
        // The same two wake-ups post uses, sent after the lock is released.
        SetEvent(m_home->m_pending);
        PostMessageW(m_home->m_window, kRunQueued, 0, 0);
    }
}

IUnknown* Stub::acquire() noexcept {
    IUnknown* object = nullptr;
    {
        // The pointer is read under the lock; AddRef runs outside it, keeping object code out from
        // under the mutex.
        const std::lock_guard<std::mutex> guard(m_home->m_mutex);
        object = m_object;
    }
    // The home thread (or, in the multi-threaded apartment, any thread) may
    // count on the object: only a disconnect there takes it away, and a
    // release sent home runs there too.
    if (object != nullptr) {
        object->AddRef();
    }
    return object;
}

// ---- calls -----------------------------------------------------------------

CallTask::~CallTask() {
    CloseHandle(m_done);
}

void CallTask::finish(HRESULT result) noexcept {
    // The result is stored before the event is set, so the waiter reads it after waking.
    m_result = result;
    SetEvent(m_done);
}

HANDLE makeCallEvent() noexcept {
    // Manual-reset: once set it stays signalled for the waiter.
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

HRESULT waitForCall(HANDLE done) noexcept {
    Apartment* own = t_apartment.sta;
    for (;;) {
        const HANDLE handles[2] = {done, own != nullptr ? own->pendingEvent() : nullptr};
        const DWORD waited = WaitForMultipleObjects(own != nullptr ? 2 : 1, handles, FALSE, INFINITE);
        if (waited == WAIT_OBJECT_0) {
            return S_OK;
        }
        if (waited != WAIT_OBJECT_0 + 1) {
            // The call still refers to the caller's frame: it cannot be left.
            broken(L"COM: the wait for a call in another apartment failed");
        }
        own->runQueued();
    }
}

std::shared_ptr<Apartment> current() {
    // An uninitialized thread gets the process's multi-threaded apartment when one exists, and
    // null otherwise.
    if (t_apartment.sta != nullptr) {
        return t_apartment.sta->shared_from_this();
    }
    Process& p = process();
    const std::lock_guard<std::mutex> guard(p.mutex);
    return p.mta;
}

IUnknown* makeProxy(std::shared_ptr<Stub> stub, const IID& iid) noexcept {
    // CreateInstance gives an object with no references; the AddRef gives the caller its one.
    ATL::CComObject<Proxy>* made = nullptr;
    if (FAILED(ATL::CComObject<Proxy>::CreateInstance(&made))) {
        return nullptr;
    }
    made->init(std::move(stub), IsEqualIID(iid, IID_IDispatch));
    made->AddRef();
    return made->GetUnknown();
}

std::shared_ptr<Stub> stubOf(IUnknown* object) noexcept {
    void* proxy = nullptr;
    // Only a Proxy answers kIidProxy, so success proves the object is one; its map entry hands out
    // the IDispatch base, hence the cast back through IDispatch.
    if (object == nullptr || FAILED(object->QueryInterface(kIidProxy, &proxy)) || proxy == nullptr) {
        return nullptr;
    }
    auto* found = static_cast<Proxy*>(static_cast<IDispatch*>(proxy));
    std::shared_ptr<Stub> stub = found->stub();
    found->Release();
    return stub;
}

IUnknown* marshalOut(const std::shared_ptr<Apartment>& home, IUnknown* object, const IID& iid) noexcept {
    try {
        // An existing proxy's stub is reused, so a proxy passed on keeps calling its original home
        // instead of being wrapped again; otherwise the object gets a reference for a new stub in
        // `home`. The result has one reference, or is null.
        std::shared_ptr<Stub> stub = stubOf(object);
        if (!stub) {
            object->AddRef();
            stub = Stub::make(home, object, iid);
            if (!stub) {
                object->Release();
                return nullptr;
            }
        }
        return makeProxy(std::move(stub), iid);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace Platform::Com

using Platform::Com::Model;
using Platform::Com::t_apartment;

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) noexcept {
    constexpr DWORD known =
        COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY | COINIT_MULTITHREADED;
    // Only the known flags are accepted; without COINIT_APARTMENTTHREADED the thread joins the
    // multi-threaded apartment.
    if (reserved != nullptr || (coInit & ~known) != 0) {
        Platform::logLine(Platform::kPlatformLogPrefix, L"CoInitializeEx: bad arguments");
        return E_INVALIDARG;
    }
    const Model wanted = (coInit & COINIT_APARTMENTTHREADED) != 0 ? Model::Sta : Model::Mta;
    Platform::Com::ThreadApartment& apartment = t_apartment;
    // A repeated call on an initialized thread only counts, with S_FALSE; asking for the other
    // model gets RPC_E_CHANGED_MODE.
    if (apartment.model != Model::None) {
        if (apartment.model != wanted) {
            return RPC_E_CHANGED_MODE;
        }
        // The count would overflow.
        if (apartment.count == UINT32_MAX) {
            return E_UNEXPECTED;
        }
        ++apartment.count;
        return S_FALSE;
    }
    try {
        if (wanted == Model::Sta) {
            const std::shared_ptr<Platform::Com::Apartment> sta = Platform::Com::makeSta();
            if (!sta) {
                return E_OUTOFMEMORY;
            }
            apartment.sta = sta.get();
        } else {
            auto& p = Platform::Com::process();
            const std::lock_guard<std::mutex> guard(p.mutex);
            if (!p.mta) {
                // The first thread to choose the multi-threaded apartment creates it; later ones
                // join it.
                p.mta = std::make_shared<Platform::Com::Apartment>(false, nullptr, nullptr);
            }
            ++p.mtaThreads;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Model and count are set only after success, so a failure leaves the thread uninitialized.
    apartment.model = wanted;
    apartment.count = 1;
    return S_OK;
}

void CoUninitialize(void) noexcept {
    Platform::Com::ThreadApartment& apartment = t_apartment;
    // A call with no matching CoInitializeEx is ignored; only the call that brings the count to
    // zero tears down.
    if (apartment.count == 0 || --apartment.count > 0) {
        return;
    }
    auto& p = Platform::Com::process();
    std::shared_ptr<Platform::Com::Apartment> gone;
    if (apartment.model == Model::Sta) {
        {
            const std::lock_guard<std::mutex> guard(p.mutex);
            const auto found = p.stas.find(apartment.sta);
            if (found == p.stas.end()) {
                Platform::Com::broken(L"COM: an apartment missing from the process list");
            }
            // The owning pointer is moved out, so the apartment outlives its removal from the list
            // until this function ends.
            gone = std::move(found->second);
            p.stas.erase(found);
        }
        // Still the thread's apartment while its objects go.
        gone->disconnect();
        apartment.sta = nullptr;
    } else {
        const std::lock_guard<std::mutex> guard(p.mutex);
        // Only the last thread to leave takes the multi-threaded apartment; it is disconnected
        // below, after the lock is released.
        if (--p.mtaThreads == 0) {
            gone = std::move(p.mta);
        }
    }
    apartment.model = Model::None;
    // The single-threaded apartment was already disconnected above, so only the multi-threaded one
    // is disconnected here.
    if (gone && !gone->sta()) {
        gone->disconnect();
    }
}

HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier) noexcept {
    if (type == nullptr || qualifier == nullptr) {
        return E_INVALIDARG;
    }
    *qualifier = APTTYPEQUALIFIER_NONE;
    switch (t_apartment.model) {
    case Model::Sta:
        *type = APTTYPE_STA;
        return S_OK;
    case Model::Mta:
        *type = APTTYPE_MTA;
        return S_OK;
    case Model::None:
        break;
    }
    // A thread with no apartment of its own reports the implicit multi-threaded apartment when the
    // process has one, and CO_E_NOTINITIALIZED otherwise.
    auto& p = Platform::Com::process();
    const std::lock_guard<std::mutex> guard(p.mutex);
    if (p.mta) {
        *type = APTTYPE_MTA;
        *qualifier = APTTYPEQUALIFIER_IMPLICIT_MTA;
        return S_OK;
    }
    *type = APTTYPE_CURRENT;
    return CO_E_NOTINITIALIZED;
}
