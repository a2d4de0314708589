// Registry change notification against the real store under the test root.
//
// "Nothing was signalled" is checked after a barrier: a second key is armed
// and changed, and once its event arrives the notifier has handled every
// change made before (all watches share one inotify queue, read in order).
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Registry.h"

namespace {

// Bound in milliseconds for every wait that expects something to happen: a signal checked through
// Event::signalled, the child's pipe byte in the root-only test, and the child's own wait there. A
// check that fails therefore costs this long instead of hanging the run.
constexpr DWORD kDeadlineMs = 10000;

// An auto-reset event, closed at the end of its scope.
class Event {
public:
    // Both FALSE arguments make the event auto-reset and start it unsignalled. A wait that
    // succeeds also clears it, so each check consumes at most one signal and a later check only
    // sees a signal raised after it.
    Event() : m_handle(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(m_handle); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return m_handle; }
    // signalled waits up to the deadline and is used where a notification must come. signalledNow
    // does not wait at all, so it only means something after settle(), when any signal that was
    // going to come is already set.
    bool signalled() const { return WaitForSingleObject(m_handle, kDeadlineMs) == WAIT_OBJECT_0; }
    bool signalledNow() const { return WaitForSingleObject(m_handle, 0) == WAIT_OBJECT_0; }

private:
    HANDLE m_handle;
};

// Owns one open registry handle and closes it once, through close() or the destructor; copying is
// deleted so two owners can never close the same handle.
class Key {
public:
    Key() = default;
    explicit Key(HKEY key) : m_key(key) {}
    ~Key() { close(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return m_key; }
    // Hands the internal slot to calls that return a handle through an out parameter, such as
    // RegCreateKeyExW. The tests use it only on a Key that holds nothing yet, because whatever the
    // call writes replaces the slot.
    HKEY* out() { return &m_key; }
    // Nulls the handle after closing, so a second close() or the later destructor does nothing.
    // Tests call it early to drop an arming or to free a key for deletion while the object stays
    // in scope.
    void close() {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
            m_key = nullptr;
        }
    }

private:
    HKEY m_key = nullptr;
};

// The current test's own key; SetUp removes what a repeated run left there.
std::wstring testRootPath() {
    // Builds the key path from the running test's name, so each test works in its own subtree
    // under a shared parent and SetUp can wipe it without touching any other test.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Widens the narrow name one char per wchar_t, which matches the text only for ASCII; the test
    // names here are ASCII.
    std::wstring test(info->name(), info->name() + std::strlen(info->name()));
    return L"Software\\TessarilTests\\RegistryNotify\\" + test;
}

// For test OneArmingSignalsOnce and leaf "Key", the path ends in \OneArmingSignalsOnce\Key, a
// sibling of the fixture's Barrier key.
std::wstring testKeyPath(const std::wstring& leaf) {
    return testRootPath() + L"\\" + leaf;
}

// Creates the persistent key with the given rights, or opens it when it exists. A failure is
// recorded as a non-fatal expectation and the handle variable is still returned, null unless the
// call set it, so the test goes on and later calls report their own errors.
HKEY createKey(HKEY parent, const std::wstring& path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    const LSTATUS result = RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                           nullptr, &key, nullptr);
    EXPECT_EQ(result, ERROR_SUCCESS) << "creating a test key";
    return key;
}

// Writes a four-byte REG_DWORD from the local copy of value and returns the status, leaving the
// choice between ASSERT and EXPECT to the caller.
LSTATUS setValue(HKEY key, const wchar_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Counts this process's inotify instances by reading each /proc/self/fd link, since the kernel
// names an inotify descriptor anon_inode:inotify. Returns 0 when /proc/self/fd cannot be opened.
int inotifyInstances() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir != nullptr) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        // readlink does not NUL-terminate its result, so only the returned length is used, and the
        // size passed keeps one byte spare.
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        // The . and .. entries are directories, not links, so readlink fails for them and they are
        // not counted. The directory stream's own descriptor points at a directory and is not
        // counted either.
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == "anon_inode:inotify") {
            ++count;
        }
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return count;
}

