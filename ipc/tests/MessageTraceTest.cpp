// The message trace: each record kind byte for byte as the log receives it
// (the clock is manual, so the performance counter stands still and the time
// field is known), and the switch, read from the registry store once per
// process.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ipc/Message.h"
#include "ipc/MessageTrace.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Registry.h"
#include "win32/WinError.h"

namespace {

using Brevant::Message;
using Brevant::MessageHeader;

// Tracing is switched on by this key's presence alone: the switch tests create and delete it, and
// never write a value under it.
constexpr wchar_t kTraceKey[] = L"Software\\Ostrel\\Tesrin\\LogEnabled";

// Takes the part of this program's path after the last '/'. If readlink fails, the text is empty,
// find_last_of gives npos, and npos + 1 wraps to 0, so the name is empty. The widening copies each
// char to one wchar_t, so it holds only for ASCII names.
std::wstring traceProgramFileName() {
    char path[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    const std::string text(path, length > 0 ? static_cast<size_t>(length) : 0);
    const std::string name = text.substr(text.find_last_of('/') + 1);
    return std::wstring(name.begin(), name.end());
}

// The performance counter in nanoseconds, computed in one wide step.
std::wstring counterNanoseconds() {
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    // The multiply is done in 128 bits so it cannot overflow before the divide. For example, 10^10
    // ticks times 10^9 is 10^19, which is past the 64-bit limit of about 9.22 × 10^18.
    const __int128 ns = static_cast<__int128>(counter.QuadPart) * 1000000000 / frequency.QuadPart;
    return std::to_wstring(static_cast<long long>(ns));
}

// Writes consecutive bytes starting at `first`, wrapping modulo 256. Starting at 0x10 gives 10 11
// … 27, which is the 48-digit `ids` text the first test expects.
void fill(uint8_t (&id)[Brevant::kMessageIdSize], uint8_t first) {
    for (size_t i = 0; i < Brevant::kMessageIdSize; ++i) {
        id[i] = static_cast<uint8_t>(first + i);
    }
}

// RegCreateKeyExW also succeeds when the key already exists. The handle is closed at once because
// only the key's presence matters.
LSTATUS createTraceKey() {
    HKEY key = nullptr;
    const LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTraceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        RegCloseKey(key);
    }
    return status;
}

void deleteTraceKey() {
    // ERROR_FILE_NOT_FOUND is accepted so SetUp and TearDown work whether or not the key is there.
    // A failed ASSERT here returns only from this helper, not from the test.
    const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTraceKey);
    ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
}

class MessageTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With the clock manual, the counter does not move between SetUp and the record, so the
        // one `time` read here matches every record until PlatformClockAdvance is called.
        PlatformClockSetManual(TRUE);
        // The expected program name comes from the same /proc/self/exe reading, so it matches
        // whatever name the binary runs under.
        prefix = L"|" + traceProgramFileName() + L"|" + std::to_wstring(getpid()) + L"|";
        time = counterNanoseconds();
    }
    void TearDown() override { PlatformClockSetManual(FALSE); }

    // The single line the capture holds: level 1, source "MessageTrace".
    void expectOneRecord(const wchar_t* function, const std::wstring& text) {
        const std::vector<Testing::LogLine> lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 1u);
        EXPECT_EQ(lines[0].file, L"MessageTrace");
        EXPECT_EQ(lines[0].function, function);
        EXPECT_EQ(lines[0].text, text);
    }

    Testing::LogCapture capture;
    std::wstring prefix; // "|image|pid|"
    std::wstring time;
};

