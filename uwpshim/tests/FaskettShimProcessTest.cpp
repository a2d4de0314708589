// The shim library seen from outside, as the app bridge uses it: the signed
// "FaskettShim.dll" loaded through the plug-in loader, its exports bound by
// name and its table driven against stand-in apps (standin_app.py) on a
// private session bus that starts them by its own activation. The apps check
// every message's hash apart from the shim and record what they received.
#include <unistd.h>
#include <sys/syscall.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi/FaskettShimFunctions.h"
#include "foundation/ModuleStatus.h"
#include "foundation/SharedLibrary.h"
#include "testing/TestSupport.h"
#include "uwpshim/AppServiceConnection.h"
#include "uwpshim/ValueSetHasher.h"
#include "uwpshim/tests/AppServiceBus.h"
#include "win32/AppService.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Testing::AppServiceBus;

using Testing::hexOf;
using Testing::kStandInFamily;
using Testing::kStandInFamilyW;
using Testing::kStandInSalt;
using Testing::kStandInService;
using Testing::kStandInServiceW;
// What the app records of every trigger message's outer set.
constexpr const char* kShape = "outer=version:i:1,type:s:triggerMessage,message:a{sv},hash:s";

// Opens the shim's settings key under HKEY_LOCAL_MACHINE for reading and writing, creating it if
// it is absent. A failure is recorded as a non-fatal expectation, so the caller goes on with a
// null key. The caller owns the returned key and closes it with RegCloseKey.
HKEY shimSettings() {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Brevant::AppServiceConnection::kSettingsPath, 0, nullptr, 0,
                              KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
}

// Writes both limits, in milliseconds, as four-byte REG_DWORD values named OpenTimeout and
// SendTimeout. The one test that uses this writes them before it creates its instance.
void setShimTimeouts(DWORD openMs, DWORD sendMs) {
    HKEY key = shimSettings();
    ASSERT_EQ(RegSetValueExW(key, L"OpenTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&openMs), 4),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"SendTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&sendMs), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class FaskettShimProcessTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // GTEST_SKIP here skips the test body, but TearDown still runs; that is why RoUninitialize
        // is guarded by m_initialized.
        if (!AppServiceBus::available(why)) {
            GTEST_SKIP() << why;
        }
        // start returns an empty text on success and the reason otherwise, so ASSERT_EQ prints why
        // the bus did not come up.
        ASSERT_EQ(m_bus.start(), "");
        ASSERT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_OK);
        // Set only after RoInitialize returned S_OK, so TearDown balances only an initialisation
        // that succeeded.
        m_initialized = true;
        m_library = std::make_unique<Brevant::SharedLibrary>(
            Brevant::LibraryDescriptor{L"FaskettShim.dll", {Platform::fromUtf8(Testing::binFolder())}});
        // The version asked for, 2001000, is the number GetVersionNum reports. The table points
        // into the loaded library, so it is usable only while m_library lives.
        m_table = static_cast<const FaskettShimFunctions*>(m_library->getFunctions()->CreateObject(2001000));
        ASSERT_NE(m_table, nullptr);
    }
    void TearDown() override {
        m_library.reset(); // frees what a failed test left, before the bus goes
        if (m_initialized) {
            RoUninitialize();
        }
    }

    // A new instance; its handle.
    FaskettShimHandle* create() {
        // Failures are non-fatal, so a test goes on with a possibly null handle and its later
        // sends report their own failures.
        FaskettShimHandle* handle = nullptr;
        EXPECT_EQ(m_table->CreateFaskettShim(&handle), MODULE_STATUS_SUCCESS);
        EXPECT_NE(handle, nullptr);
        return handle;
    }

    uint32_t send(FaskettShimHandle* handle, const wchar_t* family, const wchar_t* userData = L"{}") {
        return m_table->SendFaskettShimMessage(handle, kStandInServiceW, family, L"Gorsey.Test", L"Gorsey",
                                               userData);
    }

    // The app's records that start with `what` ("open", "message").
    std::vector<std::string> records(const std::string& what) const {
        std::vector<std::string> found;
        // The records are fetched anew on each call, so every count covers all that the apps have
        // recorded so far.
        for (const std::string& line : m_bus.records()) {
            // rfind with position 0 only finds a match that starts the line, so this is a prefix
            // test. The added space keeps a longer word that begins with `what` from matching.
            if (line.rfind(what + " ", 0) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }

    AppServiceBus m_bus;
    bool m_initialized = false;
    std::unique_ptr<Brevant::SharedLibrary> m_library;
    const FaskettShimFunctions* m_table = nullptr;
};

// CreateObject gives the same pointer for 0, 2001000 and 2001001, so the number passed in does not
// pick the table, at least for these values.
TEST_F(FaskettShimProcessTest, TheExportsGiveOneTableWhateverTheVersion) {
    const Brevant::LibraryFunctions* exports = m_library->getFunctions();
    EXPECT_EQ(exports->CreateObject(0), m_table);
    EXPECT_EQ(exports->CreateObject(2001001), m_table);
    EXPECT_EQ(exports->GetVersionNum(), 2001000u);
    EXPECT_STREQ(exports->GetVersionStr(), "2.1.0");
}

// After each send, exactly one more message record must appear. The pid list must stay at one,
// because the first activation serves all three messages. Each message must also bring one more
// open record.
TEST_F(FaskettShimProcessTest, EachTriggerMessageIsReceivedOnceWithAHashTheAppVerifies) {
    m_bus.install(kStandInFamily, kStandInService, "check", kStandInSalt);
    struct Case {
        const char* name;
        std::wstring userData;
        std::string userDataUtf8;
    };
    // Each case pairs the wide text with the UTF-8 bytes the app should report in hex: é becomes
    // two bytes and U+1F600 becomes four.
    const Case cases[] = {
        {"a JSON body", L"{\"a\":\"\u00e9\"}", "{\"a\":\"\xc3\xa9\"}"},
        {"an empty body", L"", ""},
        {"a character beyond 16 bits", L"{\"e\":\"\U0001F600\"}", "{\"e\":\"\xf0\x9f\x98\x80\"}"},
    };
    FaskettShimHandle* handle = create();
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(m_table->SendFaskettShimMessage(handle, kStandInServiceW, kStandInFamilyW, L"Gorsey.Test",
                                                  L"Gorsey", c.userData.c_str()),
                  MODULE_STATUS_SUCCESS);
        ++sent;
        const std::vector<std::string> messages = records("message");
        ASSERT_EQ(messages.size(), sent) << "received once";
        const std::vector<pid_t> pids = m_bus.appPids();
        ASSERT_EQ(pids.size(), 1u) << "one app, activated once";
        // The line is checked in two parts: everything up to "seq_id=" must match exactly, and the
        // rest is checked by pattern, because the id comes from real random bytes.
        const std::string expected =
            "message pid=" + std::to_string(pids[0]) +
            " hash=ok keys=name,publisher,userData,seq_id userData=" + hexOf(c.userDataUtf8) + " " + kShape +
            " seq_id=";
        const std::string& line = messages.back();
        EXPECT_EQ(line.substr(0, expected.size()), expected);
        // regex_match must cover the whole remainder, so the line ends in exactly four lower-case
        // hex digits with nothing after them.
        EXPECT_TRUE(std::regex_match(line.substr(expected.size()), std::regex("[0-9a-f]{4}"))) << line;
        EXPECT_EQ(records("open").size(), sent) << "a connection of its own per message";
    }
    EXPECT_EQ(m_table->DestroyFaskettShim(handle), MODULE_STATUS_SUCCESS);
}

