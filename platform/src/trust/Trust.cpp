// Trust files, lock files, the code-trust anchors and global atoms.
//
// A trust file is opened once and everything after that (the signature
// check, the read of a list's text, the load of a library) goes through the
// same descriptor, so a file swapped between the check and the use is never
// the one used. The path is resolved to its real path before the open and
// the open refuses a link in the last element: the recorded path then names
// the file the descriptor holds, which the loader checks again by device and
// inode.
//
// The open copies the file's content into a sealed memory file at once and
// every later read, signature check and load uses that copy: a writer who
// changes the file in place after the open (a private mapping would see the
// change in pages not touched yet) cannot change what is checked or loaded.
// The real path is kept for the module record.
//
// The process keeps the sealed copies it made, each with the checks of its
// signature, under the version of the file copied: device, inode, size,
// modification and change times. Opening the same version again hands out
// the kept copy and its checks, so an unchanged file is copied and verified
// once per process; any change to the file (a write, a truncation, a
// replacement) is another version and is copied and checked anew. A version
// counts only when its change time is older than the kernel's file clock at
// the open and is the same after the copy, so a write in the same clock tick
// cannot go unseen.
//
// The files a running process maps (its image, its libraries) are read as
// they are, not copied; their checks are kept under their version when the
// version is still the same after the check. A writer who could change such
// a file without making a new version could as well change it right after
// any check: the process runs what it maps, whatever was checked. A mapped
// file that is one of the process's own kept sealed copies (a library it
// loaded from its copy, which it maps when it checks itself as a peer of its
// own router) has the checks of that copy: its content cannot change.
//
// A file larger than PLATFORM_SIGNED_FILE_MAX_SIZE is refused from its
// size alone, before a byte of it is copied or hashed.
//
// A process image is opened through /proc/PID/exe, which the kernel resolves
// to the running image itself; the other files a process maps executable
// are opened through /proc/PID/map_files (the mapped file itself; opening
// those needs CAP_SYS_ADMIN) or else by their mapped path, and then only
// when the file there is the mapped one. The pid comes from a pidfd taken when the
// process was opened; if the process is still alive after the open, the pid
// was not reused in between, so the image belongs to the process the caller
// named.
#include "win32/Trust.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "trust/ProcessImage.h"
#include "trust/ProcessMaps.h"
#include "kernel/SysCalls.h"
#include "trust/TrustInternal.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace Platform {
namespace {

class TrustFileObject : public KernelObject {
public:
    TrustFileObject(Platform::Fd fd, std::string path, dev_t device, ino_t inode,
                    std::shared_ptr<KeptSignatures> checks, std::optional<FileStamp> liveStamp) noexcept
        : m_fd(std::move(fd)), m_path(std::move(path)), m_device(device), m_inode(inode),
          m_checks(std::move(checks)), m_liveStamp(liveStamp) {}
    int fd() const noexcept { return m_fd.get(); }
    // The checks kept with this content; null when they are not kept.
    KeptSignatures* checks() const noexcept { return m_checks.get(); }
    // For a file read as it is (not a copy): its version at the open, which
    // a check must still find for its result to be kept.
    const std::optional<FileStamp>& liveStamp() const noexcept { return m_liveStamp; }
    const std::string& path() const noexcept { return m_path; }
    // The file the content was copied from (for a path given at load time).
    dev_t device() const noexcept { return m_device; }
    ino_t inode() const noexcept { return m_inode; }

private:
    Platform::Fd m_fd;
    std::string m_path;
    dev_t m_device;
    ino_t m_inode;
    std::shared_ptr<KeptSignatures> m_checks;
    std::optional<FileStamp> m_liveStamp;
};

class LockFileObject : public KernelObject {
public:
    LockFileObject() noexcept = default;
    explicit LockFileObject(Platform::Fd fd) noexcept : m_fd(std::move(fd)) {}

private:
    Platform::Fd m_fd; // closing it drops the lock
};

Platform::Fd openRetry(const char* path, int flags, mode_t mode = 0) {
    return Platform::Fd(SysCalls::retry([&] { return ::open(path, flags, mode); }));
}

// Wraps `fd` (a regular file already checked) in a trust file handle.
HANDLE insertTrustFile(Platform::Fd fd, std::string path, dev_t device = 0, ino_t inode = 0,
                       std::shared_ptr<KeptSignatures> checks = nullptr,
                       std::optional<FileStamp> liveStamp = std::nullopt) {
    return HandleTable::insert(std::make_shared<TrustFileObject>(std::move(fd), std::move(path), device,
                                                                 inode, std::move(checks), liveStamp));
}

// A version of a file the process copied (or, for a file a process maps,
// read as it is) with the checks of its content.
struct KeptFile {
    FileStamp stamp;
    Platform::Fd copy; // the sealed copy; none for a file read as it is
    std::shared_ptr<KeptSignatures> checks;
    dev_t copyDevice = 0; // the sealed copy's own identity, when there is one
    ino_t copyInode = 0;
};

// The kept versions: one per file (a newer version replaces the older), at
// most kMaxKeptFiles and kMaxKeptBytes of copies in all, the oldest dropped
// first. A dropped copy lives on in the handles that hold it.
class KeptFiles {
public:
    static constexpr size_t kMaxKeptFiles = 64;
    static constexpr uint64_t kMaxKeptBytes = 256ull << 20;

