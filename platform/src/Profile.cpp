// INI writes. A write locks the file with flock and then checks that the name
// still leads to the locked file: another writer may have renamed a new file
// over it meanwhile, and a lock on the replaced file guards nothing. The new
// content goes to a temporary file beside it and is renamed over the name
// while the lock is held; the lock dies with the old file's descriptor.
#include "win32/Profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace {

// Closes its descriptor when it leaves scope. It can be neither copied nor moved, so each one owns
// its descriptor for a single scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

// Reads errno at the call, so it must come before anything that could change errno.
BOOL failErrno() noexcept {
    SetLastError(PlatformErrnoToWin32(errno));
    return FALSE;
}

BOOL fail(DWORD code) noexcept {
    SetLastError(code);
    return FALSE;
}

// O_NOFOLLOW makes a symbolic link as the last path element fail with ELOOP. Only EINTR is
// retried; every other failure returns -1 with errno intact.
int openRetry(const char* path, int flags, mode_t mode = 0) noexcept {
    for (;;) {
        const int fd = ::open(path, flags | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

// Opens and locks the file, creating it empty when missing. -1 with errno
// (ELOOP for a link, EPERM for a folder, another owner's or a multi-link file).
int lockFile(const std::string& path) noexcept {
    for (;;) {
        // Tries a read-only open first. A missing file is created with O_EXCL, and EEXIST means
        // another writer created it in between, so the loop opens that file instead.
        int fd = openRetry(path.c_str(), O_RDONLY);
        if (fd < 0 && errno == ENOENT) {
            fd = openRetry(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            if (fd < 0 && errno == EEXIST) {
                continue;
            }
        }
        if (fd < 0) {
            return -1;
        }
        // Blocks until the lock is exclusive. errno is saved around close so the caller sees the
        // flock failure.
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int saved = errno;
                ::close(fd);
                errno = saved;
                return -1;
            }
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) != 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        // lstat does not follow a link at the name. A different device or inode means the locked
        // file was renamed over or removed, so its lock protects nothing and the loop retries with
        // the current file.
        if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino) {
            ::close(fd); // replaced or removed meanwhile: start again
            continue;
        }
        // Accepts only a regular file with one link that is owned by the effective user.
        if (!S_ISREG(held.st_mode) || held.st_nlink != 1 || held.st_uid != ::geteuid()) {
            ::close(fd);
            errno = EPERM;
            return -1;
        }
        return fd;
    }
}

// Appends from the current offset until end of file, retrying reads broken by EINTR.
bool readAll(int fd, std::string& content) noexcept {
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            return true;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
}

// Loops because write may store fewer bytes than asked for.
bool writeAll(int fd, const std::string& content) noexcept {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t put = ::write(fd, content.data() + done, content.size() - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// Writes `content` to a temporary file beside `path` and renames it over
// `path`, with the mode of the file it replaces.
bool replaceFile(const std::string& path, const std::string& content, mode_t mode) noexcept {
    // mkostemp replaces the six X characters. The temporary file sits in the same folder, so the
    // rename stays within one file system.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    Descriptor owner(fd);
    // The content is written, given the old file's mode and flushed before the rename, so the name
    // only ever leads to complete data. Any failing step removes the temporary file, and owner
    // closes it.
    if (!writeAll(fd, content) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return false;
    }
    return true;
}

// Whitespace follows iswspace, so a trailing carriage return from a CRLF line is trimmed too.
std::wstring_view trim(std::wstring_view text) {
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// Names compare case-insensitively, one character at a time through towlower, and must have equal
// length.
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
    // Text after the first ']' is ignored: "  [ Main ] x" yields the name "Main".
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
    // Lines starting with ';' are comments and never match a key.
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

// Replaces the first line of the first matching section whose key matches, keeping every other
// line. A key not found is inserted after the section's last non-blank line. With lines "[A]",
// "x=1", "", "[B]", setting y in A gives "[A]", "x=1", "y=…", "", "[B]". A section not found is
// appended at the end with its entry.
void setEntry(std::vector<std::string>& lines, const std::wstring& section, const std::wstring& key,
              const std::string& entryLine) {
    size_t index = 0;
    bool inSection = false;
    size_t lastContent = 0; // last non-blank line of the section (its header at first)
    for (; index < lines.size(); ++index) {
        // Decoded only for comparison; lines that are kept stay as their original bytes.
        const std::wstring line = Platform::fromUtf8(lines[index]);
        std::wstring_view name;
        if (sectionOf(line, name)) {
            // Any header after ours ends the search, even one repeating our name, so only the
            // first occurrence of a section is ever changed.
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

BOOL writeEntry(LPCWSTR section, LPCWSTR key, const std::wstring& value, LPCWSTR fileName) {
    if (section == nullptr || key == nullptr || fileName == nullptr || section[0] == L'\0' ||
        key[0] == L'\0') {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const std::wstring sectionName(section);
    const std::wstring keyName(key);
    const std::wstring_view trimmedKey = trim(keyName);
    // Each rule keeps the entry readable as written. A line break would split it, ']' would end
    // the header early, '=' would move the key split, and a leading '[' or ';' would read back as
    // a header or a comment.
    if (hasLineBreak(sectionName) || hasLineBreak(keyName) || hasLineBreak(value) ||
        sectionName.find(L']') != std::wstring::npos || keyName.find(L'=') != std::wstring::npos ||
        trimmedKey.empty() || trimmedKey.front() == L'[' || trimmedKey.front() == L';') {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const std::string path = Platform::nativePath(fileName);
    if (path.empty()) {
        // Uses the last error nativePath left when it set one, else 87.
        return fail(GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_PARAMETER);
    }
    const int fd = lockFile(path);
    if (fd < 0) {
        return failErrno();
    }
    // The lock stays held through the rename and is released only when this closes the old file on
    // return.
    Descriptor locked(fd);
    std::string content;
    struct stat held {};
    // The fstat result supplies the mode that the replacement file inherits.
    if (!readAll(fd, content) || ::fstat(fd, &held) != 0) {
        return failErrno();
    }
    std::vector<std::string> lines;
    // Splits on '\n'; a final newline adds no empty line. Since every line is written back
    // followed by '\n', a file without a final newline gains one.
    for (size_t start = 0; start < content.size();) {
        const size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    // The key is written exactly as given, untrimmed.
    setEntry(lines, sectionName, keyName, Platform::toUtf8(keyName) + "=" + Platform::toUtf8(value));
    std::string updated;
    for (const std::string& line : lines) {
        updated += line;
        updated += '\n';
    }
    if (!replaceFile(path, updated, held.st_mode & 07777)) {
        return failErrno();
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Turns exceptions into FALSE with a last error, so none escapes the noexcept entry points.
template <typename F> BOOL guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        return fail(ERROR_INTERNAL_ERROR);
    }
}

} // namespace

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName) noexcept {
    return guarded([&]() -> BOOL {
        // A null value fails with 87; this entry point never deletes a key.
        if (value == nullptr) {
            return fail(ERROR_INVALID_PARAMETER);
        }
        return writeEntry(section, key, value, fileName);
    });
}

BOOL WritePrivateProfileStructW(LPCWSTR section, LPCWSTR key, LPCVOID data, UINT size,
                                LPCWSTR fileName) noexcept {
    return guarded([&]() -> BOOL {
        if (data == nullptr) {
            return fail(ERROR_INVALID_PARAMETER);
        }
        // Each byte becomes two uppercase hex digits, high nibble first, followed by the low byte
        // of the byte sum. For example, {0x12, 0xF0} sums to 0x102 and gives "12F002", and a size
        // of 0 gives "00".
        static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::wstring text;
        text.reserve(2u * size + 2u);
        unsigned checksum = 0;
        for (UINT i = 0; i < size; ++i) {
            text += kHex[bytes[i] >> 4];
            text += kHex[bytes[i] & 0x0F];
            // The sum may wrap; only its low eight bits are written.
            checksum += bytes[i];
        }
        text += kHex[(checksum >> 4) & 0x0F];
        text += kHex[checksum & 0x0F];
        return writeEntry(section, key, text, fileName);
    });
}
