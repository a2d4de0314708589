#include "win32/Version.h"

// Version information comes from an allocatable ELF note (name "Tessaril",
// type 1) that every deliverable carries; docs/version-note.md gives its
// layout. The note is read from the file with pread only (files/ElfNotes.h):
// the file may be an unverified plug-in whose signature has not been checked
// yet, so nothing is mapped or executed.
//
// The block handed to callers is our own layout, all 32-bit fields:
//   magic, total size, translation count, string count,
//   translations (language | code page << 16, as the note stores them),
//   string entries (key offset, key length, value offset, value length;
//   offsets in bytes from the block start, lengths in wchar_t without NUL),
//   then the NUL-terminated wide texts.
//
// There is no "kernel32.dll" file on Linux: the system libraries are
// pseudo-modules of this runtime. A missing "kernel32.dll" in the System
// folder therefore answers the emulated Windows identity that the platform
// presents (Windows 10, build 19045); a real file at that path wins.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "files/ElfNotes.h"
#include "kernel/Fd.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "trust/TrustInternal.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace {

constexpr uint32_t kBlockMagic = 0x52455654u; // "TVER"
constexpr uint32_t kNoteType = 1u;
constexpr uint32_t kNoteFormat = 1u;

constexpr wchar_t kEmulatedSystemLibrary[] = L"kernel32.dll";
constexpr char kEmulatedVersion[] = "10.0.19045.0";

struct VersionEntry {
    std::wstring key;
    std::wstring value;
};

struct VersionRecord {
    std::vector<uint32_t> translations;
    std::vector<VersionEntry> entries;
};

// The prefix of this part's log lines.
constexpr std::wstring_view kLog = L"VersionInfo: ";

std::wstring widen(const std::string& text) {
    return Platform::fromUtf8(text);
}

// An open, read-only descriptor of the file being inspected.
class FileReader {
public:
    explicit FileReader(Platform::Fd fd) : m_fd(std::move(fd)) {}

    int fd() const { return m_fd.get(); }
    uint64_t size() const { return m_size; }
    void setSize(uint64_t size) { m_size = size; }

    // Reads exactly `length` bytes at `offset`, which must lie in the file.
    bool read(uint64_t offset, uint64_t length, void* out) const {
        if (offset > m_size || length > m_size - offset) {
            return false;
        }
        return Platform::SysCalls::readExactlyAt(m_fd.get(), out, static_cast<size_t>(length), offset);
    }

private:
    Platform::Fd m_fd;
    uint64_t m_size = 0;
};

uint32_t readU32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Parses the note's descriptor. Returns nothing for a malformed one.
std::optional<VersionRecord> parseDescriptor(const unsigned char* desc, uint64_t size) {
    if (size < 8) {
        Platform::logLine(kLog, L"version note too short");
        return std::nullopt;
    }
    const uint32_t format = readU32(desc);
    if (format != kNoteFormat) {
        Platform::logLine(kLog, L"version note of unknown format " + std::to_wstring(format));
        return std::nullopt;
    }
    VersionRecord record;
    record.translations.push_back(readU32(desc + 4));
    uint64_t pos = 8;
    while (pos < size) {
        const auto* start = reinterpret_cast<const char*>(desc + pos);
        const void* nul = std::memchr(start, '\0', size - pos);
        if (nul == nullptr) {
            Platform::logLine(kLog, L"version note string not terminated");
            return std::nullopt;
        }
        const std::string text(start, static_cast<const char*>(nul));
        if (text.empty()) {
            break;
        }
        pos += text.size() + 1;
        const size_t eq = text.find('=');
        if (eq == std::string::npos || eq == 0) {
            Platform::logLine(kLog, L"version note string without a key ignored");
            continue;
        }
        record.entries.push_back({widen(text.substr(0, eq)), widen(text.substr(eq + 1))});
    }
    return record;
}

// Finds the version note of an ELF64 little-endian image. `error` becomes
// 1812 for an image that cannot be read as ELF or whose note is malformed,
// 1813 when there is no note.
std::optional<VersionRecord> readNote(const FileReader& file, DWORD& error) {
    error = ERROR_RESOURCE_DATA_NOT_FOUND;
    std::vector<unsigned char> descriptor;
    switch (Platform::ElfNotes::find(file.fd(), file.size(), kNoteType, descriptor)) {
    case Platform::ElfNotes::Result::Found:
        break;
    case Platform::ElfNotes::Result::Absent:
        error = ERROR_RESOURCE_TYPE_NOT_FOUND;
        return std::nullopt;
    case Platform::ElfNotes::Result::NotReadable:
        return std::nullopt;
    }
    auto record = parseDescriptor(descriptor.data(), descriptor.size());
    if (!record) {
        Platform::logLine(kLog, L"malformed ELF notes");
    }
    return record;
}

std::string collapseSeparators(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out.push_back(c);
    }
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