    // The checks kept for `stamp` and, when `copy` is given, a descriptor
    // of its kept copy (left empty when the version was read as it is);
    // false when nothing is kept for it.
    bool find(const FileStamp& stamp, Platform::Fd* copy, std::shared_ptr<KeptSignatures>& checks) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const KeptFile& kept : m_files) {
            if (kept.stamp == stamp) {
                if (copy != nullptr && kept.copy) {
                    Platform::Fd again(::fcntl(kept.copy.get(), F_DUPFD_CLOEXEC, 0));
                    if (!again) {
                        return false;
                    }
                    *copy = std::move(again);
                }
                checks = kept.checks;
                return true;
            }
        }
        return false;
    }

    // The checks kept with the sealed copy that is the memory file
    // `device`/`inode` itself (the process maps its own copies when it loads
    // them); false when that file is none of the kept copies.
    bool findCopy(dev_t device, ino_t inode, std::shared_ptr<KeptSignatures>& checks) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const KeptFile& kept : m_files) {
            if (kept.copy && kept.copyDevice == device && kept.copyInode == inode) {
                checks = kept.checks;
                return true;
            }
        }
        return false;
    }

    // Keeps `copy` (a descriptor of a sealed copy, or none) of `stamp`.
    void keep(const FileStamp& stamp, Platform::Fd copy, std::shared_ptr<KeptSignatures> checks) {
        struct stat copied {};
        if (copy && ::fstat(copy.get(), &copied) != 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        std::erase_if(m_files, [&](const KeptFile& kept) {
            return kept.stamp.device == stamp.device && kept.stamp.inode == stamp.inode;
        });
        const auto bytes = [&] {
            uint64_t total = 0;
            for (const KeptFile& kept : m_files) {
                total += kept.copy ? kept.stamp.size : 0;
            }
            return total;
        };
        const uint64_t adding = copy ? stamp.size : 0;
        while (!m_files.empty() && (m_files.size() >= kMaxKeptFiles || bytes() + adding > kMaxKeptBytes)) {
            m_files.erase(m_files.begin());
        }
        if (adding <= kMaxKeptBytes) {
            m_files.push_back(
                KeptFile{stamp, std::move(copy), std::move(checks), copied.st_dev, copied.st_ino});
        }
    }

private:
    std::mutex m_mutex;
    std::vector<KeptFile> m_files;
};

KeptFiles& keptFiles() {
    static KeptFiles* instance = new KeptFiles; // never destroyed: trust checks may run on exit paths
    return *instance;
}

// Wraps `fd`, a file a process maps, read as it is, in a trust file handle
// with the checks kept for its version (none when it has no settled one).
HANDLE insertLiveTrustFile(Platform::Fd fd, std::string path);

bool checkRegular(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        SetLastError(PlatformErrnoToWin32(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        Platform::logLine(Platform::kPlatformLogPrefix, "trust check: not a regular file: " + path);
        SetLastError(static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN));
        return false;
    }
    return true;
}

// Refuses a file too large to be one that was signed, from its size alone.
bool checkSize(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        SetLastError(PlatformErrnoToWin32(errno));
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > PLATFORM_SIGNED_FILE_MAX_SIZE) {
        Platform::logLine(Platform::kPlatformLogPrefix, "trust check: larger than a signed file may be (" +
                                                            std::to_string(st.st_size) + " bytes): " + path);
        SetLastError(static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED));
        return false;
    }
    return true;
}

