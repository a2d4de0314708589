// The registration requests over the real bus in this process: the handlers
// write, delete and read definition files in folders of the test root, hosts
// are stood in for by a client that announces what it wrote on the bus, and
// the user sessions come from the session table.
#include "registration/RegistrationMessageInterface.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "busclient/StanlowClient.h"
#include "foundation/ModuleStatus.h"
#include "ipc/Message.h"
#include "registration/tests/AnnouncingClient.h"
#include "testing/LogCapture.h"
#include "testing/SessionTable.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Strings.h"

namespace Vek {
namespace {

using Brevant::Message;
using Brevant::internal::ModuleRegistryClient;
using RegistrationTesting::AnnouncingClient;

// The test main sets the root once it runs: read it then, not at static
// initialisation.
std::string testFolder() {
    // Every fixture test clears and recreates this folder, so each one starts with no definitions.
    return Testing::rootFolder() + "/registration-requests";
}

std::wstring wide(const std::string& text) {
    return Platform::fromUtf8(text);
}

// One published answer as the subscriber received it; the defaulted comparison lets EXPECT_EQ
// compare single answers and whole answer lists.
struct Answer {
    std::wstring name;
    std::wstring publisher;
    std::wstring body;
    bool operator==(const Answer&) const = default;
};

// Lets gtest print a mismatching Answer as UTF-8 text in failure messages.
void PrintTo(const Answer& a, std::ostream* os) {
    *os << Platform::toUtf8(a.name) << " " << Platform::toUtf8(a.publisher) << " "
        << Platform::toUtf8(a.body);
}

class RegistrationMessageInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is emptied before any client is made, so the new clients find no definition
        // left by an earlier test.
        std::filesystem::remove_all(testFolder());
        std::filesystem::create_directories(testFolder());
        // The subscriber is added before the interface starts, so no answer is published unseen.
        // The filter takes names such as Tessaril.Module.Registered,
        // Tessaril.ModuleStatus.NotFound and Tessaril.InvalidRequest, but not the requests
        // Tessaril.Register.Module or Tessaril.Get.ModuleStatus, whose second part is not in the
        // group.
        m_bus = std::make_shared<Brevant::StanlowClient>();
        // Replies to a plain message are published as plain messages: every
        // answer of the handlers reaches this subscriber.
        ASSERT_EQ(m_bus->subscribeFilter(L"Tessaril\\.(Module|ModuleStatus|InvalidRequest)(\\..*)?",
                                         [this](std::shared_ptr<Message> message) -> uint32_t {
                                             // Deliveries may come on a thread other than the
                                             // test's while answers() reads the list, so both
                                             // sides take this lock.
                                             std::lock_guard<std::mutex> lock(m_mutex);
                                             m_answers.push_back({message->getMessageName(),
                                                                  message->getPublisher(),
                                                                  message->getUserData()});
                                             // The count rises only after the answer is stored, so
                                             // a waiter that sees n finds at least n answers in
                                             // the list.
                                             m_answerCount.add();
                                             return 0;
                                         }),
                  MODULE_STATUS_SUCCESS);
        // The three clients sit on separate subfolders and all announce on the same bus; the
        // interface uses one of them according to the request's folder flags.
        m_system = std::make_shared<AnnouncingClient>(testFolder() + "/system", m_bus);
        m_user = std::make_shared<AnnouncingClient>(testFolder() + "/user", m_bus);
        m_protected = std::make_shared<AnnouncingClient>(testFolder() + "/protected", m_bus);
        m_interface = std::make_unique<RegistrationMessageInterface>(m_bus, m_system, m_user, m_protected,
                                                                     nullptr, nullptr, nullptr);
        // start() is checked here so that no test runs against an interface that failed to start.
        ASSERT_EQ(m_interface->start(), MODULE_STATUS_SUCCESS);
    }
    void TearDown() override {
        // A test that failed while in manual clock mode would otherwise leave the clock stopped
        // for the next test.
        PlatformClockSetManual(FALSE);
        // The bus client goes with its last holder, the stand-in clients:
        // once it is gone no delivery still reaches this fixture's members.
        m_interface.reset();
        // The interface is destroyed before the clients and the bus it was given.
        m_system.reset();
        m_user.reset();
        m_protected.reset();
        m_bus.reset();
        std::filesystem::remove_all(testFolder());
    }

