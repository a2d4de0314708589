// The root folder every machine path lies under, and who owns it. Kept with
// the kernel's pieces because every facility asks for it, the process images,
// the pipes and the trust rules among them. TESSARIL_ROOT is read once, on
// the first call that needs it (never while libraries are being loaded), and
// a bad value ends the process: every machine folder would otherwise point
// at the wrong place, including the registry store and the pipe folder.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32/Paths.h"

namespace {

// Fixed buffers: the root is read inside entries that must not throw, so
// reading it allocates nothing.
struct RootInfo {
    char root[PATH_MAX] = {};         // without a trailing "/" unless it is "/"
    char runtime[PATH_MAX + 16] = {}; // <root>/run/tessaril
};

RootInfo readRoot() noexcept {
    RootInfo info;
    const char* value = std::getenv("TESSARIL_ROOT");
    if (value == nullptr || *value == '\0') {
        value = "/";
    }
    const size_t length = std::strlen(value);
    struct stat st {};
    if (value[0] != '/' || length >= sizeof info.root || ::stat(value, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(
            stderr,
            "Tessaril: TESSARIL_ROOT must be an absolute path to an existing folder; \"%s\" is not.\n",
            value);
        std::exit(2);
    }
    std::memcpy(info.root, value, length + 1);
    for (size_t end = length; end > 1 && info.root[end - 1] == '/'; --end) {
        info.root[end - 1] = '\0';
    }
    const bool relocated = std::strcmp(info.root, "/") != 0;
    std::snprintf(info.runtime, sizeof info.runtime, "%s/run/tessaril", relocated ? info.root : "");
    return info;
}

const RootInfo& rootInfo() noexcept {
    static const RootInfo info = readRoot();
    return info;
}

} // namespace

const char* PlatformRootFolder(void) noexcept {
    return rootInfo().root;
}

DWORD PlatformRootOwner(void) noexcept {
    static const DWORD owner = [] {
        struct stat st {};
        return ::stat(PlatformRootFolder(), &st) == 0 ? static_cast<DWORD>(st.st_uid) : DWORD{0};
    }();
    return owner;
}

DWORD PlatformEffectiveUser(void) noexcept {
    return static_cast<DWORD>(::geteuid());
}

const char* PlatformRuntimeFolder(void) noexcept {
    return rootInfo().runtime;
}
