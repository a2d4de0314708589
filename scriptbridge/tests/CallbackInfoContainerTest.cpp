// The callback registry over the process's interface table: script functions
// registered on a script thread, fetched and called from a worker in the
// multi-threaded apartment, revoked so that their counts return to the start.
// Failures of the table itself come from a scripted table behind the
// wrapper's creation seam: the real one cannot be made to fail on demand.
#include "scriptbridge/CallbackInfoContainer.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/ScriptHost.h"

namespace {

using QvStanwickHookImpl::CCallbackInfoContainer;
using QvStanwickHookImpl::CGitWrapper;
using QvStanwickHookImpl::CMarshaller;
using QvStanwickHookImpl::DispatchList;
using Testing::ScriptFunction;
using Testing::ScriptThread;

// An interface table whose cookies and failures a test chooses. It keeps
// the object without a reference (its objects live as long as the test).
class ScriptedTable final : public IGlobalInterfaceTable {
public:
    // The table is a member of the fixture and outlives every use, so reference counting is faked
    // with fixed return values.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* object, REFIID, DWORD* cookie) override {
        const std::lock_guard<std::mutex> guard(mutex);
        // The counter is raised before the comparison, so counting starts at 1, and the default 0
        // never matches and never fails.
        if (failRegisterAt == ++registers) {
            return E_OUTOFMEMORY;
        }
        *cookie = nextCookie;
        // Cookies run 768, 1024, 1280, 1536 in registration order, which is what the tests' cookie
        // comments and failure sets rely on.
        nextCookie += 256;
        // The pointer is stored without AddRef; only a fetch adds a reference.
        live[*cookie] = object;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD cookie) override {
        const std::lock_guard<std::mutex> guard(mutex);
        ++revokes;
        // A scripted revoke failure leaves the entry live, as a real failed revocation would.
        if (failRevoke.count(cookie) != 0) {
            return E_UNEXPECTED;
        }
        return live.erase(cookie) != 0 ? S_OK : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD cookie, REFIID, void** object) override {
        const std::lock_guard<std::mutex> guard(mutex);
        ++fetches;
        // An injected failure and an unknown cookie give the same E_INVALIDARG.
        if (failFetch.count(cookie) != 0 || live.count(cookie) == 0) {
            return E_INVALIDARG;
        }
        *object = live[cookie];
        // The caller of a fetch owns one reference, so every fetched pointer must be released for
        // Counted::refs to return to 1.
        static_cast<IUnknown*>(*object)->AddRef();
        return S_OK;
    }

    size_t liveCount() {
        const std::lock_guard<std::mutex> guard(mutex);
        return live.size();
    }

    std::mutex mutex;
    std::map<DWORD, IUnknown*> live;
    DWORD nextCookie = 768;
    int registers = 0;
    int failRegisterAt = 0; // the nth registration fails
    std::set<DWORD> failRevoke;
    std::set<DWORD> failFetch;
    int revokes = 0;
    int fetches = 0;
};

class ScriptedWrapper final : public CGitWrapper {
public:
    explicit ScriptedWrapper(ScriptedTable& table) : m_table(table) {}
    // Every creation through the seam yields the scripted table, whatever class or interface is
    // asked for, so the registry never reaches the process's real table.
    HRESULT CreateInstance(REFCLSID, IUnknown*, DWORD, REFIID, void** object) override {
        *object = static_cast<IGlobalInterfaceTable*>(&m_table);
        return S_OK;
    }

private:
    ScriptedTable& m_table;
};

// A plain counted object for the scripted table (no apartment rules).
class Counted final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    // The starting 1 stands for the test's own reference; the tests check that the count comes
    // back to it.
    std::atomic<ULONG> refs{1};
};

