// INI writes. The writers of a file serialise on an flock of ".<name>.lock"
// beside it, a file of the writer's own that nobody else can open (0600):
// anyone who may read the INI file could flock that, and would hold every
// writer. Under the lock the file is read, the new content goes to a
// temporary file beside it and is renamed over the name.
//
// Every step works relative to the folder's descriptor (openat, renameat),
// so a writer holding an opened log folder stays in it. Names are opened
// without following links and without blocking: a planted FIFO neither hangs
// a writer nor is written. Inside an opened log folder a name that is not
// the caller's own file is replaced (removed, then created exclusively), as
// log files are; through a path it is refused.
#include "win32/Profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace Platform {
// Defined with the opened log folders (LogFiles.cpp).
Fd duplicateLogFolderFd(HANDLE folder) noexcept;
Fd lockOwnFileAt(int dirFd, const std::string& name, DWORD milliseconds) noexcept;
} // namespace Platform

namespace {

using Platform::SysCalls::readAll;
using Platform::SysCalls::retry;

BOOL failErrno() noexcept {
    SetLastError(PlatformErrnoToWin32(errno));
    return FALSE;
}

BOOL fail(DWORD code) noexcept {
    SetLastError(code);
    return FALSE;
}

Platform::Fd openRetry(int dirFd, const char* name, int flags, mode_t mode = 0) noexcept {
    return Platform::Fd(retry(
        [&] { return ::openat(dirFd, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode); }));
}

bool isOwnFile(const struct stat& st) noexcept {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// Takes the writers' lock of `name` in `dirFd` into `lock`, then opens
// `name`, creating it empty when missing. None with errno (ELOOP for a link,
// EPERM for a folder, a FIFO, another owner's or a multi-link file), or with
// the last error of the lock set and errno 0. With `replaceForeign` such a
// name is removed and created anew instead.
Platform::Fd lockFile(int dirFd, const std::string& name, bool replaceForeign, Platform::Fd& lock) noexcept {
    lock = Platform::lockOwnFileAt(dirFd, "." + name + ".lock", INFINITE);
    if (!lock) {
        errno = 0;
        return {};
    }
    for (int attempt = 0;; ++attempt) {
        if (attempt == 4096) {
            errno = EAGAIN; // the name keeps changing under us
            return {};
        }
        Platform::Fd fd = openRetry(dirFd, name.c_str(), O_RDONLY);
        if (!fd && errno == ENOENT) {
            fd = openRetry(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            if (!fd && errno == EEXIST) {
                continue;
            }
        }
        if (!fd && errno == ELOOP && replaceForeign) {
            if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
                return {};
            }
            continue;
        }
        if (!fd) {
            return {};
        }
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0) {
            return {};
        }
        if (held.st_nlink == 0) {
            continue; // replaced between our open and fstat
        }
        if (!isOwnFile(held)) {
            fd.reset();
            if (replaceForeign && !S_ISDIR(held.st_mode)) {
                if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
                    return {};
                }
                continue;
            }
            errno = EPERM;
            return {};
        }
        return fd;
    }
}

