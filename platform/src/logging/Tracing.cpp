// The tracing layer's provider side.
//
// - Registrations live in a fixed table of slots. A handle carries its slot,
//   its style and a generation, so a stale handle never reaches a newer
//   registration, and the write checks read only the slot's atomics: no lock
//   and no file access while no session listens.
// - Sessions are files under <runtime>/trace, made by tessaril-trace. A watcher
//   thread of this layer (Watchers.h), started at the first registration
//   (never at load) and kept until the process ends, watches that folder with
//   one inotify watch, re-reads the session descriptors on every change, opens
//   the records file of each new session for appending, and calls the
//   callbacks of the providers whose state changed.
// - Callbacks are delivered one at a time inside the layer's delivery gate
//   (Watchers.h), which a callback may enter again to register or unregister;
//   unregistering enters it too, so once EventUnregister returns no callback
//   of that registration runs. Lock order: delivery, then state. Writers take
//   only the state lock, shared.
// - Records are built whole in memory and appended with one write() to a file
//   opened with O_APPEND, so records of several threads and processes never
//   interleave.
#include "win32/Tracing.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "threads/Watchers.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Strings.h"
#include "win32/TraceFiles.h"

namespace {

using namespace Platform::Trace;
using Platform::SysCalls::retry;

constexpr size_t kSlots = 4096;
constexpr uint64_t kIndexMask = 0xFFF;
constexpr uint64_t kClassicBit = 0x1000;
constexpr unsigned kGenerationShift = 16;
constexpr ULONG kMaxDataDescriptors = 128;
constexpr ULONG kMaxMofFields = 16;

// The prefix of this part's log lines.
constexpr std::wstring_view kLog = L"Tessaril platform: tracing: ";

std::string traceFolder() {
    return std::string(PlatformRuntimeFolder()) + "/trace";
}

bool sameGuid(const GUID& a, const GUID& b) noexcept {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Whether a session (or the union of sessions) with these settings takes an
// event of this level and keyword.
bool takes(uint8_t sessionLevel, uint64_t any, uint64_t all, uint8_t level, uint64_t keyword) noexcept {
    if (sessionLevel != 0 && level > sessionLevel) {
        return false;
    }
    if (keyword == 0) {
        return true;
    }
    return (any == 0 || (keyword & any) != 0) && (keyword & all) == all;
}

struct Link {
    uint64_t session = 0;
    ProviderFilter filter;
};

enum class Style : uint8_t { Free, Manifest, Classic };

struct Slot {
    std::atomic<uint64_t> handle{0}; // the live registration's handle, 0 when free
    std::atomic<bool> enabled{false};
    std::atomic<uint8_t> level{0};
    std::atomic<uint64_t> anyKeyword{0};
    std::atomic<uint64_t> allKeyword{0};
    // Under the state lock.
    Style style = Style::Free;
    GUID provider{};
    PENABLECALLBACK enableCallback = nullptr;
    WMIDPREQUEST controlCallback = nullptr;
    PVOID context = nullptr;
    std::vector<Link> links; // the sessions that enable it now
    // Under the delivery mutex: what the provider has been told.
    bool toldEnabled = false;
    uint8_t toldLevel = 0;
    uint64_t toldAny = 0;
    uint64_t toldAll = 0;
    std::map<uint64_t, uint64_t> toldLoggers; // classic: session -> logger handle
};

struct Session {
    std::string name;
    std::vector<ProviderFilter> providers;
    Platform::Fd records; // opened for appending
};

// What a classic provider's control callback got for one session.
struct Logger {
    uint64_t session = 0;
    uint8_t level = 0;
    uint32_t flags = 0;
    bool live = false; // false from the disable on: writes are dropped
};

struct Job {
    size_t index = 0;
    uint64_t handle = 0;
    bool classic = false;
    ULONG isEnabled = 0;
    UCHAR level = 0;
    ULONGLONG any = 0;
    ULONGLONG all = 0;
    uint64_t logger = 0;
    GUID provider{};
};

struct Layer {
    Platform::Watchers::Gate delivery;
    std::shared_mutex state;
    Slot slots[kSlots];
    std::map<uint64_t, Session> sessions; // by session handle
    std::set<std::string> refused;        // descriptors already reported as unusable
    std::map<uint64_t, Logger> loggers;
    uint64_t nextLogger = 1;
    // Watching, under both locks.
    bool watching = false;
    Platform::Fd inotify;
    int traceWatch = -1;
    std::vector<int> ancestorWatches;
    Platform::Watchers::Thread watcher{{}};
};

// The layer of this process. A child of fork() has no tracing thread, so it
// could not notice a session stop, and another thread may have left the tables
// half changed: the child sets the whole layer aside and starts a fresh one on
// first use. Inherited registrations are void there (6), and a child that
// traces registers anew, which starts following the sessions again.
Platform::Watchers::ProcessInstance<Layer> g_layer;
// Generations outlive a replaced layer, so a child's new handles never equal
// inherited ones.
std::atomic<uint64_t> g_generation{0};

Layer& layer() noexcept {
    return g_layer.get();
}

Slot* slotOf(uint64_t handle, Style style) noexcept {
    const uint64_t index = handle & kIndexMask;
    if (handle == 0 || index >= kSlots || ((handle & kClassicBit) != 0) != (style == Style::Classic)) {
        return nullptr;
    }
    Slot& slot = layer().slots[index];
    return slot.handle.load(std::memory_order_acquire) == handle ? &slot : nullptr;
}

// ---- sessions on disk ---------------------------------------------------

bool readDescriptor(const std::string& path, std::string& text) {
    const Platform::Fd file(
        retry([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }));
    if (!file) {
        return false;
    }
    const int fd = file.get();
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == PlatformRootOwner() &&
              (st.st_mode & 0022) == 0 && static_cast<size_t>(st.st_size) <= kMaxDescriptorBytes;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = retry([&] { return ::read(fd, text.data() + got, text.size() - got); });
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        ok = got == text.size();
    }
    return ok;
}

Platform::Fd openRecords(const std::string& path) {
    Platform::Fd records(retry(
        [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }));
    if (!records) {
        return records;
    }
    struct stat st {};
    if (::fstat(records.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != PlatformRootOwner()) {
        records.reset();
        errno = EPERM;
    }
    return records;
}

// The sessions the trace folder holds now. A folder that is not the root
// owner's, closed to others, holds none.
std::map<uint64_t, Session> readSessions(Layer& l) {
    std::map<uint64_t, Session> found;
    const std::string folder = traceFolder();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return found;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != PlatformRootOwner() || (st.st_mode & 0022) != 0) {
        if (l.refused.insert(folder).second) {
            Platform::logLine(kLog, L"ignoring the trace folder " + Platform::fromNativePath(folder) +
                                        L": it is not a folder of the root's owner closed to others");
        }
        return found;
    }
    const Platform::Dir dir(::opendir(folder.c_str()));
    if (!dir) {
        return found;
    }
    const std::string suffix = kSessionSuffix;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string file = entry->d_name;
        if (file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string name = file.substr(0, file.size() - suffix.size());
        if (!validSessionName(name)) {
            continue; // temporaries start with "."
        }
        std::string text;
        std::optional<SessionDescriptor> descriptor;
        if (readDescriptor(folder + "/" + file, text)) {
            descriptor = parseDescriptor(text);
        }
        if (!descriptor) {
            if (l.refused.insert(file + text).second) {
                Platform::logLine(kLog, L"ignoring the trace session " + Platform::fromUtf8(name) +
                                            L": its descriptor is not valid");
            }
            continue;
        }
        Session session;
        session.name = name;
        session.providers = std::move(descriptor->providers);
        found.emplace(descriptor->handle, std::move(session));
    }
    return found;
}

// Brings the open sessions in line with the folder: closes the records of the
// sessions that went away, opens those of new ones. Under the state lock.
void applySessions(Layer& l, std::map<uint64_t, Session> current) {
    for (auto it = l.sessions.begin(); it != l.sessions.end();) {
        if (current.count(it->first) == 0) {
            it = l.sessions.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [handle, session] : current) {
        if (l.sessions.count(handle) != 0) {
            continue;
        }
        const std::string path = traceFolder() + "/" + session.name + kRecordsSuffix;
        session.records = openRecords(path);
        if (!session.records) {
            if (l.refused.insert(path + std::to_string(handle)).second) {
                Platform::logLine(kLog,
                                  L"cannot write to the trace session " + Platform::fromUtf8(session.name) +
                                      L": its records file does not open for appending by this process");
            }
            continue;
        }
        l.sessions.emplace(handle, std::move(session));
    }
}

// ---- enable state -------------------------------------------------------

// Recomputes the links and atomics of one registration and adds the
// callbacks its provider is owed. Under the delivery mutex and the state lock.
void refreshSlot(Layer& l, size_t index, std::vector<Job>& jobs) {
    Slot& slot = l.slots[index];
    const uint64_t handle = slot.handle.load(std::memory_order_relaxed);
    if (handle == 0) {
        return;
    }
    slot.links.clear();
    for (const auto& [sessionHandle, session] : l.sessions) {
        for (const ProviderFilter& filter : session.providers) {
            if (sameGuid(filter.provider, slot.provider)) {
                slot.links.push_back({sessionHandle, filter});
                break;
            }
        }
    }
    Job job;
    job.index = index;
    job.handle = handle;
    job.provider = slot.provider;
    if (slot.style == Style::Manifest) {
        const bool enabled = !slot.links.empty();
        uint8_t level = 0;
        uint64_t any = 0;
        uint64_t all = ~0ull;
        bool everyLevel = false;
        bool everyKeyword = false;
        for (const Link& link : slot.links) {
            everyLevel = everyLevel || link.filter.level == 0;
            level = std::max(level, link.filter.level);
            everyKeyword = everyKeyword || link.filter.anyKeyword == 0;
            any |= link.filter.anyKeyword;
            all &= link.filter.allKeyword;
        }
        if (!enabled || everyLevel) {
            level = 0;
        }
        if (!enabled || everyKeyword) {
            any = 0;
        }
        if (!enabled) {
            all = 0;
        }
        slot.level.store(level, std::memory_order_relaxed);
        slot.anyKeyword.store(any, std::memory_order_relaxed);
        slot.allKeyword.store(all, std::memory_order_relaxed);
        slot.enabled.store(enabled, std::memory_order_release);
        if (enabled != slot.toldEnabled ||
            (enabled && (level != slot.toldLevel || any != slot.toldAny || all != slot.toldAll))) {
            slot.toldEnabled = enabled;
            slot.toldLevel = level;
            slot.toldAny = any;
            slot.toldAll = all;
            if (slot.enableCallback != nullptr) {
                job.isEnabled = enabled ? 1 : 0;
                job.level = level;
                job.any = any;
                job.all = all;
                jobs.push_back(job);
            }
        }
        return;
    }
    // Classic: one enable and one disable per session, each naming its own
    // logger handle.
    slot.enabled.store(!slot.links.empty(), std::memory_order_release);
    for (auto it = slot.toldLoggers.begin(); it != slot.toldLoggers.end();) {
        bool still = false;
        for (const Link& link : slot.links) {
            still = still || link.session == it->first;
        }
        if (still) {
            ++it;
            continue;
        }
        l.loggers[it->second].live = false;
        Job off = job;
        off.classic = true;
        off.isEnabled = 0;
        off.logger = it->second;
        jobs.push_back(off);
        it = slot.toldLoggers.erase(it);
    }
    for (const Link& link : slot.links) {
        const auto told = slot.toldLoggers.find(link.session);
        if (told != slot.toldLoggers.end()) {
            continue;
        }
        const uint64_t logger = l.nextLogger++;
        l.loggers[logger] = {link.session, link.filter.level, static_cast<uint32_t>(link.filter.anyKeyword),
                             true};
        slot.toldLoggers[link.session] = logger;
        Job on = job;
        on.classic = true;
        on.isEnabled = 1;
        on.logger = logger;
        jobs.push_back(on);
    }
}

// Calls the callbacks, under the delivery mutex only; a registration that
// went away in the meantime (perhaps in an earlier callback) is skipped.
void deliver(Layer& l, const std::vector<Job>& jobs) {
    for (const Job& job : jobs) {
        PENABLECALLBACK enableCallback = nullptr;
        WMIDPREQUEST controlCallback = nullptr;
        PVOID context = nullptr;
        {
            std::shared_lock<std::shared_mutex> guard(l.state);
            Slot& slot = l.slots[job.index];
            if (slot.handle.load(std::memory_order_relaxed) == job.handle) {
                enableCallback = slot.enableCallback;
                controlCallback = slot.controlCallback;
                context = slot.context;
            }
        }
        if (!job.classic && enableCallback != nullptr) {
            enableCallback(&job.provider, job.isEnabled, job.level, job.any, job.all, nullptr, context);
        } else if (job.classic && controlCallback != nullptr) {
            WNODE_HEADER wnode{};
            wnode.BufferSize = sizeof wnode;
            wnode.u1.HistoricalContext = job.logger;
            wnode.Guid = job.provider;
            wnode.Flags = WNODE_FLAG_TRACED_GUID;
            ULONG size = sizeof wnode;
            controlCallback(job.isEnabled ? WMI_ENABLE_EVENTS : WMI_DISABLE_EVENTS, context, &size, &wnode);
        }
        if (job.classic && job.isEnabled == 0) {
            std::unique_lock<std::shared_mutex> guard(l.state);
            l.loggers.erase(job.logger);
        }
    }
}

// ---- the watching thread ------------------------------------------------

// One watch on the trace folder; while it is missing, watches on the nearest
// folders above it, so its creation is noticed. Under both locks.
void armWatches(Layer& l) {
    for (int wd : l.ancestorWatches) {
        ::inotify_rm_watch(l.inotify.get(), wd);
    }
    l.ancestorWatches.clear();
    const std::string trace = traceFolder();
    // A few rounds: a folder made between a failed watch and the watch on
    // its parent would otherwise go unnoticed.
    for (int round = 0; round < 8; ++round) {
        l.traceWatch =
            ::inotify_add_watch(l.inotify.get(), trace.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (l.traceWatch >= 0 || (errno != ENOENT && errno != ENOTDIR)) {
            return;
        }
        std::string below = trace;
        std::string folder = Platform::SysCalls::parentOf(trace);
        for (;;) {
            const int wd =
                ::inotify_add_watch(l.inotify.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
            if (wd >= 0) {
                l.ancestorWatches.push_back(wd);
                break;
            }
            if (folder == "/") {
                break;
            }
            below = folder;
            folder = Platform::SysCalls::parentOf(folder);
        }
        struct stat st {};
        if (::lstat(below.c_str(), &st) != 0) {
            return; // the watch above will see it appear
        }
    }
}

void rescanAndDeliver(Layer& l) {
    const auto delivery = l.delivery.enter();
    std::vector<Job> jobs;
    {
        std::unique_lock<std::shared_mutex> guard(l.state);
        alignas(inotify_event) char buffer[4096];
        // Re-arm only when the trace folder's watch ended or a folder above
        // it gained an entry; the end of a watch removed earlier (IN_IGNORED
        // of a stale descriptor) changes nothing, else re-arming would wake
        // itself for ever.
        bool rearm = false;
        for (;;) {
            const ssize_t n = ::read(l.inotify.get(), buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const bool ancestor = std::find(l.ancestorWatches.begin(), l.ancestorWatches.end(),
                                                event->wd) != l.ancestorWatches.end();
                if (event->wd == l.traceWatch &&
                    (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
                    if (event->mask & IN_IGNORED) {
                        l.traceWatch = -1; // already gone
                    }
                    rearm = true;
                } else if (ancestor && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
                    rearm = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (rearm) {
            if (l.traceWatch >= 0) {
                ::inotify_rm_watch(l.inotify.get(), l.traceWatch);
            }
            armWatches(l);
        }
        applySessions(l, readSessions(l));
        for (size_t i = 0; i < kSlots; ++i) {
            refreshSlot(l, i, jobs);
        }
    }
    deliver(l, jobs);
}

void watchLoop(Layer& l, Platform::Watchers::Run& run) {
    const int inotify = l.inotify.get(); // fixed while this thread lives
    for (;;) {
        if (run.wait(inotify) == Platform::Watchers::Wake::Failed) {
            Platform::logLine(kLog, L"the trace folder watch failed; sessions are no longer followed");
            return;
        }
        try {
            rescanAndDeliver(l);
        } catch (...) {
            Platform::logLine(kLog, L"a change of the trace sessions could not be applied");
        }
    }
}

// Starts following the trace folder: the watch first, then the first read,
// so that no change falls between them. Under both locks.
void startWatching(Layer& l) {
    if (l.watching) {
        return;
    }
    if (Platform::Watchers::followFork() != 0) {
        Platform::logLine(kLog, L"cannot follow fork(); a child process may write to sessions that stopped");
    }
    l.watching = true;
    l.inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!l.inotify) {
        Platform::logLine(
            kLog, L"cannot watch the trace folder; no session will enable a provider of this process");
        return;
    }
    armWatches(l);
    applySessions(l, readSessions(l));
    DWORD started = ERROR_NOT_ENOUGH_MEMORY;
    try {
        started = l.watcher.startForGood([&l](Platform::Watchers::Run& run) { watchLoop(l, run); }, false);
    } catch (...) {
        // said below
    }
    if (started != ERROR_SUCCESS) {
        Platform::logLine(kLog, L"cannot start the tracing thread; sessions started later are not noticed");
    }
}

ULONG registerSlot(Style style, const GUID& provider, PENABLECALLBACK enableCallback,
                   WMIDPREQUEST controlCallback, PVOID context, uint64_t& handle) noexcept {
    try {
        Layer& l = layer();
        const auto delivery = l.delivery.enter();
        std::vector<Job> jobs;
        {
            std::unique_lock<std::shared_mutex> guard(l.state);
            startWatching(l);
            size_t index = kSlots;
            for (size_t i = 0; i < kSlots; ++i) {
                if (l.slots[i].style == Style::Free) {
                    index = i;
                    break;
                }
            }
            if (index == kSlots) {
                Platform::logLine(kLog, L"every registration of this process is taken");
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            Slot& slot = l.slots[index];
            slot.style = style;
            slot.provider = provider;
            slot.enableCallback = enableCallback;
            slot.controlCallback = controlCallback;
            slot.context = context;
            slot.links.clear();
            slot.toldEnabled = false;
            slot.toldLoggers.clear();
            handle =
                (++g_generation << kGenerationShift) | (style == Style::Classic ? kClassicBit : 0) | index;
            slot.handle.store(handle, std::memory_order_release);
            refreshSlot(l, index, jobs);
        }
        // A session that already listens is announced before the call returns.
        deliver(l, jobs);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}

ULONG unregisterSlot(uint64_t handle, Style style) noexcept {
    try {
        Layer& l = layer();
        const auto delivery = l.delivery.enter();
        std::unique_lock<std::shared_mutex> guard(l.state);
        Slot* slot = slotOf(handle, style);
        if (slot == nullptr) {
            return ERROR_INVALID_HANDLE;
        }
        slot->handle.store(0, std::memory_order_release);
        slot->enabled.store(false, std::memory_order_release);
        slot->style = Style::Free;
        slot->enableCallback = nullptr;
        slot->controlCallback = nullptr;
        slot->context = nullptr;
        slot->links.clear();
        for (const auto& told : slot->toldLoggers) {
            l.loggers.erase(told.second);
        }
        slot->toldLoggers.clear();
        slot->toldEnabled = false;
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}

// ---- records ------------------------------------------------------------

struct Chunk {
    const void* data;
    uint32_t length;
    uint8_t type;
};

// Builds one record; 534 when it would exceed the record limit.
ULONG buildRecord(uint16_t kind, const GUID& provider, const unsigned char (&event)[16], LPCGUID activity,
                  LPCGUID related, const std::vector<Chunk>& chunks, std::string& record) {
    size_t size = kRecordHeaderBytes;
    for (const Chunk& chunk : chunks) {
        size += kFieldHeaderBytes + chunk.length;
        if (size > kMaxRecordBytes) {
            Platform::logLine(kLog, L"an event larger than a trace record may be was refused");
            return ERROR_ARITHMETIC_OVERFLOW;
        }
    }
    record.assign(size, '\0');
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    putU32(record, kOffSize, static_cast<uint32_t>(size));
    putU16(record, kOffKind, kind);
    putU16(record, kOffFieldCount, static_cast<uint16_t>(chunks.size()));
    putU64(record, kOffTimeStamp, (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
    putU32(record, kOffProcessId, static_cast<uint32_t>(::getpid()));
    putU32(record, kOffThreadId, static_cast<uint32_t>(::gettid()));
    putGuid(record, kOffProvider, provider);
    std::memcpy(&record[kOffEvent], event, 16);
    if (activity != nullptr) {
        putGuid(record, kOffActivity, *activity);
    }
    if (related != nullptr) {
        putGuid(record, kOffRelated, *related);
    }
    size_t at = kRecordHeaderBytes;
    for (const Chunk& chunk : chunks) {
        putU32(record, at, chunk.length);
        record[at + 4] = static_cast<char>(chunk.type);
        at += kFieldHeaderBytes;
        if (chunk.length != 0) {
            std::memcpy(&record[at], chunk.data, chunk.length);
        }
        at += chunk.length;
    }
    return ERROR_SUCCESS;
}

void appendRecord(int fd, const std::string& record) noexcept {
    // One write: O_APPEND places it whole after every earlier record.
    const ssize_t n = retry([&] { return ::write(fd, record.data(), record.size()); });
    if (n != static_cast<ssize_t>(record.size())) {
        Platform::logLine(kLog, L"a trace record could not be written whole");
    }
}

ULONG writeManifest(REGHANDLE regHandle, PCEVENT_DESCRIPTOR descriptor, LPCGUID activity, LPCGUID related,
                    ULONG count, PEVENT_DATA_DESCRIPTOR data, uint16_t kind,
                    const std::string* text) noexcept {
    if (descriptor == nullptr || (count != 0 && data == nullptr) || count > kMaxDataDescriptors) {
        return ERROR_INVALID_PARAMETER;
    }
    Slot* slot = slotOf(regHandle, Style::Manifest);
    if (slot == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    // The cheap part: nothing listens, or nothing takes this event.
    if (!slot->enabled.load(std::memory_order_acquire) ||
        !takes(slot->level.load(std::memory_order_relaxed), slot->anyKeyword.load(std::memory_order_relaxed),
               slot->allKeyword.load(std::memory_order_relaxed), descriptor->Level, descriptor->Keyword)) {
        return ERROR_SUCCESS;
    }
    for (ULONG i = 0; i < count; ++i) {
        if (data[i].Ptr == 0 && data[i].Size != 0) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    try {
        std::vector<Chunk> chunks;
        if (text != nullptr) {
            chunks.push_back({text->data(), static_cast<uint32_t>(text->size()), kFieldUtf16Le});
        }
        for (ULONG i = 0; i < count; ++i) {
            chunks.push_back({reinterpret_cast<const void*>(data[i].Ptr), data[i].Size, data[i].u.s.Type});
        }
        unsigned char event[16];
        std::memcpy(event, descriptor, 16);
        Layer& l = layer();
        std::shared_lock<std::shared_mutex> guard(l.state);
        if (slot->handle.load(std::memory_order_relaxed) != regHandle) {
            return ERROR_INVALID_HANDLE;
        }
        std::string record;
        for (const Link& link : slot->links) {
            if (!takes(link.filter.level, link.filter.anyKeyword, link.filter.allKeyword, descriptor->Level,
                       descriptor->Keyword)) {
                continue;
            }
            const auto session = l.sessions.find(link.session);
            if (session == l.sessions.end()) {
                continue;
            }
            if (record.empty()) {
                const ULONG status =
                    buildRecord(kind, slot->provider, event, activity, related, chunks, record);
                if (status != ERROR_SUCCESS) {
                    return status;
                }
            }
            appendRecord(session->second.records.get(), record);
        }
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}

} // namespace

ULONG EventRegister(LPCGUID providerId, PENABLECALLBACK enableCallback, PVOID callbackContext,
                    PREGHANDLE regHandle) noexcept {
    if (providerId == nullptr || regHandle == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The caller may look at its handle from inside the first callback.
    *regHandle = 0;
    uint64_t handle = 0;
    const ULONG status =
        registerSlot(Style::Manifest, *providerId, enableCallback, nullptr, callbackContext, handle);
    if (status == ERROR_SUCCESS) {
        *regHandle = handle;
    }
    return status;
}

ULONG EventUnregister(REGHANDLE regHandle) noexcept {
    return unregisterSlot(regHandle, Style::Manifest);
}

BOOLEAN EventEnabled(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor) noexcept {
    if (eventDescriptor == nullptr) {
        return FALSE;
    }
    return EventProviderEnabled(regHandle, eventDescriptor->Level, eventDescriptor->Keyword);
}

BOOLEAN EventProviderEnabled(REGHANDLE regHandle, UCHAR level, ULONGLONG keyword) noexcept {
    const Slot* slot = slotOf(regHandle, Style::Manifest);
    if (slot == nullptr || !slot->enabled.load(std::memory_order_acquire)) {
        return FALSE;
    }
    return takes(slot->level.load(std::memory_order_relaxed),
                 slot->anyKeyword.load(std::memory_order_relaxed),
                 slot->allKeyword.load(std::memory_order_relaxed), level, keyword)
               ? TRUE
               : FALSE;
}

ULONG EventWrite(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor, ULONG userDataCount,
                 PEVENT_DATA_DESCRIPTOR userData) noexcept {
    return writeManifest(regHandle, eventDescriptor, nullptr, nullptr, userDataCount, userData,
                         kManifestEvent, nullptr);
}

ULONG EventWriteTransfer(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor, LPCGUID activityId,
                         LPCGUID relatedActivityId, ULONG userDataCount,
                         PEVENT_DATA_DESCRIPTOR userData) noexcept {
    return writeManifest(regHandle, eventDescriptor, activityId, relatedActivityId, userDataCount, userData,
                         kManifestEvent, nullptr);
}

ULONG EventWriteString(REGHANDLE regHandle, UCHAR level, ULONGLONG keyword, PCWSTR string) noexcept {
    if (string == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    EVENT_DESCRIPTOR descriptor{};
    descriptor.Level = level;
    descriptor.Keyword = keyword;
    const Slot* slot = slotOf(regHandle, Style::Manifest);
    if (slot == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (EventProviderEnabled(regHandle, level, keyword) == FALSE) {
        return ERROR_SUCCESS;
    }
    try {
        std::string text = Platform::toUtf16Le(string);
        text.append(2, '\0');
        return writeManifest(regHandle, &descriptor, nullptr, nullptr, 0, nullptr, kStringEvent, &text);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

ULONG RegisterTraceGuidsW(WMIDPREQUEST requestAddress, PVOID requestContext, LPCGUID controlGuid,
                          ULONG guidCount, PTRACE_GUID_REGISTRATION traceGuidReg, LPCWSTR, LPCWSTR,
                          PTRACEHANDLE registrationHandle) noexcept {
    if (requestAddress == nullptr || controlGuid == nullptr || registrationHandle == nullptr ||
        (guidCount != 0 && traceGuidReg == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < guidCount; ++i) {
        if (traceGuidReg[i].Guid == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    *registrationHandle = 0;
    uint64_t handle = 0;
    const ULONG status =
        registerSlot(Style::Classic, *controlGuid, nullptr, requestAddress, requestContext, handle);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    for (ULONG i = 0; i < guidCount; ++i) {
        traceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
    }
    *registrationHandle = handle;
    return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) noexcept {
    return unregisterSlot(registrationHandle, Style::Classic);
}

ULONG TraceEvent(TRACEHANDLE sessionHandle, PEVENT_TRACE_HEADER eventTrace) noexcept {
    if (eventTrace == nullptr || eventTrace->Size < sizeof(EVENT_TRACE_HEADER)) {
        return ERROR_INVALID_PARAMETER;
    }
    const ULONG flags = eventTrace->u4.s2.Flags;
    const bool mof = (flags & WNODE_FLAG_USE_MOF_PTR) != 0;
    const size_t extra = eventTrace->Size - sizeof(EVENT_TRACE_HEADER);
    if (mof && (extra % sizeof(MOF_FIELD) != 0 || extra / sizeof(MOF_FIELD) > kMaxMofFields)) {
        return ERROR_INVALID_PARAMETER;
    }
    if ((flags & WNODE_FLAG_USE_GUID_PTR) != 0 && eventTrace->u3.GuidPtr == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (sessionHandle == 0 || sessionHandle == INVALID_TRACE_HANDLE) {
        return ERROR_SUCCESS;
    }
    try {
        std::vector<Chunk> chunks;
        if (mof) {
            const auto* fields = reinterpret_cast<const MOF_FIELD*>(eventTrace + 1);
            for (size_t i = 0; i < extra / sizeof(MOF_FIELD); ++i) {
                if (fields[i].DataPtr == 0 && fields[i].Length != 0) {
                    return ERROR_INVALID_PARAMETER;
                }
                chunks.push_back({reinterpret_cast<const void*>(fields[i].DataPtr), fields[i].Length,
                                  static_cast<uint8_t>(fields[i].DataType)});
            }
        } else if (extra != 0) {
            chunks.push_back({eventTrace + 1, static_cast<uint32_t>(extra), 0});
        }
        const GUID provider = (flags & WNODE_FLAG_USE_GUID_PTR) != 0
                                  ? *reinterpret_cast<const GUID*>(eventTrace->u3.GuidPtr)
                                  : eventTrace->u3.Guid;
        unsigned char event[16]{};
        event[0] = eventTrace->u2.Class.Type;
        event[1] = eventTrace->u2.Class.Level;
        event[2] = static_cast<unsigned char>(eventTrace->u2.Class.Version & 0xFF);
        event[3] = static_cast<unsigned char>(eventTrace->u2.Class.Version >> 8);
        Layer& l = layer();
        std::shared_lock<std::shared_mutex> guard(l.state);
        const auto logger = l.loggers.find(sessionHandle);
        if (logger == l.loggers.end() || !logger->second.live) {
            return ERROR_SUCCESS; // the session is gone: lost without notice
        }
        const auto session = l.sessions.find(logger->second.session);
        if (session == l.sessions.end()) {
            return ERROR_SUCCESS;
        }
        std::string record;
        const ULONG status = buildRecord(kClassicEvent, provider, event, nullptr, nullptr, chunks, record);
        if (status == ERROR_SUCCESS) {
            appendRecord(session->second.records.get(), record);
        }
        return status;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}

TRACEHANDLE GetTraceLoggerHandle(PVOID buffer) noexcept {
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_TRACE_HANDLE;
    }
    const uint64_t handle = static_cast<const WNODE_HEADER*>(buffer)->u1.HistoricalContext;
    Layer& l = layer();
    std::shared_lock<std::shared_mutex> guard(l.state);
    if (l.loggers.count(handle) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_TRACE_HANDLE;
    }
    return handle;
}

ULONG GetTraceEnableFlags(TRACEHANDLE sessionHandle) noexcept {
    Layer& l = layer();
    std::shared_lock<std::shared_mutex> guard(l.state);
    const auto found = l.loggers.find(sessionHandle);
    if (found == l.loggers.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return found->second.flags;
}

UCHAR GetTraceEnableLevel(TRACEHANDLE sessionHandle) noexcept {
    Layer& l = layer();
    std::shared_lock<std::shared_mutex> guard(l.state);
    const auto found = l.loggers.find(sessionHandle);
    if (found == l.loggers.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return found->second.level;
}
