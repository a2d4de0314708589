// The network list manager: its COM shape (activation, interfaces,
// connection point, reference counts) against whatever source this machine
// has, and its NetworkManager source against python3-dbusmock's
// NetworkManager stand-in on a private system bus. The kernel source runs in
// a network namespace of its own: NetworkNamespaceHelper.cpp.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NetworkTestSink.h"
#include "testing/Recorded.h"
#include "testing/SystemBusStandIn.h"
#include "testing/TestSupport.h"
#include "win32/NetworkList.h"

namespace {

using NetworkTests::internet;
using NetworkTests::RecordingSink;

// A sink on the heap that deletes itself with its last reference, as a
// fire-and-forget sink does once its maker handed its own reference (the one
// it starts with) to the connection. Its call runs `onCall` and then writes to itself: freed inside
// its own call, it would write to freed memory. `journal` says "returned"
// when a call returns and "destroyed" when it is deleted.
class OwnedSink final : public RecordingSink {
public:
    explicit OwnedSink(std::shared_ptr<Testing::Record<std::string>> journal)
        : m_journal(std::move(journal)) {}
    ~OwnedSink() { m_journal->add("destroyed"); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = RecordingSink::Release();
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY connectivity) override {
        const HRESULT result = RecordingSink::ConnectivityChanged(connectivity);
        m_lastSeen = connectivity;
        m_journal->add("returned");
        return result;
    }

private:
    std::shared_ptr<Testing::Record<std::string>> m_journal;
    NLM_CONNECTIVITY m_lastSeen = NLM_CONNECTIVITY_DISCONNECTED;
};

constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

// Releases what a test obtained, in reverse order, whatever way it ends.
template <class T> struct Held {
    T* p = nullptr;
    ~Held() {
        if (p != nullptr) {
            p->Release();
        }
    }
    void** out() { return reinterpret_cast<void**>(&p); }
    T* operator->() const { return p; }
};

class NetworkListTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }

    // The manager as the system monitor makes it: IUnknown first, then
    // INetworkListManager, the container and the connection point.
    void create() {
        Held<IUnknown> unknown;
        ASSERT_EQ(
            CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.out()),
            S_OK);
        ASSERT_EQ(unknown->QueryInterface(IID_INetworkListManager, manager.out()), S_OK);
        ASSERT_EQ(manager->QueryInterface(IID_IConnectionPointContainer, container.out()), S_OK);
        ASSERT_EQ(container->FindConnectionPoint(IID_INetworkListManagerEvents, &point.p), S_OK);
    }

    bool connectedToInternet() {
        VARIANT_BOOL connected = 7;
        EXPECT_EQ(manager->get_IsConnectedToInternet(&connected), S_OK);
        EXPECT_TRUE(connected == VARIANT_TRUE || connected == VARIANT_FALSE);
        return connected == VARIANT_TRUE;
    }

    Held<INetworkListManager> manager;
    Held<IConnectionPointContainer> container;
    Held<IConnectionPoint> point;
};

TEST(NetworkListActivationTest, OutsideAnApartmentNothingIsCreated) {
    std::thread([] {
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
    }).join();
}

TEST_F(NetworkListTest, ActivationNeedsAnInProcessContextAndNoOuterObject) {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    RecordingSink outer;
    EXPECT_EQ(CoCreateInstance(CLSID_NetworkListManager, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_INPROC_SERVER,
                               IID_INetworkListManagerEvents, &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    Held<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_NetworkListManager, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               factory.out()),
              S_OK);
    Held<INetworkListManager> direct;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_INetworkListManager, direct.out()), S_OK);
}

