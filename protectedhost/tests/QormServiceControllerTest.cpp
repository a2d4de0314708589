// The protected host's controller over a stand-in of the module-service
// library's tables: the stand-in scripts the failures and the service states
// the real library cannot produce on demand (a manager that cannot be made,
// a service stuck stopping), and records what the controller asked. The
// Windows version the controller decides on is another system's, so the
// OS information is a fake too; the build number comes from the registry
// store of the test root.
#include "protectedhost/QormServiceController.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CRegKey.h"
#include "win32/Kernel.h"
#include "win32/Services.h"

namespace {

using vek::tessaril_errc;

// What the stand-in does and what it saw. One test at a time uses it.
struct ModuleService {
    // The tests use 2 for install's "not running" code (11), 5 for "no manager" (12), and any
    // value for stop's invalid-handle code (14).
    DWORD managerError = 0; // non-zero: opening the manager fails with it
    DWORD createError = 0;
    // When false, openService fails with ERROR_SERVICE_DOES_NOT_EXIST; createService sets it, so a
    // start that has to install finds the service on its second open.
    bool installed = true;
    // Example: {RUNNING, STOP_PENDING, STOPPED} answers running, then stop pending, then stopped
    // on every later query.
    std::deque<uint32_t> states{SERVICE_STOPPED}; // query answers in turn; the last one stays
    // Even when this is set, control still writes the current state before it fails.
    DWORD controlError = 0;
    DWORD startError = 0;
    // For example, {ALREADY_RUNNING, ALREADY_RUNNING} refuses the first two starts, and the third
    // then falls back to startError, which is 0 and so succeeds.
    std::deque<DWORD> startErrors; // per start in turn, before startError
    DWORD deleteError = 0;
    // A successful start replaces the whole queue with this one state.
    uint32_t stateAfterStart = SERVICE_RUNNING;

