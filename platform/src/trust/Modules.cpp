// Module records. Each object loaded through these entries gets one record,
// found by its link map (the dynamic linker's identity of the object); the
// HMODULE handed out is the record's address, checked against the registry
// before every use, so a freed or invented value fails cleanly. A record
// counts the references taken here; each is one dlopen reference, so the
// dynamic linker's count and ours move together and FreeLibrary is one
// dlclose. Records looked up without a reference (GetModuleHandleW, the
// UNCHANGED_REFCOUNT flag) borrow the object like Windows does.
//
// The registry lock is never held across a dl* call: the dynamic linker runs
// constructors and destructors under its own lock, and a plug-in's
// constructor may call back into these entries from another thread.
//
// Every call into the dynamic linker here (dlopen, dlclose, dladdr1,
// dl_iterate_phdr) and every read of a link map's name runs under one
// recursive linker lock, taken before the registry lock and before the
// dynamic linker's own. The linker's names are its memory: a walk of the
// loaded objects reads them while another thread's load or unload changes
// the list, and the choice of a free /proc/self/fd/N name is only sound
// while no other load can take that name between the check and the dlopen.
// Holding our lock across dlopen and dlclose keeps the order the same on
// every path (ours, then the linker's); constructors and destructors that
// call back into these entries run on the thread that holds it, which the
// recursive lock lets through.
//
// Objects loaded from a descriptor are known to the dynamic linker as
// /proc/self/fd/N. The record keeps the verified real path instead, and every
// answer here (file name, path from address) gives that path. Because the
// dynamic linker matches later loads by name first, a name /proc/self/fd/N
// that an object still loaded carries is never used for another file: the
// descriptor is duplicated to a free number instead. A name is free again
// once the object that carries it is really unloaded.
//
// A checked file the program has loaded already by path (a plain dlopen, as
// a C caller of the bus library does) is not mapped a second time: the
// trusted load finds that object by the device and inode of the file, hands
// it out with one more reference and records it like a checked copy (the
// verified real path, the file's identity), so a library whose statics must
// be one per process stays one.
#include "win32/Modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "trust/TrustInternal.h"
#include "win32/Kernel.h"
#include "win32/Numbers.h"
#include "win32/Paths.h"
#include "win32/Resources.h"
#include "win32/Strings.h"

namespace {

enum class Kind { Pseudo, Object };

struct Record {
    Kind kind = Kind::Object;
    void* handle = nullptr;  // dlopen handle (objects)
    void* linkMap = nullptr; // identity of the object
    std::string path;        // native path reported for it
    bool recorded = false;   // verified path from PlatformLoadLibraryFromFd
    uint64_t refs = 0;       // references taken through these entries
    uint64_t device = 0;     // the file a checked copy was taken from
    uint64_t inode = 0;
    // A recorded object whose last reference here went while it stays mapped
    // for good (linked "nodelete"): kept so that the next load of the same
    // file takes that object again instead of mapping another copy.
    bool dormant = false;
};

class Registry {
public:
    // Copies are taken under the lock: adopt() may update a record while
    // another thread reads it.
    bool find(HMODULE module, Record& out) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_byHandle.find(module);
        if (it == m_byHandle.end()) {
            return false;
        }
        out = *it->second;
        return true;
    }

