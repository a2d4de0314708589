// The bus library seen from outside: the signed "Stanlow.dll" loaded with
// dlopen, its exports bound by name and the table driven as callers do. The
// library logs through its own file logger (switched on through the registry
// before it is loaded, with a threshold that lets every level through), so
// its lines are read from its own log file.
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "abi/PellrowFunctions.h"
#include "abi/StanlowFunctions.h"
#include "diagnostics/CLogging.h"
#include "foundation/CObfuscatedRegKey.h"
#include "foundation/ModuleStatus.h"
#include "ipc/MessageHeader.h"
#include "testing/ProbeJournal.h"
#include "testing/SessionTable.h"
#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Registry.h"
#include "win32/Sessions.h"
#include "win32/Strings.h"

namespace {

struct StanlowProbeContext {
    void (*delivered)(void* argument);
    void* argument;
};

// Adapter for StanlowProbeContext.delivered: `argument` must point at a Testing::Counter, which
// gets one count per call.
void countDelivery(void* argument) {
    static_cast<Testing::Counter*>(argument)->add();
}

// Subscriber callback whose context must be a Testing::Counter. It counts each delivery and
// returns 0, not a failure code.
uint32_t countingCallback(void* context, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                          const wchar_t*) {
    static_cast<Testing::Counter*>(context)->add();
    return 0;
}

// Reply callback that ignores everything. It is used where only the status returned by Request
// matters, and as a known function pointer for ReleaseReplyCallback.
uint32_t replyCallback(void*, uint64_t, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                       const wchar_t*, uint32_t) {
    return 0;
}

// A caller that lets go of its last handle from inside the engine's own call.
struct ReleasingCaller {
    // Table used to release from inside the callback; set before the handle is created.
    const StanlowFunctions* table = nullptr;
    // The caller's only handle, so the release made in the callback is the last one and ends the
    // engine.
    StanlowHandle* handle = nullptr;
    // Starts as all ones, so a release that never ran cannot pass for status 0.
    uint32_t releaseStatus = 0xFFFFFFFFu;
    // Bumped after releaseStatus is stored; the test waits on it before reading the status.
    Testing::Counter released;
};

// Runs on whichever engine thread delivers the message. It drops the last handle from there and
// records the status, so the test sees whether that release returned without joining its own
// thread.
uint32_t releaseFromSubscriber(void* context, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                               const wchar_t*) {
    auto* caller = static_cast<ReleasingCaller*>(context);
    caller->releaseStatus = caller->table->StanlowRelease(caller->handle);
    caller->released.add();
    return 0;
}

// Time-out variant of releaseFromSubscriber: only MODULE_STATUS_TIMEOUT triggers the release, and
// any other status leaves the handle alone.
uint32_t releaseFromTimeout(void* context, uint64_t, const StanlowMessageHeader*, const wchar_t*,
                            const wchar_t*, const wchar_t*, uint32_t status) {
    auto* caller = static_cast<ReleasingCaller*>(context);
    if (status == MODULE_STATUS_TIMEOUT) {
        caller->releaseStatus = caller->table->StanlowRelease(caller->handle);
        caller->released.add();
    }
    return 0;
}

// A caller whose time-out callback takes a new handle while another thread
// lets go of the last one.
struct CreatingCaller {
    // Table for the StanlowCreate made from inside the time-out callback.
    const StanlowFunctions* table = nullptr;
    // Bumped once the callback is running on the reply worker; the test waits on it before
    // starting the release.
    Testing::Counter inside;
    // Bumped by the test once the last release has logged its stop line, so the create starts
    // while the release is under way.
    Testing::Counter go;
    Testing::Counter createDone;
    // Whether createDone arrived within Counter::waitFor's wait; false means the create stayed
    // blocked.
    bool createdInTime = false;
    // All ones until the creator thread stores the real status.
    uint32_t createStatus = 0xFFFFFFFFu;
    StanlowHandle* created = nullptr;
    // Started inside the callback and joined by the test after the releaser, because the callback
    // returns without joining it.
    std::thread creator;
};

// Time-out callback that announces itself through `inside`, then waits for `go`. Its result is
// ignored, so the callback proceeds even if `go` never comes. It then creates a handle while the
// last release is stopping the engine.
uint32_t createFromTimeout(void* context, uint64_t, const StanlowMessageHeader*, const wchar_t*,
                           const wchar_t*, const wchar_t*, uint32_t status) {
    auto* caller = static_cast<CreatingCaller*>(context);
    if (status != MODULE_STATUS_TIMEOUT) {
        return 0;
    }
    caller->inside.add();
    (void)caller->go.waitFor(1);
    // On a thread of its own, so that a create that blocks fails the test
    // instead of hanging it.
    caller->creator = std::thread([caller] {
        caller->createStatus = caller->table->StanlowCreate(&caller->created);
        caller->createDone.add();
    });
    // If the release held the process mutex while joining this worker, the create would stay
    // blocked here and createdInTime would stay false. That is the deadlock the test checks for.
    caller->createdInTime = caller->createDone.waitFor(1);
    return 0;
}

// Subscriber that takes requests and never answers, so requests to its name end in a time-out.
uint32_t ignoreRequest(void*, const StanlowMessageHeader*, const wchar_t*, const wchar_t*, const wchar_t*) {
    return 0;
}

// A subscriber that answers each request on its handle with a reply.
struct Answerer {
    // Table used to publish the reply from inside the callback.
    const StanlowFunctions* table = nullptr;
    // Handle the reply is published on; the same handle holds the subscription.
    StanlowHandle* handle = nullptr;
    // Counts answered requests; the test waits for the first one.
    Testing::Counter answered;
};

// Turns the request header into a reply header. The request's message id becomes the correlation
// id, and its route moves to replyRoute while route is cleared. Its publish time moves to
// requestTime, and the reply's own message id and publish time are zeroed.
uint32_t answerRequest(void* context, const StanlowMessageHeader* header, const wchar_t*, const wchar_t*,
                       const wchar_t*) {
    auto* answerer = static_cast<Answerer*>(context);
    Brevant::MessageHeader reply = *header;
    // Plain assignment: the copied request flags are dropped and only the reply bit is set.
    reply.flags = 1u << Brevant::kReplyFlag;
    std::memcpy(reply.correlationId, header->messageId, sizeof reply.correlationId);
    std::memset(reply.messageId, 0, sizeof reply.messageId);
    std::memcpy(reply.replyRoute, header->route, sizeof reply.replyRoute);
    std::memset(reply.route, 0, sizeof reply.route);
    reply.requestTime = header->publishTime;
    reply.publishTime = 0;
    answerer->table->Publish(answerer->handle, &reply, L"StanlowDll.Hosted.Answer", L"StanlowDllTest", L"{}");
    answerer->answered.add();
    return 0;
}

// Counts only time-outs; a reply or any other status leaves the counter alone.
uint32_t countTimeOut(void* context, uint64_t, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                      const wchar_t*, uint32_t status) {
    if (status == MODULE_STATUS_TIMEOUT) {
        static_cast<Testing::Counter*>(context)->add();
    }
    return 0;
}

// What a subscriber saw of each message: its name and the session it was stamped for.
struct SessionStamps {
    // Guards `seen`, since deliveries can arrive on several engine threads at once.
    std::mutex mutex;
    // One (message name, header sessionId) pair per delivery, in arrival order.
    std::vector<std::pair<std::wstring, uint32_t>> seen;
    // Bumped after the pair is stored, so waitFor(n) means n pairs are in `seen`.
    Testing::Counter count;
};

// Stores the pair under the mutex, then counts outside the lock, so a waiter that then locks finds
// the entry already there.
uint32_t recordSession(void* context, const StanlowMessageHeader* header, const wchar_t* name, const wchar_t*,
                       const wchar_t*) {
    auto* stamps = static_cast<SessionStamps*>(context);
    {
        const std::lock_guard<std::mutex> lock(stamps->mutex);
        stamps->seen.emplace_back(name, header->sessionId);
    }
    stamps->count.add();
    return 0;
}

// Native path of the log root under the common data folder, or an empty string when the folder
// lookup fails. SetUpTestSuite asserts against the empty case.
std::string logRoot() {
    ETWLogging::CLogging logger;
    wchar_t folder[4096];
    if (logger.GetCommonDataFolder(folder, 4096) != 0) {
        return {};
    }
    return Platform::nativePath(std::wstring(folder) + L"\\Ostrel\\QVLOGS");
}

class StanlowDllTest : public ::testing::Test {
protected:
    // Runs once before any test. The registry value and log.ini are written before the dlopen,
    // since the library picks its logger when it is loaded. An ASSERT failure returns from this
    // function early.
    static void SetUpTestSuite() {
        // The file logger for every library loaded from now on.
        Halvard::CObfuscatedRegKey logging;
        ASSERT_EQ(logging.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Logging"), 0u);
        ASSERT_EQ(logging.SetDWORDValue(L"Logging Mechanism", 1), 0u);
        // Every level passes: the reference-count lines are at level Normal.
        const std::string root = logRoot();
        ASSERT_FALSE(root.empty());
        // The parent folder is the part before the last '/'. It is made first because mkdir does
        // not create missing parents; errors from an existing folder are ignored.
        const std::string ostrel = root.substr(0, root.rfind('/'));
        ::mkdir(ostrel.c_str(), 0755);
        ::mkdir(root.c_str(), 01777);
        ::chmod(root.c_str(), 01777);
        // The temporary stream is flushed and closed at the end of this statement, before the
        // library is loaded.
        std::ofstream(root + "/log.ini") << "[Config]\nSeverity=1\nOptions=48\n";

        // RTLD_NOW resolves every symbol at load, so a missing dependency fails this assert.
        // RTLD_LOCAL keeps the library's symbols out of the global lookup.
        s_library = ::dlopen((Testing::binFolder() + "/Stanlow.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_library, nullptr) << ::dlerror();
        s_createObject = reinterpret_cast<StanlowCreateObjectFunction>(::dlsym(s_library, "CreateObject"));
        ASSERT_NE(s_createObject, nullptr);
        // The table for the current interface version; every test uses this pointer.
        s_table = s_createObject(STANLOW_INTERFACE_VERSION);
        ASSERT_NE(s_table, nullptr);
    }

    // Stanlow.dll stays mapped (it is never unloaded); the handle goes.
    static void TearDownTestSuite() {
        // Guarded so a failed SetUpTestSuite leaves nothing to close.
        if (s_library != nullptr) {
            ::dlclose(s_library);
            s_library = nullptr;
        }
    }

    // The lines of the library's log file so far.
    static std::vector<std::wstring> logLines() {
        // Reads the whole log file as raw bytes. A missing file gives an empty string and so no
        // lines.
        std::ifstream in(logRoot() + "/_no_group/Stanlow/Stanlow__no_host000.log", std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        std::string bytes = content.str();
        // A UTF-16LE byte-order mark is dropped before decoding, so it does not start the first
        // line.
        if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE", 2) == 0) {
            bytes.erase(0, 2);
        }
        const std::wstring text = Platform::fromUtf16Le(bytes);
        std::vector<std::wstring> lines;
        size_t start = 0;
        // Splits on CRLF and keeps each terminator with its line; a last line without CRLF is kept
        // whole. For example, "a\r\nb" gives "a\r\n" and "b".
        while (start < text.size()) {
            size_t end = text.find(L"\r\n", start);
            end = end == std::wstring::npos ? text.size() : end + 2;
            lines.push_back(text.substr(start, end - start));
            start = end;
        }
        return lines;
    }

    // How many lines carry all of `parts`.
    static size_t countLines(const std::vector<std::wstring>& parts) {
        // The file is read again on each call and holds lines from every earlier test. Callers
        // therefore compare against a count taken before, or use at-least checks.
        size_t count = 0;
        for (const std::wstring& line : logLines()) {
            bool all = true;
            for (const std::wstring& part : parts) {
                // A line counts only if every part occurs in it, in any order; an empty list
                // counts every line.
                all = all && line.find(part) != std::wstring::npos;
            }
            count += all ? 1 : 0;
        }
        return count;
    }

    // Stays set until TearDownTestSuite; null if the load failed.
    static inline void* s_library = nullptr;
    // The CreateObject export, kept so tests can ask for other interface versions.
    static inline StanlowCreateObjectFunction s_createObject = nullptr;
    static inline const StanlowFunctions* s_table = nullptr;
};

TEST_F(StanlowDllTest, ExportsAnswerTheirVersionAndTheTableUpToIt) {
    auto versionNum = reinterpret_cast<StanlowGetVersionNumFunction>(::dlsym(s_library, "GetVersionNum"));
    auto versionStr = reinterpret_cast<StanlowGetVersionStrFunction>(::dlsym(s_library, "GetVersionStr"));
    auto releaseObject = reinterpret_cast<StanlowReleaseObjectFunction>(::dlsym(s_library, "ReleaseObject"));
    ASSERT_NE(versionNum, nullptr);
    ASSERT_NE(versionStr, nullptr);
    ASSERT_NE(releaseObject, nullptr);
    // The version number and version string are both checked against fixed values.
    EXPECT_EQ(versionNum(), 2001000u);
    EXPECT_STREQ(versionStr(), "2.1.0");
    // s_table is still used by the later tests after this call, so ReleaseObject must leave the
    // table usable.
    releaseObject();

    struct Case {
        uint32_t version;
        bool table;
    };
    // Every version up to 2001000 yields the table, including 0 and 1; 2001001 and UINT32_MAX get
    // null.
    const Case cases[] = {{0, true}, {1, true}, {2001000, true}, {2001001, false}, {UINT32_MAX, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const StanlowFunctions* table = s_createObject(c.version);
        EXPECT_EQ(table != nullptr, c.table);
        if (table != nullptr) {
            // Each accepted version returns the very same pointer as s_table.
            EXPECT_EQ(table, s_table) << "one static table";
        }
    }
    // No other symbol leaves the library.
    EXPECT_EQ(::dlsym(s_library, "_ZN7Brevant13createStanlowERPNS_11StanlowImplE"), nullptr);
}

TEST_F(StanlowDllTest, NullHandlesGetInvalidParameterAndTheirLogLines) {
    const StanlowFunctions& t = *s_table;
    struct Case {
        const wchar_t* entry;
        uint32_t result;
        uint32_t expected;
        const wchar_t* line; // null: no line of its own
    };
    // Every call runs while the array is built, in this order, before the loop checks any result.
    // Subscribe and SubscribeFilter return a subscription id rather than a status, so 0 is their
    // refusal.
    const Case cases[] = {
        {L"StanlowCreate", t.StanlowCreate(nullptr), MODULE_STATUS_INVALID_PARAMETER,
         L"Invalid handle address."},
        {L"StanlowRelease", t.StanlowRelease(nullptr), MODULE_STATUS_INVALID_PARAMETER, L"Invalid handle."},
        {L"Publish", t.Publish(nullptr, nullptr, L"a", L"b", L"c"), MODULE_STATUS_INVALID_PARAMETER,
         L"Invalid handle."},
        {L"Request", t.Request(nullptr, 1, nullptr, replyCallback, nullptr, L"a", L"b", L"c", 10),
         MODULE_STATUS_INVALID_PARAMETER, L"Invalid handle."},
        {L"Subscribe", t.Subscribe(nullptr, nullptr, countingCallback, L"a"), 0u, L"Invalid handle."},
        {L"SubscribeFilter", t.SubscribeFilter(nullptr, nullptr, countingCallback, L"a"), 0u,
         L"Invalid handle."},
        {L"Unsubscribe", t.Unsubscribe(nullptr, 1), MODULE_STATUS_INVALID_PARAMETER, L"Invalid handle."},
        {L"ReleaseReplyCallback", t.ReleaseReplyCallback(nullptr, replyCallback),
         MODULE_STATUS_INVALID_PARAMETER, nullptr},
        {L"PublishAsActiveSession", t.PublishAsActiveSession(nullptr, nullptr, L"a", L"b", L"c"),
         MODULE_STATUS_INVALID_PARAMETER, L"Invalid handle."},
        {L"RequestAsActiveSession",
         t.RequestAsActiveSession(nullptr, 1, nullptr, replyCallback, nullptr, L"a", L"b", L"c", 10),
         MODULE_STATUS_INVALID_PARAMETER, L"Invalid handle."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Platform::toUtf8(c.entry));
        EXPECT_EQ(c.result, c.expected);
        // Used only for the ReleaseReplyCallback case, which must not log any "Invalid handle"
        // error line.
        const size_t lines = countLines({L"(Error)", c.entry, L"Invalid handle"});
        if (c.line != nullptr) {
            // At least one, since earlier tests may already have logged the same line.
            EXPECT_GE(countLines({L"(Error)", c.entry, c.line}), 1u);
        } else {
            EXPECT_EQ(lines, 0u);
        }
    }
}

TEST_F(StanlowDllTest, TwoHandlesShareOneEngineThatTheLastReleaseEnds) {
    const StanlowFunctions& t = *s_table;
    StanlowHandle* first = nullptr;
    StanlowHandle* second = nullptr;
    // Two creates: the first starts the engine and the second adds a reference to it.
    ASSERT_EQ(t.StanlowCreate(&first), 0u);
    ASSERT_EQ(t.StanlowCreate(&second), 0u);
    EXPECT_NE(first, second);

    // What one handle subscribes, the other's publication reaches: one engine.
    Testing::Counter delivered;
    // A nonzero id means the subscription was taken.
    const uint32_t id = t.Subscribe(first, &delivered, countingCallback, L"StanlowDll.Shared");
    ASSERT_NE(id, 0u);
    ASSERT_EQ(t.Publish(second, nullptr, L"StanlowDll.Shared", nullptr, nullptr), 0u)
        << "null strings are empty";
    // Delivery is asynchronous; waitFor waits for the counter to reach this total.
    ASSERT_TRUE(delivered.waitFor(1));

    // Releasing one leaves the engine running for the other.
    EXPECT_EQ(t.StanlowRelease(first), 0u);
    // `first` is already released, yet its subscription still gets this message through the engine
    // that `second` keeps alive.
    ASSERT_EQ(t.Publish(second, nullptr, L"StanlowDll.Shared", L"p", L"{}"), 0u);
    ASSERT_TRUE(delivered.waitFor(2));
    EXPECT_EQ(t.StanlowRelease(second), 0u);

    // At-least counts because the log is shared: two creates and two releases, with the engine
    // made once and ended once.
    EXPECT_GE(countLines({L"First reference. Creating stanlow instance."}), 1u);
    EXPECT_GE(countLines({L"Incrementing stanlow reference count."}), 2u);
    EXPECT_GE(countLines({L"Decrementing stanlow reference count."}), 2u);
    EXPECT_GE(countLines({L"Reference count has decreased to 0. Stopping and destroying stanlow instance."}),
              1u);

    // A later create builds a fresh engine; the old subscription is gone with the old one.
    StanlowHandle* again = nullptr;
    ASSERT_EQ(t.StanlowCreate(&again), 0u);
    // The new engine has no subscription for this name, so the request is refused at once instead
    // of timing out.
    EXPECT_EQ(t.Request(again, 7, nullptr, replyCallback, nullptr, L"StanlowDll.Shared", L"p", L"{}", 1000),
              MODULE_STATUS_NO_SUBSCRIBERS);
    EXPECT_EQ(t.StanlowRelease(again), 0u);
}

// A program that loaded the bus library by path and hosts modules through the
// supervisor library: the supervisor's trusted load of the bus library must
// take the program's object, so modules and program share one engine.
TEST_F(StanlowDllTest, ModulesHostedByTheSupervisorLibraryShareTheProgramsEngine) {
    const StanlowFunctions& t = *s_table;
    Answerer answerer;
    answerer.table = s_table;
    // The program's handle is taken before the supervisor library is loaded, so the engine already
    // exists.
    ASSERT_EQ(t.StanlowCreate(&answerer.handle), 0u);
    ASSERT_NE(t.Subscribe(answerer.handle, &answerer, answerRequest, L"StanlowDll.Hosted.Ask"), 0u);
    // Baseline count; an engine made by the supervisor would raise it.
    const size_t enginesBefore = countLines({L"First reference. Creating stanlow instance."});

    void* supervisorLibrary =
        ::dlopen((Testing::binFolder() + "/Pellrow.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(supervisorLibrary, nullptr) << ::dlerror();
    auto createObject =
        reinterpret_cast<PellrowCreateObjectFunction>(::dlsym(supervisorLibrary, "CreateObject"));
    ASSERT_NE(createObject, nullptr);
    const PellrowFunctions* supervisor = createObject(kPellrowInterfaceVersion);
    ASSERT_NE(supervisor, nullptr);

    // The probe module asks the program at its start and subscribes to what
    // the program asks it.
    const std::string group = "StanlowDllTest_Hosted";
    // Drops journal lines left over from an earlier run of this group.
    ProbeJournal::clear(group);
    // Control lines read by the probe module: a request to the program's name and a subscription
    // the program will send to.
    ASSERT_TRUE(ProbeJournal::writeControl(
        group, {"request=StanlowDll.Hosted.Ask;10000", "subscribe=StanlowDll.Hosted.Hello"}));
    const std::wstring name = Platform::fromUtf8(group);
    const std::wstring bin = Platform::fromUtf8(Testing::binFolder());
    const wchar_t* searchPaths[] = {bin.c_str()};
    // The only module record, named after the group. AppConfigRecord gives it the bin folder as
    // its one search path, where ProbeModule.dll is looked up.
    const ModuleDefinitionRecord probe{
        1, name.c_str(), L"", L"", L"ProbeModule.dll", L"", name.c_str(), 0, nullptr, 0, nullptr, L""};
    const AppConfigRecord config{1, L"StanlowDllTest", 1, searchPaths, 1, &probe};
    PellrowHandle* host = nullptr;
    ASSERT_EQ(supervisor->PellrowCreate(&host, 0), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(supervisor->PellrowInitializeV3(host, &config, 0, nullptr), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(supervisor->PellrowStart(host), MODULE_STATUS_SUCCESS);

    // The probe journals a Reply line only after its request reached answerRequest and the reply
    // came back.
    EXPECT_TRUE(ProbeJournal::waitForLine(group, "Reply|0|StanlowDll.Hosted.Answer"))
        << "the module's request reached the program's subscriber and its reply came back";
    EXPECT_TRUE(answerer.answered.waitFor(1));
    Testing::Counter timedOut;
    // The last argument is the time-out given to Request; the probe never answers, so countTimeOut
    // fires.
    EXPECT_EQ(t.Request(answerer.handle, 1, &timedOut, countTimeOut, nullptr, L"StanlowDll.Hosted.Hello",
                        L"StanlowDllTest", L"hello", 100),
              MODULE_STATUS_SUCCESS)
        << "the program's request finds the module's subscription";
    EXPECT_TRUE(ProbeJournal::waitForLine(group, "Message|StanlowDll.Hosted.Hello|hello"));
    EXPECT_TRUE(timedOut.waitFor(1)) << "the probe does not answer: the request times out";
    // An equal count means the hosted modules used the program's engine instead of making a new
    // one.
    EXPECT_EQ(countLines({L"First reference. Creating stanlow instance."}), enginesBefore)
        << "the supervisor used the program's engine, it made none of its own";

    // The host is stopped and released before its library is closed. The program's handle goes
    // last, so the engine outlives the hosted module.
    EXPECT_EQ(supervisor->PellrowStop(host), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(supervisor->PellrowRelease(host), MODULE_STATUS_SUCCESS);
    ::dlclose(supervisorLibrary);
    EXPECT_EQ(t.StanlowRelease(answerer.handle), 0u);
    ProbeJournal::clear(group);
}

TEST_F(StanlowDllTest, BadSubscriptionsAndUnknownIdsAreHarmless) {
    const StanlowFunctions& t = *s_table;
    StanlowHandle* handle = nullptr;
    ASSERT_EQ(t.StanlowCreate(&handle), 0u);
    Testing::Counter unused;
    struct Case {
        const char* name;
        uint32_t result;
        uint32_t expected;
    };
    // All calls run on one live handle while the array is built. Each bad subscription is refused
    // with id 0, and a request without a callback gets INVALID_PARAMETER. An unknown subscription
    // id unsubscribes with status 0, while an unknown reply callback gets NOT_FOUND.
    const Case cases[] = {
        {"filter made of one opening parenthesis", t.SubscribeFilter(handle, &unused, countingCallback, L"("),
         0u},
        {"null callback", t.Subscribe(handle, &unused, nullptr, L"StanlowDll.Null"), 0u},
        {"null filter callback", t.SubscribeFilter(handle, &unused, nullptr, L".*"), 0u},
        {"request with a null callback",
         t.Request(handle, 1, nullptr, nullptr, nullptr, L"StanlowDll.Null", nullptr, nullptr, 10),
         MODULE_STATUS_INVALID_PARAMETER},
        {"unsubscribe of an id never issued", t.Unsubscribe(handle, 987654), 0u},
        {"release of an unknown reply callback", t.ReleaseReplyCallback(handle, replyCallback),
         MODULE_STATUS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
    EXPECT_EQ(t.StanlowRelease(handle), 0u);
}

TEST_F(StanlowDllTest, SubscriberModuleIsTheFileNameOfTheLibraryHoldingTheCallback) {
    // The callback must live in this separate library, since the bus records the module file name
    // of the library holding the callback.
    void* probe = ::dlopen((Testing::binFolder() + "/StanlowProbe.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << ::dlerror();
    auto callbackOf = reinterpret_cast<StanlowMessageCallback (*)()>(::dlsym(probe, "StanlowProbeCallback"));
    ASSERT_NE(callbackOf, nullptr);

    const StanlowFunctions& t = *s_table;
    StanlowHandle* handle = nullptr;
    ASSERT_EQ(t.StanlowCreate(&handle), 0u);
    Testing::Counter delivered;
    // The probe's callback gets this context and calls countDelivery(&delivered) through it.
    StanlowProbeContext context{&countDelivery, &delivered};
    const uint32_t id = t.Subscribe(handle, &context, callbackOf(), L"StanlowDll.Probe");
    ASSERT_NE(id, 0u);
    ASSERT_EQ(t.Publish(handle, nullptr, L"StanlowDll.Probe", L"p", L"{}"), 0u);
    ASSERT_TRUE(delivered.waitFor(1));
    // The probe answers with a failure code, and the bus logs it with the
    // module it recorded. The line is written after the callback returned;
    // releasing the engine flushes its deliveries first.
    EXPECT_EQ(t.Unsubscribe(handle, static_cast<int32_t>(id)), 0u);
    EXPECT_EQ(t.StanlowRelease(handle), 0u);
    // The trailing space after the file name keeps a longer module name that starts with
    // StanlowProbe.dll from matching.
    EXPECT_EQ(countLines({L"Callback returned error.", L"StanlowDll.Probe", L"Module: StanlowProbe.dll "}),
              1u);
    ::dlclose(probe);
}

// Teardown joins the engine's threads, so the last release from one of them
// hands stop and destruction to a thread of their own; the next create then
// builds a fresh engine.
TEST_F(StanlowDllTest, LastReleaseOnAnEngineThreadDoesNotJoinItself) {
    const StanlowFunctions& t = *s_table;
    struct Case {
        const char* name;
        bool timeout;
    };
    const Case cases[] = {{"from a subscriber on a pool thread", false},
                          {"from a time-out on the reply worker", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleasingCaller caller;
        caller.table = s_table;
        // The caller's only handle; the release inside the callback is the last one.
        ASSERT_EQ(t.StanlowCreate(&caller.handle), 0u);
        if (c.timeout) {
            // The silent subscriber lets the request with time-out 50 expire, so
            // releaseFromTimeout runs on the reply worker.
            ASSERT_NE(t.Subscribe(caller.handle, nullptr, ignoreRequest, L"StanlowDll.Silent"), 0u);
            ASSERT_EQ(t.Request(caller.handle, 1, &caller, releaseFromTimeout, nullptr, L"StanlowDll.Silent",
                                L"p", L"{}", 50),
                      0u);
        } else {
            ASSERT_NE(t.Subscribe(caller.handle, &caller, releaseFromSubscriber, L"StanlowDll.Release"), 0u);
            ASSERT_EQ(t.Publish(caller.handle, nullptr, L"StanlowDll.Release", L"p", L"{}"), 0u);
        }
        // Blocks until the callback has released; if the release had joined its own thread, this
        // wait would fail.
        ASSERT_TRUE(caller.released.waitFor(1));
        EXPECT_EQ(caller.releaseStatus, 0u);

        StanlowHandle* fresh = nullptr;
        // The create must go through while the handed-off teardown may still be running, and must
        // make a new engine. That new engine knows no subscription for the old name.
        ASSERT_EQ(t.StanlowCreate(&fresh), 0u);
        EXPECT_EQ(
            t.Request(fresh, 2, nullptr, replyCallback, nullptr, L"StanlowDll.Release", L"p", L"{}", 1000),
            MODULE_STATUS_NO_SUBSCRIBERS)
            << "a fresh engine without the old subscriptions";
        EXPECT_EQ(t.StanlowRelease(fresh), 0u);
    }
}

// Stopping joins the reply worker: the last release must not hold the
// process mutex meanwhile, or a time-out callback that calls StanlowCreate
// waits for the releaser while the releaser waits for it.
TEST_F(StanlowDllTest, TimeOutCallbackMayCreateWhileTheLastReleaseStops) {
    const StanlowFunctions& t = *s_table;
    CreatingCaller caller;
    caller.table = s_table;
    StanlowHandle* handle = nullptr;
    ASSERT_EQ(t.StanlowCreate(&handle), 0u);
    // The silent subscriber means the request's only outcome is a time-out, which
    // createFromTimeout needs.
    ASSERT_NE(t.Subscribe(handle, nullptr, ignoreRequest, L"StanlowDll.Recreate"), 0u);
    ASSERT_EQ(
        t.Request(handle, 3, &caller, createFromTimeout, nullptr, L"StanlowDll.Recreate", L"p", L"{}", 0),
        0u);
    // The callback is now on the reply worker, waiting for `go`.
    ASSERT_TRUE(caller.inside.waitFor(1));

    const std::vector<std::wstring> stopping = {
        L"Reference count has decreased to 0. Stopping and destroying stanlow instance."};
    // Baseline, because the shared log may already hold stop lines from earlier tests.
    const size_t before = countLines(stopping);
    // The release is on its own thread because its stop blocks joining the reply worker until the
    // callback returns.
    std::thread releaser([&] { EXPECT_EQ(t.StanlowRelease(handle), 0u); });
    // The line is written just before the engine is stopped.
    EXPECT_TRUE(Testing::waitUntil([&] { return countLines(stopping) > before; }));
    // Sent only after the stop line appears, so the callback's create overlaps the release.
    caller.go.add();
    releaser.join(); // its stop joined the reply worker, which made the creator
    caller.creator.join();

    EXPECT_TRUE(caller.createdInTime) << "StanlowCreate waited for the release that waited for the callback";
    EXPECT_EQ(caller.createStatus, 0u);
    // Null when the create failed or never finished; otherwise this handle belongs to the fresh
    // engine and is released here.
    if (caller.created != nullptr) {
        EXPECT_EQ(t.StanlowRelease(caller.created), 0u);
    }
}

// The engine finds the active session through the platform's real session
// list: here the session table of the test root, with session 3 active on
// the console and session 5 disconnected.
TEST_F(StanlowDllTest, ActiveSessionEntriesStampTheTablesActiveSession) {
    DWORD own = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own));
    // Skipped unless this process runs in session 0; the expected stamps below assume that own
    // session.
    if (own != 0) {
        GTEST_SKIP() << "this process belongs to user session " << own << ", not to the services' session";
    }
    Testing::TableSessions table;
    // Session 3 is written as active on the console and session 5 as disconnected, so session 3 is
    // the only active session.
    ASSERT_TRUE(table.write("3", "user=alice\nstate=active\nconsole=1\n"));
    ASSERT_TRUE(table.write("5", "user=bob\nstate=disconnected\n"));
    const StanlowFunctions& t = *s_table;
    StanlowHandle* handle = nullptr;
    ASSERT_EQ(t.StanlowCreate(&handle), 0u);
    SessionStamps stamps;
    ASSERT_NE(t.Subscribe(handle, &stamps, recordSession, L"StanlowDll.Active"), 0u);
    // Also subscribes to the announcement name for session 3, so announcements land in `stamps`
    // too.
    ASSERT_NE(t.Subscribe(handle, &stamps, recordSession, L"Session.Active.3"), 0u);

    EXPECT_EQ(t.PublishAsActiveSession(handle, nullptr, L"StanlowDll.Active", L"p", L"{}"), 0u);
    EXPECT_EQ(t.RequestAsActiveSession(handle, 1, nullptr, replyCallback, nullptr, L"StanlowDll.Active", L"p",
                                       L"{}", 60000),
              0u);
    // Four deliveries: each of the two calls yields one message and one announcement.
    ASSERT_TRUE(stamps.count.waitFor(4));
    {
        const std::lock_guard<std::mutex> lock(stamps.mutex);
        // Delivery order across engine threads is not fixed, so pairs are sorted by name and then
        // session before comparing.
        std::sort(stamps.seen.begin(), stamps.seen.end());
        const std::vector<std::pair<std::wstring, uint32_t>> expected = {{L"Session.Active.3", 0},
                                                                         {L"Session.Active.3", 0},
                                                                         {L"StanlowDll.Active", 3},
                                                                         {L"StanlowDll.Active", 3}};
        EXPECT_EQ(stamps.seen, expected)
            << "each announcement carries the own session, each message session 3";
    }

    // Without an active session both entries refuse, each with its line.
    const std::wstring noActive = L"Unable to publish as active session. No active session exists.";
    const size_t before = countLines({L"(Error)", noActive});
    // With session 3 disconnected too, no session in the table is active.
    ASSERT_TRUE(table.write("3", "user=alice\nstate=disconnected\nconsole=1\n"));
    EXPECT_EQ(t.PublishAsActiveSession(handle, nullptr, L"StanlowDll.Active", L"p", L"{}"),
              MODULE_STATUS_SESSION_INVALID);
    EXPECT_EQ(t.RequestAsActiveSession(handle, 2, nullptr, replyCallback, nullptr, L"StanlowDll.Active", L"p",
                                       L"{}", 60000),
              MODULE_STATUS_SESSION_INVALID);
    // Exactly two new error lines, one for each refused call.
    EXPECT_EQ(countLines({L"(Error)", noActive}), before + 2);
    EXPECT_EQ(t.StanlowRelease(handle), 0u);
    // Taken after the release, so no callback can still add to `seen`.
    const std::lock_guard<std::mutex> lock(stamps.mutex);
    EXPECT_EQ(stamps.seen.size(), 4u) << "nothing refused was delivered";
}

} // namespace