// Each case uses a family of its own, so packages installed by earlier cases stay on the bus
// without answering for later ones.
TEST_F(FaskettShimProcessTest, TheAppsAnswersAndFailedOpensGiveTheirStatus) {
    enum class Install { App, OtherService, Broken, Nothing };
    struct Case {
        const char* name;
        const char* family;
        Install install;
        const char* mode;
        const char* salt;
        uint32_t expected;
    };
    // A hash the app cannot verify maps to the same unauthorized status as the app's own
    // unauthorized answer. The capitalised modes expect success while their lower-case forms fail,
    // so the answer texts are told apart by case. An absent status, an empty answer and an error
    // answer all give UNSUCCESSFUL.
    const Case cases[] = {
        {"a hash the app cannot verify", "Pkg.OtherSalt", Install::App, "check", "000000000000000000000000",
         MODULE_STATUS_APP_SERVICE_UNAUTHORIZED},
        {"unauthorized", "Pkg.Unauthorized", Install::App, "unauthorized", kStandInSalt,
         MODULE_STATUS_APP_SERVICE_UNAUTHORIZED},
        {"Unauthorized, another text", "Pkg.CapitalUnauthorized", Install::App, "Unauthorized", kStandInSalt,
         MODULE_STATUS_SUCCESS},
        {"fail", "Pkg.Fail", Install::App, "fail", kStandInSalt, MODULE_STATUS_UNSUCCESSFUL},
        {"Fail, another text", "Pkg.CapitalFail", Install::App, "Fail", kStandInSalt, MODULE_STATUS_SUCCESS},
        {"no status", "Pkg.NoStatus", Install::App, "nostatus", kStandInSalt, MODULE_STATUS_UNSUCCESSFUL},
        {"an empty answer", "Pkg.Empty", Install::App, "empty", kStandInSalt, MODULE_STATUS_UNSUCCESSFUL},
        {"an error answer", "Pkg.Error", Install::App, "error", kStandInSalt, MODULE_STATUS_UNSUCCESSFUL},
        {"no such package", "Pkg.Missing", Install::Nothing, "", kStandInSalt,
         MODULE_STATUS_UWP_APP_NOT_INSTALLED},
        {"a package without that service", "Pkg.Other", Install::OtherService, "check", kStandInSalt,
         MODULE_STATUS_APP_SERVICE_UNAVAILABLE},
        {"a package that does not start", "Pkg.Broken", Install::Broken, "", kStandInSalt,
         MODULE_STATUS_UNSUCCESSFUL},
    };
    // One handle serves every case, so each failing case must leave the instance able to make the
    // next send.
    FaskettShimHandle* handle = create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        switch (c.install) {
        case Install::App:
            m_bus.install(c.family, kStandInService, c.mode, c.salt);
            break;
        case Install::OtherService:
            // The family exists but offers only a different service name, which gives
            // APP_SERVICE_UNAVAILABLE rather than UWP_APP_NOT_INSTALLED.
            m_bus.install(c.family, "com.ostrel.other", c.mode, c.salt);
            break;
        case Install::Broken:
            m_bus.installBroken(c.family);
            break;
        // Nothing is installed, so the family is unknown to the bus.
        case Install::Nothing:
            break;
        }
        EXPECT_EQ(send(handle, Platform::fromUtf8(c.family).c_str()), c.expected);
    }
    EXPECT_EQ(m_table->DestroyFaskettShim(handle), MODULE_STATUS_SUCCESS);
}