class RegistryNotifyTest : public ::testing::Test {
protected:
    // Deletes the test's whole subtree before creating the barrier key, so values or subkeys left
    // by an earlier run of the same test are gone. The barrier is a sibling of the keys the tests
    // watch, so its writes never fall inside their subtree watches.
    void SetUp() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, testRootPath().c_str());
        m_barrierKey.reset(new Key(createKey(HKEY_CURRENT_USER, testKeyPath(L"Barrier"))));
    }

    // Returns once the notifier has handled every change made so far.
    void settle() {
        // Arms the barrier before writing to it, so the write is always covered. An arming ends at
        // its first signal, which is why every call arms again. Once the barrier's event arrives,
        // every change made before the write has been handled, so a zero-timeout check on another
        // event fairly answers "not signalled".
        ASSERT_EQ(RegNotifyChangeKeyValue(m_barrierKey->get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET,
                                          m_barrierEvent.get(), TRUE),
                  ERROR_SUCCESS);
        // Each call writes the next number, 1, 2, 3 and so on, so consecutive ticks are different
        // values.
        ASSERT_EQ(setValue(m_barrierKey->get(), L"Tick", ++m_ticks), ERROR_SUCCESS);
        ASSERT_TRUE(m_barrierEvent.signalled()) << "the barrier key's change never arrived";
    }

private:
    // Held by pointer because Key can be neither copied nor moved, and the key may only be created
    // in SetUp after the old tree is gone.
    std::unique_ptr<Key> m_barrierKey;
    Event m_barrierEvent;
    DWORD m_ticks = 0;
};

// Same fixture under a second suite name, so a suite filter can pick out the tests that fork.
class RegistryNotifyProcessTest : public RegistryNotifyTest {};