bool writeAll(int fd, const std::string& content) noexcept {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t put = retry([&] { return ::write(fd, content.data() + done, content.size() - done); });
        if (put < 0) {
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kTemporaryLetters = 6;

// Temporaries of killed writers. A writer killed before its rename leaves
// "<name>.XXXXXX" (six letters or digits) behind for good, so every write
// first removes those of writers that no longer run. The rule rests on locks,
// not on process ids (the names carry none): a writer holds flock(LOCK_EX) on
// its temporary from creating it until its rename, and the kernel drops that
// lock when the writer dies. So a temporary that can be locked has no living
// writer. Both the writer and the cleaner hold the writers' lock of `name`
// (lockFile), so a cleaner never meets a temporary between its creation and
// its writer's lock. Only the caller's own single-link files that group and
// others cannot use (temporaries are made 0600; the final mode is set just
// before the rename) with that exact name shape are candidates, so a user's
// readable "log.ini.backup" stays (and so does the rare temporary of a writer
// killed between setting its final mode and its rename).
bool isTemporaryOf(const std::string& name, const char* entry) noexcept {
    const size_t length = std::strlen(entry);
    if (length != name.size() + 1 + kTemporaryLetters ||
        name.compare(0, name.size(), entry, name.size()) != 0 || entry[name.size()] != '.') {
        return false;
    }
    for (size_t i = name.size() + 1; i < length; ++i) {
        if (std::strchr(kLetters, entry[i]) == nullptr) {
            return false;
        }
    }
    return true;
}

// Removes from `dirFd` the temporaries of `name` whose writers no longer run.
// The caller holds the lock on `name`.
void removeStaleTemporaries(int dirFd, const std::string& name) noexcept {
    Platform::Fd listing(retry([&] { return ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    const Platform::Dir dir = Platform::openDir(listing);
    if (!dir) {
        return;
    }
    while (struct dirent* entry = ::readdir(dir.get())) {
        if (!isTemporaryOf(name, entry->d_name)) {
            continue;
        }
        const Platform::Fd fd = openRetry(dirFd, entry->d_name, O_RDONLY);
        struct stat held {};
        struct stat named {};
        if (!fd || ::fstat(fd.get(), &held) != 0 || !isOwnFile(held) || (held.st_mode & 077) != 0 ||
            retry([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
            continue; // not a temporary of ours, or its writer still runs
        }
        if (::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            ::unlinkat(dirFd, entry->d_name, 0);
        }
    }
}

// Writes `content` to a temporary file beside `name` and renames it over
// `name`, with the mode of the file it replaces. The caller holds the lock on
// `name`; the temporary stays locked until it has its final name.
bool replaceFile(int dirFd, const std::string& name, const std::string& content, mode_t mode) noexcept {
    removeStaleTemporaries(dirFd, name);
    std::string temporary;
    Platform::Fd owner;
    for (int attempt = 0; attempt < 100 && !owner; ++attempt) {
        unsigned char random[kTemporaryLetters];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return false;
        }
        temporary = name + ".";
        for (unsigned char byte : random) {
            temporary += kLetters[byte % (sizeof kLetters - 1)];
        }
        owner = openRetry(dirFd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (!owner && errno != EEXIST) {
            return false;
        }
    }
    if (!owner) {
        return false;
    }
    const int fd = owner.get();
    if (retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0 || !writeAll(fd, content) ||
        ::fsync(fd) != 0 || ::fchmod(fd, mode) != 0 ||
        ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
        const int saved = errno;
        ::unlinkat(dirFd, temporary.c_str(), 0);
        errno = saved;
        return false;
    }
    return true;
}

std::wstring_view trim(std::wstring_view text) {
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

bool sameName(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The section a line opens, or false.
bool sectionOf(std::wstring_view line, std::wstring_view& name) {
    line = trim(line);
    if (line.empty() || line.front() != L'[') {
        return false;
    }
    const size_t close = line.find(L']');
    if (close == std::wstring_view::npos) {
        return false;
    }
    name = trim(line.substr(1, close - 1));
    return true;
}

// The key a line sets, or false.
bool keyOf(std::wstring_view line, std::wstring_view& key) {
    line = trim(line);
    if (line.empty() || line.front() == L';') {
        return false;
    }
    const size_t equals = line.find(L'=');
    if (equals == std::wstring_view::npos) {
        return false;
    }
    key = trim(line.substr(0, equals));
    return true;
}

void setEntry(std::vector<std::string>& lines, const std::wstring& section, const std::wstring& key,
              const std::string& entryLine) {
    size_t index = 0;
    bool inSection = false;
    size_t lastContent = 0; // last non-blank line of the section (its header at first)
    for (; index < lines.size(); ++index) {
        const std::wstring line = Platform::fromUtf8(lines[index]);
        std::wstring_view name;
        if (sectionOf(line, name)) {
            if (inSection) {
                break; // the next section: the key was not in ours
            }
            if (sameName(name, section)) {
                inSection = true;
                lastContent = index;
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        std::wstring_view lineKey;
        if (keyOf(line, lineKey) && sameName(lineKey, key)) {
            lines[index] = entryLine;
            return;
        }
        if (!trim(line).empty()) {
            lastContent = index;
        }
    }
    if (inSection) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastContent + 1), entryLine);
        return;
    }
    lines.push_back("[" + Platform::toUtf8(section) + "]");
    lines.push_back(entryLine);
}

bool hasLineBreak(std::wstring_view text) {
    return text.find_first_of(L"\r\n") != std::wstring_view::npos;
}

// `folder` null: `fileName` is a path; else a plain name in that opened log folder.
BOOL writeEntry(LPCWSTR section, LPCWSTR key, const std::wstring& value, LPCWSTR fileName, HANDLE folder) {
    if (section == nullptr || key == nullptr || fileName == nullptr || section[0] == L'\0' ||
        key[0] == L'\0' || fileName[0] == L'\0') {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const std::wstring sectionName(section);
    const std::wstring keyName(key);
    const std::wstring_view trimmedKey = trim(keyName);
    if (hasLineBreak(sectionName) || hasLineBreak(keyName) || hasLineBreak(value) ||
        sectionName.find(L']') != std::wstring::npos || keyName.find(L'=') != std::wstring::npos ||
        trimmedKey.empty() || trimmedKey.front() == L'[' || trimmedKey.front() == L';') {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const std::string path = Platform::nativePath(fileName);
    if (path.empty()) {
        return fail(GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_PARAMETER);
    }
    std::string name = path;
    Platform::Fd dir;
    if (folder != nullptr) {
        if (path.find('/') != std::string::npos || path == "." || path == "..") {
            return fail(ERROR_INVALID_PARAMETER);
        }
        dir = Platform::duplicateLogFolderFd(folder);
        if (!dir) {
            return FALSE;
        }
    } else {
        const size_t slash = path.find_last_of('/');
        const std::string parent =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        name = slash == std::string::npos ? path : path.substr(slash + 1);
        dir.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir) {
            return failErrno();
        }
    }
    const int dirFd = dir.get();
    if (name.empty() || name == "." || name == "..") {
        return fail(ERROR_ACCESS_DENIED);
    }
    Platform::Fd lock;
    const Platform::Fd locked = lockFile(dirFd, name, folder != nullptr, lock);
    if (!locked) {
        return errno == 0 ? FALSE : failErrno();
    }
    const int fd = locked.get();
    std::string content;
    struct stat held {};
    if (!readAll(fd, content) || ::fstat(fd, &held) != 0) {
        return failErrno();
    }
    std::vector<std::string> lines;
    for (size_t start = 0; start < content.size();) {
        const size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    setEntry(lines, sectionName, keyName, Platform::toUtf8(keyName) + "=" + Platform::toUtf8(value));
    std::string updated;
    for (const std::string& line : lines) {
        updated += line;
        updated += '\n';
    }
    if (!replaceFile(dirFd, name, updated, held.st_mode & 07777)) {
        return failErrno();
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

std::wstring structText(const void* data, UINT size) {
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::wstring text;
    text.reserve(2u * size + 2u);
    unsigned checksum = 0;
    for (UINT i = 0; i < size; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
        checksum += bytes[i];
    }
    text += kHex[(checksum >> 4) & 0x0F];
    text += kHex[checksum & 0x0F];
    return text;
}

} // namespace

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName) noexcept {
    return PlatformWriteProfileStringAt(nullptr, section, key, value, fileName);
}

BOOL WritePrivateProfileStructW(LPCWSTR section, LPCWSTR key, LPCVOID data, UINT size,
                                LPCWSTR fileName) noexcept {
    return PlatformWriteProfileStructAt(nullptr, section, key, data, size, fileName);
}

BOOL PlatformWriteProfileStringAt(HANDLE folder, LPCWSTR section, LPCWSTR key, LPCWSTR value,
                                  LPCWSTR fileName) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        if (value == nullptr) {
            return fail(ERROR_INVALID_PARAMETER);
        }
        return writeEntry(section, key, value, fileName, folder);
    });
}

BOOL PlatformWriteProfileStructAt(HANDLE folder, LPCWSTR section, LPCWSTR key, LPCVOID data, UINT size,
                                  LPCWSTR fileName) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        if (data == nullptr) {
            return fail(ERROR_INVALID_PARAMETER);
        }
        return writeEntry(section, key, structText(data, size), fileName, folder);
    });
}