class CallbackInfoContainerTest : public ::testing::Test {
protected:
    ScriptedTable table;
    std::shared_ptr<ScriptedWrapper> wrapper = std::make_shared<ScriptedWrapper>(table);
    // The wrapper is shared with the registry so that the tests can also call its methods
    // directly.
    CCallbackInfoContainer sut{std::make_shared<CMarshaller>(), wrapper};
    Counted first;
    Counted second;
};

TEST_F(CallbackInfoContainerTest, SubscriptionIdIsTheNameAndTheCookie) {
    std::wstring id;
    ASSERT_EQ(sut.AddSubscribeCallbackInfo(L"Alpha", &first, id), S_OK);
    // The id is the message name, an underscore and the cookie in decimal; the first cookie is
    // 768.
    EXPECT_EQ(id, L"Alpha_768");
    // The largest DWORD is written in full decimal, so an id cannot wrap or go negative.
    EXPECT_EQ(sut.MakeSubscriptionId(L"Beta", 0xFFFFFFFFu), L"Beta_4294967295");
}

TEST_F(CallbackInfoContainerTest, DeletingOneOfTwoSubscriptionsOfANameKeepsTheOther) {
    std::wstring one;
    std::wstring two;
    ASSERT_EQ(sut.AddSubscribeCallbackInfo(L"Alpha", &first, one), S_OK);
    ASSERT_EQ(sut.AddSubscribeCallbackInfo(L"Alpha", &second, two), S_OK);
    DispatchList both;
    ASSERT_EQ(sut.GetSubscribeCallbackDispFromMsgName(L"Alpha", both), S_OK);
    ASSERT_EQ(both.size(), 2u);
    // Both subscriptions share a name, so a lookup by name returns every one of them, each fetched
    // from the table.
    EXPECT_EQ(both[0].p, &first) << "in the order they were added";
    EXPECT_EQ(both[1].p, &second);
    // Clearing releases the fetched references; otherwise the final counts would stay above 1.
    both.clear();

    EXPECT_EQ(sut.DeleteSubscribeCallbackInfo(one), S_OK);
    DispatchList left;
    ASSERT_EQ(sut.GetSubscribeCallbackDispFromMsgName(L"Alpha", left), S_OK);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].p, &second);
    left.clear();
    DispatchList byId;
    EXPECT_EQ(sut.GetSubscribeCallbackDispFromId(two, byId), S_OK);
    EXPECT_EQ(byId.size(), 1u);
    byId.clear();
    // Only the revoked cookie leaves the table; the other subscription under the same name keeps
    // its entry.
    EXPECT_EQ(table.liveCount(), 1u);
    EXPECT_EQ(first.refs, 1u);
    EXPECT_EQ(second.refs, 1u);
}