// Table-driven check of which kinds of change each filter reports, with and without subtree. Each
// case gets a fresh key prepared with a Sub subkey, a Doomed subkey and an Old value, exactly what
// the actions below change.
TEST_F(RegistryNotifyTest, ChangesAnswerTheirFilters) {
    using Action = std::function<void(HKEY key, HKEY sub)>;
    const Action setInKey = [](HKEY key, HKEY) { EXPECT_EQ(setValue(key, L"V", 7), ERROR_SUCCESS); };
    const Action deleteInKey = [](HKEY key, HKEY) { EXPECT_EQ(RegDeleteValueW(key, L"Old"), ERROR_SUCCESS); };
    // The new subkey's handle closes at once when made goes out of scope; only the creation
    // matters.
    const Action createSubkey = [](HKEY key, HKEY) { Key made(createKey(key, L"Made")); };
    const Action deleteSubkey = [](HKEY key, HKEY) {
        EXPECT_EQ(RegDeleteKeyW(key, L"Doomed"), ERROR_SUCCESS);
    };
    // Flips the mode between 0700 and 0750 so the set always changes something: a key at 0700
    // becomes 0750, and any other mode becomes 0700.
    const Action changeSecurity = [](HKEY key, HKEY) {
        REGISTRY_KEY_SECURITY security{};
        DWORD size = sizeof security;
        ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, &security, &size), ERROR_SUCCESS);
        security.mode = security.mode == 0700 ? 0750 : 0700;
        EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &security), ERROR_SUCCESS);
    };
    const Action setInSubkey = [](HKEY, HKEY sub) { EXPECT_EQ(setValue(sub, L"V", 1), ERROR_SUCCESS); };
    // Creates Sub\A\B in one call, two levels that did not exist when the watch was armed, then
    // writes a value in the deepest one.
    const Action setDeepBelow = [](HKEY key, HKEY) {
        Key deep(createKey(key, L"Sub\\A\\B"));
        EXPECT_EQ(setValue(deep.get(), L"V", 2), ERROR_SUCCESS);
    };

    struct Case {
        const char* name;
        DWORD filter;
        BOOL subtree;
        Action action;
        bool fires;
    };
    // Columns are the case name, the filter, the subtree flag, the action, and whether the event
    // must be signalled. The cases that must not fire pin that a filter passes only its own kind
    // of change.
    const Case cases[] = {
        {"LastSetSeesValueSet", REG_NOTIFY_CHANGE_LAST_SET, FALSE, setInKey, true},
        {"LastSetSeesValueDeleted", REG_NOTIFY_CHANGE_LAST_SET, FALSE, deleteInKey, true},
        {"NameIgnoresValueSet", REG_NOTIFY_CHANGE_NAME, FALSE, setInKey, false},
        {"NameSeesSubkeyCreated", REG_NOTIFY_CHANGE_NAME, FALSE, createSubkey, true},
        {"NameSeesSubkeyDeleted", REG_NOTIFY_CHANGE_NAME, FALSE, deleteSubkey, true},
        {"LastSetIgnoresSubkeyCreated", REG_NOTIFY_CHANGE_LAST_SET, FALSE, createSubkey, false},
        {"SecuritySeesSecurityChange", REG_NOTIFY_CHANGE_SECURITY, FALSE, changeSecurity, true},
        {"AttributesSeeSecurityChange", REG_NOTIFY_CHANGE_ATTRIBUTES, FALSE, changeSecurity, true},
        {"LastSetIgnoresSecurityChange", REG_NOTIFY_CHANGE_LAST_SET, FALSE, changeSecurity, false},
        {"KeyOnlyIgnoresSubkeyValue", REG_NOTIFY_CHANGE_LAST_SET, FALSE, setInSubkey, false},
        {"SubtreeSeesSubkeyValue", REG_NOTIFY_CHANGE_LAST_SET, TRUE, setInSubkey, true},
        {"SubtreeSeesValueInNewDeepSubkey", REG_NOTIFY_CHANGE_LAST_SET, TRUE, setDeepBelow, true},
        {"KeyOnlyIgnoresValueInNewDeepSubkey", REG_NOTIFY_CHANGE_LAST_SET, FALSE, setDeepBelow, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on a key named after it, so one case's watch never sees another case's
        // keys.
        const std::wstring path = testKeyPath(std::wstring(c.name, c.name + std::strlen(c.name)));
        Key key(createKey(HKEY_CURRENT_USER, path));
        Key sub(createKey(key.get(), L"Sub"));
        Key doomed(createKey(key.get(), L"Doomed"));
        // Only Doomed's existence is needed. Its handle is closed so no open handle remains on the
        // key that deleteSubkey removes.
        doomed.close();
        ASSERT_EQ(setValue(key.get(), L"Old", 1), ERROR_SUCCESS);
        // Settles after preparing the key, so the notifier has already handled the setup's own
        // changes. Otherwise one of them could reach the watch armed next and make a not-fires
        // case fire.
        settle();
        Event event;

        // A fresh event per case, so a late signal for an earlier case cannot leak into this one.
        ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), c.subtree, c.filter, event.get(), TRUE), ERROR_SUCCESS);
        c.action(key.get(), sub.get());

        if (c.fires) {
            EXPECT_TRUE(event.signalled());
        } else {
            // For a change that must not be reported, the barrier first proves the notifier has
            // processed it; only then is the zero-timeout check meaningful.
            settle();
            EXPECT_FALSE(event.signalledNow());
        }
    }
}

TEST_F(RegistryNotifyTest, SubtreeFollowsSubkeysCreatedAfterArming) {
    // The new subkey's value is written through a key opened after creation:
    // only a watch added when the subkey appeared can see it.
    Key key(createKey(HKEY_CURRENT_USER, testKeyPath(L"Root")));
    Event event;
    ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE),
              ERROR_SUCCESS);
    Key fresh(createKey(key.get(), L"Fresh"));
    // Settling here proves the creation itself was handled without a signal, before the value
    // write that should signal.
    settle();
    ASSERT_FALSE(event.signalledNow()) << "creating a subkey is no LAST_SET change";

    ASSERT_EQ(setValue(fresh.get(), L"V", 3), ERROR_SUCCESS);
    EXPECT_TRUE(event.signalled());
}