    std::wstring definition;
    // Holds the access mask of every openService call, in call order, including calls that fail.
    std::vector<uint32_t> accesses;
    int starts = 0;
    int stops = 0;
    int deletes = 0;
    // Raised by newControl, openManager and newService and lowered by release, so it must be 0
    // after every case and in TearDown.
    int live = 0; // objects handed out and not released
};

ModuleService* g_service = nullptr;

// The face is the sole member, so release can turn a face pointer back into the object it
// allocated.
template <typename Face> struct Object { Face face; };

template <typename Face> void release(Face* self) {
    --g_service->live;
    delete reinterpret_cast<Object<Face>*>(self);
}

// Takes the first answer off the queue but never the last one, so the final state repeats for
// good.
uint32_t current() {
    const uint32_t state = g_service->states.front();
    if (g_service->states.size() > 1) {
        g_service->states.pop_front();
    }
    return state;
}

// Reads the front of the queue without taking it off, so a control never advances the states; only
// SERVICE_CONTROL_STOP counts as a stop.
int32_t control(QormService*, uint32_t code, uint32_t* state) {
    *state = g_service->states.front();
    if (g_service->controlError != 0) {
        SetLastError(g_service->controlError);
        return 0;
    }
    g_service->stops += code == SERVICE_CONTROL_STOP ? 1 : 0;
    return 1;
}
int32_t deleteService(QormService*) {
    ++g_service->deletes;
    // The last error is set even on success, to 0.
    SetLastError(g_service->deleteError);
    return g_service->deleteError == 0 ? 1 : 0;
}
int32_t queryStatus(QormService*, uint32_t* state) {
    *state = current();
    return 1;
}
int32_t start(QormService*, uint32_t, const wchar_t**) {
    // Every call is counted, refused ones included.
    ++g_service->starts;
    DWORD error = g_service->startError;
    if (!g_service->startErrors.empty()) {
        error = g_service->startErrors.front();
        g_service->startErrors.pop_front();
    }
    if (error != 0) {
        SetLastError(error);
        return 0;
    }
    g_service->states = {g_service->stateAfterStart};
    return 1;
}
const QormServiceFunctions kService = {nullptr, release<QormService>, nullptr,     nullptr,
                                       control, deleteService,        queryStatus, start};

QormService* newService() {
    ++g_service->live;
    return &(new Object<QormService>{{&kService}})->face;
}

// The definition is recorded before the error check, so even a failing install shows what it
// handed over.
QormService* createService(QormManager*, const wchar_t*, const wchar_t* definition) {
    g_service->definition = definition;
    if (g_service->createError != 0) {
        SetLastError(g_service->createError);
        return nullptr;
    }
    g_service->installed = true;
    return newService();
}
QormService* openService(QormManager*, const wchar_t*, uint32_t access) {
    g_service->accesses.push_back(access);
    if (!g_service->installed) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return newService();
}
const QormManagerFunctions kManager = {nullptr, release<QormManager>, createService, nullptr, openService};

// A failure hands out nothing and leaves live unchanged.
QormManager* openManager(QormControl*) {
    if (g_service->managerError != 0) {
        SetLastError(g_service->managerError);
        return nullptr;
    }
    ++g_service->live;
    return &(new Object<QormManager>{{&kManager}})->face;
}
const QormControlFunctions kControl = {nullptr, release<QormControl>, openManager, nullptr, nullptr, nullptr};

// The control handed to each controller; it is counted, so the controller must release it.
QormControl* newControl() {
    ++g_service->live;
    return &(new Object<QormControl>{{&kControl}})->face;
}

// Windows of a given version; none when `known` is false.
class Version : public vek::OSInfo {
public:
    Version(bool known, DWORD major, DWORD minor) : m_known(known), m_major(major), m_minor(minor) {}
    // The numbers are filled in even when m_known is false; only the return value says whether
    // they hold.
    bool getKernelVersion(DWORD (&numbers)[4]) override {
        numbers[0] = m_major;
        numbers[1] = m_minor;
        numbers[2] = numbers[3] = 0;
        return m_known;
    }

private:
    bool m_known;
    DWORD m_major;
    DWORD m_minor;
};

// The key is deleted before each version case and in TearDown, so a build number never carries
// over into the next case or test.
constexpr const wchar_t* kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

class QormServiceControllerTest : public ::testing::Test {
protected:
    void SetUp() override { g_service = &m_service; }
    void TearDown() override {
        // The controller is reset first because it holds its control object until it is destroyed.
        m_controller.reset();
        EXPECT_EQ(m_service.live, 0) << "every object of the module service is released";
        g_service = nullptr;
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCurrentVersion);
    }
    // By default the version is 6.3; each call destroys the previous controller and builds a new
    // one, whose short interval of 10 and limit of 100 keep the waiting cases fast.
    vek::qorm_service_controller& controller(std::shared_ptr<vek::OSInfo> version = nullptr) {
        if (!version) {
            version = std::make_shared<Version>(true, 6, 3);
        }
        m_controller = std::make_unique<vek::qorm_service_controller>(L"WyndmoorService", newControl(), 10,
                                                                      100, nullptr, version);
        return *m_controller;
    }
    // ASSERT here returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    static void setBuildNumber(const wchar_t* text) {
        Halvard::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kCurrentVersion), 0u);
        ASSERT_EQ(key.SetStringValue(L"CurrentBuildNumber", text), 0u);
    }

    ModuleService m_service;
    std::unique_ptr<vek::qorm_service_controller> m_controller;
};

TEST_F(QormServiceControllerTest, ErrorCategoryNamesEachCode) {
    const std::error_category& category = vek::tessaril_err_category();
    EXPECT_STREQ(category.name(), "tessaril");
    const struct {
        int code;
        const char* message;
    } cases[] = {{10, "no qorm controller"},
                 {11, "qorm not running"},
                 {12, "cannot create qorm manager"},
                 {13, "cannot create qorm service"},
                 {14, "invalid qorm service handle"},
                 {15, "failed to start qrom service"},
                 {16, "failed to stop qorm service"},
                 {17, "failed to delete qorm service"},
                 {18, "failed to query qorm service status"},
                 {19, "timeout waiting for qorm service"},
                 {20, "failed to open registry key"},
                 {21, "failed to read registry value"},
                 {9, "(unrecognized error)"},
                 {22, "(unrecognized error)"}};
    // Messages are compared character for character; codes 9 and 22 check both sides of the 10 to
    // 21 range.
    for (const auto& c : cases) {
        EXPECT_EQ(category.message(c.code), c.message) << c.code;
    }
}

