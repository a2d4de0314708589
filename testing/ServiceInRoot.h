#pragma once
// The real service ("TessarilService" with its supervisor and bus) installed
// under the test root as an administrator installs it: the files copied into
// an install folder, the install folder and a passed boot delay written to
// the store, no first run pending, no earlier service's pipe left, and no
// system bus unless the test brings its own. A test's fixture owns one, calls
// prepare() from SetUp and cleanUp() from TearDown; the fixture that installs
// the service removes its record (the service locks it down, so only its own
// unlock may).
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win32/Services.h"

namespace Testing {

// What differs between the tests that run the real service.
struct ServiceInRootOptions {
    // Files of the bin folder the install folder gets besides the service's own.
    std::vector<std::string> files;
    // The install folder when the test's fixture made it; empty: a folder of
    // the root that every user may read (copyForAnyUser).
    std::string folder;
    // The service reaches the system bus DBUS_SYSTEM_BUS_ADDRESS names (the
    // test may start a stand-in of its own); otherwise it reaches none and
    // takes its sessions from the root's session table.
    bool keepSystemBus = false;
    // Paths under the root an earlier test may have left that this one must
    // not find (a settings database).
    std::vector<std::string> removed;
};

class ServiceInRoot {
public:
    static constexpr const wchar_t* kName = L"TessarilService";

    explicit ServiceInRoot(ServiceInRootOptions options) : m_options(std::move(options)) {}

    // Fails the test (fatally) when a step fails; call with ASSERT_NO_FATAL_FAILURE.
    void prepare();
    // Takes back what prepare() wrote; safe when prepare() failed part-way.
    void cleanUp();

    const std::string& folder() const { return m_folder; }
    std::string program() const { return m_folder + "/TessarilService"; }
    // Runs the installed program with `arguments`; its exit code, -1 when it
    // died or did not end in time.
    int run(const std::vector<std::string>& arguments) const;

    // Installs the service and starts it straight through the manager, as a
    // boot does; fails the test when either fails.
    void installAndStart() const;
    // The service's current state; 0 when it cannot be read.
    static DWORD state();
    // An ASan service program takes many seconds to start on a loaded
    // machine; a state reached sooner is waited for no longer.
    static bool waitForState(DWORD state);

    // The folder of the modules registered for user sessions.
    static std::string userModules();
    // Waits until the host of user session `session` watches the user module
    // folder. A registration for user sessions waits a few seconds for each
    // session's host to confirm it, and only a host that watches the folder
    // does: an ASan host takes longer than that to start on a loaded machine.
    static bool waitForUserHost(const std::string& session);

private:
    ServiceInRootOptions m_options;
    std::string m_folder;
    bool m_prepared = false;
    std::optional<std::string> m_savedSystemBus;
};

// Takes away what a service publishes, as if none had ever run here.
void removePublishedPipe();

} // namespace Testing