// A sealed memory copy of the open regular file `fd` (which stays open), or
// none with the last error set.
Platform::Fd sealedCopy(int fd, const std::string& path) {
    Platform::Fd owner(::memfd_create("tessaril-trust", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!owner) {
        const int err = errno;
        Platform::logLine(Platform::kPlatformLogPrefix,
                          "trust check: no memory file for " + path + ": " + std::strerror(err));
        SetLastError(PlatformErrnoToWin32(err));
        return {};
    }
    const int copy = owner.get();
    // The kernel copies between the two files itself where it can; the
    // buffer below is for a file it cannot (a read error is reported there).
    off_t offset = 0;
    for (;;) {
        const ssize_t n = SysCalls::retry([&] { return ::sendfile(copy, fd, &offset, 1 << 30); });
        if (n <= 0) {
            break;
        }
    }
    // The buffer only when the kernel's copy stopped short of the end: taken
    // from the heap on whichever thread opens the file, it would stay in that
    // thread's arena.
    char probe = 0;
    std::vector<char> buffer;
    for (;;) {
        if (buffer.empty() && SysCalls::retry([&] { return ::pread(fd, &probe, 1, offset); }) == 0) {
            break;
        }
        buffer.resize(1 << 16);
        const ssize_t n = SysCalls::retry([&] { return ::pread(fd, buffer.data(), buffer.size(), offset); });
        if (n == 0) {
            break;
        }
        if (n < 0) {
            const int err = errno;
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "trust check: cannot read " + path + ": " + std::strerror(err));
            SetLastError(PlatformErrnoToWin32(err));
            return {};
        }
        offset += n;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = SysCalls::retry(
                [&] { return ::write(copy, buffer.data() + done, static_cast<size_t>(n - done)); });
            if (w <= 0) {
                const int err = w < 0 ? errno : ENOSPC;
                Platform::logLine(Platform::kPlatformLogPrefix,
                                  "trust check: cannot copy " + path + ": " + std::strerror(err));
                SetLastError(PlatformErrnoToWin32(err));
                return {};
            }
            done += w;
        }
    }
    if (::fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        const int err = errno;
        Platform::logLine(Platform::kPlatformLogPrefix,
                          "trust check: cannot seal the copy of " + path + ": " + std::strerror(err));
        SetLastError(PlatformErrnoToWin32(err));
        return {};
    }
    return owner;
}

std::shared_ptr<TrustFileObject> trustFile(HANDLE file) noexcept {
    return HandleTable::lookupAs<TrustFileObject>(file);
}

struct Anchors {
    std::mutex mutex;
    bool set = false;
    std::string codeSigning;
    std::string timeStamp;
};

Anchors& anchors() {
    static Anchors* instance = new Anchors; // never destroyed: read from exit paths
    return *instance;
}

bool validAtomName(LPCWSTR name) {
    if (name == nullptr) {
        return false;
    }
    size_t length = 0;
    for (const wchar_t* c = name; *c != L'\0'; ++c, ++length) {
        const bool ok = (*c >= L'a' && *c <= L'z') || (*c >= L'A' && *c <= L'Z') ||
                        (*c >= L'0' && *c <= L'9') || *c == L'-' || *c == L'_' || *c == L'{' || *c == L'}';
        if (!ok || length >= 255) {
            return false;
        }
    }
    return length > 0;
}

std::string atomFolder() {
    return std::string(PlatformRuntimeFolder()) + "/atoms";
}

// A stable non-zero value for a name (string atoms live in 0xC000-0xFFFF).
ATOM atomValue(LPCWSTR name) {
    uint32_t hash = 2166136261u;
    for (const wchar_t* c = name; *c != L'\0'; ++c) {
        wchar_t lower = (*c >= L'A' && *c <= L'Z') ? static_cast<wchar_t>(*c - L'A' + L'a') : *c;
        hash = (hash ^ static_cast<uint32_t>(lower)) * 16777619u;
    }
    return static_cast<ATOM>(0xC000u | (hash & 0x3FFFu));
}