    // A registration body of a module in the build's bin/ folder, with more
    // members appended.
    static std::wstring registration(const std::string& name, const std::string& more = "") {
        // For example, registration("P", R"(,"isUserMode":true)") gives
        // {"name":"P","binaryFile":"tessaril_registration_tests","binaryPath":"<bin
        // folder>","isUserMode":true}, so the extra members must start with a comma.
        return wide(R"({"name":")" + name + R"(","binaryFile":"tessaril_registration_tests","binaryPath":")" +
                    Testing::binFolder() + "\"" + more + "}");
    }
    static std::shared_ptr<Message> message(const wchar_t* name, const std::wstring& body) {
        // Requests carry the fixture's name as publisher, and answers come back with
        // TessarilService.
        return Message::create(name, L"RegistrationMessageInterfaceTest", body);
    }
    // The answers so far, once `count` have come.
    std::vector<Answer> answers(int count) {
        // The count covers all answers since SetUp, not only new ones. If the wait fails, the
        // expectation fails and whatever has arrived is returned.
        EXPECT_TRUE(m_answerCount.waitFor(count));
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }
    static bool fileOf(const std::string& folder, const std::string& name) {
        // A definition is stored as <name>.xml directly in the client's folder, so
        // fileOf("system", "Probe") checks system/Probe.xml.
        return std::filesystem::exists(testFolder() + "/" + folder + "/" + name + ".xml");
    }

    // Runs a handler on a thread of its own under the manual clock, moves the
    // clock past the confirmation time-out once the handler waits, and
    // returns the handler's status.
    uint32_t
    runPastTimeout(uint32_t (RegistrationMessageInterface::*handler)(const std::shared_ptr<Message>&),
                   const std::shared_ptr<Message>& request) {
        // Time stands still from here, so the handler's confirmation wait can end only when the
        // clock is advanced below.
        PlatformClockSetManual(TRUE);
        std::atomic<int> tid{0};
        uint32_t status = 0;
        std::thread thread([&] {
            // The thread's id is passed to waitForRegisteredWait below, so it must be set before
            // that call; the loop after the thread starts spins until it is.
            tid = static_cast<int>(::syscall(SYS_gettid));
            status = (m_interface.get()->*handler)(request);
        });
        while (tid.load() == 0) {
            std::this_thread::yield();
        }
        // Advancing the clock before the handler waits would move time past nothing, and the
        // handler would then never time out. This call waits, with 10000 as its bound, until the
        // thread has registered its wait.
        EXPECT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(tid, 10000));
        // Moving the clock by exactly the confirmation time-out is enough to end the wait.
        EXPECT_TRUE(PlatformClockAdvance(RegistrationMessageInterface::kConfirmationTimeoutMs));
        // status is read only after join, so the thread's write to it is complete.
        thread.join();
        PlatformClockSetManual(FALSE);
        return status;
    }

    std::shared_ptr<Brevant::StanlowClient> m_bus;
    std::shared_ptr<AnnouncingClient> m_system;
    std::shared_ptr<AnnouncingClient> m_user;
    std::shared_ptr<AnnouncingClient> m_protected;
    std::unique_ptr<RegistrationMessageInterface> m_interface;
    std::mutex m_mutex;
    std::vector<Answer> m_answers;
    // Counts answers as they arrive; answers(n) blocks on it.
    Testing::Counter m_answerCount;
};