bool equalsIgnoringCase(const std::wstring& a, const std::wstring& b) {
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

bool isEmulatedSystemLibrary(const std::string& nativePath) {
    const std::string path = collapseSeparators(nativePath);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return false;
    }
    const std::string folder = collapseSeparators(Platform::nativePath(L"C:\\Windows\\System32"));
    return !folder.empty() && path.substr(0, slash == 0 ? 1 : slash) == folder &&
           equalsIgnoringCase(Platform::fromUtf8(path.substr(slash + 1)), kEmulatedSystemLibrary);
}

VersionRecord emulatedSystemRecord() {
    VersionRecord record;
    record.translations.push_back(0x04B00409u);
    record.entries.push_back({L"FileVersion", widen(kEmulatedVersion)});
    record.entries.push_back({L"OriginalFilename", kEmulatedSystemLibrary});
    record.entries.push_back({L"ProductVersion", widen(kEmulatedVersion)});
    return record;
}

std::vector<unsigned char> buildBlock(const VersionRecord& record) {
    const size_t headerWords = 4 + record.translations.size() + 4 * record.entries.size();
    size_t textChars = 0;
    for (const auto& e : record.entries) {
        textChars += e.key.size() + 1 + e.value.size() + 1;
    }
    std::vector<unsigned char> block(headerWords * 4 + textChars * sizeof(wchar_t));
    std::vector<uint32_t> words;
    words.reserve(headerWords);
    words.push_back(kBlockMagic);
    words.push_back(static_cast<uint32_t>(block.size()));
    words.push_back(static_cast<uint32_t>(record.translations.size()));
    words.push_back(static_cast<uint32_t>(record.entries.size()));
    words.insert(words.end(), record.translations.begin(), record.translations.end());
    size_t textOffset = headerWords * 4;
    const auto putText = [&](const std::wstring& text) {
        const size_t at = textOffset;
        std::memcpy(block.data() + at, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        textOffset += (text.size() + 1) * sizeof(wchar_t);
        return static_cast<uint32_t>(at);
    };
    for (const auto& e : record.entries) {
        words.push_back(putText(e.key));
        words.push_back(static_cast<uint32_t>(e.key.size()));
        words.push_back(putText(e.value));
        words.push_back(static_cast<uint32_t>(e.value.size()));
    }
    std::memcpy(block.data(), words.data(), words.size() * 4);
    return block;
}

// The version block of a file, or nothing with the last error set.
std::optional<std::vector<unsigned char>> loadBlock(LPCWSTR fileName) {
    if (fileName == nullptr || *fileName == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    const std::string path = Platform::nativePath(fileName);
    if (path.empty()) {
        return std::nullopt; // the conversion set the last error
    }
    // O_NONBLOCK: a FIFO planted under a plug-in's name must not hang the caller.
    Platform::Fd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!opened) {
        const int err = errno;
        if (err == ENOENT && isEmulatedSystemLibrary(path)) {
            return buildBlock(emulatedSystemRecord());
        }
        SetLastError(PlatformErrnoToWin32(err));
        return std::nullopt;
    }
    FileReader file(std::move(opened));
    struct stat st;
    if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return std::nullopt;
    }
    file.setSize(static_cast<uint64_t>(st.st_size));
    DWORD error = 0;
    auto record = readNote(file, error);
    if (!record) {
        SetLastError(error);
        return std::nullopt;
    }
    return buildBlock(*record);
}

// The version block of the open trust file `file` (its sealed copy), or
// nothing with the last error set.
std::optional<std::vector<unsigned char>> loadBlockFromTrustFile(HANDLE file) {
    std::optional<std::vector<unsigned char>> out;
    const bool known = Platform::withTrustFileDescriptor(file, [&](int fd) {
        Platform::Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!own) {
            SetLastError(PlatformErrnoToWin32(errno));
            return;
        }
        FileReader reader(std::move(own));
        struct stat st;
        if (::fstat(reader.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
            SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
            return;
        }
        reader.setSize(static_cast<uint64_t>(st.st_size));
        DWORD error = 0;
        auto record = readNote(reader, error);
        if (!record) {
            SetLastError(error);
            return;
        }
        out = buildBlock(*record);
    });
    if (!known) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return out;
}

bool readWord(const unsigned char* block, uint32_t size, uint64_t index, uint32_t& value) {
    if ((index + 1) * 4 > size) {
        return false;
    }
    value = readU32(block + index * 4);
    return true;
}

bool parseHex8(std::wstring_view text, uint32_t& value) {
    if (text.size() != 8) {
        return false;
    }
    value = 0;
    for (wchar_t c : text) {
        uint32_t digit;
        if (c >= L'0' && c <= L'9') {
            digit = static_cast<uint32_t>(c - L'0');
        } else if (c >= L'a' && c <= L'f') {
            digit = static_cast<uint32_t>(c - L'a' + 10);
        } else if (c >= L'A' && c <= L'F') {
            digit = static_cast<uint32_t>(c - L'A' + 10);
        } else {
            return false;
        }
        value = value << 4 | digit;
    }
    return true;
}

} // namespace

