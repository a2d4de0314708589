// The supervisor's relays: session changes from the session table, sleep and
// resume from logind's stand-in on a private system bus, the displays' power
// from a sysfs tree under the test root, power-supply uevents. Each reaches
// a real service program (tessaril-test-service) through a real supervisor,
// and the program's journal says what its handler received.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceTestSupport.h"
#include "platform/tools/Uevent.h"
#include "testing/LogindStandIn.h"
#include "testing/SessionTable.h"
#include "testing/SystemBusStandIn.h"
#include "testing/TestSupport.h"
#include "win32/Paths.h"
#include "win32/Services.h"

namespace {

using ServiceRelayTest = ServiceTests::ServiceTest;

// GUID_MONITOR_POWER_ON as it lies in memory.
const std::string kMonitorPowerGuid = "1510730210452645"
                                      "99e6e5a17ebd1aea";

// The journal line of a monitor-power event with `value`: the 24 bytes of
// the POWERBROADCAST_SETTING, then the 3 bytes of zeros up to DataLength + 23.
std::string monitorPowerLine(int value) {
    return "control 13 type 32787 bytes " + kMonitorPowerGuid + "04000000" + "0" + std::to_string(value) +
           "000000" + "000000";
}

// A literal's bytes, zero bytes inside included.
template <size_t N> std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

std::vector<std::string> linesStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

class Relays : public ServiceRelayTest {
protected:
    // Hands a user control to the service and waits for its answer.
    void control(const std::string& code) {
        const Testing::ProgramRun run =
            Testing::runProgram(Testing::binFolder() + "/tessaril-svcctl", {m_name, code});
        ASSERT_EQ(run.out, "result 0 state 4\n") << code;
    }
    void start(SC_HANDLE service) {
        ASSERT_NE(service, nullptr);
        ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
    }
    bool waitForLine(const std::string& line, size_t n = 1) const { return waitForLines(line, n); }
    // The fixture's set-up for a test with logind's stand-in; without what
    // the stand-in needs, a failure under CI, else a skip. Whether the test
    // goes on.
    bool setUpWithLogindStandIn() {
        Relays::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return false;
        }
        std::string why;
        if (Testing::SystemBusStandIn::available("logind", why)) {
            return true;
        }
        // Fatal (or a skip) for the test, as from the set-up itself.
        [&] {
            if (std::getenv("CI") != nullptr) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }();
        return false;
    }
};

// Logons, connections, locks and logoffs in the session table reach the
// handler as control 14 with the 8-byte notification, in order, and only
// while the service accepts session changes.
TEST_F(Relays, SessionChangesFromTheTable) {
    Testing::TableSessions table;
    SC_HANDLE service = createTestService();
    ASSERT_NO_FATAL_FAILURE(start(service));

    ASSERT_TRUE(table.write("3", "user=alice\nstate=disconnected\nconsole=1\n"));
    ASSERT_TRUE(waitForLine("control 14 type 5 "));
    ASSERT_TRUE(table.write("3", "user=alice\nstate=active\nconsole=1\n"));
    ASSERT_TRUE(waitForLine("control 14 type 1 "));
    ASSERT_TRUE(table.write("3", "user=alice\nstate=active\nconsole=1\nlocked=1\n"));
    ASSERT_TRUE(waitForLine("control 14 type 7 "));

    // Not accepted: nothing is delivered, and nothing waits for later.
    ASSERT_NO_FATAL_FAILURE(control("132"));
    ASSERT_TRUE(table.write("3", "user=alice\nstate=active\nconsole=1\n"));
    ASSERT_NO_FATAL_FAILURE(control("133"));
    ASSERT_TRUE(table.remove("3"));
    ASSERT_TRUE(waitForLine("control 14 type 6 "));

    const std::vector<std::string> expected{
        "control 14 type 5 bytes 0800000003000000", "control 14 type 1 bytes 0800000003000000",
        "control 14 type 7 bytes 0800000003000000", "control 14 type 6 bytes 0800000003000000"};
    EXPECT_EQ(linesStarting(journal(), "control 14 "), expected);
    CloseServiceHandle(service);
}

// logind's stand-in on a private system bus: while the service runs it
// holds a sleep delay inhibitor; a suspend is delivered and lets it go, a
// resume is delivered as automatic then user resume and takes it again.
class SleepRelay : public Relays {
protected:
    void SetUp() override {
        if (!setUpWithLogindStandIn()) {
            return;
        }
        std::string failure = m_bus.start();
        if (failure.empty()) {
            failure = m_bus.startTemplate("logind", Testing::kLogind);
        }
        ASSERT_TRUE(failure.empty()) << failure;
    }