    void setSource(HMODULE module, uint64_t device, uint64_t inode) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_byHandle.find(module);
        if (it != m_byHandle.end() && it->second->inode == 0) {
            it->second->device = device;
            it->second->inode = inode;
        }
    }

    bool findByLinkMap(void* linkMap, Record& out) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_byLinkMap.find(linkMap);
        if (it == m_byLinkMap.end()) {
            return false;
        }
        out = *m_byHandle.at(it->second);
        return true;
    }

    // Registers (or finds) the record of an object. With `takeRef` the
    // caller's dlopen reference becomes the record's.
    HMODULE adopt(void* handle, void* linkMap, const std::string& path, bool recorded, bool takeRef) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_byLinkMap.find(linkMap);
        Record* record;
        if (it != m_byLinkMap.end()) {
            record = m_byHandle[it->second].get();
            if (recorded) {
                record->path = path;
                record->recorded = true;
            } else if (!record->recorded && record->refs == 0) {
                record->path = path; // a borrowed record may outlive its object
            }
            record->handle = handle;
        } else {
            auto fresh = std::make_shared<Record>();
            fresh->handle = handle;
            fresh->linkMap = linkMap;
            fresh->path = path;
            fresh->recorded = recorded;
            record = fresh.get();
            const HMODULE module = toHandle(record);
            m_byHandle.emplace(module, std::move(fresh));
            m_byLinkMap.emplace(linkMap, module);
        }
        if (takeRef) {
            ++record->refs;
            record->dormant = false;
        }
        return toHandle(record);
    }

    HMODULE pseudo(const std::string& name, const std::string& runtimePath) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_pseudo.find(name);
        if (it != m_pseudo.end()) {
            return it->second;
        }
        auto fresh = std::make_shared<Record>();
        fresh->kind = Kind::Pseudo;
        fresh->path = runtimePath;
        const HMODULE module = toHandle(fresh.get());
        m_byHandle.emplace(module, std::move(fresh));
        m_pseudo.emplace(name, module);
        return module;
    }

    enum class Release { Unknown, NothingHeld, Close };
    // Drops one reference; on Close the caller dlcloses `handle`.
    Release release(HMODULE module, void*& handle, std::shared_ptr<Record>& keep) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_byHandle.find(module);
        if (it == m_byHandle.end()) {
            return Release::Unknown;
        }
        Record& record = *it->second;
        if (record.kind == Kind::Pseudo || record.refs == 0) {
            return Release::NothingHeld;
        }
        handle = record.handle;
        if (--record.refs == 0) {
            keep = it->second;
            m_byLinkMap.erase(record.linkMap);
            m_byHandle.erase(it);
        }
        return Release::Close;
    }

    // Puts back the record of a checked copy that its last FreeLibrary took
    // out while the object stays mapped for good.
    void keepDormant(const std::shared_ptr<Record>& record) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_byLinkMap.count(record->linkMap) != 0) {
            return; // loaded again meanwhile under a record of its own
        }
        record->dormant = true;
        record->refs = 0;
        const HMODULE module = toHandle(record.get());
        m_byHandle.emplace(module, record);
        m_byLinkMap.emplace(record->linkMap, module);
    }

    // A live (or dormant) object loaded from a checked copy under the real
    // path `path` (and of the file `device`/`inode` when they are not 0).
    bool findRecordedPath(const std::string& path, Record& out, uint64_t device = 0, uint64_t inode = 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_byHandle) {
            if (entry.second->kind == Kind::Object && entry.second->recorded &&
                (entry.second->refs > 0 || entry.second->dormant) && entry.second->path == path &&
                (inode == 0 || (entry.second->device == device && entry.second->inode == inode))) {
                out = *entry.second;
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& entry : m_byHandle) {
            if (entry.second->kind == Kind::Object) {
                out.push_back(entry.second->path);
            }
        }
        return out;
    }

private:
    static HMODULE toHandle(Record* record) { return reinterpret_cast<HMODULE>(record); }

    std::mutex m_mutex;
    std::unordered_map<HMODULE, std::shared_ptr<Record>> m_byHandle;
    std::unordered_map<void*, HMODULE> m_byLinkMap;
    std::unordered_map<std::string, HMODULE> m_pseudo;
};

// Never destroyed: libraries are freed from exit handlers and destructors.
// Taken through linkerMutex() (below) everywhere but in runtime().
std::recursive_mutex& rawLinkerMutex() {
    static std::recursive_mutex* instance = new std::recursive_mutex;
    return *instance;
}

using LinkerLock = std::lock_guard<std::recursive_mutex>;

// Never destroyed: libraries are freed from exit handlers and destructors.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

std::string realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// The program's path; empty when its image was removed or replaced since it
// started (the kernel's text then names no file, or another one, which no
// trust check of "the program" may be pointed at).
std::string programPath() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return std::string();
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<size_t>(n));
            struct stat image {};
            struct stat byPath {};
            if (::stat("/proc/self/exe", &image) != 0 || ::stat(path.c_str(), &byPath) != 0 ||
                image.st_dev != byPath.st_dev || image.st_ino != byPath.st_ino) {
                return std::string();
            }
            return path;
        }
        buffer.resize(buffer.size() * 2);
    }
}

int anchor; // an address inside this library

struct Runtime {
    void* handle = nullptr;
    void* linkMap = nullptr;
    std::string path;
};

const Runtime& runtime() {
    static const Runtime instance = [] {
        LinkerLock lock(rawLinkerMutex());
        Runtime r;
        Dl_info info{};
        struct link_map* map = nullptr;
        if (::dladdr1(&anchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
            map != nullptr) {
            r.linkMap = map;
            r.handle = ::dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
            r.path = realPath(map->l_name);
        }
        return r;
    }();
    return instance;
}

// The linker lock, with the runtime's own record made first: a thread that
// holds the lock must never wait for another thread still making it.
std::recursive_mutex& linkerMutex() {
    (void)runtime();
    return rawLinkerMutex();
}

void* linkMapOf(void* handle) {
    struct link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) {
        return nullptr;
    }
    return map;
}

// The path reported for an object the dynamic linker names `name`.
std::string reportedPath(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return programPath();
    }
    return realPath(name);
}

// The link map of the object that holds `address`, or null. dladdr1 reads
// the dynamic linker's list under the linker's own lock.
void* linkMapAt(const void* address) {
    Dl_info info{};
    struct link_map* map = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
        return nullptr;
    }
    return map;
}

