// Renames and deletions put off to the next start. The list lives where
// Windows keeps it, in the registry store; a runner started once per boot
// carries it out. Both sides serialise on an flock'ed file beside the store,
// so a pair appended while the runner works is neither lost nor run early.
#include "files/PendingOperations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/SysCalls.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace Platform::PendingOperations {
namespace {

using SysCalls::retry;

constexpr const wchar_t* kSessionManagerKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const wchar_t* kOperationsValue = L"PendingFileRenameOperations";
// Ours: the boot whose operations were carried out last.
constexpr const wchar_t* kHandledKey = L"SOFTWARE\\Ostrel\\Tessaril\\PendingFileOperations";
constexpr const wchar_t* kHandledValue = L"Handled Boot Id";
constexpr const wchar_t* kPrefix = L"\\??\\";

std::string rootBased(const std::string& path) {
    const std::string root = PlatformRootFolder();
    return (root == "/" ? std::string() : root) + path;
}

// The lock shared by the writers of the list and its runner: taken on a file
// of the administrator's folder of the store, never through a link.
Fd takeLock() {
    const std::string folder = rootBased("/var/lib/tessaril");
    const std::string parent = rootBased("/var/lib");
    ::mkdir(rootBased("/var").c_str(), 0755);
    ::mkdir(parent.c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    Fd fd(retry([&] {
        return ::open((folder + "/pending-file-operations.lock").c_str(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd) {
        SetLastError(PlatformErrnoToWin32(errno));
        return {};
    }
    if (retry([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
        SetLastError(PlatformErrnoToWin32(errno));
        return {};
    }
    return fd;
}

// The absolute native form of `path` as the list records it.
bool recordedPath(LPCWSTR path, std::wstring& out) {
    std::string native = nativePath(path);
    if (native.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (native.front() != '/') {
        char here[4096];
        if (::getcwd(here, sizeof here) == nullptr) {
            SetLastError(PlatformErrnoToWin32(errno));
            return false;
        }
        native = std::string(here) + "/" + native;
    }
    out = kPrefix + fromUtf8(native);
    return true;
}

// A text value's bytes, or nothing when it is missing or of another type.
bool readBytes(HKEY key, const wchar_t* name, DWORD expectedType, std::string& out) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != expectedType) {
        return false;
    }
    out.assign(size, '\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(out.data()), &size) !=
            ERROR_SUCCESS ||
        type != expectedType) {
        return false;
    }
    out.resize(size);
    return true;
}

// Earlier builds stored these values in 4-byte units. Those still read: the
// list always starts with the prefix, whose 4-byte form no UTF-16LE list
// starts with, and the next change rewrites it as UTF-16LE.
std::string fourByteUnits(std::wstring_view text) {
    std::string out;
    for (const wchar_t c : text) {
        const auto unit = static_cast<uint32_t>(c);
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<char>((unit >> shift) & 0xFF));
        }
    }
    return out;
}

std::wstring fromFourByteUnits(std::string_view bytes) {
    std::wstring out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t unit = 0;
        for (size_t b = 0; b < 4; ++b) {
            unit |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
        }
        out.push_back(static_cast<wchar_t>(unit));
    }
    return out;
}

std::vector<std::wstring> readList(HKEY key) {
    std::string bytes;
    if (!readBytes(key, kOperationsValue, REG_MULTI_SZ, bytes)) {
        return {};
    }
    const std::string legacyPrefix = fourByteUnits(kPrefix);
    const std::wstring data = bytes.size() % 4 == 0 && bytes.rfind(legacyPrefix, 0) == 0
                                  ? fromFourByteUnits(bytes)
                                  : fromUtf16Le(bytes);
    // Pairs keep their empty second strings: the list ends only at the
    // data's end, not at the first empty string.
    std::vector<std::wstring> items;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == L'\0') {
            items.emplace_back(data.data() + start, i - start);
            start = i + 1;
        }
    }
    // The closing empty string of the multi-string is no item.
    if (!items.empty() && items.size() % 2 == 1 && items.back().empty()) {
        items.pop_back();
    }
    return items;
}

LSTATUS writeList(HKEY key, const std::vector<std::wstring>& items) {
    std::wstring data;
    for (const std::wstring& item : items) {
        data += item;
        data += L'\0';
    }
    data += L'\0';
    const std::string bytes = toUtf16Le(data);
    return RegSetValueExW(key, kOperationsValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

// The boot id file of the root when it has one (a test's boot), else the
// machine's.
std::wstring bootId() {
    std::string text;
    for (const std::string& path :
         {rootBased("/proc/sys/kernel/random/boot_id"), std::string("/proc/sys/kernel/random/boot_id")}) {
        Fd fd(retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
        if (fd && SysCalls::readAll(fd.get(), text)) {
            break;
        }
        text.clear();
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return fromUtf8(text);
}

void carryOut(const std::wstring& from, const std::wstring& to) {
    if (from.rfind(kPrefix, 0) != 0) {
        return;
    }
    const std::string source = toUtf8(from.substr(4));
    if (to.empty()) {
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) {
            return;
        }
        // rmdir refuses a folder that is not empty, which then stays.
        (void)(S_ISDIR(st.st_mode) ? ::rmdir(source.c_str()) : ::unlink(source.c_str()));
        return;
    }
    const bool replace = to.front() == L'!';
    const std::wstring target = replace ? to.substr(1) : to;
    if (target.rfind(kPrefix, 0) != 0) {
        return;
    }
    const std::string destination = toUtf8(target.substr(4));
    if (replace) {
        (void)::rename(source.c_str(), destination.c_str());
    } else {
        (void)::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
    }
}

// Root, or the owner of the root folder, as the registry store counts the
// administrator.
bool isAdministrator() {
    const uid_t uid = ::geteuid();
    return uid == 0 || uid == static_cast<uid_t>(PlatformRootOwner());
}

class Key {
public:
    explicit Key(const wchar_t* path) {
        m_status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_READ | KEY_WRITE, nullptr, &m_key, nullptr);
    }
    ~Key() {
        if (m_status == ERROR_SUCCESS) {
            RegCloseKey(m_key);
        }
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    LSTATUS status() const { return m_status; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
    LSTATUS m_status;
};

} // namespace

BOOL record(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (!isAdministrator()) {
        return failWith(ERROR_ACCESS_DENIED, FALSE);
    }
    std::wstring from;
    std::wstring to;
    if (existingFileName == nullptr || !recordedPath(existingFileName, from)) {
        return existingFileName == nullptr ? failWith(ERROR_INVALID_PARAMETER, FALSE) : FALSE;
    }
    if (newFileName != nullptr && *newFileName != L'\0') {
        if (!recordedPath(newFileName, to)) {
            return FALSE;
        }
        if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) {
            to.insert(0, 1, L'!');
        }
    }
    const Key key(kSessionManagerKey);
    if (key.status() != ERROR_SUCCESS) {
        return failWith(static_cast<DWORD>(key.status()), FALSE);
    }
    const Fd lock = takeLock();
    if (!lock) {
        return FALSE;
    }
    std::vector<std::wstring> items = readList(key.get());
    items.push_back(from);
    items.push_back(to);
    if (const LSTATUS status = writeList(key.get(), items); status != ERROR_SUCCESS) {
        return failWith(static_cast<DWORD>(status), FALSE);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL run(BOOL* ran) {
    if (ran != nullptr) {
        *ran = FALSE;
    }
    if (!isAdministrator()) {
        return failWith(ERROR_ACCESS_DENIED, FALSE);
    }
    const std::wstring boot = bootId();
    if (boot.empty()) {
        return failWith(ERROR_FILE_NOT_FOUND, FALSE);
    }
    const Key operations(kSessionManagerKey);
    const Key handled(kHandledKey);
    if (operations.status() != ERROR_SUCCESS || handled.status() != ERROR_SUCCESS) {
        return failWith(
            static_cast<DWORD>(operations.status() != ERROR_SUCCESS ? operations.status() : handled.status()),
            FALSE);
    }
    const Fd lock = takeLock();
    if (!lock) {
        return FALSE;
    }
    // The boot id with its NUL, as stored now and by earlier builds.
    const std::wstring terminated(boot.c_str(), boot.size() + 1);
    const std::string handledBytes = toUtf16Le(terminated);
    std::string last;
    if (readBytes(handled.get(), kHandledValue, REG_SZ, last) &&
        (last == handledBytes || last == fourByteUnits(terminated))) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    const std::vector<std::wstring> items = readList(operations.get());
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        carryOut(items[i], items[i + 1]);
    }
    const LSTATUS deleted = RegDeleteValueW(operations.get(), kOperationsValue);
    if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
        return failWith(static_cast<DWORD>(deleted), FALSE);
    }
    if (const LSTATUS status = RegSetValueExW(handled.get(), kHandledValue, 0, REG_SZ,
                                              reinterpret_cast<const BYTE*>(handledBytes.data()),
                                              static_cast<DWORD>(handledBytes.size()));
        status != ERROR_SUCCESS) {
        return failWith(static_cast<DWORD>(status), FALSE);
    }
    if (ran != nullptr) {
        *ran = TRUE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace Platform::PendingOperations

BOOL PlatformRunPendingFileOperations(BOOL* ran) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&] { return Platform::PendingOperations::run(ran); });
}