// Creates `folder` and its missing parents with mode 0755.
bool makeFolders(const std::string& folder) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        partial = folder.substr(0, pos);
        if (partial.empty()) {
            continue;
        }
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            SetLastError(PlatformErrnoToWin32(errno));
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<FileStamp> settledStampOf(int fd) {
    struct stat st {};
    struct timespec now {};
    if (::fstat(fd, &st) != 0 || ::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
        return std::nullopt;
    }
    const bool settled = st.st_ctim.tv_sec < now.tv_sec ||
                         (st.st_ctim.tv_sec == now.tv_sec && st.st_ctim.tv_nsec < now.tv_nsec);
    if (!settled) {
        return std::nullopt;
    }
    return FileStamp{static_cast<uint64_t>(st.st_dev),         static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size),        static_cast<int64_t>(st.st_mtim.tv_sec),
                     static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                     static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

namespace {

HANDLE insertLiveTrustFile(Platform::Fd fd, std::string path) {
    std::shared_ptr<KeptSignatures> checks;
    // One of this process's own sealed copies (a library it loaded from its
    // copy maps the copy itself): its content cannot change, so the checks
    // kept with the copy are the checks of this content.
    struct stat st {};
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    constexpr int kFixed = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
    if (seals >= 0 && (seals & kFixed) == kFixed && ::fstat(fd.get(), &st) == 0 &&
        keptFiles().findCopy(st.st_dev, st.st_ino, checks)) {
        return insertTrustFile(std::move(fd), std::move(path), 0, 0, std::move(checks));
    }
    const std::optional<FileStamp> stamp = settledStampOf(fd.get());
    if (stamp) {
        if (!keptFiles().find(*stamp, nullptr, checks)) {
            checks = makeKeptSignatures();
            keptFiles().keep(*stamp, Platform::Fd(), checks);
        }
    }
    return insertTrustFile(std::move(fd), std::move(path), 0, 0, std::move(checks), stamp);
}

} // namespace

bool withTrustFileDescriptor(HANDLE file, const std::function<void(int)>& use) {
    auto object = trustFile(file);
    if (!object) {
        return false;
    }
    use(object->fd());
    return true;
}

bool codeTrustAnchors(std::string& codeSigning, std::string& timeStamp) {
    Anchors& a = anchors();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (!a.set) {
        return false;
    }
    codeSigning = a.codeSigning;
    timeStamp = a.timeStamp;
    return true;
}

} // namespace Platform