struct Located {
    void* linkMap = nullptr;
    std::string name; // the dynamic linker's name ("" for the program)
};

bool objectAt(const void* address, Located& out) {
    auto* map = static_cast<struct link_map*>(linkMapAt(address));
    if (map == nullptr) {
        return false;
    }
    out.linkMap = map;
    out.name = map->l_name == nullptr ? "" : map->l_name;
    return true;
}

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* const kSystemDlls[] = {
    "advapi32.dll", "bcrypt.dll",   "cabinet.dll",    "combase.dll", "crypt32.dll",  "dbghelp.dll",
    "iphlpapi.dll", "kernel32.dll", "kernelbase.dll", "ntdll.dll",   "ole32.dll",    "oleaut32.dll",
    "powrprof.dll", "psapi.dll",    "rpcrt4.dll",     "sechost.dll", "secur32.dll",  "shell32.dll",
    "shlwapi.dll",  "user32.dll",   "userenv.dll",    "version.dll", "wintrust.dll", "wlanapi.dll",
    "ws2_32.dll",   "wtsapi32.dll",
};

std::string systemFolder() {
    return Platform::nativePath(L"C:\\Windows\\System32");
}

// The lower-case file name when `name` is a system library, alone or in the
// System folder (either spelling); empty otherwise.
std::string systemName(std::wstring_view name) {
    size_t split = name.size();
    while (split > 0 && !isSeparator(name[split - 1])) {
        --split;
    }
    std::string base = lowerAscii(Platform::toUtf8(name.substr(split)));
    if (base.find('.') == std::string::npos) {
        base += ".dll";
    }
    if (std::find_if(std::begin(kSystemDlls), std::end(kSystemDlls),
                     [&](const char* known) { return base == known; }) == std::end(kSystemDlls)) {
        return std::string();
    }
    if (split == 0) {
        return base;
    }
    std::wstring_view folder = name.substr(0, split);
    while (!folder.empty() && isSeparator(folder.back())) {
        folder.remove_suffix(1);
    }
    std::string native = folder.empty() ? std::string() : Platform::nativePath(folder);
    while (native.size() > 1 && native.back() == '/') {
        native.pop_back();
    }
    return !native.empty() && native == systemFolder() ? base : std::string();
}

// What the dynamic linker's failure on a file that passed libraryFileError
// means: the file itself is a library, so what failed is something it needs,
// a library (126) or, by the linker's own words, a symbol (127).
DWORD neededError(const char* text) {
    return text != nullptr && std::strstr(text, "undefined symbol") != nullptr ? ERROR_PROC_NOT_FOUND
                                                                               : ERROR_MOD_NOT_FOUND;
}

// The runtime library's own ELF header as it is mapped: the class, byte order
// and machine every library loaded beside it must have.
const ElfW(Ehdr) * runtimeHeader() {
    static const ElfW(Ehdr)* header = [] {
        LinkerLock lock(linkerMutex());
        Dl_info info{};
        return ::dladdr(&anchor, &info) != 0 ? static_cast<const ElfW(Ehdr)*>(info.dli_fbase) : nullptr;
    }();
    return header;
}

// Whether the open file `fd` is a library the dynamic linker can map into
// this process, told from the file: an ELF shared object of the runtime's own
// class, byte order and machine that is no position-independent program. 0
// when it is (or when `fd` cannot be read, an O_PATH descriptor: the linker
// then decides), else 193.
DWORD libraryFileError(int fd) {
    const ElfW(Ehdr)* own = runtimeHeader();
    ElfW(Ehdr) header{};
    errno = 0;
    if (!Platform::SysCalls::readExactlyAt(fd, &header, sizeof header, 0)) {
        return errno == EBADF ? ERROR_SUCCESS : ERROR_BAD_EXE_FORMAT;
    }
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_type != ET_DYN ||
        (own != nullptr &&
         (header.e_ident[EI_CLASS] != own->e_ident[EI_CLASS] ||
          header.e_ident[EI_DATA] != own->e_ident[EI_DATA] || header.e_machine != own->e_machine)) ||
        header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phnum > 512) {
        return ERROR_BAD_EXE_FORMAT;
    }
    std::vector<ElfW(Phdr)> programHeaders(header.e_phnum);
    if (!Platform::SysCalls::readExactlyAt(fd, programHeaders.data(),
                                           programHeaders.size() * sizeof(ElfW(Phdr)), header.e_phoff)) {
        return ERROR_BAD_EXE_FORMAT;
    }
    // A program built position-independent is an ET_DYN object too; the
    // linker refuses to load it by its DF_1_PIE flag.
    for (const ElfW(Phdr) & program : programHeaders) {
        if (program.p_type != PT_DYNAMIC) {
            continue;
        }
        std::vector<ElfW(Dyn)> entries(std::min<size_t>(program.p_filesz, 64 * 1024) / sizeof(ElfW(Dyn)));
        if (!Platform::SysCalls::readExactlyAt(fd, entries.data(), entries.size() * sizeof(ElfW(Dyn)),
                                               program.p_offset)) {
            return ERROR_BAD_EXE_FORMAT;
        }
        for (const ElfW(Dyn) & entry : entries) {
            if (entry.d_tag == DT_NULL) {
                break;
            }
            if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE) != 0) {
                return ERROR_BAD_EXE_FORMAT;
            }
        }
    }
    return ERROR_SUCCESS;
}

