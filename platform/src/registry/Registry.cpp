// The registry store and its Win32 entries.
//
// Keys are folders and values live in one file per key (RegistryStore.h has
// the layout; docs/registry-store.md the bytes). The design points:
// - Every open walks the tree with openat(O_NOFOLLOW | O_DIRECTORY) from the
//   hive folder, so no symbolic link is ever followed, and keeps the key's
//   folder open: a handle names the key's inode, not its path. A key is
//   deleted when its ".key" record is gone (or its folder unlinked), which
//   any process holding the folder open can see, hence 1018 on old handles.
// - Writers serialise on flock(LOCK_EX) of the key's lock file: value writes
//   are read-modify-write of ".values" replaced whole by rename after fsync,
//   so two processes never lose each other's values nor leave a torn file.
//   Creating a subkey locks the parent; deleting a key locks the key, so a
//   parent cannot vanish while a child is being created in it. The lock file
//   opens only for those who may write the key, so nobody else can hold it
//   and hang the key's writers ("key locks" below).
// - A new key is built in a temporary folder (record written, mode set) and
//   renamed into place with RENAME_NOREPLACE: it appears whole or not at all.
// - Permissions are the file system's: HKLM folders are 0755 and files 0644,
//   owned by the administrator (the root folder's owner); HKCU is the user's
//   own (0700/0600). New keys and files take the mode and owner of the key
//   folder they are made in. EACCES becomes 5.
// - Volatile hives live where nobody else can make their folders first: the
//   administrator's (HKLM, and its own HKCU) in the runtime folder's
//   registry folder, which only the administrator writes; another user's in
//   that user's own data folder, under a name that carries the boot id, so a
//   new boot starts without volatile keys as a runtime folder would.
// - HKEY_CLASSES_ROOT is HKCU\Software\Classes over HKLM\Software\Classes: a
//   key opened through it has a layer per hive where it exists; reads take
//   the first layer holding a value, writes go to the first layer, new keys
//   are made in HKLM's (as for a Windows process with administrator rights).
#include "registry/RegistryStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"
#include "win32/Numbers.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace Platform::Registry {
namespace {

using SysCalls::retry;

constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr uint32_t kKeyRecordMagic = 0x4B475254u; // "TRGK"
constexpr uint32_t kValuesMagic = 0x56475254u;    // "TRGV"
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kKeyFlagVolatile = 1;
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// The prefix of this part's log lines.
constexpr std::wstring_view kLog = L"Tessaril platform: registry: ";

// ---- descriptors and system calls ----------------------------------------

Fd openDirAt(int dirFd, const char* name) {
    return Fd(retry([&] { return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

Fd dupFd(int fd) {
    return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Win32 code for a failed file system call on the store, logged once here
// for everything but "not found".
DWORD osError(const char* what, int err) {
    if (err == ELOOP || err == ENOTDIR) {
        Platform::logLine(kLog, L"refusing a symbolic link or a non-folder inside the store (" +
                                    fromUtf8(what) + L")");
        return ERROR_ACCESS_DENIED;
    }
    if (err != ENOENT) {
        Platform::logLine(kLog, fromUtf8(what) + L" failed: " + fromUtf8(std::strerror(err)));
    }
    return PlatformErrnoToWin32(err);
}

std::string tempName() {
    static std::atomic<uint64_t> counter{0};
    return std::string(kTempPrefix) + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

// ---- temporaries of killed writers ----------------------------------------
//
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

// Removes the temporaries of writers that no longer run from the folder
// `dirFd` (a left-over key folder with the store files in it).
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
            Platform::logLine(kLog,
                              L"cannot remove a temporary file left by a killed writer: " + fromUtf8(name));
        }
    }
}

// A process running as root makes files that belong to whoever owns the
// folder they are made in (the administrator for HKLM).
void inheritOwner(int fd, int dirFd) {
    struct stat st {};
    if (::geteuid() == 0 && ::fstat(dirFd, &st) == 0 && st.st_uid != 0) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            Platform::logLine(kLog, L"cannot hand a new store file to the folder's owner");
        }
    }
}

mode_t folderMode(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0755;
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = retry([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes `name` in `dirFd` whole: a temporary file, fsync, rename.
DWORD writeFileAtomic(int dirFd, const char* name, const std::string& bytes) {
    removeStaleTemps(dirFd);
    const std::string tmp = tempName();
    Fd fd(retry([&] {
        return ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd) {
        return osError("creating a store file", errno);
    }
    inheritOwner(fd.get(), dirFd);
    int err = 0;
    if (::fchmod(fd.get(), folderMode(dirFd) & 0666) != 0 || !writeAll(fd.get(), bytes) ||
        retry([&] { return ::fsync(fd.get()); }) != 0) {
        err = errno == 0 ? EIO : errno;
    }
    fd.reset();
    if (err == 0 && ::renameat(dirFd, tmp.c_str(), dirFd, name) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return osError("writing a store file", err);
    }
    return ERROR_SUCCESS;
}

// Opens the store file `name` in `dirFd` for reading: 2 when it is absent,
// 1009 (logged) when it is anything but a regular file. The open never
// blocks: a FIFO planted where a store file belongs would hold an ordinary
// open until a writer came. `info` (when given) receives the file's status.
DWORD openStoreFile(int dirFd, const char* name, Fd& out, struct stat* info = nullptr) {
    Fd fd(retry(
        [&] { return ::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!fd) {
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : osError("opening a store file", errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Platform::logLine(kLog, L"a store file is not a regular file");
        return ERROR_BADDB;
    }
    if (info != nullptr) {
        *info = st;
    }
    out = std::move(fd);
    return ERROR_SUCCESS;
}

// The whole regular file `name` in `dirFd`; `exists` false when absent.
DWORD readFile(int dirFd, const char* name, std::string& bytes, bool& exists) {
    exists = false;
    bytes.clear();
    Fd fd;
    struct stat st {};
    if (DWORD err = openStoreFile(dirFd, name, fd, &st); err != ERROR_SUCCESS) {
        return err == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : err;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = retry([&] { return ::read(fd.get(), bytes.data() + done, bytes.size() - done); });
        if (n < 0) {
            return osError("reading a store file", errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    exists = true;
    return ERROR_SUCCESS;
}

// ---- names ---------------------------------------------------------------

wchar_t foldChar(wchar_t c) {
    if ((c >= L'A' && c <= L'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ||
        (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) {
        return static_cast<wchar_t>(c + 0x20);
    }
    if (c >= 0x400 && c <= 0x40F) {
        return static_cast<wchar_t>(c + 0x50);
    }
    return c;
}

std::wstring fold(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) {
        c = foldChar(c);
    }
    return out;
}

void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

bool getU32(std::string_view in, size_t& at, uint32_t& v) {
    if (in.size() - at < 4 || at > in.size()) {
        return false;
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    }
    at += 4;
    return true;
}

bool getBytes(std::string_view in, size_t& at, uint32_t length, std::string& out) {
    if (at > in.size() || in.size() - at < length) {
        return false;
    }
    out.assign(in.substr(at, length));
    at += length;
    return true;
}

// ---- key records and values files ----------------------------------------

std::string encodeKeyRecord(const std::wstring& name, uint32_t flags) {
    const std::string utf16 = toUtf16Le(name);
    std::string out;
    putU32(out, kKeyRecordMagic);
    putU32(out, kFormatVersion);
    putU32(out, flags);
    putU32(out, static_cast<uint32_t>(utf16.size()));
    out += utf16;
    return out;
}

bool decodeKeyRecord(std::string_view bytes, std::wstring& name, uint32_t& flags) {
    size_t at = 0;
    uint32_t magic = 0, version = 0, length = 0;
    std::string utf16;
    if (!getU32(bytes, at, magic) || !getU32(bytes, at, version) || !getU32(bytes, at, flags) ||
        !getU32(bytes, at, length) || magic != kKeyRecordMagic || version != kFormatVersion ||
        length % 2 != 0 || !getBytes(bytes, at, length, utf16) || at != bytes.size()) {
        return false;
    }
    name = fromUtf16Le(utf16);
    return true;
}

struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::string data;
};

std::string encodeValues(const std::vector<Value>& values) {
    std::string out;
    putU32(out, kValuesMagic);
    putU32(out, kFormatVersion);
    putU32(out, static_cast<uint32_t>(values.size()));
    for (const Value& v : values) {
        const std::string name = toUtf16Le(v.name);
        putU32(out, static_cast<uint32_t>(name.size()));
        putU32(out, v.type);
        putU32(out, static_cast<uint32_t>(v.data.size()));
        out += name;
        out += v.data;
    }
    return out;
}

DWORD readValues(int keyFd, std::vector<Value>& values) {
    values.clear();
    std::string bytes;
    bool exists = false;
    if (DWORD err = readFile(keyFd, kValuesFile, bytes, exists); err != ERROR_SUCCESS || !exists) {
        return err;
    }
    std::string_view in(bytes);
    size_t at = 0;
    uint32_t magic = 0, version = 0, count = 0;
    bool ok = getU32(in, at, magic) && getU32(in, at, version) && getU32(in, at, count) &&
              magic == kValuesMagic && version == kFormatVersion;
    for (uint32_t i = 0; ok && i < count; ++i) {
        uint32_t nameLength = 0, type = 0, dataLength = 0;
        std::string name;
        Value v;
        ok = getU32(in, at, nameLength) && getU32(in, at, type) && getU32(in, at, dataLength) &&
             nameLength % 2 == 0 && getBytes(in, at, nameLength, name) &&
             getBytes(in, at, dataLength, v.data);
        if (ok) {
            v.name = fromUtf16Le(name);
            v.type = type;
            values.push_back(std::move(v));
        }
    }
    if (!ok || at != in.size()) {
        values.clear();
        Platform::logLine(kLog, L"a values file is damaged; the key reads as corrupt");
        return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

std::vector<Value>::iterator findValue(std::vector<Value>& values, const std::wstring& name) {
    const std::wstring folded = fold(name);
    return std::find_if(values.begin(), values.end(), [&](const Value& v) { return fold(v.name) == folded; });
}

// ---- hives ---------------------------------------------------------------

struct Administrator {
    uid_t uid = 0;
    gid_t gid = 0;
};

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

bool isAdministrator() {
    return ::geteuid() == 0 || ::geteuid() == administrator().uid;
}

std::string userDataFolder() {
    PWSTR path = nullptr;
    std::string out;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path) == S_OK && path != nullptr) {
        out = toUtf8(path);
    }
    CoTaskMemFree(path);
    return out;
}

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
    plan.administratorOnly = hive == Hive::LocalMachine;
    plan.owner = plan.administratorOnly ? administrator().uid : euid;
    return true;
}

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

// The hive folder, opened; created on the way when `create` is set (HKLM
// only by the administrator). Checks its owner, so a folder planted by
// another user is never taken for the store.
DWORD openHive(Hive hive, bool isVolatile, bool create, Fd& out) {
    HivePlan plan;
    if (!hivePlan(hive, isVolatile, plan)) {
        Platform::logLine(kLog, L"no user data folder for HKEY_CURRENT_USER");
        return ERROR_FILE_NOT_FOUND;
    }
    if (plan.administratorOnly && !isAdministrator()) {
        create = false;
    }
    Fd fd(retry([&] { return ::open(plan.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd && errno == ENOENT && create && plan.makeBase && makeFolders(plan.base) == 0) {
        fd.reset(retry([&] { return ::open(plan.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    }
    if (!fd) {
        return osError("opening the folder of a registry hive", errno);
    }
    for (const Step& step : plan.steps) {
        Fd next(openDirAt(fd.get(), step.name.c_str()));
        if (!next && errno == ENOENT && create) {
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
                Platform::logLine(kLog,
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
    if (st.st_uid != plan.owner && st.st_uid != 0) {
        Platform::logLine(kLog, L"a registry hive folder has the wrong owner; refusing it");
        return ERROR_ACCESS_DENIED;
    }
    out = std::move(fd);
    return ERROR_SUCCESS;
}

// ---- layers ----------------------------------------------------------------

DWORD copyLayer(const KeyLayer& from, KeyLayer& to) {
    Fd fd = dupFd(from.fd.get());
    if (!fd) {
        return osError("duplicating a key descriptor", errno);
    }
    to.hive = from.hive;
    to.isVolatile = from.isVolatile;
    to.isRoot = from.isRoot;
    to.path = from.path;
    to.names = from.names;
    to.directory = from.directory;
    to.fd = std::move(fd);
    return ERROR_SUCCESS;
}

DWORD openRoot(Hive hive, bool create, KeyLayer& out) {
    Fd fd;
    if (DWORD err = openHive(hive, false, create, fd); err != ERROR_SUCCESS) {
        return err;
    }
    out.hive = hive;
    out.isRoot = true;
    out.isVolatile = false;
    out.path.clear();
    out.names.clear();
    out.directory = hiveFolder(hive, false);
    out.fd = std::move(fd);
    return ERROR_SUCCESS;
}

bool layerDeleted(const KeyLayer& layer) {
    if (layer.isRoot) {
        return false;
    }
    struct stat st {};
    if (::fstat(layer.fd.get(), &st) != 0 || st.st_nlink == 0) {
        return true;
    }
    return ::fstatat(layer.fd.get(), kKeyRecordFile, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode);
}

// ---- key locks ---------------------------------------------------------
//
// Writers of a key serialise on flock(LOCK_EX) of the key's lock file
// (".lock" in its folder), never of the folder itself: everyone who reads a
// key can open its folder (HKLM's are 0755), and a lock that anyone can open
// is one that anyone can hold for ever, hanging every writer of that key (the
// administrator installing a service, say). So the lock file opens only for
// those who may write the folder: it belongs to the folder's owner and group,
// and its group and others get read and write only where everyone they cover
// may write the folder too (0600 in a 0755 or 0700 folder). Only those who
// may write the folder can make, replace or remove it.
// - A key is made with its lock; a key of an older store gets one from its
//   first writer, made under a temporary name, given its owner and mode, and
//   renamed into place with RENAME_NOREPLACE, so nobody opens it half made.
// - Its holder may replace the lock (RegSetKeySecurity; a lock found open to
//   others) or remove it (deleting the key). So a writer that got the lock
//   checks that the file it locked is still the folder's ".lock", and starts
//   again when it is not: a deleted key then shows, as its ".key" is gone.
// - A lock file open to somebody who may not write the folder (its mode or
//   the folder's changed by hand) is never waited on: when free, its new
//   holder replaces it with a closed one; when held, the write fails with 5
//   instead of hanging. A lock a writer took when it was closed stays closed
//   to the end, as only holders change it.
// - RegSetKeySecurity holds the lock while it changes the folder, and replaces
//   it first with one closed to whoever may not write the folder either
//   before or after the change, widened once the change is done: at no
//   moment does a writer find the lock open to others, and whoever held the
//   old one (a user whose write access was just taken) no longer matters.

// The widest mode of a lock file of group `group` in the folder `folder`:
// read and write for its owner; for its group and for others only when
// everyone they cover may write the folder.
mode_t lockModeLimit(const struct stat& folder, gid_t group) {
    const bool groupWrites = (folder.st_mode & S_IWGRP) != 0;
    const bool othersWrite = (folder.st_mode & S_IWOTH) != 0;
    const bool sameGroup = group == folder.st_gid;
    mode_t mode = S_IRUSR | S_IWUSR;
    if (groupWrites && (sameGroup || othersWrite)) {
        mode |= S_IRGRP | S_IWGRP;
    }
    if (othersWrite && (sameGroup || groupWrites)) {
        mode |= S_IROTH | S_IWOTH;
    }
    return mode;
}

bool lockOpenToOthers(const struct stat& lock, const struct stat& folder) {
    return (lock.st_mode & 0666 & ~lockModeLimit(folder, lock.st_gid)) != 0;
}

// True while `lock` is still the file named ".lock" in `dirFd`.
bool isCurrentLock(int dirFd, const struct stat& lock) {
    struct stat now {};
    return ::fstatat(dirFd, kLockFile, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == lock.st_dev &&
           now.st_ino == lock.st_ino;
}

// Makes a lock file for the key folder `dirFd` under a temporary name (into
// `tmp`), closed to whoever may not write the folder now or as `after` (the
// folder as it is about to be). It gets the `owner` and `group` asked for (-1:
// none), failing (5 when not allowed) as the folder's own change would, then
// the rest of `after`'s owner and group as far as this process may give them:
// a writer that is not the folder's owner keeps it as its own.
DWORD makeLockFile(int dirFd, const struct stat& after, uid_t owner, gid_t group, Fd& out, std::string& tmp) {
    struct stat now {};
    if (::fstat(dirFd, &now) != 0) {
        return osError("reading a key folder", errno);
    }
    removeStaleTemps(dirFd);
    tmp = tempName();
    Fd fd(retry([&] {
        return ::openat(dirFd, tmp.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd) {
        return osError("creating a key's lock", errno);
    }
    DWORD err = ERROR_SUCCESS;
    if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
        ::fchown(fd.get(), owner, group) != 0) {
        err = osError("changing a key's owner", errno);
    }
    struct stat st {};
    if (err == ERROR_SUCCESS && ::fstat(fd.get(), &st) != 0) {
        err = osError("reading a key's lock", errno);
    }
    if (err == ERROR_SUCCESS && (st.st_uid != after.st_uid || st.st_gid != after.st_gid) &&
        ::fchown(fd.get(), after.st_uid, after.st_gid) != 0 &&
        ::fchown(fd.get(), static_cast<uid_t>(-1), after.st_gid) != 0 && errno != EPERM) {
        err = osError("changing a key lock's group", errno);
    }
    if (err == ERROR_SUCCESS && ::fstat(fd.get(), &st) != 0) {
        err = osError("reading a key's lock", errno);
    }
    if (err == ERROR_SUCCESS &&
        ::fchmod(fd.get(), lockModeLimit(now, st.st_gid) & lockModeLimit(after, st.st_gid)) != 0) {
        err = osError("setting a key lock's mode", errno);
    }
    if (err != ERROR_SUCCESS) {
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return err;
    }
    out = std::move(fd);
    return ERROR_SUCCESS;
}

// Gives the key folder `dirFd` a lock file unless it has one.
DWORD addLock(int dirFd) {
    struct stat folder {};
    if (::fstat(dirFd, &folder) != 0) {
        return osError("reading a key folder", errno);
    }
    Fd fd;
    std::string tmp;
    if (DWORD err = makeLockFile(dirFd, folder, static_cast<uid_t>(-1), static_cast<gid_t>(-1), fd, tmp);
        err != ERROR_SUCCESS) {
        return err;
    }
    if (::renameat2(dirFd, tmp.c_str(), dirFd, kLockFile, RENAME_NOREPLACE) != 0) {
        const int err = errno;
        ::unlinkat(dirFd, tmp.c_str(), 0);
        if (err != EEXIST) {
            return osError("renaming a key's lock into place", err);
        }
    }
    return ERROR_SUCCESS;
}

// A writer's hold on a key; released when destroyed. Each hold has a
// descriptor of its own: flock excludes per open file, so two threads of
// this process writing one key exclude each other as two processes do.
class KeyLock {
public:
    // Blocks until this process holds the lock of `layer`'s key. Fails with
    // 1018 when the key was deleted; logged, with 1009 when its lock is not a
    // regular file, 5 when its lock is open to others and held (or may not
    // be opened), another code for other file system failures.
    DWORD acquire(const KeyLayer& layer) {
        for (;;) {
            Fd fd(retry([&] {
                return ::openat(layer.fd.get(), kLockFile,
                                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
            }));
            if (!fd) {
                if (errno != ENOENT) {
                    return osError("opening a key's lock", errno);
                }
                if (layerDeleted(layer)) {
                    return ERROR_KEY_DELETED;
                }
                if (DWORD err = addLock(layer.fd.get()); err != ERROR_SUCCESS) {
                    return layerDeleted(layer) ? ERROR_KEY_DELETED : err;
                }
                continue;
            }
            struct stat lock {};
            struct stat folder {};
            if (::fstat(fd.get(), &lock) != 0 || ::fstat(layer.fd.get(), &folder) != 0) {
                return osError("reading a key's lock", errno);
            }
            if (!S_ISREG(lock.st_mode)) {
                Platform::logLine(kLog, L"a key's lock is not a regular file");
                return ERROR_BADDB;
            }
            const bool open = lockOpenToOthers(lock, folder);
            if (retry([&] { return ::flock(fd.get(), open ? LOCK_EX | LOCK_NB : LOCK_EX); }) != 0) {
                if (open && errno == EWOULDBLOCK) {
                    Platform::logLine(kLog, L"a key's lock is open to users who may not write the key, "
                                            L"and somebody holds it; not waiting for it");
                    return ERROR_ACCESS_DENIED;
                }
                return osError("locking a key", errno);
            }
            if (!isCurrentLock(layer.fd.get(), lock)) {
                continue;
            }
            m_fd = std::move(fd);
            if (open) {
                Platform::logLine(kLog, L"replacing a key's lock that was open to users who may not "
                                        L"write the key");
                return renew(layer.fd.get(), folder);
            }
            return ERROR_SUCCESS;
        }
    }

    // Holding the lock, replaces it with a fresh lock file made as
    // makeLockFile says; holds the fresh one.
    DWORD renew(int dirFd, const struct stat& after, uid_t owner = static_cast<uid_t>(-1),
                gid_t group = static_cast<gid_t>(-1)) {
        Fd fresh;
        std::string tmp;
        if (DWORD err = makeLockFile(dirFd, after, owner, group, fresh, tmp); err != ERROR_SUCCESS) {
            return err;
        }
        if (retry([&] { return ::flock(fresh.get(), LOCK_EX | LOCK_NB); }) != 0 ||
            ::renameat(dirFd, tmp.c_str(), dirFd, kLockFile) != 0) {
            const DWORD err = osError("replacing a key's lock", errno);
            ::unlinkat(dirFd, tmp.c_str(), 0);
            return err;
        }
        m_fd = std::move(fresh);
        return ERROR_SUCCESS;
    }

    // Opens the held lock as wide as the folder `dirFd` now allows.
    DWORD widen(int dirFd) {
        struct stat lock {};
        struct stat folder {};
        if (::fstat(m_fd.get(), &lock) != 0 || ::fstat(dirFd, &folder) != 0 ||
            ::fchmod(m_fd.get(), lockModeLimit(folder, lock.st_gid)) != 0) {
            return osError("setting a key lock's mode", errno);
        }
        return ERROR_SUCCESS;
    }

private:
    Fd m_fd; // closing it releases the lock
};

std::string joinPath(const std::vector<std::string>& path) {
    std::string out;
    for (const std::string& p : path) {
        out += "/" + p;
    }
    return out;
}

// The volatile tree's folder at `layer`'s path: the layer itself for a
// volatile key; for a non-volatile one the mirror folder, made when `create`.
DWORD volatileFolder(const KeyLayer& layer, bool create, Fd& out) {
    if (layer.isVolatile) {
        out = dupFd(layer.fd.get());
        return out ? ERROR_SUCCESS : osError("duplicating a key descriptor", errno);
    }
    Fd fd;
    if (DWORD err = openHive(layer.hive, true, create, fd); err != ERROR_SUCCESS) {
        return err;
    }
    for (const std::string& name : layer.path) {
        Fd next(openDirAt(fd.get(), name.c_str()));
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
                return osError("creating a volatile key folder", errno);
            }
            next = openDirAt(fd.get(), name.c_str());
            if (next) {
                inheritOwner(next.get(), fd.get());
                ::fchmod(next.get(), folderMode(layer.fd.get()));
            }
        }
        if (!next) {
            return osError("opening a volatile key folder", errno);
        }
        fd = std::move(next);
    }
    out = std::move(fd);
    return ERROR_SUCCESS;
}

// Opens the key folder `name` in `dirFd`: 2 unless it holds a key record.
DWORD openKeyFolder(int dirFd, const std::string& name, Fd& out, std::wstring* original = nullptr) {
    Fd fd(openDirAt(dirFd, name.c_str()));
    if (!fd) {
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : osError("opening a key folder", errno);
    }
    std::string bytes;
    bool exists = false;
    if (DWORD err = readFile(fd.get(), kKeyRecordFile, bytes, exists); err != ERROR_SUCCESS) {
        return err;
    }
    if (!exists) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::wstring keyName;
    uint32_t flags = 0;
    if (!decodeKeyRecord(bytes, keyName, flags)) {
        Platform::logLine(kLog, L"a key record is damaged");
        return ERROR_BADDB;
    }
    if (original != nullptr) {
        *original = keyName;
    }
    out = std::move(fd);
    return ERROR_SUCCESS;
}

DWORD checkName(const std::wstring& name, std::string& folder) {
    if (name.empty() || name.size() > kMaxKeyNameChars) {
        Platform::logLine(kLog, L"a key name is empty or longer than 255 characters");
        return ERROR_INVALID_PARAMETER;
    }
    folder = folderName(name);
    if (folder.empty()) {
        Platform::logLine(kLog, L"a key name is too long for the store: " + name);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    return ERROR_SUCCESS;
}

// The existing subkey `name` of `parent`, in whichever tree holds it.
DWORD findChild(const KeyLayer& parent, const std::wstring& name, KeyLayer& out) {
    std::string folder;
    if (DWORD err = checkName(name, folder); err != ERROR_SUCCESS) {
        return err;
    }
    Fd fd;
    bool isVolatile = parent.isVolatile;
    std::wstring original;
    DWORD err = openKeyFolder(parent.fd.get(), folder, fd, &original);
    if (err == ERROR_FILE_NOT_FOUND && !parent.isVolatile) {
        Fd mirror;
        err = volatileFolder(parent, false, mirror);
        if (err == ERROR_SUCCESS) {
            err = openKeyFolder(mirror.get(), folder, fd, &original);
            isVolatile = true;
        } else if (err == ERROR_ACCESS_DENIED) {
            err = ERROR_FILE_NOT_FOUND; // no readable volatile tree: no volatile subkeys
        }
    }
    if (err != ERROR_SUCCESS) {
        return err;
    }
    out.hive = parent.hive;
    out.isVolatile = isVolatile;
    out.isRoot = false;
    out.path = parent.path;
    out.path.push_back(folder);
    out.names = parent.names;
    out.names.push_back(original);
    out.directory =
        isVolatile ? hiveFolder(parent.hive, true) + joinPath(out.path) : parent.directory + "/" + folder;
    out.fd = std::move(fd);
    return ERROR_SUCCESS;
}

// Makes the key folder `folder` in `dirFd` (a folder without a key record
// left there is adopted). The caller holds the parent key's lock.
DWORD makeKeyFolder(int dirFd, const std::string& folder, const std::wstring& name, uint32_t flags,
                    mode_t mode, Fd& out) {
    const std::string record = encodeKeyRecord(name, flags);
    Fd existing(openDirAt(dirFd, folder.c_str()));
    if (existing) {
        if (DWORD err = writeFileAtomic(existing.get(), kKeyRecordFile, record); err != ERROR_SUCCESS) {
            return err;
        }
        ::fchmod(existing.get(), mode);
        out = std::move(existing);
        return ERROR_SUCCESS;
    }
    if (errno != ENOENT) {
        return osError("opening a key folder", errno);
    }
    removeStaleTemps(dirFd);
    const std::string tmp = tempName();
    if (::mkdirat(dirFd, tmp.c_str(), 0700) != 0) {
        return osError("creating a key folder", errno);
    }
    Fd fd(openDirAt(dirFd, tmp.c_str()));
    DWORD err = fd ? ERROR_SUCCESS : osError("opening a new key folder", errno);
    if (err == ERROR_SUCCESS) {
        inheritOwner(fd.get(), dirFd);
        if (::fchmod(fd.get(), mode) != 0) {
            err = osError("setting a key folder's mode", errno);
        }
    }
    if (err == ERROR_SUCCESS) {
        err = writeFileAtomic(fd.get(), kKeyRecordFile, record);
    }
    if (err == ERROR_SUCCESS) {
        err = addLock(fd.get());
    }
    if (err == ERROR_SUCCESS &&
        ::renameat2(dirFd, tmp.c_str(), dirFd, folder.c_str(), RENAME_NOREPLACE) != 0) {
        err = osError("renaming a new key folder into place", errno);
    }
    if (err != ERROR_SUCCESS) {
        if (fd) {
            ::unlinkat(fd.get(), kKeyRecordFile, 0);
            ::unlinkat(fd.get(), kLockFile, 0);
        }
        ::unlinkat(dirFd, tmp.c_str(), AT_REMOVEDIR);
        return err;
    }
    out = std::move(fd);
    return ERROR_SUCCESS;
}

// The keys every installation of the other system has from the start
// (SOFTWARE, SYSTEM, SOFTWARE\Classes, SOFTWARE\WOW6432Node): a store that
// does not have them yet makes them ordinary keys even for a call that creates
// the rest of its path volatile. A volatile SOFTWARE would refuse every
// ordinary key below it until the next boot.
bool isStandardKey(const KeyLayer& parent, const std::wstring& name) {
    if (parent.isVolatile) {
        return false;
    }
    const std::wstring folded = fold(name);
    if (parent.names.empty()) {
        return folded == L"software" || folded == L"system";
    }
    return parent.names.size() == 1 && fold(parent.names[0]) == L"software" &&
           (folded == L"classes" || folded == L"wow6432node");
}

DWORD createChild(const KeyLayer& parent, const std::wstring& name, bool isVolatile, KeyLayer& out,
                  bool& created) {
    created = false;
    if (isVolatile && isStandardKey(parent, name)) {
        isVolatile = false;
    }
    KeyLock lock;
    if (DWORD err = lock.acquire(parent); err != ERROR_SUCCESS) {
        return err;
    }
    if (layerDeleted(parent)) {
        return ERROR_KEY_DELETED;
    }
    DWORD err = findChild(parent, name, out);
    if (err != ERROR_FILE_NOT_FOUND) {
        return err;
    }
    if (parent.isVolatile && !isVolatile) {
        Platform::logLine(kLog, L"a non-volatile key cannot be created under a volatile one: " + name);
        return ERROR_CHILD_MUST_BE_VOLATILE;
    }
    std::string folder;
    if (err = checkName(name, folder); err != ERROR_SUCCESS) {
        return err;
    }
    Fd mirror;
    int dirFd = parent.fd.get();
    if (isVolatile && !parent.isVolatile) {
        if (err = volatileFolder(parent, true, mirror); err != ERROR_SUCCESS) {
            return err;
        }
        dirFd = mirror.get();
    }
    Fd fd;
    if (err = makeKeyFolder(dirFd, folder, name, isVolatile ? kKeyFlagVolatile : 0,
                            folderMode(parent.fd.get()), fd);
        err != ERROR_SUCCESS) {
        return err;
    }
    out.hive = parent.hive;
    out.isVolatile = isVolatile;
    out.isRoot = false;
    out.path = parent.path;
    out.path.push_back(folder);
    out.names = parent.names;
    out.names.push_back(name);
    out.directory =
        isVolatile ? hiveFolder(parent.hive, true) + joinPath(out.path) : parent.directory + "/" + folder;
    out.fd = std::move(fd);
    created = true;
    return ERROR_SUCCESS;
}

struct SubkeyEntry {
    std::wstring name;
    std::string folder;
    struct timespec modified {};
};

// Subkeys of one folder (sorted map by folded name; first insert wins).
void listFolder(int dirFd, std::map<std::wstring, SubkeyEntry>& out) {
    Fd copy(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Dir dir = openDir(copy);
    if (!dir) {
        return;
    }
    while (struct dirent* entry = ::readdir(dir.get())) {
        if (!isSubkeyEntry(entry->d_name)) {
            continue;
        }
        Fd fd;
        std::wstring name;
        if (openKeyFolder(dirFd, entry->d_name, fd, &name) != ERROR_SUCCESS) {
            continue;
        }
        struct stat st {};
        ::fstat(fd.get(), &st);
        out.emplace(fold(name), SubkeyEntry{name, entry->d_name, st.st_mtim});
    }
}

void listSubkeys(const KeyLayer& layer, std::map<std::wstring, SubkeyEntry>& out) {
    listFolder(layer.fd.get(), out);
    if (!layer.isVolatile) {
        Fd mirror;
        if (volatileFolder(layer, false, mirror) == ERROR_SUCCESS) {
            listFolder(mirror.get(), out);
        }
    }
}

bool hasSubkeys(const KeyLayer& layer) {
    std::map<std::wstring, SubkeyEntry> children;
    listSubkeys(layer, children);
    return !children.empty();
}

// Deletes `child` (a subkey of `parent` without subkeys of its own).
DWORD deleteKey(const KeyLayer& parent, const KeyLayer& child) {
    KeyLock lock;
    if (DWORD err = lock.acquire(child); err != ERROR_SUCCESS) {
        return err == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : err;
    }
    if (layerDeleted(child)) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (hasSubkeys(child)) {
        Platform::logLine(kLog, L"a key with subkeys cannot be deleted on its own");
        return ERROR_ACCESS_DENIED;
    }
    if (::unlinkat(child.fd.get(), kKeyRecordFile, 0) != 0) {
        return osError("deleting a key record", errno);
    }
    ::unlinkat(child.fd.get(), kValuesFile, 0);
    Fd copy(::openat(child.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (const Dir dir = openDir(copy)) {
        while (struct dirent* entry = ::readdir(dir.get())) {
            if (std::strncmp(entry->d_name, kTempPrefix, std::strlen(kTempPrefix)) == 0) {
                ::unlinkat(child.fd.get(), entry->d_name, 0);
            }
        }
    }
    // Last, still held: a writer waiting for it finds it gone and the key too.
    ::unlinkat(child.fd.get(), kLockFile, 0);
    Fd parentMirror;
    int containing = parent.fd.get();
    if (child.isVolatile && !parent.isVolatile) {
        if (volatileFolder(parent, false, parentMirror) != ERROR_SUCCESS) {
            return ERROR_SUCCESS;
        }
        containing = parentMirror.get();
    }
    const std::string& folder = child.path.back();
    if (::unlinkat(containing, folder.c_str(), AT_REMOVEDIR) != 0) {
        Platform::logLine(kLog, L"a deleted key left its folder behind (unknown files in it)");
    }
    if (!child.isVolatile && volatileFolder(parent, false, parentMirror) == ERROR_SUCCESS) {
        ::unlinkat(parentMirror.get(), folder.c_str(), AT_REMOVEDIR); // an empty mirror, if any
    }
    return ERROR_SUCCESS;
}

DWORD deleteTree(const KeyLayer& layer) {
    // A subkey that another deleter removed meanwhile is listed no more; one
    // listed again and still not found has a record that names another
    // folder, and would be listed for ever.
    std::wstring notFound;
    for (;;) {
        std::map<std::wstring, SubkeyEntry> children;
        listSubkeys(layer, children);
        if (children.empty()) {
            return ERROR_SUCCESS;
        }
        const SubkeyEntry& first = children.begin()->second;
        KeyLayer child;
        DWORD err = findChild(layer, first.name, child);
        if (err == ERROR_SUCCESS) {
            err = deleteTree(child);
        }
        if (err == ERROR_SUCCESS) {
            err = deleteKey(layer, child);
        }
        if (err == ERROR_FILE_NOT_FOUND) {
            if (first.name == notFound) {
                Platform::logLine(kLog, L"a key record is damaged");
                return ERROR_BADDB;
            }
            notFound = first.name;
            continue;
        }
        if (err != ERROR_SUCCESS) {
            return err;
        }
        notFound.clear();
    }
}

// ---- handles ------------------------------------------------------------

REGSAM mapAccess(REGSAM desired) {
    REGSAM access = desired & ~(KEY_WOW64_RES | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                MAXIMUM_ALLOWED);
    if (desired & (GENERIC_READ | GENERIC_EXECUTE)) {
        access |= KEY_READ;
    }
    if (desired & GENERIC_WRITE) {
        access |= KEY_WRITE;
    }
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        access |= KEY_ALL_ACCESS;
    }
    return access;
}

constexpr REGSAM kFullAccess = KEY_ALL_ACCESS | WRITE_DAC | WRITE_OWNER;

intptr_t predefinedValue(HKEY key) {
    return reinterpret_cast<intptr_t>(key);
}

bool isPredefined(HKEY key) {
    const intptr_t v = predefinedValue(key);
    return v >= static_cast<intptr_t>(static_cast<int32_t>(0x80000000u)) &&
           v <= static_cast<intptr_t>(static_cast<int32_t>(0x80000006u));
}

DWORD classesLayers(std::vector<KeyLayer>& layers) {
    DWORD firstError = ERROR_FILE_NOT_FOUND;
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
        KeyLayer cur;
        DWORD err = openRoot(hive, hive == Hive::CurrentUser || isAdministrator(), cur);
        for (const wchar_t* name : {L"Software", L"Classes"}) {
            if (err != ERROR_SUCCESS) {
                break;
            }
            KeyLayer next;
            bool created = false;
            err = hive == Hive::LocalMachine && isAdministrator()
                      ? createChild(cur, name, false, next, created)
                      : findChild(cur, name, next);
            cur = std::move(next);
        }
        if (err == ERROR_SUCCESS) {
            layers.push_back(std::move(cur));
        } else if (firstError == ERROR_FILE_NOT_FOUND) {
            firstError = err;
        }
    }
    return layers.empty() ? firstError : ERROR_SUCCESS;
}

std::shared_ptr<KeyObject> makeKey(std::vector<KeyLayer>& layers, REGSAM access, DWORD view) {
    return std::make_shared<KeyObject>(std::move(layers), access, view);
}

DWORD splitSubkey(LPCWSTR subKey, std::vector<std::wstring>& names) {
    names.clear();
    if (subKey == nullptr || *subKey == L'\0') {
        return ERROR_SUCCESS;
    }
    std::wstring_view text(subKey);
    if (text.back() == L'\\') {
        text.remove_suffix(1);
    }
    size_t start = 0;
    for (;;) {
        size_t end = text.find(L'\\', start);
        std::wstring_view part =
            text.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start);
        if (part.empty() || part.size() > kMaxKeyNameChars) {
            Platform::logLine(kLog, L"a subkey path has an empty or over-long name: " + std::wstring(subKey));
            return ERROR_INVALID_PARAMETER;
        }
        names.emplace_back(part);
        if (end == std::wstring_view::npos) {
            return ERROR_SUCCESS;
        }
        start = end + 1;
    }
}

// The 32-bit view sees HKLM\SOFTWARE\X as HKLM\SOFTWARE\WOW6432Node\X.
std::vector<std::wstring> redirected(const KeyLayer& parent, std::vector<std::wstring> names, DWORD view) {
    if (parent.hive != Hive::LocalMachine || (view & KEY_WOW64_32KEY) == 0) {
        return names;
    }
    std::vector<std::wstring> full = parent.names;
    full.insert(full.end(), names.begin(), names.end());
    if (full.empty() || fold(full[0]) != L"software" || parent.names.size() > 1 ||
        (full.size() > 1 && fold(full[1]) == L"wow6432node")) {
        return names;
    }
    const size_t at = 1 - parent.names.size(); // position of SOFTWARE's child among `names`
    if (at > names.size()) {
        return names;
    }
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(at), L"WOW6432Node");
    return names;
}

DWORD walk(const KeyLayer& start, const std::vector<std::wstring>& names, KeyLayer& out) {
    KeyLayer cur;
    if (DWORD err = copyLayer(start, cur); err != ERROR_SUCCESS) {
        return err;
    }
    for (const std::wstring& name : names) {
        KeyLayer next;
        if (DWORD err = findChild(cur, name, next); err != ERROR_SUCCESS) {
            return err;
        }
        cur = std::move(next);
    }
    out = std::move(cur);
    return ERROR_SUCCESS;
}

bool writable(const KeyLayer& layer) {
    return ::faccessat(layer.fd.get(), ".", W_OK, AT_EACCESS) == 0;
}

DWORD openOrCreate(const KeyObject& parent, LPCWSTR subKey, DWORD options, REGSAM desired, bool create,
                   std::shared_ptr<KeyObject>& out, DWORD* disposition) {
    if (parent.deleted()) {
        return ERROR_KEY_DELETED;
    }
    std::vector<std::wstring> names;
    if (DWORD err = splitSubkey(subKey, names); err != ERROR_SUCCESS) {
        return err;
    }
    const DWORD view = desired & KEY_WOW64_RES;
    REGSAM access = mapAccess(desired);
    std::vector<KeyLayer> found;
    DWORD firstError = ERROR_FILE_NOT_FOUND;
    for (const KeyLayer& layer : parent.layers()) {
        KeyLayer result;
        DWORD err = walk(layer, redirected(layer, names, view), result);
        if (err == ERROR_SUCCESS) {
            found.push_back(std::move(result));
        } else if (firstError == ERROR_FILE_NOT_FOUND) {
            firstError = err;
        }
    }
    DWORD opened = REG_OPENED_EXISTING_KEY;
    if (found.empty()) {
        if (!create || firstError != ERROR_FILE_NOT_FOUND) {
            return firstError;
        }
        if ((parent.access() & KEY_CREATE_SUB_KEY) == 0) {
            Platform::logLine(kLog, L"creating a subkey through a handle without KEY_CREATE_SUB_KEY");
            return ERROR_ACCESS_DENIED;
        }
        const KeyLayer* target = &parent.layers().front();
        for (const KeyLayer& layer : parent.layers()) {
            if (layer.hive == Hive::LocalMachine) {
                target = &layer;
            }
        }
        KeyLayer cur;
        if (DWORD err = copyLayer(*target, cur); err != ERROR_SUCCESS) {
            return err;
        }
        for (const std::wstring& name : redirected(*target, names, view)) {
            KeyLayer next;
            bool created = false;
            if (DWORD err = createChild(cur, name, (options & REG_OPTION_VOLATILE) != 0, next, created);
                err != ERROR_SUCCESS) {
                return err;
            }
            if (created) {
                opened = REG_CREATED_NEW_KEY;
            }
            cur = std::move(next);
        }
        found.push_back(std::move(cur));
    }
    if ((desired & MAXIMUM_ALLOWED) != 0 && !writable(found.front())) {
        access &= ~kWriteRights;
    } else if ((access & kWriteRights) != 0 && !writable(found.front())) {
        return ERROR_ACCESS_DENIED;
    }
    if (disposition != nullptr) {
        *disposition = opened;
    }
    out = makeKey(found, access, view);
    return ERROR_SUCCESS;
}

FILETIME toFileTime(const struct timespec& ts) {
    const uint64_t ticks = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                           static_cast<uint64_t>(ts.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The key's values, merged over its layers (the first layer's win).
DWORD mergedValues(const KeyObject& key, std::vector<Value>& out) {
    out.clear();
    for (const KeyLayer& layer : key.layers()) {
        std::vector<Value> values;
        if (layerDeleted(layer)) {
            continue;
        }
        if (DWORD err = readValues(layer.fd.get(), values); err != ERROR_SUCCESS) {
            return err;
        }
        for (Value& v : values) {
            if (findValue(out, v.name) == out.end()) {
                out.push_back(std::move(v));
            }
        }
    }
    return ERROR_SUCCESS;
}

DWORD updateValues(const KeyLayer& layer, const std::function<DWORD(std::vector<Value>&)>& change) {
    KeyLock lock;
    if (DWORD err = lock.acquire(layer); err != ERROR_SUCCESS) {
        return err;
    }
    if (layerDeleted(layer)) {
        return ERROR_KEY_DELETED;
    }
    std::vector<Value> values;
    if (DWORD err = readValues(layer.fd.get(), values); err != ERROR_SUCCESS) {
        return err;
    }
    if (DWORD err = change(values); err != ERROR_SUCCESS) {
        return err;
    }
    return writeFileAtomic(layer.fd.get(), kValuesFile, encodeValues(values));
}

// Looks the key up and checks the handle's rights and that it still exists.
DWORD useKey(HKEY hkey, REGSAM needed, std::shared_ptr<KeyObject>& key) {
    key = lookupKey(hkey);
    if (!key) {
        return GetLastError();
    }
    if ((key->access() & needed) != needed) {
        Platform::logLine(kLog, L"the handle was not opened for this operation");
        return ERROR_ACCESS_DENIED;
    }
    if (key->deleted()) {
        return ERROR_KEY_DELETED;
    }
    return ERROR_SUCCESS;
}

LSTATUS finish(DWORD code) noexcept {
    SetLastError(code);
    return static_cast<LSTATUS>(code);
}

template <class Body> LSTATUS guarded(Body body) noexcept {
    try {
        return finish(body());
    } catch (const std::bad_alloc&) {
        return finish(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        Platform::logLine(kLog, L"an unexpected exception inside the registry store");
        return finish(ERROR_GEN_FAILURE);
    }
}

DWORD queryValue(HKEY hkey, const std::wstring& name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                 LPDWORD dataSize) {
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<KeyObject> key;
    if (DWORD err = useKey(hkey, KEY_QUERY_VALUE, key); err != ERROR_SUCCESS) {
        return err;
    }
    std::vector<Value> values;
    if (DWORD err = mergedValues(*key, values); err != ERROR_SUCCESS) {
        return err;
    }
    auto it = findValue(values, name);
    if (it == values.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const DWORD size = static_cast<DWORD>(it->data.size());
    if (type != nullptr) {
        *type = it->type;
    }
    if (data != nullptr && *dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (data != nullptr) {
        std::memcpy(data, it->data.data(), size);
    }
    if (dataSize != nullptr) {
        *dataSize = size;
    }
    return ERROR_SUCCESS;
}

DWORD setValue(HKEY hkey, const std::wstring& name, DWORD type, const BYTE* data, DWORD dataSize) {
    if (data == nullptr && dataSize != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (name.size() > kMaxValueNameChars) {
        Platform::logLine(kLog, L"a value name is longer than 16383 characters");
        return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<KeyObject> key;
    if (DWORD err = useKey(hkey, KEY_SET_VALUE, key); err != ERROR_SUCCESS) {
        return err;
    }
    std::string bytes(reinterpret_cast<const char*>(data), data == nullptr ? 0 : dataSize);
    return updateValues(key->layers().front(), [&](std::vector<Value>& values) -> DWORD {
        auto it = findValue(values, name);
        if (it == values.end()) {
            values.push_back(Value{name, type, std::move(bytes)});
        } else {
            it->type = type;
            it->data = std::move(bytes);
        }
        return ERROR_SUCCESS;
    });
}

std::wstring nameOrDefault(LPCWSTR name) {
    return name == nullptr ? std::wstring() : std::wstring(name);
}
std::wstring nameOrDefault(LPCSTR name) {
    return name == nullptr ? std::wstring() : fromUtf8(name);
}

// Deletes the subkey `subKey` of `hkey` (the key itself when empty), with
// its subtree when `recursive`.
DWORD deleteSubkey(HKEY hkey, LPCWSTR subKey, DWORD view, bool recursive) {
    if (subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<KeyObject> key;
    if (DWORD err = useKey(hkey, 0, key); err != ERROR_SUCCESS) {
        return err;
    }
    std::vector<std::wstring> names;
    if (DWORD err = splitSubkey(subKey, names); err != ERROR_SUCCESS) {
        return err;
    }
    DWORD result = ERROR_FILE_NOT_FOUND;
    for (const KeyLayer& layer : key->layers()) {
        std::vector<std::wstring> path = redirected(layer, names, view);
        if (path.empty()) {
            if (layer.isRoot) {
                Platform::logLine(kLog, L"a hive's root key cannot be deleted");
                return ERROR_ACCESS_DENIED;
            }
            // The key itself: its parent is found again from the hive root.
            KeyLayer root;
            if (DWORD err = openRoot(layer.hive, false, root); err != ERROR_SUCCESS) {
                return err;
            }
            std::vector<std::wstring> parentNames(layer.names.begin(), layer.names.end() - 1);
            KeyLayer parent;
            if (DWORD err = walk(root, parentNames, parent); err != ERROR_SUCCESS) {
                return err;
            }
            DWORD err = recursive ? deleteTree(layer) : ERROR_SUCCESS;
            if (err == ERROR_SUCCESS) {
                err = deleteKey(parent, layer);
            }
            if (err != ERROR_SUCCESS) {
                return err;
            }
            result = ERROR_SUCCESS;
            continue;
        }
        std::vector<std::wstring> parentNames(path.begin(), path.end() - 1);
        KeyLayer parent;
        KeyLayer child;
        DWORD err = walk(layer, parentNames, parent);
        if (err == ERROR_SUCCESS) {
            err = findChild(parent, path.back(), child);
        }
        if (err == ERROR_FILE_NOT_FOUND) {
            continue;
        }
        if (err == ERROR_SUCCESS && recursive) {
            err = deleteTree(child);
        }
        if (err == ERROR_SUCCESS) {
            err = deleteKey(parent, child);
        }
        if (err != ERROR_SUCCESS) {
            return err;
        }
        result = ERROR_SUCCESS;
    }
    return result;
}

bool copyName(const std::wstring& name, LPWSTR buffer, LPDWORD size) {
    if (*size < name.size() + 1) {
        return false;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = L'\0';
    *size = static_cast<DWORD>(name.size());
    return true;
}

} // namespace

// ---- store interface -----------------------------------------------------

KeyObject::KeyObject(std::vector<KeyLayer> layers, REGSAM access, DWORD view) noexcept
    : m_layers(std::move(layers)), m_access(access), m_view(view) {}

KeyObject::~KeyObject() {
    m_layers.clear(); // closed before the notifier looks for closed keys
    wakeNotifier();
}

std::vector<std::string> KeyObject::directories(std::vector<std::string>* missingMirrors) const {
    std::vector<std::string> out;
    for (const KeyLayer& layer : m_layers) {
        out.push_back(layer.directory);
        if (!layer.isVolatile) {
            // The first volatile subkey makes the mirror folder; a watch armed
            // before that must already cover it, so it is made here when the
            // caller may (as that subkey's creation would make it). When not,
            // the notifier waits for it to appear.
            Fd made;
            (void)volatileFolder(layer, true, made);
            const std::string volatileHive = hiveFolder(layer.hive, true);
            const std::string mirror = volatileHive + joinPath(layer.path);
            struct stat st {};
            if (::lstat(mirror.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                out.push_back(mirror);
            } else if (missingMirrors != nullptr && !volatileHive.empty()) {
                missingMirrors->push_back(mirror);
            }
        }
    }
    return out;
}

bool KeyObject::deleted() const noexcept {
    return std::all_of(m_layers.begin(), m_layers.end(),
                       [](const KeyLayer& layer) { return layerDeleted(layer); });
}

std::shared_ptr<KeyObject> lookupKey(HKEY key) noexcept {
    try {
        if (!isPredefined(key)) {
            return HandleTable::lookupAs<KeyObject>(reinterpret_cast<HANDLE>(key));
        }
        std::vector<KeyLayer> layers;
        DWORD err = ERROR_SUCCESS;
        if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
            const Hive hive = key == HKEY_LOCAL_MACHINE ? Hive::LocalMachine : Hive::CurrentUser;
            KeyLayer root;
            err = openRoot(hive, true, root);
            if (err == ERROR_SUCCESS) {
                layers.push_back(std::move(root));
            }
        } else if (key == HKEY_CLASSES_ROOT) {
            err = classesLayers(layers);
        } else {
            Platform::logLine(kLog,
                              L"only HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT are kept");
            err = ERROR_CALL_NOT_IMPLEMENTED;
        }
        if (err != ERROR_SUCCESS) {
            SetLastError(err);
            return nullptr;
        }
        return makeKey(layers, kFullAccess, 0);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

bool isSubkeyEntry(const char* name) noexcept {
    return name != nullptr && name[0] != '\0' && name[0] != '.';
}

std::string folderName(const std::wstring& name) {
    static const char kHex[] = "0123456789ABCDEF";
    const std::string utf8 = toUtf8(fold(name));
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x20 || c == 0x7F || c == '%' || c == '/' || (i == 0 && c == '.')) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out.empty() || out.size() > 255 ? std::string() : out;
}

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

// ---- Win32 entries -------------------------------------------------------

using namespace Platform::Registry;
using Platform::Fd;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result) noexcept {
    return guarded([&]() -> DWORD {
        (void)options;
        if (result == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        std::shared_ptr<KeyObject> parent;
        if (DWORD err = useKey(key, 0, parent); err != ERROR_SUCCESS) {
            return err;
        }
        std::shared_ptr<KeyObject> opened;
        if (DWORD err = openOrCreate(*parent, subKey, 0, desired, false, opened, nullptr);
            err != ERROR_SUCCESS) {
            return err;
        }
        HANDLE handle = Platform::HandleTable::insert(opened);
        if (handle == nullptr) {
            return GetLastError();
        }
        *result = reinterpret_cast<HKEY>(handle);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result) noexcept {
    return guarded([&]() -> DWORD {
        const std::wstring wide = subKey == nullptr ? std::wstring() : Platform::fromUtf8(subKey);
        return RegOpenKeyExW(key, subKey == nullptr ? nullptr : wide.c_str(), options, desired, result);
    });
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM desired, const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result,
                        LPDWORD disposition) noexcept {
    return guarded([&]() -> DWORD {
        (void)reserved;
        (void)keyClass;
        (void)securityAttributes;
        if (result == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        std::shared_ptr<KeyObject> parent;
        if (DWORD err = useKey(key, 0, parent); err != ERROR_SUCCESS) {
            return err;
        }
        std::shared_ptr<KeyObject> opened;
        if (DWORD err = openOrCreate(*parent, subKey, options, desired, true, opened, disposition);
            err != ERROR_SUCCESS) {
            return err;
        }
        HANDLE handle = Platform::HandleTable::insert(opened);
        if (handle == nullptr) {
            return GetLastError();
        }
        *result = reinterpret_cast<HKEY>(handle);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCloseKey(HKEY key) noexcept {
    return guarded([&]() -> DWORD {
        if (isPredefined(key)) {
            return ERROR_SUCCESS;
        }
        if (!lookupKey(key)) {
            return ERROR_INVALID_HANDLE;
        }
        return Platform::HandleTable::remove(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS
                                                                            : ERROR_INVALID_HANDLE;
    });
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) noexcept {
    return guarded([&] { return queryValue(key, nameOrDefault(valueName), reserved, type, data, dataSize); });
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) noexcept {
    return guarded([&] { return queryValue(key, nameOrDefault(valueName), reserved, type, data, dataSize); });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize) noexcept {
    (void)reserved;
    return guarded([&] { return setValue(key, nameOrDefault(valueName), type, data, dataSize); });
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize) noexcept {
    (void)reserved;
    return guarded([&] { return setValue(key, nameOrDefault(valueName), type, data, dataSize); });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) noexcept {
    return guarded([&]() -> DWORD {
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, KEY_SET_VALUE, object); err != ERROR_SUCCESS) {
            return err;
        }
        const std::wstring name = nameOrDefault(valueName);
        return updateValues(object->layers().front(), [&](std::vector<Value>& values) -> DWORD {
            auto it = findValue(values, name);
            if (it == values.end()) {
                return ERROR_FILE_NOT_FOUND;
            }
            values.erase(it);
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) noexcept {
    return guarded([&] { return deleteSubkey(key, subKey, 0, false); });
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD reserved) noexcept {
    (void)reserved;
    return guarded([&] { return deleteSubkey(key, subKey, desired & KEY_WOW64_RES, false); });
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) noexcept {
    return guarded([&]() -> DWORD {
        if (subKey != nullptr) {
            return deleteSubkey(key, subKey, 0, true);
        }
        // No subkey: empty the key itself, keeping it.
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, KEY_SET_VALUE, object); err != ERROR_SUCCESS) {
            return err;
        }
        for (const KeyLayer& layer : object->layers()) {
            if (DWORD err = deleteTree(layer); err != ERROR_SUCCESS) {
                return err;
            }
        }
        return updateValues(object->layers().front(), [](std::vector<Value>& values) -> DWORD {
            values.clear();
            return ERROR_SUCCESS;
        });
    });
}

DWORD SHDeleteKeyW(HKEY key, LPCWSTR subKey) noexcept {
    return static_cast<DWORD>(
        guarded([&] { return deleteSubkey(key, subKey == nullptr ? L"" : subKey, 0, true); }));
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classSize, PFILETIME lastWriteTime) noexcept {
    return guarded([&]() -> DWORD {
        if (name == nullptr || nameSize == nullptr || reserved != nullptr ||
            (keyClass != nullptr && classSize == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, KEY_ENUMERATE_SUB_KEYS, object); err != ERROR_SUCCESS) {
            return err;
        }
        std::map<std::wstring, SubkeyEntry> children;
        for (const KeyLayer& layer : object->layers()) {
            listSubkeys(layer, children);
        }
        if (index >= children.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        const SubkeyEntry& entry = std::next(children.begin(), index)->second;
        if (!copyName(entry.name, name, nameSize)) {
            return ERROR_MORE_DATA;
        }
        if (keyClass != nullptr && *classSize > 0) {
            keyClass[0] = L'\0';
        }
        if (classSize != nullptr) {
            *classSize = 0;
        }
        if (lastWriteTime != nullptr) {
            *lastWriteTime = toFileTime(entry.modified);
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameSize, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize) noexcept {
    return guarded([&]() -> DWORD {
        if (valueName == nullptr || valueNameSize == nullptr || reserved != nullptr ||
            (data != nullptr && dataSize == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, KEY_QUERY_VALUE, object); err != ERROR_SUCCESS) {
            return err;
        }
        std::vector<Value> values;
        if (DWORD err = mergedValues(*object, values); err != ERROR_SUCCESS) {
            return err;
        }
        if (index >= values.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        const Value& value = values[index];
        const DWORD size = static_cast<DWORD>(value.data.size());
        if (*valueNameSize < value.name.size() + 1) {
            return ERROR_MORE_DATA;
        }
        if (data != nullptr && *dataSize < size) {
            *dataSize = size;
            return ERROR_MORE_DATA;
        }
        copyName(value.name, valueName, valueNameSize);
        if (type != nullptr) {
            *type = value.type;
        }
        if (data != nullptr) {
            std::memcpy(data, value.data.data(), size);
        }
        if (dataSize != nullptr) {
            *dataSize = size;
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classSize, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityDescriptorSize,
                         PFILETIME lastWriteTime) noexcept {
    return guarded([&]() -> DWORD {
        if (reserved != nullptr || (keyClass != nullptr && classSize == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, KEY_QUERY_VALUE, object); err != ERROR_SUCCESS) {
            return err;
        }
        std::map<std::wstring, SubkeyEntry> children;
        for (const KeyLayer& layer : object->layers()) {
            listSubkeys(layer, children);
        }
        std::vector<Value> list;
        if (DWORD err = mergedValues(*object, list); err != ERROR_SUCCESS) {
            return err;
        }
        DWORD longestKey = 0, longestName = 0, longestData = 0;
        for (const auto& [folded, entry] : children) {
            longestKey = std::max(longestKey, static_cast<DWORD>(entry.name.size()));
        }
        for (const Value& v : list) {
            longestName = std::max(longestName, static_cast<DWORD>(v.name.size()));
            longestData = std::max(longestData, static_cast<DWORD>(v.data.size()));
        }
        struct stat st {};
        ::fstat(object->layers().front().fd.get(), &st);
        if (keyClass != nullptr && *classSize > 0) {
            keyClass[0] = L'\0';
        }
        if (classSize != nullptr) {
            *classSize = 0;
        }
        if (subKeys != nullptr) {
            *subKeys = static_cast<DWORD>(children.size());
        }
        if (maxSubKeyLen != nullptr) {
            *maxSubKeyLen = longestKey;
        }
        if (maxClassLen != nullptr) {
            *maxClassLen = 0;
        }
        if (values != nullptr) {
            *values = static_cast<DWORD>(list.size());
        }
        if (maxValueNameLen != nullptr) {
            *maxValueNameLen = longestName;
        }
        if (maxValueLen != nullptr) {
            *maxValueLen = longestData;
        }
        if (securityDescriptorSize != nullptr) {
            *securityDescriptorSize = sizeof(REGISTRY_KEY_SECURITY);
        }
        if (lastWriteTime != nullptr) {
            *lastWriteTime = toFileTime(st.st_mtim);
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegFlushKey(HKEY key) noexcept {
    return guarded([&]() -> DWORD {
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, 0, object); err != ERROR_SUCCESS) {
            return err;
        }
        for (const KeyLayer& layer : object->layers()) {
            Fd values;
            if (DWORD err = openStoreFile(layer.fd.get(), kValuesFile, values);
                err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) {
                return err;
            }
            if ((values && retry([&] { return ::fsync(values.get()); }) != 0) ||
                retry([&] { return ::fsync(layer.fd.get()); }) != 0) {
                return osError("flushing a key", errno);
            }
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                          LPDWORD size) noexcept {
    return guarded([&]() -> DWORD {
        (void)information;
        if (size == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, READ_CONTROL, object); err != ERROR_SUCCESS) {
            return err;
        }
        if (descriptor == nullptr || *size < sizeof(REGISTRY_KEY_SECURITY)) {
            *size = sizeof(REGISTRY_KEY_SECURITY);
            return ERROR_INSUFFICIENT_BUFFER;
        }
        struct stat st {};
        if (::fstat(object->layers().front().fd.get(), &st) != 0) {
            return osError("reading a key's security", errno);
        }
        REGISTRY_KEY_SECURITY security{REGISTRY_KEY_SECURITY_MAGIC, REGISTRY_KEY_SECURITY_VERSION, st.st_uid,
                                       st.st_gid, st.st_mode & 07777};
        std::memcpy(descriptor, &security, sizeof(security));
        *size = sizeof(security);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor) noexcept {
    return guarded([&]() -> DWORD {
        if (descriptor == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        REGISTRY_KEY_SECURITY security{};
        std::memcpy(&security, descriptor, sizeof(security));
        if (security.magic != REGISTRY_KEY_SECURITY_MAGIC ||
            security.version != REGISTRY_KEY_SECURITY_VERSION) {
            Platform::logLine(kLog, L"RegSetKeySecurity: not a descriptor of the registry store");
            return ERROR_INVALID_PARAMETER;
        }
        REGSAM needed = 0;
        if (information & DACL_SECURITY_INFORMATION) {
            needed |= WRITE_DAC;
        }
        if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) {
            needed |= WRITE_OWNER;
        }
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, needed, object); err != ERROR_SUCCESS) {
            return err;
        }
        const KeyLayer& layer = object->layers().front();
        const int fd = layer.fd.get();
        const uid_t owner =
            (information & OWNER_SECURITY_INFORMATION) ? security.owner : static_cast<uid_t>(-1);
        const gid_t group =
            (information & GROUP_SECURITY_INFORMATION) ? security.group : static_cast<gid_t>(-1);
        // Under the key's lock, which is first replaced by one closed to
        // whoever may not write the key before or after the change: a user
        // losing write access here loses the lock it may hold too.
        KeyLock lock;
        if (DWORD err = lock.acquire(layer); err != ERROR_SUCCESS) {
            return err;
        }
        if (layerDeleted(layer)) {
            return ERROR_KEY_DELETED;
        }
        struct stat after {};
        if (::fstat(fd, &after) != 0) {
            return osError("reading a key's security", errno);
        }
        if (owner != static_cast<uid_t>(-1)) {
            after.st_uid = owner;
        }
        if (group != static_cast<gid_t>(-1)) {
            after.st_gid = group;
        }
        if (information & DACL_SECURITY_INFORMATION) {
            after.st_mode = (after.st_mode & ~static_cast<mode_t>(07777)) | (security.mode & 07777);
        }
        if (DWORD err = lock.renew(fd, after, owner, group); err != ERROR_SUCCESS) {
            return err;
        }
        for (const char* file : {static_cast<const char*>(nullptr), kKeyRecordFile, kValuesFile}) {
            Fd opened;
            int target = fd;
            if (file != nullptr) {
                if (DWORD err = openStoreFile(fd, file, opened); err == ERROR_FILE_NOT_FOUND) {
                    continue;
                } else if (err != ERROR_SUCCESS) {
                    return err;
                }
                target = opened.get();
            }
            if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
                ::fchown(target, owner, group) != 0) {
                return osError("changing a key's owner", errno);
            }
            if ((information & DACL_SECURITY_INFORMATION) &&
                ::fchmod(target, file == nullptr ? (security.mode & 07777) : (security.mode & 0666)) != 0) {
                return osError("changing a key's mode", errno);
            }
        }
        return lock.widen(fd);
    });
}
