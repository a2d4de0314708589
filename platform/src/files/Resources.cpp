// Resources are notes of type 2 named "Tessaril" (docs/resource-note.md),
// found by the runtime's one note walker: in a loaded module's note
// segments, where the handle handed out is the note's descriptor in the
// module's own memory (valid while the module stays loaded, as a Windows
// resource handle is), or in a file read with pread only.
#include "win32/Resources.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "files/ElfNotes.h"
#include "kernel/Fd.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "trust/TrustInternal.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace {

constexpr uint32_t kFormat = 1u;
constexpr uint64_t kHeader = 16; // format, id, type size, data size

constexpr std::wstring_view kLog = L"Resources: ";

uint32_t readU32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One resource's descriptor, checked: the type text ends in its one NUL and
// the data lies inside the descriptor.
struct View {
    std::string_view type;
    uint32_t id = 0;
    uint64_t dataOffset = 0;
    uint32_t dataSize = 0;
};

bool parse(const unsigned char* descriptor, uint64_t size, View& out) {
    if (size < kHeader || readU32(descriptor) != kFormat) {
        return false;
    }
    const uint64_t typeSize = readU32(descriptor + 8);
    const uint64_t dataSize = readU32(descriptor + 12);
    const uint64_t dataOffset = kHeader + (typeSize + 3) / 4 * 4;
    if (typeSize < 2 || dataOffset > size || dataSize > size - dataOffset) {
        return false;
    }
    const auto* type = reinterpret_cast<const char*>(descriptor + kHeader);
    if (type[typeSize - 1] != '\0' || std::memchr(type, '\0', typeSize - 1) != nullptr) {
        return false;
    }
    out.type = std::string_view(type, typeSize - 1);
    out.id = readU32(descriptor + 4);
    out.dataOffset = dataOffset;
    out.dataSize = static_cast<uint32_t>(dataSize);
    return true;
}

bool sameType(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

// What a caller asks for: a type text and a numbered name.
struct Wanted {
    std::string type;
    uint32_t id = 0;
};

bool readWanted(LPCWSTR name, LPCWSTR type, Wanted& out) {
    if (type == nullptr || IS_INTRESOURCE(type) || *type == L'\0' || name == nullptr) {
        return false;
    }
    out.type = Platform::toUtf8(type);
    if (IS_INTRESOURCE(name)) {
        out.id = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(name));
        return true;
    }
    // "#n": the number n, decimal, at most 65535.
    if (name[0] != L'#' || name[1] == L'\0') {
        return false;
    }
    uint32_t id = 0;
    for (const wchar_t* c = name + 1; *c != L'\0'; ++c) {
        if (*c < L'0' || *c > L'9' || id > 6553) {
            return false;
        }
        id = id * 10 + static_cast<uint32_t>(*c - L'0');
    }
    if (id > 0xFFFF) {
        return false;
    }
    out.id = id;
    return true;
}

// A visitor that takes the wanted resource and notes whether its type was
// seen at all (1814 then, else 1813).
struct Match {
    const Wanted& wanted;
    bool typeSeen = false;
    const unsigned char* descriptor = nullptr;
    View view;

    Platform::ElfNotes::Visit operator()(const unsigned char* d, uint64_t size) {
        View v;
        if (!parse(d, size, v)) {
            Platform::logLine(kLog, L"malformed resource note");
            return Platform::ElfNotes::Visit::Malformed;
        }
        if (!sameType(v.type, wanted.type)) {
            return Platform::ElfNotes::Visit::Next;
        }
        typeSeen = true;
        if (v.id != wanted.id) {
            return Platform::ElfNotes::Visit::Next;
        }
        descriptor = d;
        view = v;
        return Platform::ElfNotes::Visit::Take;
    }
};

} // namespace

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) noexcept {
    return Platform::SysCalls::guarded(static_cast<HRSRC>(nullptr), [&]() -> HRSRC {
        Wanted wanted;
        if (!readWanted(name, type, wanted)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        Match match{wanted};
        bool taken = false;
        const bool loaded = Platform::withLoadedSegments(
            module, [&](uintptr_t base, const ElfW(Phdr) * headers, size_t count) {
                taken = Platform::ElfNotes::findInMemory(base, headers, count,
                                                         Platform::ElfNotes::kResourceType, std::ref(match));
            });
        if (!loaded) {
            return nullptr; // the lookup set the last error
        }
        if (!taken) {
            SetLastError(match.typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
            return nullptr;
        }
        return reinterpret_cast<HRSRC>(const_cast<unsigned char*>(match.descriptor));
    });
}

DWORD SizeofResource(HMODULE, HRSRC resource) noexcept {
    if (resource == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return readU32(reinterpret_cast<const unsigned char*>(resource) + 12);
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) noexcept {
    if (resource == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto* descriptor = reinterpret_cast<const unsigned char*>(resource);
    const uint64_t typeSize = readU32(descriptor + 8);
    return const_cast<unsigned char*>(descriptor + kHeader + (typeSize + 3) / 4 * 4);
}

LPVOID LockResource(HGLOBAL data) noexcept {
    return data;
}

BOOL PlatformGetFileResource(LPCWSTR fileName, LPCWSTR name, LPCWSTR type, LPVOID data,
                             LPDWORD size) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        Wanted wanted;
        if (fileName == nullptr || *fileName == L'\0' || size == nullptr || !readWanted(name, type, wanted)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const std::string path = Platform::nativePath(fileName);
        if (path.empty()) {
            return FALSE; // the conversion set the last error
        }
        // O_NONBLOCK: a FIFO planted under a library's name must not hang the caller.
        Platform::Fd file(Platform::SysCalls::retry(
            [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
        if (!file) {
            Platform::SysCalls::setPathError(errno, path);
            return FALSE;
        }
        struct stat st {};
        if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
            return FALSE;
        }
        Match match{wanted};
        std::string copy;
        DWORD error = 0;
        const bool taken = Platform::ElfNotes::findInFile(
            file.get(), static_cast<uint64_t>(st.st_size), Platform::ElfNotes::kResourceType,
            [&](const unsigned char* d, uint64_t length) {
                const auto visit = match(d, length);
                if (visit == Platform::ElfNotes::Visit::Take) {
                    // The walker's buffer goes when it returns.
                    copy.assign(reinterpret_cast<const char*>(d + match.view.dataOffset),
                                match.view.dataSize);
                }
                return visit;
            },
            error);
        if (!taken) {
            SetLastError(error == ERROR_RESOURCE_TYPE_NOT_FOUND && match.typeSeen
                             ? ERROR_RESOURCE_NAME_NOT_FOUND
                             : error);
            return FALSE;
        }
        if (data == nullptr || *size < copy.size()) {
            *size = static_cast<DWORD>(copy.size());
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(data, copy.data(), copy.size());
        *size = static_cast<DWORD>(copy.size());
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}