// Native path a load by this name opens, or empty with the last error set.
std::string loadPath(LPCWSTR fileName) {
    std::string native = Platform::nativePath(fileName);
    if (native.empty()) {
        Platform::logLine(Platform::kPlatformLogPrefix,
                          "LoadLibrary: the name has no native path: " + Platform::toUtf8(fileName));
        SetLastError(ERROR_MOD_NOT_FOUND);
        return std::string();
    }
    if (native.find('/') == std::string::npos) {
        native = systemFolder() + "/" + native;
    }
    return native;
}

// Checks the file before dlopen, so the failure is told by what the file is:
// 126 when it or a folder on its way is missing, 5 when the caller may not
// read it, 193 when it is no library this process can load.
bool checkLoadable(const std::string& path) {
    const Platform::Fd file(Platform::SysCalls::retry(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
    if (!file) {
        const int err = errno;
        SetLastError(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED
                     : err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG
                         ? ERROR_MOD_NOT_FOUND
                         : PlatformErrnoToWin32(err));
        Platform::logLine(Platform::kPlatformLogPrefix,
                          "LoadLibrary: cannot open " + path + ": " + std::strerror(err));
        return false;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        Platform::logLine(Platform::kPlatformLogPrefix, "LoadLibrary: not a regular file: " + path);
        return false;
    }
    if (const DWORD error = libraryFileError(file.get()); error != ERROR_SUCCESS) {
        SetLastError(error);
        Platform::logLine(Platform::kPlatformLogPrefix,
                          "LoadLibrary: not a library of this process: " + path);
        return false;
    }
    return true;
}

HMODULE openAndAdopt(const std::string& dlName, const std::string& reported, bool recorded) {
    ::dlerror();
    void* handle = ::dlopen(dlName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = ::dlerror();
        const DWORD code = neededError(text);
        Platform::logLine(Platform::kPlatformLogPrefix,
                          "LoadLibrary: cannot load " + reported + ": " + (text == nullptr ? "" : text));
        SetLastError(code);
        return nullptr;
    }
    void* map = linkMapOf(handle);
    if (map == nullptr) {
        ::dlclose(handle);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return registry().adopt(handle, map, reported, recorded, true);
}

// A loaded object whose file name is `base` (case-blind): the path to reopen
// it by, or empty.
std::string loadedByBaseName(const std::string& base) {
    const std::string wanted = lowerAscii(base);
    for (const std::string& path : registry().paths()) {
        if (lowerAscii(baseName(path)) == wanted) {
            return path;
        }
    }
    struct Search {
        std::string wanted;
        std::string found;
    } search{wanted, {}};
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' &&
                lowerAscii(baseName(info->dlpi_name)) == s->wanted) {
                s->found = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &search);
    return search.found;
}

bool nameInUse(const std::string& name) {
    struct Search {
        const std::string* name;
        bool found;
    } search{&name, false};
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name != nullptr && *s->name == info->dlpi_name) {
                s->found = true;
                return 1;
            }
            return 0;
        },
        &search);
    return search.found;
}

