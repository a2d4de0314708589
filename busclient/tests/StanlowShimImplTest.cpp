/*
 * Tests StanlowShimImpl against RecordingBus, a fake handle and function table that records
 * publishes, requests and reply-callback releases in shared static state. The fixture resets that
 * state before and after each test. The tests check the order in which the constructor validates
 * its arguments, how time-outs are narrowed to 32 bits, and how the session choice, key and
 * context are forwarded. They also check that the destructor releases the reply thunk, and how the
 * static message and reply thunks turn raw callback arguments into Message objects and statuses.
 */
#include "busclient/StanlowShimImpl.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "busclient/tests/RecordingBus.h"
#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"
#include "testing/LogCapture.h"

namespace {

// Needs an exact match of both level and full log text.
bool logged(const Testing::LogCapture& capture, DWORD level, const std::wstring& text) {
    for (const Testing::LogLine& line : capture.lines()) {
        if (line.level == level && line.text == text) {
            return true;
        }
    }
    return false;
}

class StanlowShimImplTest : public ::testing::Test {
protected:
    // The recorded state is static, so resetting it on both sides keeps one test's records out of
    // another.
    void SetUp() override { RecordingBus::reset(); }
    void TearDown() override { RecordingBus::reset(); }
};

TEST_F(StanlowShimImplTest, ConstructorRefusesNullHandleBeforeNullTable) {
    struct Case {
        const char* name;
        bool handle;
        bool table;
        std::string what;
        std::wstring text;
    };
    // The "neither" case expects the handle error, which shows the handle is checked before the
    // table.
    const Case cases[] = {
        {"no handle", false, true, "Invalid stanlow handle",
         L"Invalid stanlow handle. Throwing ModuleException."},
        {"no table", true, false, "Invalid stanlow functions object",
         L"Invalid stanlow functions object. Throwing ModuleException."},
        {"neither", false, false, "Invalid stanlow handle",
         L"Invalid stanlow handle. Throwing ModuleException."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        try {
            Brevant::StanlowShimImpl shim(c.handle ? RecordingBus::handle() : nullptr,
                                          c.table ? RecordingBus::table() : nullptr);
            ADD_FAILURE() << "constructed";
        } catch (const Brevant::ModuleException& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
        EXPECT_TRUE(logged(capture, ETWLogging::Error, c.text));
    }
    // A constructor that throws never runs the destructor, so no reply callback is released for
    // these objects.
    EXPECT_TRUE(RecordingBus::state().replyCallbackReleases.empty());
}

TEST_F(StanlowShimImplTest, TimeOutBeyondThirtyTwoBitsIsClampedNotCut) {
    struct Case {
        const char* name;
        uint64_t timeoutMs;
        uint32_t expected;
    };
    // Clamping differs from a plain cast: 0x100000005 cut to 32 bits would be 5, but it must
    // arrive as 0xFFFFFFFF.
    const Case cases[] = {
        {"zero", 0, 0},
        {"small", 5000, 5000},
        {"largest 32-bit", 0xFFFFFFFFull, 0xFFFFFFFFu},
        {"low bits 5", 0x100000005ull, 0xFFFFFFFFu},
        {"largest", UINT64_MAX, 0xFFFFFFFFu},
    };
    Brevant::StanlowShimImpl shim(RecordingBus::handle(), RecordingBus::table());
    auto message = Brevant::Message::create(L"Test.Request", L"tester", L"{}");
    Brevant::ReplyFunction replyFunction;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the list makes index 0 this case's own request.
        RecordingBus::state().requests.clear();
        EXPECT_EQ(shim.request(message, 7, &replyFunction, c.timeoutMs, false), 0u);
        ASSERT_EQ(RecordingBus::state().requests.size(), 1u);
        EXPECT_EQ(RecordingBus::state().requests[0].timeoutMs, c.expected);
    }
}

TEST_F(StanlowShimImplTest, EntriesFollowTheSessionChoiceAndCarryKeyThenContext) {
    Brevant::StanlowShimImpl shim(RecordingBus::handle(), RecordingBus::table());
    auto message = Brevant::Message::create(L"Test.Name", L"tester", L"{}");
    Brevant::ReplyFunction replyFunction;
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "active session" : "default session");
        // Resetting inside the loop checks each session choice on its own.
        RecordingBus::reset();
        EXPECT_EQ(shim.publish(message, active), 0u);
        EXPECT_EQ(shim.request(message, 42, &replyFunction, 10, active), 0u);
        ASSERT_EQ(RecordingBus::state().publishes.size(), 1u);
        EXPECT_EQ(RecordingBus::state().publishes[0].activeSession, active);
        EXPECT_EQ(RecordingBus::state().publishes[0].messageName, L"Test.Name");
        ASSERT_EQ(RecordingBus::state().requests.size(), 1u);
        const RecordingBus::Request& request = RecordingBus::state().requests[0];
        EXPECT_EQ(request.activeSession, active);
        EXPECT_EQ(request.key, 42u);
        // The bus receives the address of replyFunction as context and the reply thunk as
        // callback, which is the pair the thunk later uses to reach the handler.
        EXPECT_EQ(request.context, &replyFunction);
        EXPECT_EQ(request.callback, Brevant::StanlowShimImpl::replyThunk());
    }
    // A null message is refused with INVALID_PARAMETER for both publish and request.
    EXPECT_EQ(shim.publish(nullptr, false), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(shim.request(nullptr, 1, &replyFunction, 10, false), MODULE_STATUS_INVALID_PARAMETER);
}

TEST_F(StanlowShimImplTest, DestructorReleasesThisLibrarysReplyCallback) {
    { Brevant::StanlowShimImpl shim(RecordingBus::handle(), RecordingBus::table()); }
    ASSERT_EQ(RecordingBus::state().replyCallbackReleases.size(), 1u);
    // The released callback must be the same thunk that requests pass to the bus.
    EXPECT_EQ(RecordingBus::state().replyCallbackReleases[0], Brevant::StanlowShimImpl::replyThunk());
}

TEST_F(StanlowShimImplTest, MessageCallbackBuildsTheMessageAndTurnsFailuresIntoStatuses) {
    // Session 9 and the request flag are set so the test can check that the thunk copies the
    // header into the Message it builds.
    Brevant::MessageHeader header = Brevant::MessageHeader::makeTemplate();
    header.sessionId = 9;
    header.setFlag(Brevant::kRequestFlag);
    std::shared_ptr<Brevant::Message> seen;
    Brevant::MessageFunction records = [&](std::shared_ptr<Brevant::Message> message) {
        seen = std::move(message);
        return 7u;
    };
    Brevant::MessageFunction throws = [](std::shared_ptr<Brevant::Message>) -> uint32_t {
        throw std::runtime_error("handler failed");
    };
    Brevant::MessageFunction empty;
    struct Case {
        const char* name;
        void* context;
        uint32_t expected;
    };
    // Only the "records" handler's result of 7 passes through. A throwing handler, an empty
    // function and a null context all come back as MODULE_STATUS_UNKNOWN_EXCEPTION.
    const Case cases[] = {
        {"handler result", &records, 7},
        {"throwing handler", &throws, MODULE_STATUS_UNKNOWN_EXCEPTION},
        {"empty function", &empty, MODULE_STATUS_UNKNOWN_EXCEPTION},
        {"no context", nullptr, MODULE_STATUS_UNKNOWN_EXCEPTION},
    };
    const StanlowMessageCallback thunk = Brevant::StanlowShimImpl::messageThunk();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thunk(c.context, &header, L"Test.Name", L"publisher", L"{\"a\":1}"), c.expected);
    }
    // Only the first case sets seen, so the checks below read the Message built for that call.
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->getMessageName(), L"Test.Name");
    EXPECT_EQ(seen->getPublisher(), L"publisher");
    EXPECT_EQ(seen->getUserData(), L"{\"a\":1}");
    EXPECT_EQ(uint32_t{seen->getHeader()->sessionId}, 9u);
    EXPECT_TRUE(seen->getHeader()->testFlag(Brevant::kRequestFlag));
}