// Two changes under one arming give one signal. The first wait consumes it, and without a new
// arming the second change signals nothing, even once the notifier has caught up.
TEST_F(RegistryNotifyTest, OneArmingSignalsOnce) {
    Key key(createKey(HKEY_CURRENT_USER, testKeyPath(L"Key")));
    Event event;
    ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE),
              ERROR_SUCCESS);

    ASSERT_EQ(setValue(key.get(), L"A", 1), ERROR_SUCCESS);
    ASSERT_EQ(setValue(key.get(), L"B", 2), ERROR_SUCCESS);

    EXPECT_TRUE(event.signalled());
    settle();
    EXPECT_FALSE(event.signalledNow());
}

TEST_F(RegistryNotifyTest, ChangeBeforeRearmingEndsTheNextArming) {
    // A caller that re-arms after handling a notification must not lose what
    // changed meanwhile.
    Key key(createKey(HKEY_CURRENT_USER, testKeyPath(L"Key")));
    Event event;
    ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE),
              ERROR_SUCCESS);
    ASSERT_EQ(setValue(key.get(), L"A", 1), ERROR_SUCCESS);
    ASSERT_TRUE(event.signalled());
    // This change lands after the signal but before the next arming.
    ASSERT_EQ(setValue(key.get(), L"A", 2), ERROR_SUCCESS);
    // Settles so the notifier has surely seen the second change before the re-arming below.
    settle();

    ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE),
              ERROR_SUCCESS);

    // Zero wait: the re-arming must complete at once from the change made before it, not from any
    // later change.
    EXPECT_TRUE(event.signalledNow());
}

// Deleting the watched key through its parent signals the watch, and a later arming on the same
// handle is refused with ERROR_KEY_DELETED.
TEST_F(RegistryNotifyTest, DeletedKeySignalsAndRefusesTheNextArming) {
    Key parent(createKey(HKEY_CURRENT_USER, testKeyPath(L"Parent")));
    Key key(createKey(parent.get(), L"Watched"));
    Event event;
    ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE),
              ERROR_SUCCESS);

    ASSERT_EQ(RegDeleteKeyW(parent.get(), L"Watched"), ERROR_SUCCESS);

    EXPECT_TRUE(event.signalled());
    EXPECT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE),
              static_cast<LSTATUS>(ERROR_KEY_DELETED));
}

// Two handles on one key: the arming belongs to the handle that made it. After that handle is
// closed, a change made through the other handle must signal nothing.
TEST_F(RegistryNotifyTest, ClosingTheKeyDropsItsArming) {
    const std::wstring path = testKeyPath(L"Key");
    Key key(createKey(HKEY_CURRENT_USER, path));
    Key other(createKey(HKEY_CURRENT_USER, path));
    Event event;
    ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE),
              ERROR_SUCCESS);

    key.close();
    ASSERT_EQ(setValue(other.get(), L"V", 1), ERROR_SUCCESS);

    settle();
    EXPECT_FALSE(event.signalledNow());
}

// With no event and asynchronous FALSE, the call blocks its thread until a matching change. result
// is read only after join, which orders the thread's write before the read.
TEST_F(RegistryNotifyTest, SynchronousCallReturnsAfterTheChange) {
    Key key(createKey(HKEY_CURRENT_USER, testKeyPath(L"Key")));
    std::atomic<bool> done{false};
    LSTATUS result = ERROR_INVALID_FUNCTION;
    std::thread waiter([&] {
        result = RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
        done = true;
    });

    // The waiter may not have armed yet: keep changing until it returns.
    DWORD tick = 0;
    // Each poll writes a new value, so one of the writes falls after the waiter armed, however
    // late the waiter starts.
    const bool returned = Testing::waitUntil([&] {
        setValue(key.get(), L"V", ++tick);
        return done.load();
    });

    // Joined before any ASSERT can return, since destroying a joinable std::thread calls
    // std::terminate.
    waiter.join();
    ASSERT_TRUE(returned);
    EXPECT_EQ(result, ERROR_SUCCESS);
}