std::string fdName(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Every /proc/self/fd/N name handed to the dynamic linker and still carried
// by an object. When a file that is loaded already is loaded again under a
// new name, the linker keeps that name as an alias of the object it found; a
// later dlopen of the same name then answers that object, whatever file the
// descriptor holds by then. The aliases cannot be listed, so a name stays
// taken until the object is unloaded (the last FreeLibrary), which is told by
// a dlopen of the name that does not load finding nothing.
struct FdNames {
    std::mutex mutex;
    std::unordered_map<int, void*> used; // name number -> link map it was given to
};

FdNames& fdNames() {
    static FdNames* names = new FdNames; // never destroyed
    return *names;
}

bool fdNameUsed(int fd) {
    FdNames& names = fdNames();
    std::lock_guard<std::mutex> lock(names.mutex);
    return names.used.count(fd) != 0;
}

void rememberFdName(int fd, void* linkMap) {
    FdNames& names = fdNames();
    std::lock_guard<std::mutex> lock(names.mutex);
    names.used[fd] = linkMap;
}

// Frees the names whose objects the dynamic linker no longer knows: those
// given to `linkMap` (just closed) or, with a null `linkMap`, just the name
// `only` (a load that failed).
void releaseFdNames(void* linkMap, int only = -1) {
    std::vector<int> candidates;
    {
        FdNames& names = fdNames();
        std::lock_guard<std::mutex> lock(names.mutex);
        for (const auto& entry : names.used) {
            if ((linkMap != nullptr && entry.second == linkMap) ||
                (linkMap == nullptr && entry.first == only)) {
                candidates.push_back(entry.first);
            }
        }
    }
    for (int number : candidates) {
        // A name no object carries makes the linker open the path and read a
        // header: a number that now holds a pipe, socket or device (the fault
        // dispatcher's pipes, say) could block that read for ever, so such a
        // name just stays taken. Closed numbers and regular files answer at once.
        // (Asked by name: the number is not this code's to use as a descriptor.)
        struct stat current {};
        if (::stat(fdName(number).c_str(), &current) == 0 && !S_ISREG(current.st_mode)) {
            continue;
        }
        // A name an object still carries answers that object. Should the number
        // hold some other loaded file by now, the answer is that file and the
        // name merely stays taken.
        if (void* still = ::dlopen(fdName(number).c_str(), RTLD_NOW | RTLD_NOLOAD); still != nullptr) {
            ::dlclose(still);
            continue;
        }
        FdNames& names = fdNames();
        std::lock_guard<std::mutex> lock(names.mutex);
        names.used.erase(number);
    }
}

// The next word of `line` (after any spaces), which moves past it.
std::string_view nextWord(std::string_view& line) {
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    const size_t end = std::min(line.find(' '), line.size());
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
}

// The inode of the file mapped at `address`, as the kernel's map of this
// process tells it; 0 when no file is mapped there. Only the inode is read:
// on an overlay file system the map names the device of the layer below,
// while stat answers the overlay's.
uint64_t mappedInodeAt(uintptr_t address) {
    Platform::Fd maps(
        Platform::SysCalls::retry([] { return ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC); }));
    if (!maps) {
        return 0;
    }
    std::string text;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n =
            Platform::SysCalls::retry([&] { return ::read(maps.get(), buffer.data(), buffer.size()); });
        if (n <= 0) {
            break;
        }
        text.append(buffer.data(), static_cast<size_t>(n));
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        // "low-high perms offset device inode path", the range in hex.
        std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        std::string_view range = nextWord(line);
        for (int skipped = 0; skipped < 3; ++skipped) {
            (void)nextWord(line);
        }
        const std::optional<unsigned long long> inode =
            Platform::parseNumber<unsigned long long>(nextWord(line));
        const std::optional<unsigned long long> low = Platform::takeNumber<unsigned long long>(range, 16);
        if (!low || !inode || !range.starts_with('-')) {
            continue;
        }
        const std::optional<unsigned long long> high =
            Platform::parseNumber<unsigned long long>(range.substr(1), 16);
        if (high && *low <= address && address < *high) {
            return *inode;
        }
    }
    return 0;
}

// An object the program loaded by path itself (plain dlopen, or a library it
// links) whose file is `device`/`inode`, with one more reference and recorded
// under `real`; null when there is none. Taking that object keeps one copy of
// a library per process: a second copy would carry statics of its own (the
// bus engine is one per process). Its name must still name that file, and
// the kernel's map must show the object mapped from it: a name whose file
// was replaced after the load names another file than the one mapped.
// Descriptor names (/proc/self/fd/N) are checked copies, found by their record.
HMODULE loadedByPathAsFile(const std::string& real, uint64_t device, uint64_t inode) {
    struct Candidate {
        std::string name;
        ElfW(Addr) base = 0;
        uintptr_t firstSegment = 0;
    };
    std::vector<Candidate> candidates;
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            if (info->dlpi_name == nullptr || info->dlpi_name[0] != '/' ||
                std::strncmp(info->dlpi_name, "/proc/", 6) == 0) {
                return 0;
            }
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                    static_cast<std::vector<Candidate>*>(data)->push_back(
                        {info->dlpi_name, info->dlpi_addr,
                         static_cast<uintptr_t>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr)});
                    break;
                }
            }
            return 0;
        },
        &candidates);
    for (const Candidate& candidate : candidates) {
        struct stat byName {};
        if (::stat(candidate.name.c_str(), &byName) != 0 || byName.st_dev != device ||
            byName.st_ino != inode || mappedInodeAt(candidate.firstSegment) != inode) {
            continue;
        }
        void* handle = ::dlopen(candidate.name.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) {
            continue; // unloaded meanwhile
        }
        auto* map = static_cast<struct link_map*>(linkMapOf(handle));
        if (map == nullptr || map->l_addr != candidate.base) {
            ::dlclose(handle);
            continue;
        }
        const HMODULE module = registry().adopt(handle, map, real, true, true);
        registry().setSource(module, device, inode);
        return module;
    }
    return nullptr;
}