// A protected launch whenever the system's version asks for it or cannot be told.
TEST_F(QormServiceControllerTest, ProtectedLaunchFollowsTheWindowsVersion) {
    // The expected values: protection on 10.0 from build 17135, and also when the build is
    // missing, has no leading number or overflows; off on 8.1 and on 10.0 below 17135, where
    // "17134abc" reads as 17134; on for anything above 10.0 and for an unknown version.
    const struct {
        const char* name;
        bool known;
        DWORD major;
        DWORD minor;
        const wchar_t* build; // null: no value
        bool expected;
    } cases[] = {
        {"8.1", true, 6, 3, L"17135", false},
        {"10 before the build", true, 10, 0, L"17134", false},
        {"10 from the build", true, 10, 0, L"17135", true},
        {"10, build unreadable", true, 10, 0, nullptr, true},
        {"10, build after blanks", true, 10, 0, L" 17135", true},
        {"10, build and text", true, 10, 0, L"17134abc", false},
        {"10, build no number", true, 10, 0, L"abc", true},
        {"10, build too large", true, 10, 0, L"99999999999", true},
        {"10.1", true, 10, 1, L"1", true},
        {"11", true, 11, 0, L"1", true},
        {"unknown version", false, 0, 0, L"1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCurrentVersion);
        if (c.build != nullptr) {
            ASSERT_NO_FATAL_FAILURE(setBuildNumber(c.build));
        }
        vek::qorm_service_controller& sut = controller(std::make_shared<Version>(c.known, c.major, c.minor));
        EXPECT_EQ(sut.is_protected_service_required(), c.expected);
        // The definition install hands over carries the element exactly then.
        m_service.installed = false;
        ASSERT_FALSE(sut.install());
        EXPECT_EQ(m_service.definition, vek::qorm_service_controller::service_definition(c.expected));
        EXPECT_EQ(m_service.definition.find(L"<LaunchProtected>") != std::wstring::npos, c.expected);
    }
}

TEST_F(QormServiceControllerTest, DefinitionTextIsTheTemplate) {
    const std::wstring plain = vek::qorm_service_controller::service_definition(false);
    const std::wstring protectedOne = vek::qorm_service_controller::service_definition(true);
    // The definition text starts with a newline ahead of the XML declaration.
    EXPECT_EQ(plain.rfind(L"\n<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Service>\n", 0), 0u);
    EXPECT_NE(
        plain.find(L"<BinaryPath>\"C:\\\\Program Files\\\\Common Files\\\\Ostrel\\Tessaril\\\\Wyndmoor.exe\""
                   L"</BinaryPath>"),
        std::wstring::npos);
    // Where the protected text carries its LaunchProtected line, the plain one keeps a line of
    // five spaces.
    EXPECT_NE(plain.find(L"\n     \n</Service>\n"), std::wstring::npos);
    EXPECT_NE(protectedOne.find(
                  L"\n    <LaunchProtected>SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT</LaunchProtected> "
                  L"\n</Service>\n"),
              std::wstring::npos);
}

// Each operation's failures give their codes; the access masks are the
// controller's own (start: query and start; stop and uninstall: query and stop).
TEST_F(QormServiceControllerTest, OperationsGiveTheirCodes) {
    using Op = std::error_code (vek::qorm_service_controller::*)();
    // Pointers to members let one table drive all four operations.
    const Op install = &vek::qorm_service_controller::install;
    const Op uninstall = &vek::qorm_service_controller::uninstall;
    const Op stop = &vek::qorm_service_controller::stop;
    const Op startOp = &vek::qorm_service_controller::start;
    const struct {
        const char* name;
        Op operation;
        std::function<void(ModuleService&)> arrange;
        // Any non-zero value is a tessaril code; 0 is checked against the system category.
        int expected; // 0: success
    } cases[] = {
        {"install", install, [](ModuleService& s) { s.installed = false; }, 0},
        {"install, module service not running", install, [](ModuleService& s) { s.managerError = 2; }, 11},
        {"install, no manager", install, [](ModuleService& s) { s.managerError = 5; }, 12},
        {"install, exists", install, [](ModuleService& s) { s.createError = ERROR_SERVICE_EXISTS; }, 13},
        {"stop, not installed", stop, [](ModuleService& s) { s.installed = false; }, 14},
        {"stop, no manager", stop, [](ModuleService& s) { s.managerError = 2; }, 14},
        {"stop, already stopped", stop, [](ModuleService& s) { s.controlError = ERROR_SERVICE_NOT_ACTIVE; },
         0},
        {"stop, refused", stop, [](ModuleService& s) { s.controlError = ERROR_ACCESS_DENIED; }, 16},
        {"stop, running then stopped", stop,
         [](ModuleService& s) {
             // The first query answers running, so a stop is sent; the stop then succeeds after
             // waiting through stop pending.
             s.states = {SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED};
         },
         0},
        {"stop, never stops", stop, [](ModuleService& s) { s.states = {SERVICE_STOP_PENDING}; }, 19},
        {"uninstall", uninstall, [](ModuleService& s) { s.controlError = ERROR_SERVICE_NOT_ACTIVE; }, 0},
        {"uninstall, not installed", uninstall, [](ModuleService& s) { s.installed = false; }, 16},
        {"uninstall, delete fails", uninstall,
         [](ModuleService& s) {
             // Not active counts as already stopped, so uninstall goes on to the delete, which
             // fails with 17.
             s.controlError = ERROR_SERVICE_NOT_ACTIVE;
             s.deleteError = ERROR_ACCESS_DENIED;
         },
         17},
        {"start", startOp, [](ModuleService&) {}, 0},
        {"start, not installed: installs", startOp, [](ModuleService& s) { s.installed = false; }, 0},
        {"start, not installed, no manager", startOp, [](ModuleService& s) { s.managerError = 2; }, 11},
        {"start, already running", startOp, [](ModuleService& s) { s.states = {SERVICE_RUNNING}; }, 0},
        {"start, start pending, then running", startOp,
         [](ModuleService& s) {
             s.states = {SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_RUNNING};
         },
         0},
        {"start, start pending for good", startOp,
         [](ModuleService& s) { s.states = {SERVICE_START_PENDING}; }, 19},
        {"start, stop pending, then stopped", startOp,
         [](ModuleService& s) {
             // The stop pending state is waited out, and the service is then started.
             s.states = {SERVICE_STOP_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED};
         },
         0},
        {"start, refused", startOp, [](ModuleService& s) { s.startError = ERROR_SERVICE_DISABLED; }, 15},
        {"start, never runs", startOp, [](ModuleService& s) { s.stateAfterStart = SERVICE_START_PENDING; },
         19},
        // Refused as running while the last run still ends or waits out a restart delay.
        {"start, the stopped service still ends: started again", startOp,
         [](ModuleService& s) {
             s.startErrors = {ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_ALREADY_RUNNING};
         },
         0},
        {"start, in a restart delay: restarted by its supervisor", startOp,
         [](ModuleService& s) {
             // After one refusal, the queue shows the service coming up on its own, and the
             // controller waits for running.
             s.startErrors = {ERROR_SERVICE_ALREADY_RUNNING};
             s.states = {SERVICE_STOPPED, SERVICE_START_PENDING, SERVICE_RUNNING};
         },
         0},
        {"start, refused as running for good", startOp,
         [](ModuleService& s) { s.startError = ERROR_SERVICE_ALREADY_RUNNING; }, 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is reset, counters included; live was confirmed 0 when the previous case
        // ended.
        m_service = ModuleService();
        c.arrange(m_service);
        vek::qorm_service_controller& sut = controller();
        const std::error_code result = (sut.*c.operation)();
        EXPECT_EQ(result.value(), c.expected);
        // Success carries the system category; every failure carries the tessaril one.
        EXPECT_EQ(&result.category(),
                  c.expected == 0 ? &std::system_category() : &vek::tessaril_err_category());
        m_controller.reset();
        EXPECT_EQ(m_service.live, 0);
    }
}

// The steps behind the codes: what start, stop and uninstall ask of the
// module service.
TEST_F(QormServiceControllerTest, StepsAskTheModuleServiceInOrder) {
    // Not installed: the first open fails, the service is created, and the second open succeeds,
    // which gives two masks of 20 (SERVICE_QUERY_STATUS 4 plus SERVICE_START 16).
    m_service.installed = false;
    ASSERT_FALSE(controller().start());
    EXPECT_EQ(m_service.accesses, (std::vector<uint32_t>{20, 20}));
    EXPECT_EQ(m_service.starts, 1);

    m_controller.reset();
    m_service = ModuleService();
    // The first query answers start pending, so the controller only waits.
    m_service.states = {SERVICE_START_PENDING, SERVICE_RUNNING};
    ASSERT_FALSE(controller().start());
    EXPECT_EQ(m_service.starts, 0) << "a service on its way up is waited for, not started again";

    m_controller.reset();
    m_service = ModuleService();
    m_service.states = {SERVICE_RUNNING, SERVICE_STOPPED};
    ASSERT_FALSE(controller().uninstall());
    // 36 is SERVICE_QUERY_STATUS 4 plus SERVICE_STOP 32; uninstall opens twice, sends one stop
    // because the service was running, then deletes once.
    EXPECT_EQ(m_service.accesses, (std::vector<uint32_t>{36, 36}));
    EXPECT_EQ(m_service.stops, 1);
    EXPECT_EQ(m_service.deletes, 1);
}

} // namespace