// The waiter blocks on the key. Closing the handle from this thread must end the wait with
// ERROR_INVALID_HANDLE, even though nothing in the key changes.
TEST_F(RegistryNotifyTest, SynchronousCallEndsWhenItsKeyIsClosed) {
    Key key(createKey(HKEY_CURRENT_USER, testKeyPath(L"Key")));
    Key other(createKey(HKEY_CURRENT_USER, testKeyPath(L"Other")));
    std::atomic<bool> armed{false};
    std::atomic<bool> done{false};
    LSTATUS result = ERROR_INVALID_FUNCTION;
    // Copied before the thread starts, because key.close() nulls the Key's slot; the thread reads
    // only this copy.
    const HKEY watched = key.get();
    std::thread waiter([&] {
        armed = true;
        result = RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
        done = true;
    });
    // Waits until the waiter is about to make its call before closing the key.
    ASSERT_TRUE(Testing::waitUntil([&] { return armed.load(); }));

    // Nothing else changes: closing the handle alone must end the wait.
    key.close();
    const bool returned = Testing::waitUntil([&] { return done.load(); });

    waiter.join();
    ASSERT_TRUE(returned);
    EXPECT_EQ(result, static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
}

// Each case watches a fresh key with the NAME filter and then makes the first volatile subkey,
// Fleeting, either directly in the watched key or in its Child. The event must be signalled in
// every case.
TEST_F(RegistryNotifyTest, FirstVolatileSubkeySignalsAnArmingMadeBeforeIt) {
    struct Case {
        const char* name;
        BOOL subtree;
        bool watchChild; // arm on a child of the key that gets the volatile subkey
    };
    const Case cases[] = {
        {"name", FALSE, false},
        {"subtree", TRUE, false},
        {"subtree of the parent", TRUE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring parentPath = testKeyPath(std::wstring(c.name, c.name + std::strlen(c.name)));
        Key watched(createKey(HKEY_CURRENT_USER, parentPath));
        // In the third case the volatile subkey goes into Child, one level below the watched key,
        // so only a subtree watch can see it. In the other two cases, parent and watched name the
        // same key.
        Key parent(createKey(HKEY_CURRENT_USER, c.watchChild ? parentPath + L"\\Child" : parentPath));
        Event event;
        ASSERT_EQ(
            RegNotifyChangeKeyValue(watched.get(), c.subtree, REG_NOTIFY_CHANGE_NAME, event.get(), TRUE),
            ERROR_SUCCESS);

        Key made;
        ASSERT_EQ(RegCreateKeyExW(parent.get(), L"Fleeting", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, made.out(), nullptr),
                  ERROR_SUCCESS);
        EXPECT_TRUE(event.signalled());
    }
}

// Arms directly on the predefined HKEY_CURRENT_USER handle, without opening it, and expects a new
// direct subkey to be reported.
TEST_F(RegistryNotifyTest, PredefinedRootCanBeWatched) {
    Event event;
    ASSERT_EQ(RegNotifyChangeKeyValue(HKEY_CURRENT_USER, FALSE, REG_NOTIFY_CHANGE_NAME, event.get(), TRUE),
              ERROR_SUCCESS);

    // The probe key sits outside the test's root, so SetUp never removes it. The test deletes it
    // itself after closing its handle.
    Key made(createKey(HKEY_CURRENT_USER, L"TessarilNotifyRootProbe"));

    EXPECT_TRUE(event.signalled());
    made.close();
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"TessarilNotifyRootProbe"), ERROR_SUCCESS);
}