// Copies `text` with the Win32 truncation rule of GetModuleFileNameW.
DWORD copyTruncated(const std::wstring& text, LPWSTR out, DWORD size) {
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (text.size() + 1 > size) {
        std::copy(text.begin(), text.begin() + (size - 1), out);
        out[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}

constexpr DWORD kUnsupportedLoadFlags = 0x00000001u /* DONT_RESOLVE_DLL_REFERENCES */ |
                                        LOAD_LIBRARY_AS_DATAFILE | 0x00000020u /* AS_IMAGE_RESOURCE */ |
                                        0x00000040u /* AS_DATAFILE_EXCLUSIVE */ |
                                        0x00000080u /* REQUIRE_SIGNED_TARGET */;
constexpr DWORD kIgnoredLoadFlags =
    LOAD_WITH_ALTERED_SEARCH_PATH | 0x00000010u /* IGNORE_CODE_AUTHZ_LEVEL */ | 0x00000100u | 0x00000200u |
    0x00000400u | LOAD_LIBRARY_SEARCH_SYSTEM32 | 0x00001000u | 0x00002000u /* SAFE_CURRENT_DIRS */;

HMODULE loadLibrary(LPCWSTR fileName, HANDLE reserved, DWORD flags) {
    if (fileName == nullptr || fileName[0] == L'\0' || reserved != nullptr ||
        (flags & ~(kUnsupportedLoadFlags | kIgnoredLoadFlags)) != 0) {
        Platform::logLine(Platform::kPlatformLogPrefix, "LoadLibrary: bad arguments");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((flags & kUnsupportedLoadFlags) != 0) {
        Platform::logLine(
            Platform::kPlatformLogPrefix,
            "LoadLibrary: data, resource, unresolved and signed-target loads are not supported");
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    if (std::string system = systemName(fileName); !system.empty()) {
        return registry().pseudo(system, runtime().path);
    }
    const std::string path = loadPath(fileName);
    if (path.empty() || !checkLoadable(path)) {
        return nullptr;
    }
    LinkerLock lock(linkerMutex());
    return openAndAdopt(path, realPath(path), false);
}

// Finds the object for GetModuleHandleExW and registers it; `dlFlags` adds
// RTLD_NODELETE for PIN.
BOOL moduleHandle(DWORD flags, LPCWSTR name, HMODULE* module) {
    LinkerLock lock(linkerMutex());
    const bool borrow =
        (flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN)) != 0;
    const int dlFlags =
        RTLD_NOW | RTLD_NOLOAD | ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0 ? RTLD_NODELETE : 0);
    std::string dlName; // name to reopen by; empty for the program
    bool program = false;
    void* expected = nullptr;
    std::string reported;
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
        Located located;
        if (!objectAt(reinterpret_cast<const void*>(name), located)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        expected = located.linkMap;
        program = located.name.empty();
        dlName = located.name;
    } else if (name == nullptr) {
        program = true;
    } else {
        if (std::string system = systemName(name); !system.empty()) {
            *module = registry().pseudo(system, runtime().path);
            return TRUE;
        }
        std::string native = Platform::nativePath(name);
        if (native.empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        if (native.find('/') == std::string::npos) {
            native = loadedByBaseName(native);
            if (native.empty()) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return FALSE;
            }
        }
        dlName = native;
        // An object loaded from a checked copy is known to the dynamic linker
        // by its descriptor name only: the copy is no file at this path.
        if (Record loaded; registry().findRecordedPath(realPath(native), loaded)) {
            const char* linkerName = static_cast<struct link_map*>(loaded.linkMap)->l_name;
            dlName = linkerName == nullptr ? std::string() : std::string(linkerName);
            expected = loaded.linkMap;
        }
    }
    void* handle =
        dlName.empty() && !program ? nullptr : ::dlopen(program ? nullptr : dlName.c_str(), dlFlags);
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    void* map = linkMapOf(handle);
    if (map == nullptr || (expected != nullptr && map != expected)) {
        ::dlclose(handle);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (Record existing; registry().findByLinkMap(map, existing) && existing.recorded) {
        reported = existing.path;
    } else {
        reported = program ? programPath() : reportedPath(static_cast<struct link_map*>(map)->l_name);
    }
    *module = registry().adopt(handle, map, reported, false, !borrow);
    if (borrow) {
        ::dlclose(handle);
    }
    return TRUE;
}

} // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) noexcept {
    return Platform::SysCalls::guarded(static_cast<HMODULE>(nullptr),
                                       [&] { return loadLibrary(fileName, nullptr, 0); });
}

HMODULE LoadLibraryA(LPCSTR fileName) noexcept {
    return Platform::SysCalls::guarded(static_cast<HMODULE>(nullptr), [&] {
        const std::wstring wide = fileName == nullptr ? std::wstring() : Platform::fromUtf8(fileName);
        return loadLibrary(fileName == nullptr ? nullptr : wide.c_str(), nullptr, 0);
    });
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags) noexcept {
    return Platform::SysCalls::guarded(static_cast<HMODULE>(nullptr),
                                       [&] { return loadLibrary(fileName, reserved, flags); });
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) noexcept {
    return Platform::SysCalls::guarded(static_cast<FARPROC>(nullptr), [&]() -> FARPROC {
        if (reinterpret_cast<uintptr_t>(procName) < 0x10000u) {
            Platform::logLine(Platform::kPlatformLogPrefix, "GetProcAddress: ordinals are not supported");
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        HMODULE target = module;
        if (target == nullptr &&
            !moduleHandle(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr, &target)) {
            return nullptr;
        }
        Record record;
        if (!registry().find(target, record)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        void* handle = record.handle;
        void* owner = record.linkMap;
        if (record.kind == Kind::Pseudo) {
            handle = runtime().handle;
            owner = runtime().linkMap;
        }
        LinkerLock lock(linkerMutex());
        void* symbol = handle == nullptr ? nullptr : ::dlsym(handle, procName);
        if (symbol == nullptr || linkMapAt(symbol) != owner) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        return reinterpret_cast<FARPROC>(symbol);
    });
}

// Whether the object of `linkMap` (loaded now) is linked "nodelete": once
// loaded, the dynamic linker never unmaps it.
bool mappedForGood(const void* linkMap) {
    const auto* map = static_cast<const struct link_map*>(linkMap);
    for (const ElfW(Dyn)* entry = map->l_ld; entry != nullptr && entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_FLAGS_1 && (entry->d_un.d_val & DF_1_NODELETE) != 0) {
            return true;
        }
    }
    return false;
}

BOOL FreeLibrary(HMODULE module) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        void* handle = nullptr;
        std::shared_ptr<Record> keep;
        LinkerLock lock(linkerMutex());
        switch (registry().release(module, handle, keep)) {
        case Registry::Release::Unknown:
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        case Registry::Release::NothingHeld:
            return TRUE;
        case Registry::Release::Close:
            break;
        }
        // Asked while the object is surely mapped: its dynamic section is read.
        const bool forGood = keep != nullptr && keep->recorded && mappedForGood(keep->linkMap);
        if (::dlclose(handle) != 0) {
            const char* text = ::dlerror();
            Platform::logLine(Platform::kPlatformLogPrefix,
                              std::string("FreeLibrary: dlclose failed: ") + (text == nullptr ? "" : text));
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        if (keep != nullptr && keep->recorded) {
            if (forGood) {
                // Its code stays, and so does the name it carries: the
                // next load of the same file takes this object again.
                registry().keepDormant(keep);
            } else {
                releaseFdNames(keep->linkMap);
            }
        }
        return TRUE;
    });
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        constexpr DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                                GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
        if (module == nullptr || (flags & ~known) != 0 ||
            ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0 &&
             (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0)) {
            if (module != nullptr) {
                *module = nullptr;
            }
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *module = nullptr;
        return moduleHandle(flags, moduleName, module);
    });
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) noexcept {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, moduleName, &module) ? module
                                                                                                 : nullptr;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) noexcept {
    return Platform::SysCalls::guarded(DWORD{0}, [&]() -> DWORD {
        if (fileName == nullptr && size != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::string path;
        if (module == nullptr) {
            path = programPath();
        } else {
            Record record;
            if (!registry().find(module, record)) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return 0;
            }
            path = record.path;
        }
        if (path.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND); // the program's image was removed or replaced
            return 0;
        }
        return copyTruncated(Platform::fromNativePath(path), fileName, size);
    });
}