HANDLE PlatformOpenFileForTrust(LPCWSTR path) noexcept {
    return Platform::SysCalls::guarded(static_cast<HANDLE>(nullptr), [&]() -> HANDLE {
        if (path == nullptr || path[0] == L'\0') {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const std::string native = Platform::nativePath(path);
        if (native.empty()) {
            if (GetLastError() == ERROR_SUCCESS) {
                SetLastError(ERROR_PATH_NOT_FOUND);
            }
            return nullptr;
        }
        char* resolved = ::realpath(native.c_str(), nullptr);
        if (resolved == nullptr) {
            const DWORD code = errno == ENOENT ? ERROR_FILE_NOT_FOUND : PlatformErrnoToWin32(errno);
            SetLastError(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : code);
            return nullptr;
        }
        std::string real(resolved);
        std::free(resolved);
        // Without O_NONBLOCK a FIFO planted at the path would hold the open
        // until someone writes to it; a regular file reads the same either way.
        Platform::Fd file =
            Platform::openRetry(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (!file) {
            const int err = errno;
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "trust check: cannot open " + real + ": " + std::strerror(err));
            SetLastError(err == ELOOP ? ERROR_ACCESS_DENIED : PlatformErrnoToWin32(err));
            return nullptr;
        }
        const int fd = file.get();
        struct stat st {};
        if (!Platform::checkRegular(fd, real) || !Platform::checkSize(fd, real) || ::fstat(fd, &st) != 0) {
            return nullptr;
        }
        const std::optional<Platform::FileStamp> stamp = Platform::settledStampOf(fd);
        Platform::Fd copy;
        std::shared_ptr<Platform::KeptSignatures> checks;
        if (stamp && Platform::keptFiles().find(*stamp, &copy, checks) && copy) {
            return Platform::insertTrustFile(std::move(copy), std::move(real), st.st_dev, st.st_ino,
                                             std::move(checks));
        }
        copy = Platform::sealedCopy(fd, real);
        if (!copy) {
            return nullptr;
        }
        checks = Platform::makeKeptSignatures();
        if (stamp && Platform::settledStampOf(fd) == stamp) {
            Platform::Fd kept(::fcntl(copy.get(), F_DUPFD_CLOEXEC, 0));
            if (kept) {
                Platform::keptFiles().keep(*stamp, std::move(kept), checks);
            }
        }
        file.reset();
        return Platform::insertTrustFile(std::move(copy), std::move(real), st.st_dev, st.st_ino,
                                         std::move(checks));
    });
}

HANDLE PlatformOpenProcessImageForTrust(HANDLE process) noexcept {
    return Platform::SysCalls::guarded(static_cast<HANDLE>(nullptr), [&]() -> HANDLE {
        std::shared_ptr<Platform::ProcessObject> object;
        std::string link;
        if (!Platform::processImageLink(process, link, object)) {
            return nullptr;
        }
        std::vector<char> target(4096);
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
        Platform::Fd file = Platform::openRetry(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (!file || n < 0) {
            const int err = errno;
            SetLastError(err == ENOENT || err == ESRCH ? ERROR_GEN_FAILURE : PlatformErrnoToWin32(err));
            return nullptr;
        }
        const int fd = file.get();
        if (object && !Platform::processAlive(object->pidfd())) {
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "trust check: the process ended while its image was opened");
            SetLastError(ERROR_GEN_FAILURE);
            return nullptr;
        }
        std::string path(target.data(), static_cast<size_t>(n));
        if (!Platform::checkRegular(fd, path) || !Platform::checkSize(fd, path)) {
            return nullptr;
        }
        // The kernel's text for a removed image is its old path with
        // " (deleted)" appended, which anyone may create; a replaced
        // image keeps its path while another file sits there. Either
        // way the path no longer names the running image.
        struct stat image {};
        struct stat byPath {};
        if (::fstat(fd, &image) != 0 || ::stat(path.c_str(), &byPath) != 0 || image.st_dev != byPath.st_dev ||
            image.st_ino != byPath.st_ino) {
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "trust check: the process image was removed or replaced: " + path);
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        return Platform::insertLiveTrustFile(std::move(file), std::move(path));
    });
}

namespace {

// The files one enumeration of a process's mapped files walks: read at its
// index 0 and kept for the indices the same thread asks of the same process
// next, one after the other, so an enumeration reads the process's memory map
// once instead of once per file (the kernel writes the whole map out for each
// read, and a process maps some thirty files). Any other call reads it anew.
struct MappedFilesWalk {
    std::string base; // "/proc/PID/"
    const void* process = nullptr;
    dev_t imageDevice = 0;
    ino_t imageInode = 0;
    DWORD next = 0;
    std::vector<Platform::MappedFile> files;
};

thread_local MappedFilesWalk t_walk;

} // namespace

HANDLE PlatformOpenProcessMappedFileForTrust(HANDLE process, DWORD index) noexcept {
    return Platform::SysCalls::guarded(static_cast<HANDLE>(nullptr), [&]() -> HANDLE {
        std::shared_ptr<Platform::ProcessObject> object;
        std::string exeLink;
        if (!Platform::processImageLink(process, exeLink, object)) {
            return nullptr;
        }
        const std::string base = exeLink.substr(0, exeLink.size() - 3); // "/proc/PID/"
        struct stat image {};
        if (::stat(exeLink.c_str(), &image) != 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return nullptr;
        }
        MappedFilesWalk& walk = t_walk;
        const bool continued = index != 0 && index == walk.next && base == walk.base &&
                               object.get() == walk.process && image.st_dev == walk.imageDevice &&
                               image.st_ino == walk.imageInode;
        walk.next = 0;
        if (!continued) {
            walk.files.clear();
            // A process that maps nothing (one that has ended) has no map to
            // check.
            std::string maps;
            const Platform::Fd mapsFile = Platform::openRetry((base + "maps").c_str(), O_RDONLY | O_CLOEXEC);
            if (!mapsFile || !Platform::SysCalls::readAll(mapsFile.get(), maps) || maps.empty()) {
                SetLastError(ERROR_GEN_FAILURE);
                return nullptr;
            }
            std::string badLine;
            std::optional<std::vector<Platform::MappedFile>> mappings =
                Platform::executableMappings(maps, badLine);
            if (!mappings) {
                Platform::logLine(Platform::kPlatformLogPrefix,
                                  "trust check: a line of the process's memory map cannot be read: " +
                                      badLine);
                SetLastError(ERROR_GEN_FAILURE);
                return nullptr;
            }
            walk.files = std::move(*mappings);
            walk.files.erase(std::remove_if(walk.files.begin(), walk.files.end(),
                                            [&](const Platform::MappedFile& f) {
                                                return f.device == image.st_dev && f.inode == image.st_ino;
                                            }),
                             walk.files.end());
            walk.base = base;
            walk.process = object.get();
            walk.imageDevice = image.st_dev;
            walk.imageInode = image.st_ino;
        }
        const std::vector<Platform::MappedFile>& files = walk.files;
        if (index >= files.size()) {
            walk.files.clear();
            SetLastError(ERROR_NO_MORE_FILES);
            return nullptr;
        }
        walk.next = index + 1;
        const Platform::MappedFile& mapped = files[index];
        // The process may have put a FIFO or a device at the mapped path:
        // opened without O_NONBLOCK, that would hold the check for as long
        // as the process likes.
        Platform::Fd fd = Platform::openRetry((base + "map_files/" + mapped.range).c_str(),
                                              O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (!fd) {
            fd = Platform::openRetry(mapped.path.c_str(),
                                     O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
        }
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != mapped.device || st.st_ino != mapped.inode) {
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "trust check: a file the process maps cannot be reached: " + mapped.path);
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (object && !Platform::processAlive(object->pidfd())) {
            SetLastError(ERROR_GEN_FAILURE);
            return nullptr;
        }
        if (!Platform::checkRegular(fd.get(), mapped.path) || !Platform::checkSize(fd.get(), mapped.path)) {
            return nullptr;
        }
        return Platform::insertLiveTrustFile(std::move(fd), mapped.path);
    });
}

BOOL PlatformIsSystemTrustFile(HANDLE file) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        auto object = Platform::trustFile(file);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        const auto closedToOthers = [](const struct stat& st) {
            return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        };
        // A file opened by path is held as a sealed copy: its owner and mode
        // are those of the file copied, which must still sit at its path.
        struct stat st {};
        const bool copied = object->inode() != 0;
        if ((copied ? ::stat(object->path().c_str(), &st) : ::fstat(object->fd(), &st)) != 0 ||
            (copied && (st.st_dev != object->device() || st.st_ino != object->inode())) ||
            !closedToOthers(st)) {
            return FALSE;
        }
        std::string folder = object->path();
        while (folder.size() > 1) {
            const size_t slash = folder.find_last_of('/');
            folder = slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
            if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !closedToOthers(st)) {
                return FALSE;
            }
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

DWORD PlatformGetTrustFilePath(HANDLE file, LPWSTR path, DWORD size) noexcept {
    return Platform::SysCalls::guarded(DWORD{0}, [&]() -> DWORD {
        auto object = Platform::trustFile(file);
        if (!object) {
            return 0;
        }
        const std::wstring wide = Platform::fromNativePath(object->path());
        if (path == nullptr || wide.size() + 1 > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return size;
        }
        std::copy(wide.begin(), wide.end(), path);
        path[wide.size()] = L'\0';
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(wide.size());
    });
}

DWORD PlatformGetTrustFileContentPath(HANDLE file, LPWSTR path, DWORD size) noexcept {
    return Platform::SysCalls::guarded(DWORD{0}, [&]() -> DWORD {
        auto object = Platform::trustFile(file);
        if (!object) {
            return 0;
        }
        const std::wstring wide = Platform::fromUtf8("/proc/self/fd/" + std::to_string(object->fd()));
        if (path == nullptr || wide.size() + 1 > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return size;
        }
        std::copy(wide.begin(), wide.end(), path);
        path[wide.size()] = L'\0';
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(wide.size());
    });
}

BOOL PlatformReadTrustFile(HANDLE file, ULONGLONG offset, LPVOID buffer, DWORD size,
                           LPDWORD bytesRead) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        if (bytesRead != nullptr) {
            *bytesRead = 0;
        }
        auto object = Platform::trustFile(file);
        if (!object) {
            return FALSE;
        }
        if ((buffer == nullptr && size != 0) || offset > static_cast<ULONGLONG>(INT64_MAX)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const ssize_t n = Platform::SysCalls::retry(
            [&] { return ::pread(object->fd(), buffer, size, static_cast<off_t>(offset)); });
        if (n < 0) {
            SetLastError(PlatformErrnoToWin32(errno));
            return FALSE;
        }
        if (bytesRead != nullptr) {
            *bytesRead = static_cast<DWORD>(n);
        }
        return TRUE;
    });
}

