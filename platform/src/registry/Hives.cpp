// The hives' folders: where each hive and its volatile tree live, who must
// own them, and opening (and making) them without following links.
#include "registry/RegistryInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace Platform::Registry {
namespace {

using SysCalls::retry;

// The owner of the platform's root folder stands for the administrator; both ids stay 0 when that
// folder cannot be read.
struct Administrator {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Worked out once, on the first call, and kept for the life of the process, so a later change of
// the root folder's owner is not seen.
const Administrator& administrator() {
    static const Administrator admin = [] {
        Administrator a;
        struct stat st {};
        if (::stat(PlatformRootFolder(), &st) == 0) {
            a.uid = st.st_uid;
            a.gid = st.st_gid;
        }
        return a;
    }();
    return admin;
}

// The user's LocalAppData known folder in UTF-8, or empty when it cannot be had; the returned path
// is freed whether or not it was used.
std::string userDataFolder() {
    PWSTR path = nullptr;
    std::string out;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path) == S_OK && path != nullptr) {
        out = toUtf8(path);
    }
    CoTaskMemFree(path);
    return out;
}

// One folder below a plan's base, with the mode it gets when it is made here.
struct Step {
    std::string name;
    mode_t mode;
};

struct HivePlan {
    std::string base; // an existing absolute folder, opened as given
    bool makeBase = false;
    std::vector<Step> steps; // walked without following links
    uid_t owner = 0;         // who must own the hive folder
    bool administratorOnly = false;
    // Every step must be the administrator's and closed to writes by others
    // (a folder of its own still open to them, left by an older version, is
    // closed on the way).
    bool closedPath = false;
};

// The kernel's id of this boot, or empty.
const std::string& bootId() {
    // Read once: at most 63 bytes, with trailing newlines and spaces cut. An id holding '/' is
    // dropped, since it becomes part of a single folder name ("HKCU-volatile-<id>") and a slash
    // would turn that into a path.
    static const std::string id = [] {
        char text[64] = {};
        Fd fd(retry([] { return ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC); }));
        const ssize_t n = fd ? retry([&] { return ::read(fd.get(), text, sizeof text - 1); }) : -1;
        std::string out(text, n > 0 ? static_cast<size_t>(n) : 0);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
            out.pop_back();
        }
        return out.find('/') == std::string::npos ? out : std::string();
    }();
    return id;
}

// Four layouts. A volatile machine hive, or an administrator's volatile user hive, lives under the
// root's run/tessaril/registry (HKLM, or HKCU-<euid> at 0700) with every step checked. Any other
// user's volatile hive goes under LocalAppData in a folder named for this boot, so each boot
// starts empty. Persistent hives live at root/var/lib/tessaril/registry/HKLM or
// LocalAppData/tessaril/registry/HKCU. Returns false only when the user data folder or, for a
// volatile hive, the boot id is missing.
bool hivePlan(Hive hive, bool isVolatile, HivePlan& plan) {
    const uid_t euid = ::geteuid();
    if (isVolatile && (hive == Hive::LocalMachine || isAdministrator())) {
        plan.base = PlatformRootFolder();
        plan.steps = {{"run", 0755}, {"tessaril", 0755}, {"registry", 0755}};
        if (hive == Hive::LocalMachine) {
            plan.steps.push_back({"HKLM", 0755});
        } else {
            plan.steps.push_back({"HKCU-" + std::to_string(euid), 0700});
        }
        plan.closedPath = true;
    } else if (isVolatile) {
        plan.base = userDataFolder();
        if (plan.base.empty() || bootId().empty()) {
            return false;
        }
        plan.makeBase = true;
        plan.steps = {{"tessaril", 0700}, {"registry", 0700}, {"HKCU-volatile-" + bootId(), 0700}};
    } else if (hive == Hive::LocalMachine) {
        plan.base = PlatformRootFolder();
        plan.steps = {{"var", 0755}, {"lib", 0755}, {"tessaril", 0755}, {"registry", 0755}, {"HKLM", 0755}};
    } else {
        plan.base = userDataFolder();
        if (plan.base.empty()) {
            return false;
        }
        plan.makeBase = true;
        plan.steps = {{"tessaril", 0700}, {"registry", 0700}, {"HKCU", 0700}};
    }
    // Only the machine hive must belong to the administrator; a user hive must belong to the
    // effective user.
    plan.administratorOnly = hive == Hive::LocalMachine;
    plan.owner = plan.administratorOnly ? administrator().uid : euid;
    return true;
}