TEST_F(NetworkListTest, InterfacesAndUnofferedSlots) {
    create();
    struct Case {
        const char* name;
        const IID& iid;
        HRESULT expected;
        void* same; // the pointer expected, when it is known
    };
    const Case cases[] = {
        {"IUnknown", IID_IUnknown, S_OK, manager.p},
        {"IDispatch", IID_IDispatch, S_OK, manager.p},
        {"INetworkListManager", IID_INetworkListManager, S_OK, manager.p},
        {"IConnectionPointContainer", IID_IConnectionPointContainer, S_OK, container.p},
        {"IConnectionPoint", IID_IConnectionPoint, E_NOINTERFACE, nullptr},
        {"INetworkListManagerEvents", IID_INetworkListManagerEvents, E_NOINTERFACE, nullptr},
        {"IClassFactory", IID_IClassFactory, E_NOINTERFACE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(manager->QueryInterface(c.iid, &object), c.expected);
        EXPECT_EQ(object, c.same);
        if (object != nullptr) {
            static_cast<IUnknown*>(object)->Release();
        }
    }

    UINT count = 0;
    EXPECT_EQ(manager->GetTypeInfoCount(&count), E_NOTIMPL);
    IEnumNetworks* networks = reinterpret_cast<IEnumNetworks*>(1);
    EXPECT_EQ(manager->GetNetworks(NLM_ENUM_NETWORK_ALL, &networks), E_NOTIMPL);
    EXPECT_EQ(networks, nullptr);
    EXPECT_EQ(manager->ClearSimulatedProfileInfo(), E_NOTIMPL);
    IEnumConnectionPoints* points = nullptr;
    EXPECT_EQ(container->EnumConnectionPoints(&points), E_NOTIMPL);
    EXPECT_EQ(manager->get_IsConnectedToInternet(nullptr), E_POINTER);
}

TEST_F(NetworkListTest, TheConnectionPointServesTheEventInterfaceOnly) {
    create();
    IConnectionPoint* other = reinterpret_cast<IConnectionPoint*>(1);
    EXPECT_EQ(container->FindConnectionPoint(IID_IUnknown, &other), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(other, nullptr);

    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(IsEqualIID(iid, IID_INetworkListManagerEvents));
    Held<IConnectionPointContainer> back;
    ASSERT_EQ(point->GetConnectionPointContainer(&back.p), S_OK);
    EXPECT_EQ(back.p, container.p);

    EXPECT_EQ(point->Unadvise(12345), CONNECT_E_NOCONNECTION);
    // An object without the event interface cannot be advised.
    Held<IClassFactory> factory;
    ASSERT_EQ(
        CoGetClassObject(CLSID_NetworkListManager, CLSCTX_ALL, nullptr, IID_IClassFactory, factory.out()),
        S_OK);
    DWORD cookie = 99;
    EXPECT_EQ(point->Advise(factory.p, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);

    RecordingSink sink;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    EXPECT_EQ(sink.refs, 2u) << "the connection holds one reference";
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.refs, 1u);
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
}

TEST_F(NetworkListTest, TheLastReleaseEndsTheManagerWithItsSinks) {
    create();
    RecordingSink first;
    RecordingSink second;
    DWORD cookies[2] = {};
    ASSERT_EQ(point->Advise(&first, &cookies[0]), S_OK);
    ASSERT_EQ(point->Advise(&second, &cookies[1]), S_OK);
    EXPECT_NE(cookies[0], cookies[1]);
    // The connection point keeps its manager alive after every other reference has gone.
    container->Release();
    container.p = nullptr;
    manager->Release();
    manager.p = nullptr;
    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(point->Release(), 0u);
    point.p = nullptr;
    EXPECT_EQ(first.refs, 1u);
    EXPECT_EQ(second.refs, 1u);
}

// A connection's reference to a sink is its last: its release unadvises
// another sink of the same connection point, as a sink that owns a second
// one does. Releasing a sink must not wait for the unadvising that released it.
TEST_F(NetworkListTest, ASinkReleasedByUnadviseMayUnadviseAnother) {
    create();
    struct UnadvisingSink : RecordingSink {
        ULONG STDMETHODCALLTYPE Release() override {
            const ULONG left = RecordingSink::Release();
            if (left == 1 && then) {
                then();
            }
            return left;
        }
        std::function<void()> then;
    };
    UnadvisingSink first;
    RecordingSink second;
    DWORD firstCookie = 0;
    DWORD secondCookie = 0;
    ASSERT_EQ(point->Advise(&first, &firstCookie), S_OK);
    ASSERT_EQ(point->Advise(&second, &secondCookie), S_OK);
    HRESULT fromRelease = E_FAIL;
    first.then = [&] { fromRelease = point->Unadvise(secondCookie); };

    // On a thread of its own, so a hang fails the test by its deadline. A
    // thread that hangs keeps the connection point's lock: the manager is
    // left to it, unreleased.
    auto done = std::make_shared<std::promise<HRESULT>>();
    std::future<HRESULT> unadvised = done->get_future();
    IConnectionPoint* target = point.p;
    std::thread([target, firstCookie, done] { done->set_value(target->Unadvise(firstCookie)); }).detach();
    if (unadvised.wait_for(Testing::kDefaultTimeout) != std::future_status::ready) {
        point.p = nullptr;
        container.p = nullptr;
        manager.p = nullptr;
        FAIL() << "Unadvise hung in the sink's release";
    }
    EXPECT_EQ(unadvised.get(), S_OK);
    EXPECT_EQ(fromRelease, S_OK);
    EXPECT_EQ(first.refs, 1u);
    EXPECT_EQ(second.refs, 1u);
}

class NetworkManagerSourceTest : public NetworkListTest {
protected:
    void SetUp() override {
        std::string why;
        if (!Testing::SystemBusStandIn::available("networkmanager", why)) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
        std::string failure = nm.start();
        ASSERT_TRUE(failure.empty()) << failure;
        failure = nm.startTemplate("networkmanager", kNetworkManager);
        ASSERT_TRUE(failure.empty()) << failure;
        NetworkListTest::SetUp();
    }

    bool setConnectivity(uint32_t value) {
        return nm.call(kNetworkManager, kManagerPath, kMock, "SetConnectivity", "u", value);
    }
    bool setState(uint32_t value) {
        return nm.call(kNetworkManager, kManagerPath, kMock, "SetGlobalConnectionState", "u", value);
    }

    Testing::SystemBusStandIn nm;
};

TEST_F(NetworkManagerSourceTest, ConnectivityAndStateGiveTheAnswersAndEveryChangeAnEvent) {
    create();
    EXPECT_TRUE(connectedToInternet()) << "the stand-in starts with full connectivity";
    RecordingSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);

    struct Step {
        const char* name;
        std::function<bool()> change;
        NLM_CONNECTIVITY flags;
        bool connected;
    };
    const Step steps[] = {
        {"no connectivity", [&] { return setConnectivity(1); }, NLM_CONNECTIVITY_IPV4_LOCALNETWORK, true},
        {"full again", [&] { return setConnectivity(4); }, NLM_CONNECTIVITY_IPV4_INTERNET, true},
        {"the same again still calls", [&] { return setConnectivity(4); }, NLM_CONNECTIVITY_IPV4_INTERNET,
         true},
        {"limited", [&] { return setConnectivity(3); }, NLM_CONNECTIVITY_IPV4_LOCALNETWORK, true},
        {"unknown, connected globally", [&] { return setConnectivity(0); }, NLM_CONNECTIVITY_IPV4_INTERNET,
         true},
        {"unknown, connected locally", [&] { return setState(50); }, NLM_CONNECTIVITY_IPV4_LOCALNETWORK,
         true},
        {"unknown, disconnected", [&] { return setState(20); }, NLM_CONNECTIVITY_DISCONNECTED, false},
        {"unknown, connected globally again", [&] { return setState(70); }, NLM_CONNECTIVITY_IPV4_INTERNET,
         true},
    };
    size_t seen = sink.count();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.change());
        EXPECT_TRUE(sink.waitForCall(seen, [&](NLM_CONNECTIVITY flags) { return flags == step.flags; }));
        NLM_CONNECTIVITY flags = NLM_CONNECTIVITY_DISCONNECTED;
        EXPECT_EQ(manager->GetConnectivity(&flags), S_OK);
        EXPECT_EQ(flags, step.flags);
        EXPECT_EQ(connectedToInternet(), internet(step.flags));
        VARIANT_BOOL connected = VARIANT_FALSE;
        EXPECT_EQ(manager->get_IsConnected(&connected), S_OK);
        EXPECT_EQ(connected == VARIANT_TRUE, step.connected);
    }
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