HANDLE PlatformOpenSignatureFromHandle(HANDLE file, const PLATFORM_TRUST_ANCHORS* anchors) noexcept {
    auto object = Platform::trustFile(file);
    if (!object) {
        return nullptr;
    }
    if (Platform::KeptSignatures* checks = object->checks()) {
        const std::optional<Platform::FileStamp>& live = object->liveStamp();
        return Platform::openSignatureKept(object->fd(), *checks, anchors, [&] {
            return !live || Platform::settledStampOf(object->fd()) == live;
        });
    }
    return PlatformOpenSignatureFromFd(object->fd(), anchors);
}

HMODULE PlatformLoadLibraryFromHandle(HANDLE file, LPCWSTR verifiedPath) noexcept {
    return Platform::SysCalls::guarded(static_cast<HMODULE>(nullptr), [&]() -> HMODULE {
        auto object = Platform::trustFile(file);
        if (!object) {
            return nullptr;
        }
        if (object->inode() == 0) { // a process image: loaded only under its own path
            const std::wstring path = Platform::fromNativePath(object->path());
            return PlatformLoadLibraryFromFd(object->fd(),
                                             verifiedPath != nullptr ? verifiedPath : path.c_str());
        }
        if (verifiedPath == nullptr) {
            return Platform::loadLibraryFromCheckedFd(object->fd(), object->path(), object->device(),
                                                      object->inode());
        }
        // The content is the sealed copy; the path must name the file it was
        // copied from.
        const std::string native = Platform::nativePath(verifiedPath);
        char* resolved =
            native.empty() || native.front() != '/' ? nullptr : ::realpath(native.c_str(), nullptr);
        std::string real = resolved == nullptr ? std::string() : std::string(resolved);
        std::free(resolved);
        struct stat byPath {};
        if (real.empty() || ::stat(real.c_str(), &byPath) != 0 || byPath.st_dev != object->device() ||
            byPath.st_ino != object->inode()) {
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "PlatformLoadLibraryFromHandle: the path does not name the checked file: " +
                                  native);
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return Platform::loadLibraryFromCheckedFd(object->fd(), real, object->device(), object->inode());
    });
}

