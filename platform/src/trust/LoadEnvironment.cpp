#include "trust/LoadEnvironment.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "win32/Paths.h"

namespace {

// Each names files or folders from which a library the runtime maps loads
// code when first asked for it.
constexpr const char* kCodePathVariables[] = {
    "GIO_EXTRA_MODULES", "GIO_MODULE_DIR",                     // GIO's modules
    "GCONV_PATH",                                              // glibc's character set converters
    "OPENSSL_CONF",      "OPENSSL_MODULES", "OPENSSL_ENGINES", // OpenSSL's configuration, providers, engines
    "XLOCALELIBDIR",     "XLOCALEDIR",                         // Xlib's locale modules and their list
};

bool closedFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == PlatformRootOwner()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether `folder` (absolute) and every folder above it are closed; a part
// that does not exist is as open as the folder it would be made in.
bool closedChain(std::string folder) {
    while (!folder.empty()) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                // The link's folder is checked next; where it leads, here.
                char resolved[PATH_MAX];
                if (::realpath(folder.c_str(), resolved) == nullptr || !closedChain(resolved)) {
                    return false;
                }
            } else if (!closedFolder(st)) {
                return false;
            }
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return false;
        }
        if (folder == "/") {
            break;
        }
        const size_t slash = folder.find_last_of('/');
        folder = slash == 0 ? "/" : folder.substr(0, slash);
    }
    return true;
}

bool g_libraryPathClosed = true;

// Runs as the runtime loads: every program links the runtime, whose
// initialisers run before the program's own.
__attribute__((constructor)) void keepCodePathsFromTheEnvironment() {
    for (const char* name : kCodePathVariables) {
        ::unsetenv(name);
    }
    const char* path = std::getenv("LD_LIBRARY_PATH");
    if (path == nullptr || *path == '\0') {
        return; // the loader ignores an empty one
    }
    // The loader reads empty and relative parts against the working folder,
    // and puts the program's own folder (or another) for a "$" token
    // anywhere in a part.
    std::string_view rest(path);
    for (;;) {
        const size_t colon = rest.find_first_of(":;");
        const std::string_view part = rest.substr(0, colon);
        if (part.empty() || part.front() != '/' || part.find('$') != std::string_view::npos ||
            !closedChain(std::string(part))) {
            g_libraryPathClosed = false;
            return;
        }
        if (colon == std::string_view::npos) {
            return;
        }
        rest.remove_prefix(colon + 1);
    }
}

} // namespace

bool Platform::libraryPathClosed() noexcept {
    return g_libraryPathClosed;
}
