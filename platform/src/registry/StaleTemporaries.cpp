// A writer killed between making a temporary entry (".tmp.<pid>.<n>": a new
// values or key record file, or a new key's folder) and renaming it into
// place leaves it behind for good. So a writer first removes, from the folder
// it writes into, the temporaries of writers that no longer run. The pid in
// the name tells whose an entry is; a pid may have been reused since, so the
// rule is: an entry is stale when no process has its pid, or when the process
// that has it started after the entry last changed (its maker only changed it
// while running, so that process cannot be its maker). The start comes from
// /proc/<pid>/stat (clock ticks after boot) and the boot time from /proc/stat,
// which gives whole seconds: an entry changed less than two seconds before
// the start is kept and goes once that process is gone. This process's own
// entries are in flight on other threads and always kept. Writers in another
// pid namespace cannot share a store.

#include "registry/RegistryInternal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "win32/Numbers.h"
#include "win32/Strings.h"

namespace Platform::Registry {
namespace {

using SysCalls::retry;

// Seconds since the epoch at which process `pid` started; false when it
// cannot be told (errno ESRCH when no such process runs).
bool processStart(pid_t pid, double& start) {
    static const double boot = [] {
        std::FILE* stat = std::fopen("/proc/stat", "re");
        unsigned long long seconds = 0;
        if (stat != nullptr) {
            char line[256];
            while (std::fgets(line, sizeof line, stat) != nullptr) {
                constexpr std::string_view kBootTime = "btime ";
                std::string_view rest = line;
                if (rest.starts_with(kBootTime)) {
                    rest.remove_prefix(kBootTime.size());
                    if (const auto value = takeNumber<unsigned long long>(rest)) {
                        seconds = *value;
                        break;
                    }
                }
            }
            std::fclose(stat);
        }
        return static_cast<double>(seconds);
    }();
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::string bytes;
    Fd fd(retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) {
        if (errno == ENOENT) {
            errno = ESRCH;
        }
        return false;
    }
    char buffer[1024];
    const ssize_t n = retry([&] { return ::read(fd.get(), buffer, sizeof buffer - 1); });
    if (n <= 0 || boot == 0) {
        errno = n == 0 ? ESRCH : EIO;
        return false;
    }
    buffer[n] = '\0';
    // The command name in parentheses may hold anything; the fields follow
    // its last ')', one space before each: state is field 3, the start time
    // field 22.
    const char* name = std::strrchr(buffer, ')');
    std::string_view fields = name != nullptr ? std::string_view(name + 1) : std::string_view();
    for (int field = 3; field < 22 && fields.starts_with(' '); ++field) {
        const size_t next = fields.find(' ', 1);
        fields.remove_prefix(next == std::string_view::npos ? fields.size() : next);
    }
    std::optional<unsigned long long> ticks;
    if (fields.starts_with(' ')) {
        fields.remove_prefix(1);
        ticks = takeNumber<unsigned long long>(fields);
    }
    if (!ticks) {
        errno = EIO;
        return false;
    }
    start = boot + static_cast<double>(*ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return true;
}

// The pid of a temporary entry's name, or 0 for another name.
pid_t tempOwner(const char* name) {
    const size_t prefix = std::strlen(kTempPrefix);
    if (std::strncmp(name, kTempPrefix, prefix) != 0) {
        return 0;
    }
    std::string_view rest = name + prefix;
    const std::optional<pid_t> pid = takeNumber<pid_t>(rest);
    if (!pid || !rest.starts_with('.') || *pid <= 0) {
        return 0;
    }
    return *pid;
}

bool isStaleTemp(pid_t pid, const struct stat& st) {
    if (pid == ::getpid()) {
        return false;
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    double start = 0;
    if (!processStart(pid, start)) {
        return errno == ESRCH;
    }
    const double changed = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    return changed + 2 < start;
}

} // namespace

void removeStaleTemps(int dirFd) {
    Fd copy(retry([&] { return ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    Dir dir = openDir(copy);
    if (!dir) {
        return;
    }
    std::vector<std::string> stale;
    while (struct dirent* entry = ::readdir(dir.get())) {
        const pid_t pid = tempOwner(entry->d_name);
        struct stat st {};
        if (pid != 0 && ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            isStaleTemp(pid, st)) {
            stale.emplace_back(entry->d_name);
        }
    }
    dir.reset();
    for (const std::string& name : stale) {
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
            continue;
        }
        if (errno == EISDIR) {
            Fd folder(openDirAt(dirFd, name.c_str()));
            Fd listing(folder ? retry([&] {
                return ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            })
                              : -1);
            if (const Dir inner = openDir(listing)) {
                while (struct dirent* entry = ::readdir(inner.get())) {
                    if (entry->d_name[0] == '.' && std::strcmp(entry->d_name, ".") != 0 &&
                        std::strcmp(entry->d_name, "..") != 0) {
                        ::unlinkat(folder.get(), entry->d_name, 0);
                    }
                }
            }
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) {
                continue;
            }
        }
        if (errno != ENOENT) {
            Platform::logLine(kRegistryLog,
                              L"cannot remove a temporary file left by a killed writer: " + fromUtf8(name));
        }
    }
}

} // namespace Platform::Registry