TEST_F(CallbackInfoContainerTest, UnknownIdsNamesAndCookiesGiveFail) {
    std::wstring id;
    ASSERT_EQ(sut.AddSubscribeCallbackInfo(L"Alpha", &first, id), S_OK);
    ASSERT_EQ(sut.AddRequestCallbackInfo(L"Alert", L"Alert_1", {&first, &second}), S_OK);
    DispatchList none;
    ATL::CComPtr<IDispatch> callback;
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
    };
    // Each case must give E_FAIL and leave both outputs empty, so a failed lookup never hands back
    // a partial result.
    const Case cases[] = {
        {"never issued", [&] { return sut.DeleteSubscribeCallbackInfo(L"Alpha_1"); }},
        {"no such id", [&] { return sut.GetSubscribeCallbackDispFromId(L"Alpha_1", none); }},
        {"no such id to activate", [&] { return sut.ActivateSubscribeCallbackInfo(L"Alpha_1"); }},
        {"no such name", [&] { return sut.GetSubscribeCallbackDispFromMsgName(L"Beta", none); }},
        {"request of another name",
         [&] { return sut.GetRequestSuccessOrErrorCallback(L"Other", L"Alert_1", L"success", callback); }},
        {"no such request",
         [&] { return sut.GetRequestSuccessOrErrorCallback(L"Alert", L"Alert_2", L"error", callback); }},
        {"no request to delete", [&] { return sut.DeleteRequestCallbackInfo(L"Alert_2"); }},
        {"fetch of cookie 0", [&] { return wrapper->GetInterface(0, &callback); }},
        {"revoke of cookie 0", [&] { return wrapper->RevokeInterface(0); }},
        {"no callback",
         [&] {
             // A nonzero starting cookie shows that a rejected registration does not depend on the
             // out value being zeroed first.
             DWORD cookie = 5;
             return wrapper->RegisterInterface(nullptr, cookie);
         }},
    };
    // Taking these counts before the loop proves that the unknown ids, names and the cookie 0 are
    // all rejected before the table is asked.
    const int fetches = table.fetches;
    const int revokes = table.revokes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), E_FAIL);
        EXPECT_TRUE(none.empty());
        EXPECT_EQ(callback.p, nullptr);
    }
    EXPECT_EQ(table.fetches, fetches) << "nothing reached the table";
    EXPECT_EQ(table.revokes, revokes);
    EXPECT_EQ(sut.DeleteSubscribeCallbackInfo(id), S_OK);
    // A second delete of the same id fails, so an id is spent once it is deleted.
    EXPECT_EQ(sut.DeleteSubscribeCallbackInfo(id), E_FAIL) << "deleted before";
    // A null second argument is rejected with E_POINTER, not E_FAIL; the dereferenced temporary
    // gives the out parameter a DWORD that lives until the end of the statement.
    EXPECT_EQ(sut.RegisterIndividualCallbackWithGit(&first, nullptr, *std::make_unique<DWORD>()), E_POINTER);
}

TEST_F(CallbackInfoContainerTest, RequestWhoseErrorCallbackCannotRegisterLeavesNothingBehind) {
    // The second registration is the error callback's, second in the list, while the success
    // callback has already got cookie 768.
    table.failRegisterAt = 2;
    EXPECT_EQ(sut.AddRequestCallbackInfo(L"Alert", L"Alert_1", {&first, &second}), E_OUTOFMEMORY);
    // The success callback's entry is revoked again, so a half-registered request leaves nothing
    // live.
    EXPECT_EQ(table.liveCount(), 0u);
    ATL::CComPtr<IDispatch> callback;
    EXPECT_EQ(sut.GetRequestSuccessOrErrorCallback(L"Alert", L"Alert_1", L"success", callback), E_FAIL);
}

TEST_F(CallbackInfoContainerTest, RequestCallbacksAreFoundByKeyAndRevokedTogether) {
    ASSERT_EQ(sut.AddRequestCallbackInfo(L"Alert", L"Alert_1", {&first, &second}), S_OK);
    ATL::CComPtr<IDispatch> callback;
    ASSERT_EQ(sut.GetRequestSuccessOrErrorCallback(L"Alert", L"Alert_1", L"success", callback), S_OK);
    EXPECT_EQ(callback.p, &first);
    ASSERT_EQ(sut.GetRequestSuccessOrErrorCallback(L"Alert", L"Alert_1", L"error", callback), S_OK);
    EXPECT_EQ(callback.p, &second);
    // Every kind other than "success" selects the error callback.
    ASSERT_EQ(sut.GetRequestSuccessOrErrorCallback(L"Alert", L"Alert_1", L"anything", callback), S_OK);
    EXPECT_EQ(callback.p, &second);
    // The test's fetched reference is released first, so the counts below show only what the
    // deletion undid.
    callback.Release();
    EXPECT_EQ(sut.DeleteRequestCallbackInfo(L"Alert_1"), S_OK);
    EXPECT_EQ(table.liveCount(), 0u);
    EXPECT_EQ(first.refs, 1u);
    EXPECT_EQ(second.refs, 1u);
}