// Each malformed call must fail with the listed code and leave that same code as the thread's last
// error.
TEST_F(RegistryNotifyTest, BadArgumentsAreRefused) {
    Key key(createKey(HKEY_CURRENT_USER, testKeyPath(L"Key")));
    // A second handle on the same key, opened with KEY_SET_VALUE only, so it lacks the right to
    // arm a notification.
    Key setOnly(createKey(HKEY_CURRENT_USER, testKeyPath(L"Key"), KEY_SET_VALUE));
    Event event;
    // closedEvent and closedKey hold handle values that were valid once and are closed before use.
    HANDLE closedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(closedEvent);
    // Opens the same existing key again, so closing this handle leaves key open.
    HKEY closedKey = createKey(HKEY_CURRENT_USER, testKeyPath(L"Key"));
    RegCloseKey(closedKey);

    struct Case {
        const char* name;
        HKEY key;
        DWORD filter;
        HANDLE event;
        BOOL asynchronous;
        DWORD expected;
    };
    // An empty filter, REG_NOTIFY_THREAD_AGNOSTIC with no change kind, and the unknown 0x20 bit
    // are all filter errors giving ERROR_INVALID_PARAMETER. Handle problems give
    // ERROR_INVALID_HANDLE, and a missing right gives ERROR_ACCESS_DENIED.
    const Case cases[] = {
        {"NoEventForAsynchronous", key.get(), REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE,
         ERROR_INVALID_PARAMETER},
        {"EmptyFilter", key.get(), 0, event.get(), TRUE, ERROR_INVALID_PARAMETER},
        {"OnlyThreadAgnostic", key.get(), REG_NOTIFY_THREAD_AGNOSTIC, event.get(), TRUE,
         ERROR_INVALID_PARAMETER},
        {"UnknownFilterBit", key.get(), REG_NOTIFY_CHANGE_LAST_SET | 0x20u, event.get(), TRUE,
         ERROR_INVALID_PARAMETER},
        {"ClosedEvent", key.get(), REG_NOTIFY_CHANGE_LAST_SET, closedEvent, TRUE, ERROR_INVALID_HANDLE},
        {"ClosedKey", closedKey, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE, ERROR_INVALID_HANDLE},
        {"NullKey", nullptr, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE, ERROR_INVALID_HANDLE},
        {"NoNotifyRight", setOnly.get(), REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RegNotifyChangeKeyValue(c.key, FALSE, c.filter, c.event, c.asynchronous),
                  static_cast<LSTATUS>(c.expected));
        // GetLastError is compared with the same expected value, so the call must set the last
        // error to its own return code.
        EXPECT_EQ(GetLastError(), c.expected);
    }
}

TEST_F(RegistryNotifyTest, EveryWatchSharesOneInotifyInstance) {
    // Earlier tests of this program may have started the notifier already.
    const int before = inotifyInstances();
    // Vectors of pointers because Key and Event cannot be moved, which growing a vector of them
    // would need.
    std::vector<std::unique_ptr<Key>> keys;
    std::vector<std::unique_ptr<Event>> events;
    int withFirst = 0;
    // Twenty-four sibling keys, armed alternately without subtree (even i) and with it (odd i).
    // The instance count is sampled right after the first arming, which may be the one that starts
    // the notifier.
    for (int i = 0; i < 24; ++i) {
        keys.emplace_back(new Key(createKey(HKEY_CURRENT_USER, testKeyPath(L"K" + std::to_wstring(i)))));
        events.emplace_back(new Event);
        ASSERT_EQ(RegNotifyChangeKeyValue(keys.back()->get(), i % 2, REG_NOTIFY_CHANGE_LAST_SET,
                                          events.back()->get(), TRUE),
                  ERROR_SUCCESS);
        if (i == 0) {
            withFirst = inotifyInstances();
        }
    }
    settle();

    // The first arming leaves at least one instance and adds at most one. The other twenty-three
    // armings add none, and neither does settle() arming the barrier.
    EXPECT_GE(withFirst, 1);
    EXPECT_LE(withFirst, before + 1);
    EXPECT_EQ(inotifyInstances(), withFirst);
    for (size_t i = 0; i < keys.size(); ++i) {
        // Each key's own change must still reach its own event, so sharing one instance does not
        // mix the watches up.
        ASSERT_EQ(setValue(keys[i]->get(), L"V", 1), ERROR_SUCCESS);
        EXPECT_TRUE(events[i]->signalled()) << "key " << i;
    }
}