TEST_F(NetworkManagerSourceTest, AnUnadvisedSinkIsNotCalledAgain) {
    create();
    RecordingSink gone;
    RecordingSink staying;
    DWORD goneCookie = 0;
    DWORD stayingCookie = 0;
    ASSERT_EQ(point->Advise(&gone, &goneCookie), S_OK);
    ASSERT_EQ(point->Advise(&staying, &stayingCookie), S_OK);
    ASSERT_EQ(point->Unadvise(goneCookie), S_OK);
    const size_t goneCalls = gone.count();
    size_t seen = staying.count();
    ASSERT_TRUE(setConnectivity(1));
    // The staying sink is called after the other would have been.
    EXPECT_TRUE(staying.waitForCall(seen, [](NLM_CONNECTIVITY flags) { return !internet(flags); }));
    EXPECT_EQ(gone.count(), goneCalls);
    EXPECT_EQ(gone.refs, 1u);
    EXPECT_EQ(point->Unadvise(stayingCookie), S_OK);
}

TEST_F(NetworkManagerSourceTest, ASinkMayUnadviseItselfFromItsCall) {
    create();
    RecordingSink sink;
    DWORD cookie = 0;
    HRESULT fromCall = E_FAIL;
    sink.onCall = [&] { fromCall = point->Unadvise(cookie); };
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    size_t seen = 0;
    ASSERT_TRUE(setConnectivity(1));
    ASSERT_TRUE(sink.waitForCall(seen, [](NLM_CONNECTIVITY) { return true; }));
    // The last sink left from the watcher's own thread, which then ended on
    // its own; a new sink starts a new one.
    EXPECT_EQ(fromCall, S_OK);
    EXPECT_TRUE(sink.waitForRefs(1)) << sink.refs;
    RecordingSink next;
    ASSERT_EQ(point->Advise(&next, &cookie), S_OK);
    seen = 0;
    ASSERT_TRUE(setConnectivity(4));
    EXPECT_TRUE(next.waitForCall(seen, internet));
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

// A sink held only by its connection leaves from inside its call, by
// unadvising itself or by dropping the manager's last reference (whose end
// drops every sink): it is released once its call has returned, not under it.
TEST_F(NetworkManagerSourceTest, ASinkHeldOnlyByItsConnectionOutlivesItsCallWhenItLeavesFromIt) {
    create();
    struct Case {
        const char* name;
        bool dropManager; // else it unadvises itself
    };
    const Case cases[] = {{"it unadvises itself", false}, {"it drops the manager's last reference", true}};
    uint32_t connectivity = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto journal = std::make_shared<Testing::Record<std::string>>();
        auto* sink = new OwnedSink(journal);
        DWORD cookie = 0;
        HRESULT fromCall = E_FAIL;
        IConnectionPoint* target = point.p;
        if (c.dropManager) {
            // The sink's call holds the test's references now.
            IUnknown* held[] = {point.p, container.p, manager.p};
            point.p = nullptr;
            container.p = nullptr;
            manager.p = nullptr;
            sink->onCall = [held] {
                for (IUnknown* unknown : held) {
                    unknown->Release();
                }
            };
            fromCall = S_OK;
        } else {
            sink->onCall = [&fromCall, target, &cookie] { fromCall = target->Unadvise(cookie); };
        }
        ASSERT_EQ(target->Advise(sink, &cookie), S_OK);
        sink->Release();
        ASSERT_TRUE(setConnectivity(connectivity));
        connectivity = connectivity == 1 ? 4 : 1;
        EXPECT_EQ(journal->waitFor(2), (std::vector<std::string>{"returned", "destroyed"}));
        EXPECT_EQ(fromCall, S_OK);
    }
}