TEST_F(CallbackInfoContainerTest, DeleteAllRevokesEverythingAndEmptiesTheTablesDespiteFailures) {
    std::wstring a;
    std::wstring b;
    ASSERT_EQ(sut.AddSubscribeCallbackInfo(L"Alpha", &first, a), S_OK);                   // 768
    ASSERT_EQ(sut.AddSubscribeCallbackInfo(L"Beta", &second, b), S_OK);                   // 1024
    ASSERT_EQ(sut.AddRequestCallbackInfo(L"Alert", L"Alert_1", {&first, &second}), S_OK); // 1280, 1536
    // One revocation of each kind fails: subscription Alpha and the request's error callback.
    table.failRevoke = {768, 1536};
    EXPECT_EQ(sut.DeleteAllSubscribeCallbackInfo(), S_OK);
    // The subscription delete ignores its failed revocation, but the request delete returns the
    // result of its last revocation, that of 1536.
    EXPECT_EQ(sut.DeleteAllRequestCallbackInfo(), E_UNEXPECTED) << "the last revocation's result";
    // A failure stops nothing: all four cookies are revoked in turn.
    EXPECT_EQ(table.revokes, 4);
    DispatchList none;
    // Both maps are empty afterwards, even the entries whose revocations failed.
    EXPECT_EQ(sut.GetSubscribeCallbackDispFromId(b, none), E_FAIL);
    EXPECT_EQ(sut.GetSubscribeCallbackDispFromMsgName(L"Alpha", none), E_FAIL);
    ATL::CComPtr<IDispatch> callback;
    EXPECT_EQ(sut.GetRequestSuccessOrErrorCallback(L"Alert", L"Alert_1", L"success", callback), E_FAIL);
}

TEST_F(CallbackInfoContainerTest, WalkStopsAtTheFirstFailingFetchAndKeepsWhatItHas) {
    std::wstring id;
    Counted third;
    ASSERT_EQ(sut.AddSubscribeCallbackInfo(L"Alpha", &first, id), S_OK);  // 768
    ASSERT_EQ(sut.AddSubscribeCallbackInfo(L"Alpha", &second, id), S_OK); // 1024
    ASSERT_EQ(sut.AddSubscribeCallbackInfo(L"Alpha", &third, id), S_OK);  // 1280
    // The walk gets 768, stops at 1024 and never asks for 1280, yet still succeeds with what it
    // has.
    table.failFetch = {1024};
    DispatchList got;
    EXPECT_EQ(sut.GetSubscribeCallbackDispFromMsgName(L"Alpha", got), S_OK);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].p, &first);
    got.clear();
    table.failFetch = {768};
    // When the first fetch fails nothing has been gathered, and an empty result counts as failure.
    EXPECT_EQ(sut.GetSubscribeCallbackDispFromMsgName(L"Alpha", got), E_FAIL);
    EXPECT_TRUE(got.empty());
    // The third function is local to the test, so its entry is removed before it goes out of
    // scope.
    sut.DeleteAllSubscribeCallbackInfo();
}

TEST_F(CallbackInfoContainerTest, RevocationThatFailsCountsAsNotFound) {
    std::wstring id;
    ASSERT_EQ(sut.AddSubscribeCallbackInfo(L"Alpha", &first, id), S_OK);
    table.failRevoke = {768};
    // A failed revocation is reported as E_FAIL and the entry is kept, so the delete can be
    // retried.
    EXPECT_EQ(sut.DeleteSubscribeCallbackInfo(id), E_FAIL);
    DispatchList still;
    EXPECT_EQ(sut.GetSubscribeCallbackDispFromId(id, still), S_OK) << "nothing changed";
    still.clear();
    table.failRevoke.clear();
    EXPECT_EQ(sut.DeleteSubscribeCallbackInfo(id), S_OK);
}