HMODULE PlatformGetLoadedModuleForHandle(HANDLE file) noexcept {
    return Platform::SysCalls::guarded(static_cast<HMODULE>(nullptr), [&]() -> HMODULE {
        auto object = Platform::trustFile(file);
        if (!object) {
            return nullptr;
        }
        HMODULE module =
            object->inode() == 0
                ? nullptr
                : Platform::loadedFromCheckedFile(object->path(), object->device(), object->inode());
        if (module == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
        }
        return module;
    });
}

HANDLE PlatformLockFile(LPCWSTR lockPath, BOOL exclusive) noexcept {
    return PlatformLockFileWithin(lockPath, exclusive, Platform::kLockWaitMilliseconds);
}

HANDLE PlatformLockFileWithin(LPCWSTR lockPath, BOOL exclusive, DWORD milliseconds) noexcept {
    return Platform::SysCalls::guarded(static_cast<HANDLE>(nullptr), [&]() -> HANDLE {
        if (lockPath == nullptr || lockPath[0] == L'\0') {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const std::string native = Platform::nativePath(lockPath);
        if (native.empty()) {
            return nullptr;
        }
        if (!exclusive) {
            // Readers take no lock: they read one checked descriptor and an
            // install replaces the file by a rename. A shared lock would let
            // anyone who holds the file stop every reader.
            std::shared_ptr<Platform::LockFileObject> object = std::make_shared<Platform::LockFileObject>();
            return Platform::HandleTable::insert(std::move(object));
        }
        // The lock file lives in a folder only the root's owner may write,
        // so nobody else can create, replace or hold it.
        const size_t slash = native.find_last_of('/');
        const std::string folder =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : native.substr(0, slash));
        struct stat rootStat {};
        struct stat folderStat {};
        if (::stat(PlatformRootFolder(), &rootStat) != 0 || ::stat(folder.c_str(), &folderStat) != 0) {
            SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : PlatformErrnoToWin32(errno));
            return nullptr;
        }
        if (folderStat.st_uid != rootStat.st_uid || (folderStat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "lock file: the folder may be written by others than its owner: " + folder);
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        Platform::Fd lock =
            Platform::openRetry(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_CREAT, 0600);
        if (!lock) {
            const int err = errno;
            if (err == ELOOP) {
                Platform::logLine(Platform::kPlatformLogPrefix,
                                  "lock file: a link stands in place of " + native);
            }
            SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND
                                       : (err == ELOOP ? ERROR_ACCESS_DENIED : PlatformErrnoToWin32(err)));
            return nullptr;
        }
        const int fd = lock.get();
        struct stat lockStat {};
        if (::fstat(fd, &lockStat) != 0 || !S_ISREG(lockStat.st_mode) || lockStat.st_uid != rootStat.st_uid ||
            ((lockStat.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0)) {
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "lock file: not a private regular file of the root's owner: " + native);
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        const Platform::Clock::TimePoint deadline = Platform::Clock::deadlineAfter(milliseconds);
        for (;;) {
            if (Platform::SysCalls::retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
                break;
            }
            const int err = errno;
            if (err != EWOULDBLOCK || Platform::Clock::passed(deadline)) {
                Platform::logLine(Platform::kPlatformLogPrefix,
                                  "lock file: not granted in time, giving up: " + native);
                SetLastError(err == EWOULDBLOCK ? static_cast<DWORD>(WAIT_TIMEOUT)
                                                : PlatformErrnoToWin32(err));
                return nullptr;
            }
            Platform::Clock::sleepFor(std::min<DWORD>(Platform::Clock::remaining(deadline), 20));
        }
        return Platform::HandleTable::insert(std::make_shared<Platform::LockFileObject>(std::move(lock)));
    });
}