// A peer that is not NetworkManager addresses signals of NetworkManager's
// object straight to the process's connections, which the watcher's match on
// NetworkManager's name does not keep out. None calls a sink: the first call
// is the one for the change NetworkManager announces afterwards. The peer
// pings each connection after its signals, so the watcher has taken them in
// before NetworkManager's state changes; had it heard them, it would have read
// the state of before and called the sinks with it first.
TEST_F(NetworkManagerSourceTest, SignalsFromAnotherPeerCallNoSink) {
    create();
    RecordingSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    sd_bus* peer = nm.bus();
    const std::vector<std::string> connections = Testing::processConnections(peer);
    ASSERT_FALSE(connections.empty());
    const char* device = "/org/freedesktop/NetworkManager/Devices/9";
    const size_t before = sink.count();
    for (const std::string& connection : connections) {
        SCOPED_TRACE(connection);
        ASSERT_TRUE(Testing::sendAddressedSignal(peer, connection, kManagerPath, kNetworkManager,
                                                 "StateChanged", "u", 20u));
        for (const char* member : {"DeviceAdded", "DeviceRemoved"}) {
            ASSERT_TRUE(Testing::sendAddressedSignal(peer, connection, kManagerPath, kNetworkManager, member,
                                                     "o", device));
        }
        // sd-bus answers a ping itself, after what came before it.
        EXPECT_TRUE(nm.call(connection.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", ""));
    }
    ASSERT_TRUE(setConnectivity(1));
    size_t seen = before;
    ASSERT_TRUE(sink.waitForCall(
        seen, [](NLM_CONNECTIVITY flags) { return flags == NLM_CONNECTIVITY_IPV4_LOCALNETWORK; }));
    EXPECT_EQ(seen, before + 1) << "a sink was called before NetworkManager's change";
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

TEST_F(NetworkManagerSourceTest, NetworkManagerLeavingHandsTheWatcherToTheKernel) {
    create();
    RecordingSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    size_t seen = sink.count();
    nm.stopTemplate();
    // What the kernel says of this machine is not known here; that the sinks
    // hear from the new source is.
    EXPECT_TRUE(sink.waitForCall(seen, [](NLM_CONNECTIVITY) { return true; }));
    NLM_CONNECTIVITY flags = NLM_CONNECTIVITY_DISCONNECTED;
    EXPECT_EQ(manager->GetConnectivity(&flags), S_OK);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

// A watcher that started on the kernel, as at a boot where the service comes
// before NetworkManager: NetworkManager starting takes it over, its leaving
// hands the watcher back to the kernel, and it is taken up again when it
// returns.
class NetworkManagerLateSourceTest : public NetworkManagerSourceTest {
protected:
    void SetUp() override {
        std::string why;
        if (!Testing::SystemBusStandIn::available("networkmanager", why)) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
        const std::string failure = nm.start();
        ASSERT_TRUE(failure.empty()) << failure;
        NetworkListTest::SetUp();
    }
};

TEST_F(NetworkManagerLateSourceTest, NetworkManagerStartingLaterIsTakenUpEachTime) {
    create();
    RecordingSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    for (const char* round : {"starting after the advise", "back after it left"}) {
        SCOPED_TRACE(round);
        size_t seen = sink.count();
        const std::string failure = nm.startTemplate("networkmanager", kNetworkManager);
        ASSERT_TRUE(failure.empty()) << failure;
        // The stand-in starts with full connectivity, which the sinks hear as
        // the new source's answer; its changes follow.
        EXPECT_TRUE(sink.waitForCall(
            seen, [](NLM_CONNECTIVITY flags) { return flags == NLM_CONNECTIVITY_IPV4_INTERNET; }));
        ASSERT_TRUE(setConnectivity(1));
        EXPECT_TRUE(sink.waitForCall(
            seen, [](NLM_CONNECTIVITY flags) { return flags == NLM_CONNECTIVITY_IPV4_LOCALNETWORK; }));
        NLM_CONNECTIVITY flags = NLM_CONNECTIVITY_DISCONNECTED;
        EXPECT_EQ(manager->GetConnectivity(&flags), S_OK);
        EXPECT_EQ(flags, NLM_CONNECTIVITY_IPV4_LOCALNETWORK);
        seen = sink.count();
        nm.stopTemplate();
        EXPECT_TRUE(sink.waitForCall(seen, [](NLM_CONNECTIVITY) { return true; })) << "the kernel's answer";
    }
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

// The kernel source, in a network namespace of its own (root only).
TEST(NetworkKernelSourceTest, AVethLinkAndADefaultRouteMakeTheInternet) {
    if (::geteuid() != 0 || Testing::runProgram("/usr/bin/unshare", {"-n", "/usr/bin/true"}).exitCode != 0) {
        GTEST_SKIP() << "needs root and unshare -n to make a network namespace";
    }
    const Testing::ProgramRun run = Testing::runProgram(
        "/usr/bin/unshare", {"-n", Testing::binFolder() + "/tessaril-network-namespace-helper"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("all steps passed"), std::string::npos) << run.out;
}

} // namespace