    bool inhibited() {
        const auto listed = inhibitors();
        const std::tuple<std::string, std::string, std::string> ours{"sleep", "Tessaril service " + m_name,
                                                                     "delay"};
        return listed.size() == 1 && listed.front() == ours;
    }
    std::vector<std::tuple<std::string, std::string, std::string>> inhibitors() {
        return Testing::logindInhibitors(m_bus);
    }
    bool prepareForSleep(bool sleeping) { return Testing::emitPrepareForSleep(m_bus, sleeping); }

    Testing::SystemBusStandIn m_bus;
};

TEST_F(SleepRelay, SuspendAndResumeUnderADelayInhibitor) {
    SC_HANDLE service = createTestService();
    ASSERT_NO_FATAL_FAILURE(start(service));
    // The supervisor takes it before it reports the service running.
    EXPECT_TRUE(inhibited());

    ASSERT_TRUE(prepareForSleep(true));
    ASSERT_TRUE(waitForLine("control 13 type 4 "));
    EXPECT_TRUE(Testing::pollUntil([&] { return inhibitors().empty(); }));

    ASSERT_TRUE(prepareForSleep(false));
    ASSERT_TRUE(waitForLine("control 13 type 7 "));
    EXPECT_TRUE(Testing::pollUntil([&] { return inhibited(); }));
    const std::vector<std::string> expected{"control 13 type 4 bytes ", "control 13 type 18 bytes ",
                                            "control 13 type 7 bytes "};
    EXPECT_EQ(linesStarting(journal(), "control 13 "), expected);

    // A stopped service holds nothing up.
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_TRUE(Testing::pollUntil([&] { return inhibitors().empty(); }));
    CloseServiceHandle(service);
}

// A peer that owns no name addresses PrepareForSleep(true) straight to the
// supervisor's connections, which its match on logind's name does not keep
// out; logind then announces a resume. Had the peer been heard, the service
// would have been told of a suspend and the inhibitor let go.
TEST_F(SleepRelay, APrepareForSleepFromAnotherPeerIsNotHeard) {
    SC_HANDLE service = createTestService();
    ASSERT_NO_FATAL_FAILURE(start(service));
    ASSERT_TRUE(inhibited());
    const pid_t supervisor = lastStart().second;
    const std::vector<std::string> connections = Testing::processConnections(m_bus.bus(), supervisor);
    ASSERT_FALSE(connections.empty());
    for (const std::string& connection : connections) {
        ASSERT_TRUE(Testing::sendAddressedSignal(m_bus.bus(), connection, Testing::kLogindPath,
                                                 Testing::kLogindManager, "PrepareForSleep", "b", 1))
            << connection;
    }

    ASSERT_TRUE(prepareForSleep(false));
    ASSERT_TRUE(waitForLine("control 13 type 7 "));
    const std::vector<std::string> expected{"control 13 type 18 bytes ", "control 13 type 7 bytes "};
    EXPECT_EQ(linesStarting(journal(), "control 13 "), expected);
    EXPECT_TRUE(inhibited());
    CloseServiceHandle(service);
}

// logind and its bus as they come and go under a running supervisor: logind
// that starts after the service, logind that restarts under a new owner, and
// a system bus that restarts (with logind on it again). After each the
// supervisor holds a new delay inhibitor from the logind of now and hands on
// its suspend, letting the inhibitor go, and its resume, taking it again.
class SleepRelayFollowingLogind : public SleepRelay {
protected:
    void SetUp() override {
        if (!setUpWithLogindStandIn()) {
            return;
        }
        // The bus alone: logind comes later.
        const std::string failure = m_bus.start();
        ASSERT_TRUE(failure.empty()) << failure;
    }
    std::string startLogind() { return m_bus.startTemplate("logind", Testing::kLogind); }
};

