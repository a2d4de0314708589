/*
 * Installs the service under the test root for one test and takes it back afterwards. prepare()
 * points the system bus variable at a socket path nothing listens on (unless the options keep it),
 * deletes the published pipe key and the first-run key, and writes a boot delay value. It then
 * copies the service's files and the test's extras into the install folder and stores that folder
 * in the install key. cleanUp() deletes the install value, the delay key and the pipe key, and
 * restores the variable. The other methods find the service through the service control manager by
 * kName, or poll for processes.
 */
#include "testing/ServiceInRoot.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/CRegKey.h"
#include "testing/TestSupport.h"
#include "win32/FirstRun.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace Testing {

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kInstallKey = L"SOFTWARE\\OSTREL\\TESRIN";
constexpr const wchar_t* kDelayBootKey = L"Software\\Ostrel\\Tessaril\\DelayBoot";
constexpr const char* kSystemBus = "DBUS_SYSTEM_BUS_ADDRESS";

// What every install of the service holds: the program, its supervisor, the
// bus, the system monitor it always hosts and the bus's policy.
const char* const kServiceFiles[] = {"TessarilService", "tessaril-svcmon", "Stanlow.dll",
                                     "Pellrow.dll",     "Gorsey.dll",      "bus-policy.conf"};

// Both results are ignored, so a missing key is no error; RegDeleteKeyW follows the tree call to
// remove the key itself if it is still there.
void deleteTree(const wchar_t* key) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key);
}

} // namespace

// When the parent key cannot be opened, nothing is removed; a failed recursive delete is ignored
// too.
void removePublishedPipe() {
    Halvard::CRegKey parent;
    if (parent.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432NODE\\OSTREL\\TESRIN", KEY_ALL_ACCESS) ==
        ERROR_SUCCESS) {
        (void)parent.RecurseDeleteKey(L"NPSERVICE");
    }
}

void ServiceInRoot::prepare() {
    // The earlier address is kept only when one was set, so cleanUp() can restore a set variable
    // or unset a missing one.
    if (!m_options.keepSystemBus) {
        // This machine's logind sessions would get hosts.
        if (const char* address = std::getenv(kSystemBus)) {
            m_savedSystemBus = address;
        }
        const std::string noBus = "unix:path=" + rootFolder() + "/no-system-bus";
        ::setenv(kSystemBus, noBus.c_str(), 1);
    }
    // This is set before the first ASSERT, which returns from prepare() on failure, so cleanUp()
    // still undoes the variable and keys after a partial run.
    m_prepared = true;
    removePublishedPipe();
    deleteTree(TESSARIL_FIRST_RUN_KEY);
    // The machine has run longer than the boot delay: the system monitor and
    // modules of start type "delayed" start at once.
    Halvard::CRegKey delay;
    ASSERT_EQ(delay.Create(HKEY_LOCAL_MACHINE, kDelayBootKey), 0u);
    ASSERT_EQ(delay.SetDWORDValue(L"BootInitialDelay", 1000), 0u);

    // The service's own files come first, then the test's extras; a name in both lists is copied
    // twice.
    std::vector<std::string> files(std::begin(kServiceFiles), std::end(kServiceFiles));
    files.insert(files.end(), m_options.files.begin(), m_options.files.end());
    if (m_options.folder.empty()) {
        m_folder = copyForAnyUser(files);
    } else {
        m_folder = m_options.folder;
        // overwrite_existing replaces copies an earlier test left in a folder the fixture reuses;
        // a missing source file throws.
        for (const std::string& file : files) {
            fs::copy_file(fs::path(binFolder()) / file, fs::path(m_folder) / file,
                          fs::copy_options::overwrite_existing);
        }
    }
    // The install folder is one path for every test of the process.
    fs::remove_all(fs::path(m_folder) / "Modules");
    // The module folders and the listed paths are emptied so this test finds nothing an earlier
    // one registered or left.
    fs::remove_all(userModules());
    for (const std::string& path : m_options.removed) {
        fs::remove_all(fs::path(rootFolder()) / path);
    }
    Halvard::CRegKey install;
    ASSERT_EQ(install.Create(HKEY_LOCAL_MACHINE, kInstallKey), 0u);
    ASSERT_EQ(install.SetStringValue(L"Install Dir", Platform::fromUtf8(m_folder).c_str()), 0u);
}

void ServiceInRoot::cleanUp() {
    if (!m_prepared) {
        return;
    }
    Halvard::CRegKey install;
    // Only the value is deleted; the install key stays, and the first-run key is not rewritten.
    if (install.Open(HKEY_LOCAL_MACHINE, kInstallKey, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
        install.DeleteValue(L"Install Dir");
    }
    deleteTree(kDelayBootKey);
    removePublishedPipe();
    if (!m_options.keepSystemBus) {
        if (m_savedSystemBus) {
            ::setenv(kSystemBus, m_savedSystemBus->c_str(), 1);
        } else {
            ::unsetenv(kSystemBus);
        }
    }
}

int ServiceInRoot::run(const std::vector<std::string>& arguments) const {
    return runProgram(program(), arguments).exitCode;
}

// Both handles are closed before the checks so a failing ASSERT, which returns at once, leaves
// none open. The start error is read right after StartServiceW, before later calls can overwrite
// the last error.
void ServiceInRoot::installAndStart() const {
    ASSERT_EQ(run({"/install"}), 0);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service = OpenServiceW(manager, kName, SERVICE_START);
    const DWORD opened = service != nullptr ? ERROR_SUCCESS : GetLastError();
    const BOOL started = service != nullptr && StartServiceW(service, 0, nullptr);
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    ASSERT_EQ(opened, static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(started) << error;
}

DWORD ServiceInRoot::state() {
    SERVICE_STATUS status{};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != nullptr ? OpenServiceW(manager, kName, SERVICE_QUERY_STATUS) : nullptr;
    // A missing manager, a missing service or a failed query all read as state 0, which no
    // SERVICE_* state equals.
    if (service == nullptr || !QueryServiceStatus(service, &status)) {
        status.dwCurrentState = 0;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status.dwCurrentState;
}

bool ServiceInRoot::waitForState(DWORD wanted) {
    return pollUntil([&] { return state() == wanted; }, std::chrono::seconds(120));
}

std::string ServiceInRoot::userModules() {
    return rootFolder() + "/var/lib/Ostrel/Tessaril/Modules";
}

bool ServiceInRoot::waitForUserHost(const std::string& session) {
    // For session "3" the argument sought is "/startUserModeHosting=3_TIME_TO_DIE"; the process
    // must also watch the user module folder.
    const std::string argument = "/startUserModeHosting=" + session + "_TIME_TO_DIE";
    return pollUntil([&] { return someProcessWatches(argument, userModules()); }, std::chrono::seconds(120));
}

} // namespace Testing