namespace {

// The two entries of each pair differ only in where the version block comes
// from: a path, or a trust handle's verified bytes.
template <class Load> DWORD versionBlockSize(Load load) noexcept {
    try {
        auto block = load();
        if (!block) {
            return 0;
        }
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(block->size());
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    } catch (...) {
        SetLastError(ERROR_INTERNAL_ERROR);
        return 0;
    }
}

template <class Load> BOOL copyVersionBlock(Load load, DWORD length, LPVOID data) noexcept {
    try {
        if (data == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto block = load();
        if (!block) {
            return FALSE;
        }
        if (length < block->size()) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(data, block->data(), block->size());
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    } catch (...) {
        SetLastError(ERROR_INTERNAL_ERROR);
        return FALSE;
    }
}

} // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) noexcept {
    if (handle != nullptr) {
        *handle = 0;
    }
    return versionBlockSize([fileName] { return loadBlock(fileName); });
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data) noexcept {
    return copyVersionBlock([fileName] { return loadBlock(fileName); }, length, data);
}

DWORD PlatformGetFileVersionInfoSizeFromHandle(HANDLE file) noexcept {
    return versionBlockSize([file] { return loadBlockFromTrustFile(file); });
}

BOOL PlatformGetFileVersionInfoFromHandle(HANDLE file, DWORD length, LPVOID data) noexcept {
    return copyVersionBlock([file] { return loadBlockFromTrustFile(file); }, length, data);
}

namespace {

BOOL queryValue(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* bytes = static_cast<const unsigned char*>(block);
    uint32_t magic = readU32(bytes);
    uint32_t size = readU32(bytes + 4);
    uint32_t translationCount = 0;
    uint32_t entryCount = 0;
    if (magic != kBlockMagic || size < 16 || !readWord(bytes, size, 2, translationCount) ||
        !readWord(bytes, size, 3, entryCount) || translationCount > size / 4 || entryCount > size / 16) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring_view query(subBlock);
    constexpr std::wstring_view kTranslation = L"\\VarFileInfo\\Translation";
    constexpr std::wstring_view kStrings = L"\\StringFileInfo\\";
    const auto startsWith = [&](std::wstring_view prefix) {
        return query.size() >= prefix.size() &&
               equalsIgnoringCase(std::wstring(query.substr(0, prefix.size())), std::wstring(prefix));
    };
    if (query.size() == kTranslation.size() && startsWith(kTranslation)) {
        if (translationCount == 0) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
        *buffer = const_cast<unsigned char*>(bytes + 16);
        *length = translationCount * 4;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (startsWith(kStrings)) {
        const std::wstring_view rest = query.substr(kStrings.size());
        const size_t slash = rest.find(L'\\');
        uint32_t wanted = 0;
        if (slash != std::wstring_view::npos && parseHex8(rest.substr(0, slash), wanted)) {
            // The query names language then code page; the note stores the
            // language in the low word.
            const uint32_t translation = (wanted >> 16) | (wanted << 16);
            const std::wstring name(rest.substr(slash + 1));
            bool known = false;
            for (uint32_t i = 0; i < translationCount; ++i) {
                uint32_t t = 0;
                readWord(bytes, size, 4 + i, t);
                known = known || t == translation;
            }
            // Format 1 keeps one string table, that of its translation.
            for (uint32_t i = 0; known && i < entryCount; ++i) {
                uint32_t keyOff = 0, keyLen = 0, valueOff = 0, valueLen = 0;
                const uint64_t base = 4 + translationCount + uint64_t{i} * 4;
                if (!readWord(bytes, size, base, keyOff) || !readWord(bytes, size, base + 1, keyLen) ||
                    !readWord(bytes, size, base + 2, valueOff) ||
                    !readWord(bytes, size, base + 3, valueLen)) {
                    break;
                }
                const uint64_t keyEnd = keyOff + (uint64_t{keyLen} + 1) * sizeof(wchar_t);
                const uint64_t valueEnd = valueOff + (uint64_t{valueLen} + 1) * sizeof(wchar_t);
                if (keyEnd > size || valueEnd > size || keyOff % sizeof(wchar_t) != 0 ||
                    valueOff % sizeof(wchar_t) != 0) {
                    break;
                }
                const auto* key = reinterpret_cast<const wchar_t*>(bytes + keyOff);
                if (equalsIgnoringCase(std::wstring(key, keyLen), name)) {
                    *buffer = const_cast<unsigned char*>(bytes + valueOff);
                    *length = valueLen + 1;
                    SetLastError(ERROR_SUCCESS);
                    return TRUE;
                }
            }
        }
    }
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
}

} // namespace

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) noexcept {
    try {
        return queryValue(block, subBlock, buffer, length);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    } catch (...) {
        SetLastError(ERROR_INTERNAL_ERROR);
        return FALSE;
    }
}