TEST_F(SleepRelayFollowingLogind, TheInhibitorAndTheSuspendFollowLogindAndItsBus) {
    // The supervisor's log lines, which it inherits the place of.
    const std::string logFile = Testing::rootFolder() + "/sleep-relay.log";
    ::unlink(logFile.c_str());
    const char* debug = std::getenv("TESSARIL_DEBUG_OUTPUT");
    const std::string savedDebug = debug != nullptr ? debug : "";
    ::setenv("TESSARIL_DEBUG_OUTPUT", logFile.c_str(), 1);
    SC_HANDLE service = createTestService();
    start(service);
    if (debug != nullptr) {
        ::setenv("TESSARIL_DEBUG_OUTPUT", savedDebug.c_str(), 1);
    } else {
        ::unsetenv("TESSARIL_DEBUG_OUTPUT");
    }
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* name;
        std::function<std::string()> meanwhile;
    };
    const Case cases[] = {
        {"logind starts after the service", [&] { return startLogind(); }},
        {"logind restarts",
         [&] {
             m_bus.stopTemplate();
             return startLogind();
         }},
        {"the system bus restarts",
         [&] {
             m_bus.stopBus();
             const std::string failure = m_bus.restartBus();
             return failure.empty() ? startLogind() : failure;
         }},
    };
    size_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        ASSERT_EQ(c.meanwhile(), "");
        EXPECT_TRUE(Testing::pollUntil([&] { return inhibited(); }));
        ASSERT_TRUE(prepareForSleep(true));
        ASSERT_TRUE(waitForLine("control 13 type 4 ", round));
        EXPECT_TRUE(Testing::pollUntil([&] { return inhibitors().empty(); }));
        ASSERT_TRUE(prepareForSleep(false));
        ASSERT_TRUE(waitForLine("control 13 type 7 ", round));
        EXPECT_TRUE(Testing::pollUntil([&] { return inhibited(); }));
    }
    const std::vector<std::string> once{"control 13 type 4 bytes ", "control 13 type 18 bytes ",
                                        "control 13 type 7 bytes "};
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        expected.insert(expected.end(), once.begin(), once.end());
    }
    EXPECT_EQ(linesStarting(journal(), "control 13 "), expected);
    // The bus that went away is said once; logind's own comings and goings
    // are ordinary.
    const std::vector<std::string> lost{"Tessaril power: sleep watcher lost the system bus: " +
                                        std::string(std::strerror(ECONNRESET))};
    EXPECT_EQ(linesStarting(Testing::readLines(logFile), "Tessaril power: "), lost);
    CloseServiceHandle(service);
}

// The displays' power from <root>/sys/class/drm: the value at each
// registration, then changes while a registration exists.
class MonitorPowerRelay : public Relays {
protected:
    void SetUp() override {
        Relays::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::filesystem::remove_all(drm());
        // A laptop's panel, and an empty HDMI port whose dpms reads "Off".
        ASSERT_NO_FATAL_FAILURE(connector("card0-eDP-1", "connected", "On"));
        ASSERT_NO_FATAL_FAILURE(connector("card0-HDMI-A-1", "disconnected", "Off"));
    }
    void TearDown() override {
        Relays::TearDown();
        std::filesystem::remove_all(std::string(PlatformRootFolder()) + "/sys/class");
    }
    static std::string drm() { return std::string(PlatformRootFolder()) + "/sys/class/drm"; }
    static void connector(const std::string& name, const std::string& status, const std::string& dpms) {
        std::filesystem::create_directories(drm() + "/" + name);
        std::ofstream(drm() + "/" + name + "/status") << status << "\n";
        // Replaced whole, as a reader must never see half a value.
        const std::string path = drm() + "/" + name + "/dpms";
        std::ofstream(path + ".new") << dpms << "\n";
        ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    }
    std::vector<std::string> settingLines() const {
        return linesStarting(journal(), "control 13 type 32787 ");
    }
    // The time limit of the poll() the supervisor's loop sleeps in (-1:
    // none), from the kernel's view of its main thread; nothing while it is
    // not sleeping there.
    static std::optional<long long> pollLimit(pid_t supervisor) {
        std::ifstream in("/proc/" + std::to_string(supervisor) + "/syscall");
        long long number = -1;
        std::string fds;
        std::string count;
        std::string limit;
        if (!(in >> number >> fds >> count >> limit) || number != SYS_poll) {
            return std::nullopt;
        }
        const long long value = std::stoll(limit, nullptr, 16);
        return value == 0xffffffffLL ? -1 : value;
    }
};