TEST_F(RegistrationMessageInterfaceTest, RegistrationThroughARequestIsConfirmedIntoTheChosenFolder) {
    // The confirmations come while the client still writes, before the
    // handler waits: they count, and no clock has to move.
    PlatformClockSetManual(TRUE);
    // Only a boolean true for isProtectedMode picks the protected folder. The string "yes" and an
    // explicit isUserMode false both leave the default, the system folder.
    const struct {
        const char* flags;
        const char* folder;
    } cases[] = {
        {"", "system"},
        {R"(,"isProtectedMode":true)", "protected"},
        {R"(,"isUserMode":false,"isProtectedMode":"yes")", "system"},
    };
    int answered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // The names Probe_0, Probe_1 and Probe_2 differ, so no case is refused as already
        // registered.
        const std::string name = std::string("Probe_") + std::to_string(answered);
        std::shared_ptr<Brevant::Reply> reply;
        // The request goes over the bus, not through a direct handler call, so the reply path is
        // checked too: the reply's message is the Registered answer, and its body holds only the
        // name.
        ASSERT_EQ(m_bus->request(message(L"Tessaril.Register.Module", registration(name, c.flags)), reply,
                                 std::chrono::seconds(30)),
                  MODULE_STATUS_SUCCESS);
        ASSERT_EQ(reply->getStatus(), 0u);
        ASSERT_NE(reply->getMessage(), nullptr);
        EXPECT_EQ(reply->getMessage()->getMessageName(), L"Tessaril.Module.Registered");
        EXPECT_EQ(reply->getMessage()->getPublisher(), L"TessarilService");
        EXPECT_EQ(reply->getMessage()->getUserData(), wide(R"({"name":")" + name + "\"}"));
        EXPECT_TRUE(fileOf(c.folder, name));
        ++answered;
    }
}

TEST_F(RegistrationMessageInterfaceTest, RefusedRequestsAreAnsweredAtOnceAndLeaveTheFolderAlone) {
    // Probe is registered first so that the duplicate case below has a name to collide with; this
    // gives the first answer.
    ASSERT_EQ(m_interface->handleModuleRegistrationRequest(
                  message(L"Tessaril.Register.Module", registration("Probe"))),
              MODULE_STATUS_SUCCESS);
    // The outside folder and the root x.xml give the escaping names something to reach. "../x"
    // from any of the three folders lands on testFolder()/x.xml, and "../outside/x" lands on
    // testFolder()/outside/x.xml.
    std::filesystem::create_directories(testFolder() + "/outside");
    std::ofstream(testFolder() + "/x.xml") << "<outside/>";
    const auto before = answers(1).size();

    Testing::LogCapture logs;
    // A body that fails to parse gets Tessaril.InvalidRequest with an empty body, while a parsed
    // request names its module in a Module.Failed or ModuleStatus.NotFound answer.
    const struct {
        const char* what;
        uint32_t (RegistrationMessageInterface::*handler)(const std::shared_ptr<Message>&);
        const wchar_t* request;
        std::wstring body;
        Answer expected;
        const wchar_t* log;
    } cases[] = {
        {"registration without binaryPath",
         &RegistrationMessageInterface::handleModuleRegistrationRequest,
         L"Tessaril.Register.Module",
         LR"({"name":"P","binaryFile":"f"})",
         {L"Tessaril.InvalidRequest", L"TessarilService", L""},
         L"Failed to parse message Tessaril.Register.Module payload."},
        {"unregistration that is not JSON",
         &RegistrationMessageInterface::handleModuleUnregistrationRequest,
         L"Tessaril.Unregister.Module",
         L"name=Probe",
         {L"Tessaril.InvalidRequest", L"TessarilService", L""},
         L"Failed to parse message Tessaril.Unregister.Module payload."},
        {"registration of a registered name",
         &RegistrationMessageInterface::handleModuleRegistrationRequest,
         L"Tessaril.Register.Module",
         registration("Probe"),
         {L"Tessaril.Module.Failed", L"TessarilService", LR"({"name":"Probe"})"},
         L"Could not register module Probe"},
        {"registration outside the folder",
         &RegistrationMessageInterface::handleModuleRegistrationRequest,
         L"Tessaril.Register.Module",
         registration("../outside/x"),
         {L"Tessaril.Module.Failed", L"TessarilService", LR"({"name":"../outside/x"})"},
         L"Could not register module ../outside/x"},
        {"unregistration of an unknown name",
         &RegistrationMessageInterface::handleModuleUnregistrationRequest,
         L"Tessaril.Unregister.Module",
         LR"({"name":"Nobody"})",
         {L"Tessaril.ModuleStatus.NotFound", L"TessarilService", LR"({"name":"Nobody"})"},
         L"Module Nobody does not exist."},
        {"unregistration outside the folder",
         &RegistrationMessageInterface::handleModuleUnregistrationRequest,
         L"Tessaril.Unregister.Module",
         LR"({"name":"../x"})",
         {L"Tessaril.ModuleStatus.NotFound", L"TessarilService", LR"({"name":"../x"})"},
         L"Module ../x does not exist."},
        {"status outside the folder",
         &RegistrationMessageInterface::handleModuleStatusRequest,
         L"Tessaril.Get.ModuleStatus",
         LR"({"name":"../x"})",
         {L"Tessaril.ModuleStatus.NotFound", L"TessarilService", LR"({"name":"../x"})"},
         L"Module ../x does not exist."},
    };
    // Running total of answers expected since SetUp, starting from the one Probe registration.
    size_t count = before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ((m_interface.get()->*c.handler)(message(c.request, c.body)), MODULE_STATUS_UNSUCCESSFUL);
        ++count;
        const std::vector<Answer> all = answers(static_cast<int>(count));
        // A size equal to count shows that each refused request published exactly one answer.
        ASSERT_EQ(all.size(), count);
        EXPECT_EQ(all.back(), c.expected);
        EXPECT_TRUE(logs.contains(c.log));
    }
    // x.xml is still there, so the "../x" requests did not follow the name out of the folder;
    // Probe's file shows the duplicate did not remove it.
    EXPECT_TRUE(std::filesystem::exists(testFolder() + "/x.xml"));
    EXPECT_TRUE(fileOf("system", "Probe"));
    // The registration of "../outside/x" wrote nothing into the prepared folder.
    EXPECT_FALSE(std::filesystem::exists(testFolder() + "/outside/x.xml"));
}

