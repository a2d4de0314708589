// The protected host's service body over a stand-in of the module-service
// library's control (it records the states reported and can refuse them) and
// modules that record their calls, one of which can hold its initialize
// until the test lets it go: what the service main does with controls that
// come while the modules are still starting.
#include "protectedhost/QormService.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Services.h"

namespace {

// The states reported through the stand-in, and whether it takes them.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> states;
    bool refuse = false;
    int live = 0;
};
Reports* g_reports = nullptr;

void releaseControl(QormControl* self) {
    const std::lock_guard lock(g_reports->mutex);
    --g_reports->live;
    delete self;
}
int32_t setStatus(QormControl*, const wchar_t* name, uint32_t state) {
    const std::lock_guard lock(g_reports->mutex);
    EXPECT_STREQ(name, L"WyndmoorService");
    if (g_reports->refuse) {
        return 0;
    }
    g_reports->states.push_back(state);
    g_reports->changed.notify_all();
    return 1;
}
const QormControlFunctions kServiceControl = {nullptr, releaseControl, nullptr, nullptr, setStatus, nullptr};

class Apis : public vek::qorm_apis {
public:
    explicit Apis(bool available) : m_available(available) {}
    DWORD get_interface(QormControl** control, HMODULE) override {
        if (!m_available) {
            *control = nullptr;
            return ERROR_FILE_NOT_FOUND;
        }
        const std::lock_guard lock(g_reports->mutex);
        ++g_reports->live;
        *control = new QormControl{&kServiceControl};
        return ERROR_SUCCESS;
    }

private:
    bool m_available;
};

// A module that notes its calls; its initialize waits while `hold` is set.
class Recorder : public Brevant::Module {
public:
    Recorder(std::vector<std::string>& calls, std::mutex& mutex, std::condition_variable& changed,
             std::string name)
        : m_calls(calls), m_mutex(mutex), m_changed(changed), m_name(std::move(name)) {}
    bool hold = false; // under the mutex
    MODULE_STATUS initialize() override {
        std::unique_lock lock(m_mutex);
        note(lock, "initialize");
        m_changed.wait(lock, [this] { return !hold; });
        return MODULE_STATUS_SUCCESS;
    }
    MODULE_STATUS start() override { return noted("start"); }
    MODULE_STATUS stop() override { return noted("stop"); }
    MODULE_STATUS uninitialize() override { return noted("uninitialize"); }

private:
    MODULE_STATUS noted(const char* call) {
        std::unique_lock lock(m_mutex);
        note(lock, call);
        return MODULE_STATUS_UNSUCCESSFUL; // results are not looked at
    }
    void note(std::unique_lock<std::mutex>&, const char* call) {
        m_calls.push_back(m_name + " " + call);
        m_changed.notify_all();
    }
    std::vector<std::string>& m_calls;
    std::mutex& m_mutex;
    std::condition_variable& m_changed;
    std::string m_name;
};

class QormServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_reports = &m_reports;
        m_service = std::make_unique<vek::qorm_service_strategy>(std::make_shared<Apis>(true));
        m_service->setServiceName(L"WyndmoorService");
        m_first = std::make_shared<Recorder>(m_calls, m_mutex, m_changed, "first");
        m_second = std::make_shared<Recorder>(m_calls, m_mutex, m_changed, "second");
        m_service->addModule(m_first);
        m_service->addModule(m_second);
    }
    void TearDown() override {
        m_service.reset();
        EXPECT_EQ(m_reports.live, 0);
        g_reports = nullptr;
    }
    bool waitForState(uint32_t state) {
        std::unique_lock lock(m_reports.mutex);
        return m_reports.changed.wait_for(lock, Testing::kDefaultTimeout, [&] {
            return std::find(m_reports.states.begin(), m_reports.states.end(), state) !=
                   m_reports.states.end();
        });
    }
    bool waitForCall(const std::string& call) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, Testing::kDefaultTimeout, [&] {
            return std::find(m_calls.begin(), m_calls.end(), call) != m_calls.end();
        });
    }

    Reports m_reports;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls; // under m_mutex
    std::shared_ptr<Recorder> m_first;
    std::shared_ptr<Recorder> m_second;
    std::unique_ptr<vek::qorm_service_strategy> m_service;
};

// A stop while the first module is still initializing: the service reports
// running at once, and stops only once the modules have started, stopping
// and uninitializing them in order, then reports stopped.
TEST_F(QormServiceTest, AStopDuringTheModulesStartWaitsForThem) {
    {
        const std::lock_guard lock(m_mutex);
        m_first->hold = true;
    }
    std::thread main([&] { m_service->serviceMain(0, nullptr); });
    ASSERT_TRUE(waitForCall("first initialize"));
    ASSERT_TRUE(waitForState(SERVICE_RUNNING));
    EXPECT_EQ(m_service->controlHandler(SERVICE_CONTROL_STOP), 0u);
    {
        const std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_calls, std::vector<std::string>{"first initialize"});
        m_first->hold = false;
    }
    m_changed.notify_all();
    main.join();
    EXPECT_EQ(m_calls, (std::vector<std::string>{"first initialize", "second initialize", "first start",
                                                 "second start", "first stop", "second stop",
                                                 "first uninitialize", "second uninitialize"}));
    EXPECT_EQ(m_reports.states, (std::vector<uint32_t>{SERVICE_RUNNING, SERVICE_STOPPED}));
}

// Stop, pause and shutdown each end the service; interrogate and any other
// control leave it running, the others unimplemented.
TEST_F(QormServiceTest, ControlsThatEndTheService) {
    const struct {
        DWORD control;
        DWORD result;
        bool stops;
    } cases[] = {
        {SERVICE_CONTROL_STOP, 0, true},
        {SERVICE_CONTROL_PAUSE, 0, true},
        {SERVICE_CONTROL_SHUTDOWN, 0, true},
        {SERVICE_CONTROL_INTERROGATE, 0, false},
        {SERVICE_CONTROL_CONTINUE, 120, false},
        {SERVICE_CONTROL_SESSIONCHANGE, 120, false},
        {200, 120, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        vek::qorm_service_strategy service(std::make_shared<Apis>(true));
        service.setServiceName(L"WyndmoorService");
        EXPECT_EQ(service.controlHandler(c.control), c.result);
        if (c.stops) {
            service.serviceMain(0, nullptr); // the request is kept: the main stops at once
            const std::lock_guard lock(m_reports.mutex);
            EXPECT_EQ(m_reports.states.back(), static_cast<uint32_t>(SERVICE_STOPPED));
        }
    }
}

TEST_F(QormServiceTest, AStatusReportFailsWithoutTheModuleServiceOrItsConsent) {
    EXPECT_TRUE(m_service->set_service_status(SERVICE_RUNNING));
    m_reports.refuse = true;
    EXPECT_FALSE(m_service->set_service_status(SERVICE_RUNNING));
    vek::qorm_service_strategy without(std::make_shared<Apis>(false));
    EXPECT_FALSE(without.set_service_status(SERVICE_RUNNING));
}

} // namespace