TEST_F(MonitorPowerRelay, ValueAtRegistrationThenChanges) {
    SC_HANDLE service = create(Testing::binFolder() + "/tessaril-test-service", m_name + " power");
    ASSERT_NO_FATAL_FAILURE(start(service));
    ASSERT_TRUE(waitForLine("registered"));
    ASSERT_TRUE(waitForLine(monitorPowerLine(1)));

    // The panel goes off: read within the period, delivered once.
    ASSERT_NO_FATAL_FAILURE(connector("card0-eDP-1", "connected", "Off"));
    ASSERT_TRUE(waitForLine(monitorPowerLine(0)));

    // While registered, the supervisor sleeps at most one read period.
    const pid_t supervisor = lastStart().second;
    EXPECT_TRUE(Testing::pollUntil([&] {
        const auto limit = pollLimit(supervisor);
        return limit.has_value() && *limit >= 0 && *limit <= 2000;
    }));

    // Without a registration nothing is read: the supervisor sleeps without
    // a time limit, and a change is not delivered. A new registration gets
    // the value of now.
    ASSERT_NO_FATAL_FAILURE(control("130"));
    ASSERT_TRUE(waitForLine("unregistered"));
    EXPECT_TRUE(Testing::pollUntil([&] { return pollLimit(supervisor) == -1; }));
    ASSERT_NO_FATAL_FAILURE(connector("card0-eDP-1", "connected", "On"));
    ASSERT_NO_FATAL_FAILURE(control("131"));
    ASSERT_TRUE(waitForLine("registered", 2));
    ASSERT_TRUE(waitForLine(monitorPowerLine(1), 2));
    const std::vector<std::string> expected{monitorPowerLine(1), monitorPowerLine(0), monitorPowerLine(1)};
    EXPECT_EQ(settingLines(), expected);
    CloseServiceHandle(service);
}

// Power-supply uevents: which kernel messages count.
TEST(PowerSupplyUevent, OnlyThePowerSupplySubsystemsDeviceChanges) {
    const struct {
        const char* name;
        std::string message;
        bool counts;
    } cases[] = {
        {"mains change",
         bytes("change@/devices/LNXSYSTM:00/ACPI0003:00/power_supply/AC\0ACTION=change\0"
               "DEVPATH=/devices/LNXSYSTM:00/ACPI0003:00/power_supply/AC\0SUBSYSTEM=power_supply\0"
               "POWER_SUPPLY_NAME=AC\0POWER_SUPPLY_ONLINE=0\0SEQNUM=4021\0"),
         true},
        {"battery added",
         bytes("add@/devices/b/power_supply/BAT0\0ACTION=add\0SUBSYSTEM=power_supply\0SEQNUM=7\0"), true},
        {"another subsystem", bytes("change@/devices/x/drm/card0\0ACTION=change\0SUBSYSTEM=drm\0SEQNUM=8\0"),
         false},
        {"bind is no change of state",
         bytes("bind@/devices/b/power_supply/BAT0\0ACTION=bind\0SUBSYSTEM=power_supply\0"), false},
        {"action fields disagree",
         bytes("change@/devices/b/power_supply/BAT0\0ACTION=add\0SUBSYSTEM=power_supply\0"), false},
        {"cut short", bytes("change@/devices/b/power_supply/BAT0\0ACTION=change\0SUBSYSTEM=power_sup"),
         false},
        {"udev's own", bytes("libudev\0\xfe\xed\xca\xfe"), false},
        {"no header", bytes("ACTION=change\0SUBSYSTEM=power_supply\0"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SvcMon::isPowerSupplyUevent(c.message.data(), c.message.size()), c.counts);
    }
}

// A process posing as the kernel on the uevent group is not heard; a real
// power-supply device's uevent is.
TEST_F(Relays, PowerSupplyEventsComeFromTheKernelOnly) {
    std::vector<std::string> devices;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/power_supply", error)) {
        devices.push_back(entry.path().string());
    }
    SC_HANDLE service = createTestService();
    ASSERT_NO_FATAL_FAILURE(start(service));
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(fd, 0);
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = 1;
    const std::string forged =
        bytes("change@/devices/f/power_supply/AC\0ACTION=change\0SUBSYSTEM=power_supply\0");
    const ssize_t sent =
        ::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    const int sendError = errno;
    ::close(fd);
    if (sent == static_cast<ssize_t>(forged.size()) && devices.empty()) { // no real uevent can interfere
        // Queued for the supervisor before the control below was sent, and
        // the supervisor reads relays before controls.
        ASSERT_NO_FATAL_FAILURE(control("200"));
        EXPECT_TRUE(linesStarting(journal(), "control 13 ").empty());
    } else if (sent < 0) {
        EXPECT_EQ(sendError, EPERM); // sending to the group needs CAP_NET_ADMIN
    }

    const std::string uevent = devices.empty() ? std::string() : devices.front() + "/uevent";
    if (uevent.empty() || ::access(uevent.c_str(), W_OK) != 0) {
        CloseServiceHandle(service);
        GTEST_SKIP() << "no power_supply device whose uevent this user may trigger: the kernel's "
                        "own event cannot be produced here";
    }
    std::ofstream(uevent) << "change\n";
    EXPECT_TRUE(waitForLine("control 13 type 10 bytes "));
    CloseServiceHandle(service);
}

} // namespace