// A log group that would lead the module's log files out of the log folder is
// refused as an invalid name is: the request fails at once and no folder
// changes.
TEST_F(RegistrationMessageInterfaceTest, ARegistrationWhoseLogGroupBreaksTheNameRuleFails) {
    // The C++ text "a\\\\b" is the JSON "a\\b", which decodes to a\b, so that case is logged with
    // one backslash. The other groups reach out through ".." or a slash, except the run of g's,
    // which breaks the rule without either.
    const struct {
        const char* group; // as written in JSON
        const wchar_t* logged;
    } cases[] = {
        {"../x", L"../x"},   {"a/b", L"a/b"},
        {"..", L".."},       {"/etc/x", L"/etc/x"},
        {"a\\\\b", L"a\\b"}, {"ggggggggggggggggggggggggggggggggg", L"ggggggggggggggggggggggggggggggggg"},
    };
    // Maps every path under the test folder to whether it is a folder, so comparing two listings
    // shows stray files and stray folders alike.
    const auto listing = [] {
        std::map<std::string, bool> entries; // path, is a folder
        for (const auto& entry : std::filesystem::recursive_directory_iterator(testFolder())) {
            entries[entry.path().string()] = entry.is_directory();
        }
        return entries;
    };
    const auto before = listing();
    Testing::LogCapture logs;
    int count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        // Each group is tried with the default, user and protected folders, so the refusal does
        // not depend on where the file would go; each try adds one answer.
        for (const char* folder : {"", R"(,"isUserMode":true)", R"(,"isProtectedMode":true)"}) {
            const std::string more = std::string(R"(,"logGroupName":")") + c.group + "\"" + folder;
            EXPECT_EQ(m_interface->handleModuleRegistrationRequest(
                          message(L"Tessaril.Register.Module", registration("Escaping", more))),
                      MODULE_STATUS_UNSUCCESSFUL);
            // count runs across all cases and reaches 18 after six groups of three tries.
            EXPECT_EQ(answers(++count).back(),
                      (Answer{L"Tessaril.Module.Failed", L"TessarilService", LR"({"name":"Escaping"})"}));
        }
        // The log line is checked once per group, after its three tries.
        EXPECT_TRUE(
            logs.contains(L"Invalid parameters. Invalid log group name. Name: Escaping. Log Group Name: " +
                          std::wstring(c.logged) + L". Returning."));
    }
    EXPECT_TRUE(logs.contains(L"Could not register module Escaping"));
    // None of the 18 refused requests made or removed any file or folder.
    EXPECT_EQ(listing(), before);
}