BOOL SetDefaultDllDirectories(DWORD flags) noexcept {
    if (flags != LOAD_LIBRARY_SEARCH_SYSTEM32) {
        Platform::logLine(Platform::kPlatformLogPrefix,
                          "SetDefaultDllDirectories: only the System-folder search exists");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL PlatformModulePathFromAddress(const void* address, LPWSTR path, DWORD size) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        LinkerLock lock(linkerMutex());
        Located located;
        if (address == nullptr || path == nullptr || !objectAt(address, located)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string native;
        if (Record record; registry().findByLinkMap(located.linkMap, record) && record.recorded) {
            native = record.path;
        } else {
            native = reportedPath(located.name.c_str());
        }
        if (native.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND); // the program's image was removed or replaced
            return FALSE;
        }
        const std::wstring wide = Platform::fromNativePath(native);
        if (wide.size() + 1 > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::copy(wide.begin(), wide.end(), path);
        path[wide.size()] = L'\0';
        return TRUE;
    });
}

HMODULE PlatformModuleFromAddress(const void* address) noexcept {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(address),
                              &module)
               ? module
               : nullptr;
}

HMODULE PlatformLoadLibraryFromFd(int fd, LPCWSTR verifiedPath) noexcept {
    return Platform::SysCalls::guarded(static_cast<HMODULE>(nullptr), [&]() -> HMODULE {
        struct stat byFd {};
        if (fd < 0 || verifiedPath == nullptr || ::fstat(fd, &byFd) != 0 || !S_ISREG(byFd.st_mode)) {
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "PlatformLoadLibraryFromFd: no open regular file or no path");
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const std::string native = Platform::nativePath(verifiedPath);
        const std::string real = native.empty() || native.front() != '/' ? std::string() : realPath(native);
        struct stat byPath {};
        if (real.empty() || ::stat(real.c_str(), &byPath) != 0 || byPath.st_dev != byFd.st_dev ||
            byPath.st_ino != byFd.st_ino) {
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "PlatformLoadLibraryFromFd: the path does not name the descriptor's file: " +
                                  native);
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return Platform::loadLibraryFromCheckedFd(fd, real, byFd.st_dev, byFd.st_ino);
    });
}