TEST_F(MessageTraceTest, MessageRecordCarriesTheIdAndFlags) {
    const std::wstring ids = L"101112131415161718191A1B1C1D1E1F2021222324252627";
    const std::wstring correlation = L"C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7";
    struct Case {
        const char* name;
        std::function<void(MessageHeader&)> prepare;
        std::wstring point;
        std::wstring tail; // id|time|reply|request
    };
    const Case cases[] = {
        {"plain message", [](MessageHeader&) {}, L"IPCClient::sendMessage", ids + L"|T|0|0"},
        {"request", [](MessageHeader& h) { h.setFlag(Brevant::kRequestFlag); },
         L"IPCServer::processSendMessage", ids + L"|T|0|1"},
        {"reply shows its request's id", [](MessageHeader& h) { h.setFlag(Brevant::kReplyFlag); },
         L"Stanlow::publish", correlation + L"|T|1|0"},
        {"other flags do not show", [](MessageHeader& h) { h.flags = 0xFFFFFFFCu; }, L"Stanlow::publish",
         ids + L"|T|0|0"},
        {"all-zero id",
         [](MessageHeader& h) {
             std::memset(h.messageId, 0, sizeof(h.messageId));
             h.setFlag(Brevant::kRequestFlag);
         },
         L"IPCClient::sendMessage", std::wstring(48, L'0') + L"|T|0|1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the capture per case lets expectOneRecord demand exactly one line, the one this
        // case just wrote.
        capture.clear();
        // The template header is refilled for every case, so a flag set by one case's prepare
        // never leaks into the next.
        MessageHeader header = MessageHeader::makeTemplate();
        fill(header.messageId, 0x10);
        fill(header.correlationId, 0xC0);
        c.prepare(header);
        // For a reply, the id column holds correlationId (the C0… bytes); otherwise it holds
        // messageId. The two trailing columns are reply, then request.
        Brevant::messageTrace(c.point, &header);
        std::wstring tail = c.tail;
        // Swaps the "|T|" placeholder for the real time. The hex ids contain no '|', so find lands
        // on the placeholder.
        tail.replace(tail.find(L"|T|"), 3, L"|" + time + L"|");
        expectOneRecord(L"messageTrace", L"TOVIKTrace|" + c.point + prefix + tail);
    }
}

TEST_F(MessageTraceTest, ReplyTracedByTheReplierShowsTheRequestId) {
    const std::shared_ptr<Message> request =
        Message::create(L"Gorsey.Get.DelayStart.Status", L"Caller.dll", L"");
    ASSERT_NE(request, nullptr);
    fill(request->getHeader()->messageId, 0x40);
    request->getHeader()->setFlag(Brevant::kRequestFlag);
    const std::shared_ptr<Message> reply = request->createReply(L"Gorsey.Get.DelayStart.Status", L"", L"{}");
    ASSERT_NE(reply, nullptr);
    // The reply's own messageId is overwritten with 0x90 bytes. The expected text still holds the
    // request's 0x40 id, which the reply can only carry from createReply.
    fill(reply->getHeader()->messageId, 0x90); // the replier's own id, given when it publishes

    Brevant::messageTrace(L"IPCClient::sendMessage", reply->getHeader());
    expectOneRecord(L"messageTrace", L"TOVIKTrace|IPCClient::sendMessage" + prefix +
                                         Brevant::messageIdText(request->getHeader()->messageId) + L"|" +
                                         time + L"|1|0");
}

TEST_F(MessageTraceTest, FullMessageRecordAddsTheStrings) {
    const std::shared_ptr<Message> message =
        Message::create(L"Gorsey.Get.DelayStart.Status", L"Gorsey.dll", L"{\"delay\":5}");
    ASSERT_NE(message, nullptr);
    fill(message->getHeader()->messageId, 0x10);
    message->getHeader()->setFlag(Brevant::kRequestFlag);

    // The record appends source, name and payload in that order, which differs from the order
    // create takes them (name, source, payload).
    Brevant::fullMessageTrace(L"IPCClient::sendReply", *message);
    expectOneRecord(L"fullMessageTrace", L"TOVIKTrace|IPCClient::sendReply" + prefix +
                                             L"101112131415161718191A1B1C1D1E1F2021222324252627|" + time +
                                             L"|0|1|Gorsey.dll|Gorsey.Get.DelayStart.Status|{\"delay\":5}");
}

TEST_F(MessageTraceTest, SubscriptionRecordsCarryTheSubscriptionId) {
    struct Case {
        const char* name;
        std::function<void()> write;
        const wchar_t* function;
        std::wstring text;
    };
    const Case cases[] = {
        {"subscribe",
         [] { Brevant::subscribeTrace(L"Subscribe::Subscribe", 42, L"Gorsey\\..*", L"Gorsey.dll"); },
         L"subscribeTrace",
         L"TOVIKTrace|Subscribe::Subscribe" + prefix + L"42|" + time + L"|Gorsey\\..*|Gorsey.dll"},
        {"subscribe, largest id",
         [] { Brevant::subscribeTrace(L"Subscribe::Subscribe", 0xFFFFFFFFu, L"", L""); }, L"subscribeTrace",
         L"TOVIKTrace|Subscribe::Subscribe" + prefix + L"4294967295|" + time + L"||"},
        {"unsubscribe", [] { Brevant::unsubscribeTrace(L"Unsubscribe::Unsubscribe", 7); },
         L"unsubscribeTrace", L"TOVIKTrace|Unsubscribe::Unsubscribe" + prefix + L"7|" + time},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        c.write();
        expectOneRecord(c.function, c.text);
    }
}

TEST_F(MessageTraceTest, NullHeaderWritesNothing) {
    Brevant::messageTrace(L"IPCClient::sendMessage", nullptr);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(MessageTraceTest, TimeIsThePerformanceCounterInNanoseconds) {
    Brevant::unsubscribeTrace(L"P", 1);
    // A 1500 advance must move the counter by 1,500,000,000 ns, so the advance is in milliseconds.
    // The first record must still show the time taken in SetUp.
    ASSERT_TRUE(PlatformClockAdvance(1500));
    const std::wstring later = counterNanoseconds();
    Brevant::unsubscribeTrace(L"P", 1);
    const std::vector<Testing::LogLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, L"TOVIKTrace|P" + prefix + L"1|" + time);
    EXPECT_EQ(lines[1].text, L"TOVIKTrace|P" + prefix + L"1|" + later);
    EXPECT_EQ(std::stoll(later) - std::stoll(time), 1500000000LL);
}

// The switch as one process sees it, on separate switch objects.
class TraceSwitchTest : public ::testing::Test {
protected:
    // Deleting in both SetUp and TearDown means each test starts without the key and leaves none
    // behind.
    void SetUp() override { deleteTraceKey(); }
    void TearDown() override { deleteTraceKey(); }
};

TEST_F(TraceSwitchTest, FirstReadingHoldsForTheSwitchsLife) {
    struct Case {
        const char* name;
        bool keyFirst;
        bool expected;
    };
    const Case cases[] = {
        {"absent key: off, and creating it changes nothing", false, false},
        {"present key: on, and deleting it changes nothing", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case deletes the key again, because the previous case may have ended with it
        // created.
        deleteTraceKey();
        if (c.keyFirst) {
            ASSERT_EQ(createTraceKey(), ERROR_SUCCESS);
        }
        Brevant::internal::TraceSwitch traceSwitch;
        // The answer read first must survive the key being turned over below.
        EXPECT_EQ(traceSwitch.enabled(), c.expected);
        if (c.keyFirst) {
            deleteTraceKey();
        } else {
            ASSERT_EQ(createTraceKey(), ERROR_SUCCESS);
        }
        EXPECT_EQ(traceSwitch.enabled(), c.expected);
        // A process started now reads the key as it is now.
        EXPECT_EQ(Brevant::internal::TraceSwitch().enabled(), !c.expected);
    }
}

// The process-wide switch, in fresh processes: this program never asks
// isTraceEnabled itself, so every forked child starts with the switch unread.
class MessageTraceProcessTest : public TraceSwitchTest {};

TEST_F(MessageTraceProcessTest, EachProcessReadsTheSwitchOnce) {
    struct Case {
        const char* name;
        bool keyAtStart;
        bool expected;
    };
    const Case cases[] = {
        {"no key", false, false},
        {"key", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deleteTraceKey();
        if (c.keyAtStart) {
            ASSERT_EQ(createTraceKey(), ERROR_SUCCESS);
        }
        // Only the child calls isTraceEnabled, so the parent never fixes the process-wide answer
        // before forking.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool first = Brevant::isTraceEnabled();
            // Turn the key over while the process runs: the answer stays.
            if (c.keyAtStart) {
                // The child uses no gtest assertions. It reports its results only through its exit
                // code.
                RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTraceKey);
            } else {
                createTraceKey();
            }
            const bool second = Brevant::isTraceEnabled();
            // Packs the two answers into bits: first sets 1, second sets 2. Both on gives 3 and
            // both off gives 0, while a changed answer gives 1 or 2 and fails the check.
            _exit((first ? 1 : 0) | (second ? 2 : 0));
        }
        int status = 0;
        // waitForExit must succeed before the status is read; a child that is still running fails
        // the test here.
        ASSERT_TRUE(Testing::waitForExit(child, status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected ? 3 : 0);
    }
}

} // namespace