TEST_F(FaskettShimProcessTest, HandlesThatAreNotLiveAndNullTextsAreRefusedWithoutReachingTheApp) {
    m_bus.install(kStandInFamily, kStandInService, "check", kStandInSalt);
    FaskettShimHandle* destroyed = create();
    ASSERT_EQ(m_table->DestroyFaskettShim(destroyed), MODULE_STATUS_SUCCESS);
    FaskettShimHandle* live = create();
    EXPECT_NE(live, destroyed) << "a handle is never handed out twice";
    int notAHandle = 0;

    EXPECT_EQ(send(nullptr, kStandInFamilyW), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(send(destroyed, kStandInFamilyW), MODULE_STATUS_INVALID_PARAMETER) << "stale";
    // notAHandle's address is a pointer the shim never handed out. Refusing it means the shim
    // tells its own handles apart from any other pointer.
    EXPECT_EQ(send(reinterpret_cast<FaskettShimHandle*>(&notAHandle), kStandInFamilyW),
              MODULE_STATUS_INVALID_PARAMETER);
    const wchar_t* const texts[5] = {kStandInServiceW, kStandInFamilyW, L"Gorsey.Test", L"Gorsey", L"{}"};
    for (int missing = 0; missing < 5; ++missing) {
        SCOPED_TRACE(missing);
        // A fresh copy each round nulls exactly one argument at a time. The indexes 0 to 4 stand
        // for service, family, name, publisher and user data.
        const wchar_t* t[5] = {texts[0], texts[1], texts[2], texts[3], texts[4]};
        t[missing] = nullptr;
        EXPECT_EQ(m_table->SendFaskettShimMessage(live, t[0], t[1], t[2], t[3], t[4]),
                  MODULE_STATUS_INVALID_PARAMETER);
    }
    // No record at all, not even an open, so every refusal above happens before the shim opens a
    // connection.
    EXPECT_TRUE(m_bus.records().empty()) << "nothing reached the app";

    EXPECT_EQ(m_table->DestroyFaskettShim(destroyed), MODULE_STATUS_UNSUCCESSFUL) << "destroyed twice";
    EXPECT_EQ(m_table->DestroyFaskettShim(reinterpret_cast<FaskettShimHandle*>(&notAHandle)),
              MODULE_STATUS_UNSUCCESSFUL);
    // Destroying null succeeds as a no-op, unlike a stale or foreign pointer, which fail.
    EXPECT_EQ(m_table->DestroyFaskettShim(nullptr), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(m_table->CreateFaskettShim(nullptr), MODULE_STATUS_UNSUCCESSFUL);

    // The refusals above leave the live handle usable, and the single message record belongs to
    // this send.
    EXPECT_EQ(send(live, kStandInFamilyW), MODULE_STATUS_SUCCESS) << "the live handle works";
    EXPECT_EQ(records("message").size(), 1u);
    EXPECT_EQ(m_table->DestroyFaskettShim(live), MODULE_STATUS_SUCCESS);
    // Once destroyed, the same pointer is refused like any stale handle.
    EXPECT_EQ(send(live, kStandInFamilyW), MODULE_STATUS_INVALID_PARAMETER);
}

// Each case makes a send fail after its connection is open but before any message goes out. The
// open count rises while the message count does not. The next send on the same handle must then
// succeed with a verified hash.
TEST_F(FaskettShimProcessTest, AMessageThatCannotGoOutFailsAndTheNextSendWorks) {
    m_bus.install(kStandInFamily, kStandInService, "check", kStandInSalt);
    struct Case {
        const char* name;
        bool badSalt; // the salt setting is unusable, so no hash can be made
        std::wstring userData;
    };
    // 0x110000 is one past the largest Unicode code point, so the text has no UTF-8 encoding.
    const Case cases[] = {
        {"no hash", true, L"{}"},
        {"a text the bus cannot carry", false, std::wstring(1, static_cast<wchar_t>(0x110000))},
    };
    FaskettShimHandle* handle = create();
    size_t opened = 0;
    size_t received = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HKEY key = shimSettings();
        if (c.badSalt) {
            // A five-byte value is not the twelve bytes the salt setting needs (see the salt
            // test), so no hash can be made.
            const BYTE shortSalt[5] = {1, 2, 3, 4, 5};
            ASSERT_EQ(RegSetValueExW(key, Brevant::internal::ValueSetHasher::kSaltValue, 0, REG_BINARY,
                                     shortSalt, sizeof(shortSalt)),
                      ERROR_SUCCESS);
        }
        // Both counters climb across cases: opens reach 1 and 2 in the first case and 3 and 4 in
        // the second, while messages go 0, 1, then 1, 2.
        EXPECT_EQ(send(handle, kStandInFamilyW, c.userData.c_str()), MODULE_STATUS_UNSUCCESSFUL);
        EXPECT_EQ(records("open").size(), ++opened);
        EXPECT_EQ(records("message").size(), received) << "nothing was sent";
        // Removing the value brings back the built-in salt for the next send. In the second case
        // the value is already absent, and the result of the delete is not checked.
        RegDeleteValueW(key, Brevant::internal::ValueSetHasher::kSaltValue);
        RegCloseKey(key);
        EXPECT_EQ(send(handle, kStandInFamilyW), MODULE_STATUS_SUCCESS) << "the next send";
        EXPECT_EQ(records("open").size(), ++opened);
        ASSERT_EQ(records("message").size(), ++received);
        EXPECT_NE(records("message").back().find(" hash=ok "), std::string::npos);
    }
    EXPECT_EQ(m_table->DestroyFaskettShim(handle), MODULE_STATUS_SUCCESS);
}

// The app records the message and then never answers, so the send must fail on the 1500 ms send
// limit. The 8000 ms open limit still leaves room for the app to start.
TEST_F(FaskettShimProcessTest, AnAppThatNeverAnswersFailsWithinTheLimit) {
    // Long enough for a stand-in to start on a busy machine, short for a test.
    setShimTimeouts(8000, 1500);
    m_bus.install(kStandInFamily, kStandInService, "hang", kStandInSalt);
    FaskettShimHandle* handle = create();
    EXPECT_EQ(send(handle, kStandInFamilyW), MODULE_STATUS_UNSUCCESSFUL);
    // The app records what it got before it keeps silent, maybe after the
    // time limit on a busy machine.
    EXPECT_TRUE(Testing::pollUntil([&] { return records("message").size() == 1; })) << "the app got it";
    EXPECT_EQ(m_table->DestroyFaskettShim(handle), MODULE_STATUS_SUCCESS);
}

TEST_F(FaskettShimProcessTest, AnAppThatEndsAfterAnsweringIsStartedAfreshForTheNextMessage) {
    m_bus.install(kStandInFamily, kStandInService, "exit-after", kStandInSalt);
    FaskettShimHandle* handle = create();
    EXPECT_EQ(send(handle, kStandInFamilyW), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(m_bus.appPids().size(), 1u);
    // Waiting for the first process to end makes the second send need a fresh activation; without
    // the wait it could reach the first process, and only one pid would show.
    ASSERT_TRUE(AppServiceBus::waitForAppEnd(m_bus.appPids()[0]));
    EXPECT_EQ(send(handle, kStandInFamilyW), MODULE_STATUS_SUCCESS);
    const std::vector<pid_t> pids = m_bus.appPids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[0], pids[1]);
    EXPECT_EQ(records("message").size(), 2u);
    EXPECT_EQ(m_table->DestroyFaskettShim(handle), MODULE_STATUS_SUCCESS);
}

} // namespace