namespace Platform {

HMODULE loadedFromCheckedFile(const std::string& real, uint64_t device, uint64_t inode) {
    LinkerLock lock(linkerMutex());
    if (Record loaded; inode != 0 && registry().findRecordedPath(real, loaded, device, inode)) {
        const char* linkerName = static_cast<struct link_map*>(loaded.linkMap)->l_name;
        void* handle = linkerName == nullptr ? nullptr : ::dlopen(linkerName, RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr && linkMapOf(handle) == loaded.linkMap) {
            return registry().adopt(handle, loaded.linkMap, real, true, true);
        }
        if (handle != nullptr) {
            ::dlclose(handle); // unloaded meanwhile
        }
    }
    return inode == 0 ? nullptr : loadedByPathAsFile(real, device, inode);
}

HMODULE loadLibraryFromCheckedFd(int fd, const std::string& real, uint64_t device, uint64_t inode) {
    LinkerLock lock(linkerMutex());
    // Each copy is a file of its own to the dynamic linker; a file loaded
    // already (same path, same file) is handed out again, as a load by path
    // would, instead of being mapped a second time.
    if (HMODULE loaded = loadedFromCheckedFile(real, device, inode); loaded != nullptr) {
        return loaded;
    }
    if (const DWORD error = libraryFileError(fd); error != ERROR_SUCCESS) {
        Platform::logLine(Platform::kPlatformLogPrefix,
                          "LoadLibrary: not a library of this process: " + real);
        SetLastError(error);
        return nullptr;
    }
    // The lowest number whose name no object carries: taken numbers are held
    // by duplicates while the search goes on, then closed.
    std::vector<Fd> duplicates;
    int useFd = fd;
    while (useFd >= 0 && (nameInUse(fdName(useFd)) || fdNameUsed(useFd)) && duplicates.size() < 4096) {
        Fd duplicate(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        useFd = duplicate.get();
        if (duplicate) {
            duplicates.push_back(std::move(duplicate));
        }
    }
    HMODULE module = nullptr;
    if (useFd < 0 || nameInUse(fdName(useFd)) || fdNameUsed(useFd)) {
        Platform::logLine(Platform::kPlatformLogPrefix,
                          "PlatformLoadLibraryFromFd: no descriptor name free for " + real);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    } else {
        rememberFdName(useFd, nullptr);
        module = openAndAdopt(fdName(useFd), real, true);
        Record record;
        if (module != nullptr && registry().find(module, record)) {
            rememberFdName(useFd, record.linkMap);
            registry().setSource(module, device, inode);
        } else {
            const DWORD error = GetLastError();
            releaseFdNames(nullptr, useFd);
            SetLastError(error);
        }
    }
    return module;
}

bool withLoadedSegments(
    HMODULE module,
    const std::function<void(uintptr_t base, const ElfW(Phdr) * headers, size_t count)>& use) {
    LinkerLock lock(linkerMutex());
    struct link_map* map = nullptr;
    if (module != nullptr) {
        Record record;
        if (!registry().find(module, record)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return false;
        }
        if (record.kind == Kind::Pseudo) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND); // a system library carries no notes
            return false;
        }
        map = static_cast<struct link_map*>(record.linkMap);
    }
    struct Search {
        struct link_map* map;
        const std::function<void(uintptr_t, const ElfW(Phdr)*, size_t)>* use;
        bool found;
    } search{map, &use, false};
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            // The program comes first in the list; any other object is matched
            // by its link map's name and load bias.
            if (s->map == nullptr ||
                (info->dlpi_name == s->map->l_name && info->dlpi_addr == s->map->l_addr)) {
                (*s->use)(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum);
                s->found = true;
                return 1;
            }
            return 0;
        },
        &search);
    if (!search.found) {
        SetLastError(ERROR_MOD_NOT_FOUND);
    }
    return search.found;
}

} // namespace Platform