BOOL PlatformSetCodeTrustAnchors(const PLATFORM_TRUST_ANCHORS* anchors) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        if (anchors == nullptr || anchors->CodeSigningRootsPem == nullptr ||
            anchors->CodeSigningRootsPemSize == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string codeSigning(anchors->CodeSigningRootsPem, anchors->CodeSigningRootsPemSize);
        std::string timeStamp = anchors->TimeStampRootsPem == nullptr
                                    ? std::string()
                                    : std::string(anchors->TimeStampRootsPem, anchors->TimeStampRootsPemSize);
        Platform::Anchors& a = Platform::anchors();
        std::lock_guard<std::mutex> lock(a.mutex);
        if (a.set) {
            if (a.codeSigning == codeSigning && a.timeStamp == timeStamp) {
                return TRUE;
            }
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "PlatformSetCodeTrustAnchors: other anchors are set already");
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        a.codeSigning = std::move(codeSigning);
        a.timeStamp = std::move(timeStamp);
        a.set = true;
        return TRUE;
    });
}

ATOM GlobalAddAtomW(LPCWSTR name) noexcept {
    return Platform::SysCalls::guarded(ATOM{0}, [&]() -> ATOM {
        if (!Platform::validAtomName(name)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        const std::string folder = Platform::atomFolder();
        if (!Platform::makeFolders(folder)) {
            Platform::logLine(Platform::kPlatformLogPrefix, "GlobalAddAtomW: cannot create " + folder);
            return 0;
        }
        const std::string marker = folder + "/" + Platform::toUtf8(name);
        const Platform::Fd created =
            Platform::openRetry(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (!created) {
            const int err = errno;
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "GlobalAddAtomW: cannot create " + marker + ": " + std::strerror(err));
            SetLastError(PlatformErrnoToWin32(err));
            return 0;
        }
        return Platform::atomValue(name);
    });
}

ATOM GlobalFindAtomW(LPCWSTR name) noexcept {
    return Platform::SysCalls::guarded(ATOM{0}, [&]() -> ATOM {
        if (!Platform::validAtomName(name)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        const std::string marker = Platform::atomFolder() + "/" + Platform::toUtf8(name);
        struct stat markerStat {};
        struct stat rootStat {};
        if (::lstat(marker.c_str(), &markerStat) != 0 || !S_ISREG(markerStat.st_mode) ||
            ::stat(PlatformRootFolder(), &rootStat) != 0 || markerStat.st_uid != rootStat.st_uid) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        return Platform::atomValue(name);
    });
}
