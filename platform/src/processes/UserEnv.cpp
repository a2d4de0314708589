// A user's environment block, built from the token alone: what a login
// would give the user (HOME, USER, LOGNAME, SHELL, a default PATH, the
// runtime folder), the session's display, bus and id, and the runtime's root
// and system bus, so a program started with it finds the same machine
// folders, sessions and services as its starter; in a sanitizer build's
// tests, the sanitizers' options too.
#include "win32/UserEnv.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbus/BusAddress.h"
#include "processes/SessionSources.h"
#include "kernel/SysCalls.h"
#include "processes/Tokens.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace {

// The default search path of a login.
constexpr char kPathVariable[] = "PATH=/usr/local/bin:/usr/bin:/bin";

std::vector<std::string> variables(const Platform::TokenObject& token) {
    const Platform::Account& account = token.account;
    std::vector<std::string> out;
    out.push_back("HOME=" + account.home);
    out.push_back("USER=" + account.name);
    out.push_back("LOGNAME=" + account.name);
    out.push_back("SHELL=" + account.shell);
    out.emplace_back(kPathVariable);
    // Under a root of its own the machine's folders move there, the user's
    // runtime folder with them: a session's bus is where a user session has it.
    const std::string root = PlatformRootFolder();
    const std::string runtime =
        (root == "/" ? std::string() : root) + "/run/user/" + std::to_string(account.uid);
    struct stat st {};
    const bool haveRuntime =
        ::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == account.uid;
    if (haveRuntime) {
        out.push_back("XDG_RUNTIME_DIR=" + runtime);
    }
    if (!token.display.empty()) {
        out.push_back("DISPLAY=" + token.display);
    }
    if (!token.busAddress.empty()) {
        out.push_back("DBUS_SESSION_BUS_ADDRESS=" + token.busAddress);
    } else if (haveRuntime && ::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        out.push_back("DBUS_SESSION_BUS_ADDRESS=" + Platform::BusAddress::ofSocket(runtime + "/bus"));
    }
    if (!token.xauthority.empty()) {
        out.push_back("XAUTHORITY=" + token.xauthority);
    }
    if (!token.waylandDisplay.empty()) {
        out.push_back("WAYLAND_DISPLAY=" + token.waylandDisplay);
    }
    if (root != "/") {
        out.push_back("TESSARIL_ROOT=" + root);
        // The user's own folders move with the root (as the platform's known
        // folders do), so the desktop's settings the program reads are the
        // session's under it.
        const std::string home = root + "/home/" + std::to_string(account.uid);
        out.push_back("XDG_CONFIG_HOME=" + home + "/.config");
        out.push_back("XDG_DATA_HOME=" + home + "/.local/share");
    }
    // The program sees the system bus its starter sees: the same logind and
    // sessions.
    if (const char* systemBus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        systemBus != nullptr && *systemBus != '\0') {
        out.push_back(std::string("DBUS_SYSTEM_BUS_ADDRESS=") + systemBus);
    }
    if (token.sessionId != 0) {
        out.push_back("XDG_SESSION_ID=" + Platform::Sessions::nameFromId(token.sessionId));
    }
    // A program of a sanitizer build reads its sanitizer's options as its
    // starter does (suppressions, where reports go, whether the first one
    // ends it): its standard streams are /dev/null, so without them a report
    // of a process started for a user would go unseen.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name); value != nullptr) {
            out.push_back(std::string(name) + "=" + value);
        }
    }
    return out;
}

} // namespace

BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) noexcept {
    if (environment == nullptr || inherit) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto object = Platform::HandleTable::lookupAs<Platform::TokenObject>(token);
    if (!object) {
        return FALSE;
    }
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        std::wstring block;
        for (const std::string& variable : variables(*object)) {
            block += Platform::fromUtf8(variable);
            block += L'\0';
        }
        block += L'\0';
        auto* out = static_cast<wchar_t*>(std::malloc(block.size() * sizeof(wchar_t)));
        if (out == nullptr) {
            return Platform::failWith(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        }
        std::memcpy(out, block.data(), block.size() * sizeof(wchar_t));
        *environment = out;
        return TRUE;
    });
}

BOOL DestroyEnvironmentBlock(LPVOID environment) noexcept {
    if (environment == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::free(environment);
    return TRUE;
}