// Makes each prefix of `path` at every '/', then the whole path, with mode 0755; folders that
// already exist are fine. For "/a/b" the search starts at 1, so it makes "/a" and then "/a/b",
// never the empty prefix.
int makeFolders(const std::string& path) {
    std::string partial;
    size_t at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        partial = path.substr(0, at);
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            return -1;
        }
    }
    return 0;
}

} // namespace

// True for uid 0 and for the owner of the platform root.
bool isAdministrator() {
    return ::geteuid() == 0 || ::geteuid() == administrator().uid;
}

// Opens the hive folder by descending from the base one step at a time through directory
// descriptors, so no step is looked up by a full path again; on success `out` holds the folder and
// the result is ERROR_SUCCESS, otherwise a Win32 error.
DWORD openHive(Hive hive, bool isVolatile, bool create, Fd& out) {
    HivePlan plan;
    if (!hivePlan(hive, isVolatile, plan)) {
        Platform::logLine(kRegistryLog, L"no user data folder for HKEY_CURRENT_USER");
        return ERROR_FILE_NOT_FOUND;
    }
    // Someone other than the administrator may open an existing machine hive but never makes its
    // folders.
    if (plan.administratorOnly && !isAdministrator()) {
        create = false;
    }
    Fd fd(retry([&] { return ::open(plan.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    // Only a base marked makeBase (the user data folder) is made when missing; the root folder
    // must already exist.
    if (!fd && errno == ENOENT && create && plan.makeBase && makeFolders(plan.base) == 0) {
        fd.reset(retry([&] { return ::open(plan.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    }
    if (!fd) {
        return osError("opening the folder of a registry hive", errno);
    }
    for (const Step& step : plan.steps) {
        Fd next(openDirAt(fd.get(), step.name.c_str()));
        if (!next && errno == ENOENT && create) {
            // Made at 0700 and widened to the step's mode only after the owner is set, so it is
            // never open to others before that; EEXIST means it was made at the same moment
            // elsewhere and is simply opened again below.
            if (::mkdirat(fd.get(), step.name.c_str(), 0700) == 0) {
                Fd made(openDirAt(fd.get(), step.name.c_str()));
                if (made) {
                    inheritOwner(made.get(), fd.get());
                    ::fchmod(made.get(), step.mode);
                }
            } else if (errno != EEXIST) {
                return osError("creating the folder of a registry hive", errno);
            }
            next = openDirAt(fd.get(), step.name.c_str());
        }
        if (!next) {
            return osError("opening the folder of a registry hive", errno);
        }
        // On a checked path each step must be owned by root or the administrator and not writable
        // by group or others. An administrator closes such a folder on the way and the check goes
        // on with the closed mode; anyone else is refused.
        if (plan.closedPath) {
            struct stat st {};
            if (::fstat(next.get(), &st) != 0) {
                return osError("reading the folder of a registry hive", errno);
            }
            const bool own = st.st_uid == administrator().uid || st.st_uid == 0;
            if (own && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && isAdministrator()) {
                ::fchmod(next.get(), step.mode);
                st.st_mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
            }
            if (!own || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                Platform::logLine(kRegistryLog,
                                  Platform::fromUtf8("a folder on the way to a volatile registry hive is "
                                                     "open to others or not the administrator's: " +
                                                     step.name));
                return ERROR_ACCESS_DENIED;
            }
        }
        fd = std::move(next);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return osError("reading the folder of a registry hive", errno);
    }
    // The hive folder itself may belong to the plan's owner or to root; for example, the HKCU
    // folder of uid 1000 owned by uid 1001 is refused.
    if (st.st_uid != plan.owner && st.st_uid != 0) {
        Platform::logLine(kRegistryLog, L"a registry hive folder has the wrong owner; refusing it");
        return ERROR_ACCESS_DENIED;
    }
    out = std::move(fd);
    return ERROR_SUCCESS;
}

// The plan as a path string, or empty when there is no plan. A base of "/" is dropped so the
// result does not begin with "//": with root "/", the persistent machine hive gives
// "/var/lib/tessaril/registry/HKLM".
std::string hiveFolder(Hive hive, bool isVolatile) {
    HivePlan plan;
    if (!hivePlan(hive, isVolatile, plan)) {
        return std::string();
    }
    std::string out = plan.base == "/" ? std::string() : plan.base;
    for (const Step& step : plan.steps) {
        out += "/" + step.name;
    }
    return out;
}

} // namespace Platform::Registry