// Over the process's real table: a script thread registers, a worker in the
// multi-threaded apartment fetches and calls, and everything goes home.
TEST(CallbackInfoContainerProcessTest, WorkerCallsReachTheScriptThreadAndCountsReturn) {
    ScriptThread script;
    std::thread mtaHolder;
    std::promise<void> leave;
    std::promise<void> entered;
    // While this thread holds the multi-threaded apartment, the worker and the deleting thread,
    // which initialize nothing themselves, run in it too.
    mtaHolder = std::thread([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        entered.set_value();
        leave.get_future().wait();
        CoUninitialize();
    });
    entered.get_future().wait();
    // A registry built by default uses the process's real interface table and marshaller.
    auto registry = std::make_unique<CCallbackInfoContainer>();
    ScriptFunction* one = nullptr;
    ScriptFunction* two = nullptr;
    std::wstring idOne;
    std::wstring idTwo;
    // The functions are created and registered on the script thread, which makes it their home
    // apartment.
    script.run([&] {
        one = new ScriptFunction;
        two = new ScriptFunction;
        EXPECT_EQ(registry->AddSubscribeCallbackInfo(L"Alpha", one, idOne), S_OK);
        EXPECT_EQ(registry->AddSubscribeCallbackInfo(L"Alpha", two, idTwo), S_OK);
        EXPECT_EQ(registry->AddRequestCallbackInfo(L"Alert", L"Alert_1", {one, two}), S_OK);
    });
    EXPECT_NE(idOne, idTwo);
    // Insertions from the script thread race the worker's walks.
    std::atomic<bool> walking{true};
    std::thread worker([&] {
        for (int round = 0; round < 20; ++round) {
            DispatchList callbacks;
            // Extra subscriptions may be added while the walk runs, so at least two are found, and
            // insertion order keeps `one` first.
            ASSERT_EQ(registry->GetSubscribeCallbackDispFromMsgName(L"Alpha", callbacks), S_OK);
            ASSERT_GE(callbacks.size(), 2u);
            VARIANT text;
            VariantInit(&text);
            text.vt = VT_BSTR;
            text.bstrVal = SysAllocString(L"message");
            DISPPARAMS params{&text, nullptr, 1, 0};
            // The call is made from the worker but must be carried out on the script thread.
            EXPECT_EQ(callbacks[0]->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr,
                                           nullptr, nullptr),
                      S_OK);
            VariantClear(&text);
        }
        walking = false;
    });
    std::vector<std::wstring> extra;
    script.run([&] {
        for (int i = 0; i < 20; ++i) {
            auto* more = new ScriptFunction;
            std::wstring id;
            EXPECT_EQ(registry->AddSubscribeCallbackInfo(L"Alpha", more, id), S_OK);
            more->Release(); // the table keeps it
            extra.push_back(id);
        }
    });
    worker.join();
    // Each of the 20 rounds called `one` exactly once.
    EXPECT_EQ(one->calls().size(), 20u);
    EXPECT_FALSE(one->wrongThread());
    // The first recorded call ran on the script thread, not on the worker.
    EXPECT_EQ(one->calls()[0].threadId, script.threadId());
    std::thread([&] { // the engine's end, from the worker's apartment
        EXPECT_EQ(registry->DeleteSubscribeCallbackInfo(idOne), S_OK);
        // Deleting everything also revokes `two` and the 20 extras that were added during the
        // race.
        EXPECT_EQ(registry->DeleteAllSubscribeCallbackInfo(), S_OK);
        EXPECT_EQ(registry->DeleteAllRequestCallbackInfo(), S_OK);
    })
        .join();
    script.run([&] {
        // Only the script's own reference remains, so every reference the registry fetched or held
        // has been given up.
        EXPECT_EQ(one->refs(), 1u);
        EXPECT_EQ(two->refs(), 1u);
        one->Release();
        two->Release();
    });
    // The registry is destroyed before the holder leaves the multi-threaded apartment.
    registry.reset();
    leave.set_value();
    mtaHolder.join();
}

} // namespace