TEST_F(RegistrationMessageInterfaceTest, BothFolderFlagsGetNoAnswer) {
    // Both flags at once name no single folder.
    const std::string both = R"(,"isUserMode":true,"isProtectedMode":true)";
    EXPECT_EQ(m_interface->handleModuleRegistrationRequest(
                  message(L"Tessaril.Register.Module", registration("Probe", both))),
              MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_interface->handleModuleUnregistrationRequest(
                  message(L"Tessaril.Unregister.Module", wide(R"({"name":"Probe")" + both + "}"))),
              MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_interface->handleModuleStatusRequest(
                  message(L"Tessaril.Get.ModuleStatus", wide(R"({"name":"Probe")" + both + "}"))),
              MODULE_STATUS_UNSUCCESSFUL);
    // A marker answer: everything published before it has been delivered.
    EXPECT_EQ(m_interface->handleModuleStatusRequest(message(L"Tessaril.Get.ModuleStatus", L"[]")),
              MODULE_STATUS_UNSUCCESSFUL);
    // The "[]" body draws Tessaril.InvalidRequest. Comparing the whole list to that single answer
    // shows the three requests above published nothing.
    EXPECT_EQ(answers(1), (std::vector<Answer>{{L"Tessaril.InvalidRequest", L"TessarilService", L""}}));
    // No folder got a Probe file, so each refusal came before any write.
    for (const char* folder : {"system", "user", "protected"}) {
        EXPECT_FALSE(fileOf(folder, "Probe")) << folder;
    }
}

