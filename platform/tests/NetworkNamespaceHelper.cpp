// The kernel source of the network list manager, run by NetworkListTest in
// a network namespace of its own (`unshare -n`): it builds a veth pair with
// the system's ip tool, then takes the peer's carrier and the default route
// away and back, and checks after each step that a sink hears the change and
// the manager answers accordingly. No system bus is reachable, so the kernel
// answers. Prints one line per step and "all steps passed" at the end; exit
// code 0 on success, 1 on a failed step, 2 when the namespace cannot be set
// up.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "NetworkTestSink.h"
#include "win32/NetworkList.h"

namespace {

using NetworkTests::internet;
using NetworkTests::RecordingSink;

std::string ipTool() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

bool ip(const std::vector<std::string>& args) {
    static const std::string tool = ipTool();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main() {
    // Lines reach the test even when a sanitizer ends the process.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A bus address that leads nowhere: NetworkManager is absent.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    if (ipTool().empty()) {
        std::printf("no ip tool\n");
        return 2;
    }
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) {
        std::printf("CoInitializeEx failed\n");
        return 1;
    }
    INetworkListManager* manager = nullptr;
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    if (CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                         reinterpret_cast<void**>(&manager)) != S_OK ||
        manager->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)) !=
            S_OK ||
        container->FindConnectionPoint(IID_INetworkListManagerEvents, &point) != S_OK) {
        std::printf("the manager could not be made\n");
        return 1;
    }
    RecordingSink sink;
    DWORD cookie = 0;
    if (point->Advise(&sink, &cookie) != S_OK) {
        std::printf("Advise failed\n");
        return 1;
    }
    int failures = 0;
    auto check = [&](const char* name, bool expected, bool eventExpected, size_t& seen) {
        const bool event = !eventExpected || sink.waitForCall(seen, [&](NLM_CONNECTIVITY flags) {
            return internet(flags) == expected;
        });
        VARIANT_BOOL connected = VARIANT_FALSE;
        const HRESULT hr = manager->get_IsConnectedToInternet(&connected);
        const bool ok = event && hr == S_OK && (connected == VARIANT_TRUE) == expected;
        std::printf("%s: %s (event %s, answer 0x%08x %d)\n", name, ok ? "ok" : "FAILED", event ? "yes" : "no",
                    static_cast<unsigned>(hr), connected == VARIANT_TRUE ? 1 : 0);
        failures += ok ? 0 : 1;
    };
    // Each step changes the namespace with the ip tool, then checks.
    struct Step {
        const char* name;
        std::vector<std::vector<std::string>> commands;
        bool internet;
    };
    const Step steps[] = {
        {"link up with a default route",
         {{"link", "add", "name", "nlm0", "type", "veth", "peer", "name", "nlm1"},
          {"addr", "add", "192.0.2.2/24", "dev", "nlm0"},
          {"link", "set", "nlm0", "up"},
          {"link", "set", "nlm1", "up"},
          {"route", "add", "default", "via", "192.0.2.1", "dev", "nlm0"}},
         true},
        {"peer down, the route stays", {{"link", "set", "nlm1", "down"}}, false},
        {"peer up again", {{"link", "set", "nlm1", "up"}}, true},
        {"default route deleted", {{"route", "del", "default"}}, false},
    };
    size_t seen = 0;
    check("empty namespace", false, false, seen);
    int result = 0;
    for (const Step& step : steps) {
        for (const auto& command : step.commands) {
            if (!ip(command)) {
                std::printf("%s: the ip tool failed\n", step.name);
                result = 2;
            }
        }
        if (result != 0) {
            break;
        }
        check(step.name, step.internet, true, seen);
    }
    if (point->Unadvise(cookie) != S_OK || sink.refs != 1u) {
        std::printf("Unadvise failed\n");
        ++failures;
    }
    point->Release();
    container->Release();
    manager->Release();
    CoUninitialize();
    if (result != 0) {
        return result;
    }
    if (failures == 0) {
        std::printf("all steps passed\n");
    }
    return failures == 0 ? 0 : 1;
}