TEST_F(StanlowShimImplTest, ReplyCallbackReadsTheReplyOnlyOnSuccess) {
    struct Seen {
        uint64_t key = 0;
        std::shared_ptr<Brevant::Message> reply;
        // Status starts at 1, so seeing 0 after the first call proves the handler wrote it.
        uint32_t status = 1;
    } seen;
    Brevant::ReplyFunction replyFunction = [&](uint64_t key, const std::shared_ptr<Brevant::Message>& reply,
                                               uint32_t status) {
        seen = Seen{key, reply, status};
        return 0u;
    };
    const StanlowReplyCallback thunk = Brevant::StanlowShimImpl::replyThunk();
    Brevant::MessageHeader header = Brevant::MessageHeader::makeTemplate();

    // Status 0 counts as success, so the thunk builds the reply from the header and strings.
    EXPECT_EQ(thunk(&replyFunction, 3, &header, L"Test.Reply", L"p", L"{}", 0), 0u);
    EXPECT_EQ(seen.key, 3u);
    ASSERT_NE(seen.reply, nullptr);
    EXPECT_EQ(seen.reply->getMessageName(), L"Test.Reply");
    EXPECT_EQ(seen.status, 0u);

    // A time-out comes without header or strings.
    EXPECT_EQ(thunk(&replyFunction, 4, nullptr, nullptr, nullptr, nullptr, MODULE_STATUS_TIMEOUT), 0u);
    // On a failing status, the reply passed to the handler is null, while the key and status still
    // arrive.
    EXPECT_EQ(seen.key, 4u);
    EXPECT_EQ(seen.reply, nullptr);
    EXPECT_EQ(seen.status, MODULE_STATUS_TIMEOUT);

    // Without a context, there is no handler to call and the thunk returns INVALID_PARAMETER.
    EXPECT_EQ(thunk(nullptr, 5, &header, L"Test.Reply", L"p", L"{}", 0), MODULE_STATUS_INVALID_PARAMETER);
}

} // namespace