// Arms a subtree watch in this process, then forks a child that creates FromChild under the
// watched key and writes a value there. The parent's event must be signalled by a change it did
// not make.
TEST_F(RegistryNotifyProcessTest, ChangeByAnotherProcessSignals) {
    const std::wstring path = testKeyPath(L"Shared");
    Key key(createKey(HKEY_CURRENT_USER, path));
    Event event;
    ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE),
              ERROR_SUCCESS);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so the copied test framework and static objects are not torn
    // down in it: 0 is success, 1 a failed create, 2 a failed set.
    if (child == 0) {
        HKEY own = nullptr;
        const std::wstring sub = path + L"\\FromChild";
        if (RegCreateKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &own,
                            nullptr) != ERROR_SUCCESS) {
            ::_exit(1);
        }
        ::_exit(setValue(own, L"Pid", static_cast<DWORD>(::getpid())) == ERROR_SUCCESS ? 0 : 2);
    }

    // Checked before reaping; waitpid then confirms the child's exit code.
    EXPECT_TRUE(event.signalled());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A user who may not write the administrator's volatile tree cannot make the
// mirror folder that a key's first volatile subkey goes into, so its watch
// waits for that folder (and any missing above it) to appear. Needs root, to
// run the watcher as another user.
TEST_F(RegistryNotifyProcessTest, FirstVolatileSubkeySignalsAWatcherWhoCannotMakeItsFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to watch as another user";
    }
    // parentMirrored decides whether a volatile Sibling exists beside Watched before the child
    // arms, that is, whether only the key's own folder or the folders above it too are missing.
    struct Case {
        const char* name;
        bool parentMirrored; // the watched key's parent has a volatile subkey already
    } const cases[] = {{"the key's own folder missing", true}, {"the folders above it missing too", false}};
    // Static so a repeated run in one process still gets a new number. With the pid also in the
    // path, no case reuses an earlier case's or an earlier run's key.
    static int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring parentPath = L"Software\\TessarilTests\\RegistryNotifyMirror\\" +
                                        std::to_wstring(::getpid()) + L"-" + std::to_wstring(++run);
        const std::wstring path = parentPath + L"\\Watched";
        // A machine key, which SetUp does not clear, so the case removes its keys itself at the
        // end.
        Key watchedKey(createKey(HKEY_LOCAL_MACHINE, path));
        if (c.parentMirrored) {
            Key sibling;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (parentPath + L"\\Sibling").c_str(), 0, nullptr,
                                      REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, sibling.out(), nullptr),
                      ERROR_SUCCESS);
        }
        // The pipe tells the test when the child has armed; the child sends one byte.
        int armed[2] = {-1, -1};
        ASSERT_EQ(::pipe(armed), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(armed[0]);
            // Drops the supplementary groups and the group before the user, since after setuid the
            // process may no longer change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(6);
            }
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
                ::_exit(4);
            }
            HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE) != ERROR_SUCCESS) {
                ::_exit(5);
            }
            const char byte = 1;
            (void)!::write(armed[1], &byte, 1);
            ::_exit(WaitForSingleObject(event, kDeadlineMs) == WAIT_OBJECT_0 ? 0 : 3);
        }
        ::close(armed[1]);
        // The parent closed its write end, so a child that dies before writing gives end of file:
        // poll reports the pipe ready, read returns 0, and childArmed is false.
        pollfd ready{armed[0], POLLIN, 0};
        char byte = 0;
        const bool childArmed =
            ::poll(&ready, 1, static_cast<int>(kDeadlineMs)) == 1 && ::read(armed[0], &byte, 1) == 1;
        ::close(armed[0]);
        // The volatile subkey is made only once the child's watch is in place. Otherwise the
        // child's exit code tells which step failed.
        if (childArmed) {
            Key made;
            EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (path + L"\\Fleeting").c_str(), 0, nullptr,
                                      REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, made.out(), nullptr),
                      ERROR_SUCCESS);
        }
        int status = 0;
        ASSERT_TRUE(Testing::waitForExit(child, status));
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "3: not signalled, 4: cannot open, 5: cannot arm, 6: no user change";
        watchedKey.close();
        // Removes the case's machine keys, volatile ones included.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, parentPath.c_str());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, parentPath.c_str());
    }
}

} // namespace