// The user folder is watched by one host per user session: each must confirm.
TEST_F(RegistrationMessageInterfaceTest, UserFolderRegistrationWaitsForEverySessionsHost) {
    Testing::TableSessions table;
    // Two sessions with users, in the states active and disconnected, count as two by the helper's
    // rule, so two confirmations are needed for the user folder.
    ASSERT_TRUE(table.write("3", "user=alice\nstate=active\n"));
    ASSERT_TRUE(table.write("4", "user=bob\nstate=disconnected\n"));
    const std::string user = R"(,"isUserMode":true)";

    // With as many confirmations as sessions, the handler returns without the clock having to
    // move.
    m_user->confirmations = 2;
    EXPECT_EQ(m_interface->handleModuleRegistrationRequest(
                  message(L"Tessaril.Register.Module", registration("Both", user))),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(answers(1).back(),
              (Answer{L"Tessaril.Module.Registered", L"TessarilService", LR"({"name":"Both"})"}));

    // One confirmation for two sessions leaves the handler waiting, so it runs on its own thread
    // until the clock passes the time-out.
    m_user->confirmations = 1;
    Testing::LogCapture logs;
    EXPECT_EQ(runPastTimeout(&RegistrationMessageInterface::handleModuleRegistrationRequest,
                             message(L"Tessaril.Register.Module", registration("One", user))),
              MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(answers(2).back(),
              (Answer{L"Tessaril.Module.Failed", L"TessarilService", LR"({"name":"One"})"}));
    EXPECT_TRUE(logs.contains(L"Never received module registration confirmation for One."));
    EXPECT_FALSE(fileOf("user", "One")); // a failed registration leaves nothing behind

    // An unregistration that goes unconfirmed has still removed the file.
    m_user->confirmations = 2;
    // The definition is put back with full confirmation so the unregistration below has a file to
    // remove; this adds the third answer.
    ASSERT_EQ(m_interface->handleModuleRegistrationRequest(
                  message(L"Tessaril.Register.Module", registration("One", user))),
              MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(fileOf("user", "One"));
    m_user->confirmations = 1;
    EXPECT_EQ(runPastTimeout(&RegistrationMessageInterface::handleModuleUnregistrationRequest,
                             message(L"Tessaril.Unregister.Module", LR"({"name":"One","isUserMode":true})")),
              MODULE_STATUS_UNSUCCESSFUL);
    // The fourth answer: an unconfirmed unregistration is answered with Module.Failed, not
    // NotFound.
    EXPECT_EQ(answers(4).back(),
              (Answer{L"Tessaril.Module.Failed", L"TessarilService", LR"({"name":"One"})"}));
    EXPECT_TRUE(logs.contains(
        L"Never received enough module unregistration confirmation for One. Returning ERROR_UNSUCCESSFUL."));
    EXPECT_FALSE(fileOf("user", "One"));
}

TEST_F(RegistrationMessageInterfaceTest, UserFolderRegistrationWithoutUsersFailsAtOnceAndLeavesNothing) {
    Testing::TableSessions table;
    // The only session has no user, so the helper counts zero here, not the one it counts when the
    // list cannot be read.
    ASSERT_TRUE(table.write("c1", "state=connected\n"));
    // Nothing advances the manual clock, so the handler can return only if it skips the wait when
    // no confirmation is expected.
    PlatformClockSetManual(TRUE);
    m_user->confirmations = 0;
    EXPECT_EQ(m_interface->handleModuleRegistrationRequest(
                  message(L"Tessaril.Register.Module", registration("Later", R"(,"isUserMode":true)"))),
              MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(answers(1).back(),
              (Answer{L"Tessaril.Module.Failed", L"TessarilService", LR"({"name":"Later"})"}));
    EXPECT_FALSE(fileOf("user", "Later"));
}

TEST_F(RegistrationMessageInterfaceTest, StatusGivesTheDefinitionAndUnregistrationRemovesIt) {
    // Paths come back as written, macros included; name subscriptions come
    // before expression ones whatever the request's order.
    const std::wstring body =
        LR"j({"name":"Probe","binaryFile":"tessaril_registration_tests","binaryPath":"$(App.Folder)",)j"
        LR"("configFile":"probe.ini","startType":"ondemand","logGroupName":"Probe","isFactoryEnabled":true,)"
        LR"("isProtectedMode":true,"subscriptions":[)"
        LR"({"name":"Probe\\..*","isRegex":true,"isTriggerLoaded":true},)"
        LR"({"name":"Probe.Start","isSessionFiltered":true}]})";
    ASSERT_EQ(m_interface->handleModuleRegistrationRequest(message(L"Tessaril.Register.Module", body)),
              MODULE_STATUS_SUCCESS);
    ASSERT_EQ(answers(1).back().name, L"Tessaril.Module.Registered");

    ASSERT_EQ(m_interface->handleModuleStatusRequest(
                  message(L"Tessaril.Get.ModuleStatus", LR"({"name":"Probe","isProtectedMode":true})")),
              MODULE_STATUS_SUCCESS);
    // The answer lists every field in a fixed order and fills in those the request left out:
    // configPath is empty, isUserMode is false, and each unset subscription flag is false.
    const std::wstring expected =
        LR"j({"name":"Probe","binaryFile":"tessaril_registration_tests","binaryPath":"$(App.Folder)",)j"
        LR"("configFile":"probe.ini","configPath":"","startType":"ondemand",)"
        LR"("isFactoryEnabled":true,"isUserMode":false,"isProtectedMode":true,"logGroupName":"Probe",)"
        LR"("subscriptions":[{"name":"Probe.Start","isSessionFiltered":true,"isTriggerLoaded":false,"isRegex":false},)"
        LR"({"name":"Probe\\..*","isSessionFiltered":false,"isTriggerLoaded":true,"isRegex":true}]})";
    EXPECT_EQ(answers(2).back(), (Answer{L"Tessaril.ModuleStatus", L"TessarilService", expected}));

    // A file that no longer reads as a definition.
    std::ofstream(testFolder() + "/protected/Broken.xml") << "<module";
    Testing::LogCapture logs;
    // The truncated file gets the same NotFound answer as a name with no file at all.
    EXPECT_EQ(m_interface->handleModuleStatusRequest(
                  message(L"Tessaril.Get.ModuleStatus", LR"({"name":"Broken","isProtectedMode":true})")),
              MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(answers(3).back(),
              (Answer{L"Tessaril.ModuleStatus.NotFound", L"TessarilService", LR"({"name":"Broken"})"}));
    EXPECT_TRUE(logs.contains(L"Could not find module Broken xml."));

    EXPECT_EQ(m_interface->handleModuleUnregistrationRequest(
                  message(L"Tessaril.Unregister.Module", LR"({"name":"Probe","isProtectedMode":true})")),
              MODULE_STATUS_SUCCESS);
    // The fourth answer since SetUp: the registration, two status requests, then this one.
    EXPECT_EQ(answers(4).back(),
              (Answer{L"Tessaril.Module.Unregistered", L"TessarilService", LR"({"name":"Probe"})"}));
    EXPECT_FALSE(fileOf("protected", "Probe"));
}

TEST_F(RegistrationMessageInterfaceTest, AGoneInterfaceTakesNoMoreRequestsWhileItsBusClientLives) {
    // The bus client outlives the interface, as when a host shares its
    // client: a request after the interface has gone reaches no handler of
    // the freed object, and the other subscriptions of the client stay.
    m_interface.reset();
    std::shared_ptr<Brevant::Reply> reply;
    // NO_SUBSCRIBERS shows that destroying the interface removed its request subscription from the
    // bus client.
    EXPECT_EQ(m_bus->request(message(L"Tessaril.Get.ModuleStatus", LR"({"name":"Probe"})"), reply,
                             std::chrono::seconds(5)),
              MODULE_STATUS_NO_SUBSCRIBERS);
    // A message that matches the fixture's filter is still delivered, so the client's other
    // subscriptions stayed. It is the only answer, hence answers(1).
    ASSERT_EQ(m_bus->publish(Message::create(L"Tessaril.Module.Registered", L"Test", L"")),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(answers(1).back().name, L"Tessaril.Module.Registered");
}

TEST(RegistrationMessageInterfaceStartTest, AFolderThatCannotBeMadeFailsTheStart) {
    // This is not a fixture test, so it prepares and removes the test folder itself.
    std::filesystem::remove_all(testFolder());
    std::filesystem::create_directories(testFolder());
    // A plain file named "file" makes it impossible to create "file/user" as a folder.
    std::ofstream(testFolder() + "/file") << "";
    auto bus = std::make_shared<Brevant::StanlowClient>();
    auto client = [&](const std::string& folder) {
        // Plain registry clients that do not announce anything, since only start() runs here.
        return std::make_shared<ModuleRegistryClient>(wide(testFolder() + "/" + folder));
    };
    RegistrationMessageInterface registration(bus, client("system"), client("file/user"), client("protected"),
                                              nullptr, nullptr, nullptr);
    Testing::LogCapture logs;
    EXPECT_EQ(registration.start(), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(logs.contains(L"Failed to initialize user module registry client. Returning."));
    // The system folder exists and the protected one does not: the system client is prepared
    // before the user client fails, and the protected client is not prepared after that failure.
    EXPECT_TRUE(std::filesystem::is_directory(testFolder() + "/system"));
    EXPECT_FALSE(std::filesystem::exists(testFolder() + "/protected"));
    std::filesystem::remove_all(testFolder());
}

} // namespace
} // namespace Vek
