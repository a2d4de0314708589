// Registry change notification.
//
// One inotify instance serves every watch of the process, read by one thread
// that starts with the first registration (never at load). Its descriptor is
// the only thing another process's write has to reach: every writer renames
// into key folders, and the kernel reports that to every watcher.
//
// State per key object (one per open handle, found again on each arming):
// the folders it covers (the key's own, plus every descendant once a subtree
// was asked for), the armings waiting on it, and the changes seen while none
// was armed. A notification is one-shot, but the watches stay until the
// handle is closed, and a change that comes between a notification and the
// next arming is kept and ends that arming at once: a caller that re-arms
// after handling a notification loses nothing made meanwhile. A key object's
// state holds only a weak reference to it; once the handle is closed and the
// object gone, its armings are dropped unsignalled (a synchronous waiter
// returns 6) and its watches go, at the next arming or change the notifier
// sees. The predefined roots are never closed and are held for good.
//
// Subtrees: a new subkey folder under a folder some subtree watch covers is
// watched as soon as the notifier sees it appear, and then scanned, so that
// subkeys created before the watch took hold are watched too. A folder that
// cannot be watched (the per-user watch limit) makes the next subtree arming
// of the keys that cover it scan again and fail with the reason.
//
// What counts as which change follows the store's layout (RegistryStore.h):
// ".values" renamed in or removed is LAST_SET; a subkey folder appearing or
// going is NAME; attribute changes of a key folder (its mode and owner are
// the key's security) are ATTRIBUTES and SECURITY; ".key" removed or the
// folder gone is the key's deletion, which ends every arming on it whatever
// its filter. A lost-events overflow ends every arming and rescans.
//
// Locking: one mutex guards all state and is held while the thread handles a
// batch of events; events are signalled under it (SetEvent only takes the
// handle table's lock, which never calls back here). A key object's last
// reference may be dropped under it, so nothing a key object's destructor
// does may call back here.
//
// Volatile subkeys of a non-volatile key appear in its mirror folder in the
// volatile tree, which the first of them makes. A caller who may make it
// makes it when arming; one who may not (the administrator's volatile tree is
// the administrator's to write) waits for it instead: every existing folder on
// the way to it is watched, each one below as it appears (watched before the
// next is looked for, so none is missed), and once the mirror is there it
// becomes one of the key's folders and a subkey found in it already is a NAME
// change of the key.
//
// Closing a handle changes nothing on disk, so no inotify event reports it:
// the end of a key object writes to an eventfd the notifier thread also
// polls, and the sweep that follows ends the synchronous waits on it.
//
// The thread is a watcher of the runtime (Watchers.h) that serves the whole
// process: it starts with the first arming and runs until the process ends.
// A forked child has no notifier thread: the parent's state is set aside
// untouched (its lock may be held by a thread the child does not have) once
// the child's copy of the inotify descriptor is closed, and the child's first
// arming starts afresh.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "registry/RegistryStore.h"
#include "kernel/SysCalls.h"
#include "threads/Watchers.h"
#include "win32/Kernel.h"
#include "win32/Registry.h"

namespace Platform::Registry {
namespace {

constexpr DWORD kChangeFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                 REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
constexpr DWORD kAcceptedFilters = kChangeFilters | REG_NOTIFY_THREAD_AGNOSTIC;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// A synchronous caller blocked until its arming ends.
struct SyncWaiter {
    bool done = false;
    DWORD result = ERROR_SUCCESS;
};

struct Arming {
    DWORD filter = 0;
    bool subtree = false;
    HANDLE event = nullptr;             // asynchronous
    std::shared_ptr<SyncWaiter> waiter; // synchronous
};

struct KeyWatch {
    const void* identity = nullptr; // the key object, or the predefined HKEY
    std::weak_ptr<KeyObject> key;
    std::shared_ptr<KeyObject> pinned; // predefined roots only
    std::vector<std::string> roots;
    // Mirror folders of the key that do not exist yet (see the top).
    std::vector<std::string> awaitedMirrors;
    bool subtreeWatched = false;
    DWORD pendingKey = 0;     // changes of the key itself while nothing was armed
    DWORD pendingSubtree = 0; // changes below it while nothing was armed
    std::vector<Arming> armings;

    bool alive() const noexcept { return pinned || !key.expired(); }
};

bool isPredefined(HKEY key) noexcept {
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
           key == HKEY_USERS;
}

bool isBelow(const std::string& path, const std::string& root) noexcept {
    return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

class Notifier {
public:
    LSTATUS arm(HKEY key, bool subtree, DWORD filter, HANDLE event, bool asynchronous);
    // Has the thread sweep closed keys; nothing before it started.
    void wake() noexcept { m_thread.nudge(); }
    // In a forked child, before this instance is set aside.
    void forkedAway() noexcept;

private:
    void run(Watchers::Run& run) noexcept;

    // Everything below runs under m_mutex.
    DWORD startLocked() noexcept;
    KeyWatch& watchFor(HKEY key, const std::shared_ptr<KeyObject>& object);
    DWORD watchFolder(const std::string& path, int& wd);
    DWORD watchTree(const std::string& path, bool fresh);
    bool needed(const std::string& path) const;
    bool onTheWayToAMirror(const std::string& path) const;
    DWORD followMirror(KeyWatch& watch, const std::string& mirror, bool& subkeysThere);
    void folderAppeared(const std::string& path);
    void dropUnneededWatches();
    void sweep();
    void retire(KeyWatch& watch, DWORD syncResult);
    void fire(Arming& arming);
    void deliver(KeyWatch& watch, DWORD keyBits, DWORD subtreeBits);
    void changed(const std::string& folder, DWORD bits);
    void keyFolderGone(const std::string& folder);
    void overflowed();
    void handle(const inotify_event& event);

    std::mutex m_mutex;
    std::condition_variable m_syncDone;
    Platform::Fd m_inotify;
    Watchers::Thread m_thread{{}};
    std::unordered_map<int, std::string> m_folderByWd;
    std::unordered_map<std::string, int> m_wdByFolder;
    std::vector<std::unique_ptr<KeyWatch>> m_keys;
};

Watchers::ProcessInstance<Notifier> g_notifier;

void Notifier::forkedAway() noexcept {
    m_inotify.reset();
    m_thread.forkedAway();
}

DWORD Notifier::startLocked() noexcept {
    if (m_thread.running()) {
        return ERROR_SUCCESS;
    }
    if (!m_inotify) {
        m_inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!m_inotify) {
            return PlatformErrnoToWin32(errno);
        }
    }
    try {
        return m_thread.startForGood([this](Watchers::Run& run) { this->run(run); }, true);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

void Notifier::run(Watchers::Run& run) noexcept {
    // Aligned for the records read into it; a record never exceeds
    // sizeof(inotify_event) + NAME_MAX + 1.
    alignas(inotify_event) char buffer[16 * 1024];
    const int fd = m_inotify.get(); // fixed while this thread lives
    for (;;) {
        // A nudge comes from a closed key: the sweep below is its answer.
        if (run.wait(fd) == Watchers::Wake::Failed) {
            return;
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        sweep();
        for (;;) {
            const ssize_t got = Platform::SysCalls::retry([&] { return ::read(fd, buffer, sizeof buffer); });
            if (got < 0) {
                break; // EAGAIN: drained
            }
            for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                try {
                    handle(*event);
                } catch (const std::bad_alloc&) {
                    // A change we could not take apart still has to reach the
                    // waiters: treat it as lost events.
                    overflowed();
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
}

// The state of the key behind `object`, made on its first arming. A closed
// key whose object's address was reused is not matched: it is no longer alive.
KeyWatch& Notifier::watchFor(HKEY key, const std::shared_ptr<KeyObject>& object) {
    const bool predefined = isPredefined(key);
    const void* identity =
        predefined ? static_cast<const void*>(key) : static_cast<const void*>(object.get());
    for (auto& watch : m_keys) {
        if (watch->identity == identity && watch->alive()) {
            return *watch;
        }
    }
    auto watch = std::make_unique<KeyWatch>();
    watch->identity = identity;
    if (predefined) {
        watch->pinned = object;
    } else {
        watch->key = object;
    }
    m_keys.push_back(std::move(watch));
    return *m_keys.back();
}

DWORD Notifier::watchFolder(const std::string& path, int& wd) {
    auto known = m_wdByFolder.find(path);
    if (known != m_wdByFolder.end()) {
        wd = known->second;
        return ERROR_SUCCESS;
    }
    wd = ::inotify_add_watch(m_inotify.get(), path.c_str(), kWatchMask);
    if (wd < 0) {
        return PlatformErrnoToWin32(errno);
    }
    auto previous = m_folderByWd.find(wd);
    if (previous != m_folderByWd.end()) {
        // The same folder under another path: keep the first.
        return ERROR_SUCCESS;
    }
    m_folderByWd.emplace(wd, path);
    m_wdByFolder.emplace(path, wd);
    return ERROR_SUCCESS;
}

// Watches `path` and every subkey folder below it. The watch comes before the
// scan, so a subkey made meanwhile is either seen by the scan or reported.
// For a subkey that has just appeared (`fresh`), what the scan finds was made
// before its watch took hold and is reported here: nested subkeys as NAME
// changes, values as LAST_SET changes.
DWORD Notifier::watchTree(const std::string& path, bool fresh) {
    std::vector<std::string> pending{path};
    while (!pending.empty()) {
        std::string folder = std::move(pending.back());
        pending.pop_back();
        int wd = -1;
        const DWORD result = watchFolder(folder, wd);
        if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) {
            continue; // deleted meanwhile; its parent reports that
        }
        if (result != ERROR_SUCCESS) {
            return result;
        }
        const Platform::Dir dir(::opendir(folder.c_str()));
        if (!dir) {
            continue;
        }
        bool hasValues = false;
        bool hasSubkeys = false;
        while (const dirent* entry = ::readdir(dir.get())) {
            if (std::strcmp(entry->d_name, kValuesFile) == 0) {
                hasValues = true;
                continue;
            }
            if (!isSubkeyEntry(entry->d_name) || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
                continue;
            }
            hasSubkeys = true;
            pending.push_back(folder + "/" + entry->d_name);
        }
        if (fresh && hasValues) {
            changed(folder, REG_NOTIFY_CHANGE_LAST_SET);
        }
        if (fresh && hasSubkeys) {
            changed(folder, REG_NOTIFY_CHANGE_NAME);
        }
    }
    return ERROR_SUCCESS;
}

bool Notifier::needed(const std::string& path) const {
    for (const auto& watch : m_keys) {
        if (!watch->alive()) {
            continue;
        }
        for (const auto& root : watch->roots) {
            if (path == root || (watch->subtreeWatched && isBelow(path, root))) {
                return true;
            }
        }
    }
    return false;
}

bool Notifier::onTheWayToAMirror(const std::string& path) const {
    for (const auto& watch : m_keys) {
        if (!watch->alive()) {
            continue;
        }
        for (const auto& mirror : watch->awaitedMirrors) {
            if (path == mirror || isBelow(mirror, path) || path == "/") {
                return true;
            }
        }
    }
    return false;
}

// Watches the folders on the way to `mirror` that exist, from the deepest one
// that does down; when the mirror itself is there it becomes one of the
// key's folders (`subkeysThere`: it holds a subkey already) and is no longer
// awaited. A folder this caller may not read yet (a new folder is made closed
// and opened up right after) stops the way there: its change of mode is
// reported in the folder above, and the way goes on from there.
DWORD Notifier::followMirror(KeyWatch& watch, const std::string& mirror, bool& subkeysThere) {
    subkeysThere = false;
    std::string level = mirror;
    struct stat st {};
    while (::lstat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        const size_t slash = level.rfind('/');
        if (slash == std::string::npos || level == "/") {
            return ERROR_PATH_NOT_FOUND;
        }
        level = slash == 0 ? std::string("/") : level.substr(0, slash);
    }
    for (;;) {
        int wd = -1;
        const DWORD result = watchFolder(level, wd);
        if (result == ERROR_ACCESS_DENIED || result == ERROR_FILE_NOT_FOUND ||
            result == ERROR_PATH_NOT_FOUND) {
            return ERROR_SUCCESS; // still awaited
        }
        if (result != ERROR_SUCCESS) {
            return result;
        }
        if (level == mirror) {
            break;
        }
        const size_t from = level == "/" ? 1 : level.size() + 1;
        const std::string next = mirror.substr(0, mirror.find('/', from));
        if (::lstat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return ERROR_SUCCESS; // its appearing is reported in `level`
        }
        level = next;
    }
    watch.awaitedMirrors.erase(std::remove(watch.awaitedMirrors.begin(), watch.awaitedMirrors.end(), mirror),
                               watch.awaitedMirrors.end());
    if (std::find(watch.roots.begin(), watch.roots.end(), mirror) == watch.roots.end()) {
        watch.roots.push_back(mirror);
    }
    if (const Platform::Dir dir{::opendir(mirror.c_str())}) {
        while (const dirent* entry = ::readdir(dir.get())) {
            if (isSubkeyEntry(entry->d_name) && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)) {
                subkeysThere = true;
            }
        }
    }
    return ERROR_SUCCESS;
}

// A folder appeared: a watch waiting for a mirror at or below it goes on.
void Notifier::folderAppeared(const std::string& path) {
    for (auto& watch : m_keys) {
        if (!watch->alive()) {
            continue;
        }
        const std::vector<std::string> awaited = watch->awaitedMirrors;
        for (const auto& mirror : awaited) {
            if (path != mirror && !isBelow(mirror, path)) {
                continue;
            }
            bool subkeysThere = false;
            if (followMirror(*watch, mirror, subkeysThere) != ERROR_SUCCESS ||
                std::find(watch->roots.begin(), watch->roots.end(), mirror) == watch->roots.end()) {
                continue; // not there yet
            }
            if (watch->subtreeWatched) {
                // The mirror that appeared itself is followed by the caller,
                // as any new folder a subtree watch covers.
                if (mirror != path) {
                    (void)watchTree(mirror, true);
                }
            } else if (subkeysThere) {
                deliver(*watch, REG_NOTIFY_CHANGE_NAME, 0);
            }
        }
    }
}

void Notifier::dropUnneededWatches() {
    for (auto it = m_folderByWd.begin(); it != m_folderByWd.end();) {
        if (needed(it->second) || onTheWayToAMirror(it->second)) {
            ++it;
            continue;
        }
        ::inotify_rm_watch(m_inotify.get(), it->first);
        m_wdByFolder.erase(it->second);
        it = m_folderByWd.erase(it);
    }
}

// Ends the armings of a key whose handle was closed or which was deleted.
void Notifier::retire(KeyWatch& watch, DWORD syncResult) {
    for (auto& arming : watch.armings) {
        if (arming.waiter) {
            arming.waiter->done = true;
            arming.waiter->result = syncResult;
        }
    }
    watch.armings.clear();
    m_syncDone.notify_all();
}

// Forgets keys whose handles were closed.
void Notifier::sweep() {
    bool removed = false;
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        if ((*it)->alive()) {
            ++it;
            continue;
        }
        retire(**it, ERROR_INVALID_HANDLE);
        it = m_keys.erase(it);
        removed = true;
    }
    if (removed) {
        dropUnneededWatches();
    }
}

void Notifier::fire(Arming& arming) {
    if (arming.waiter) {
        arming.waiter->done = true;
        arming.waiter->result = ERROR_SUCCESS;
        m_syncDone.notify_all();
    } else {
        // Fails only when the caller closed its event meanwhile: nobody waits.
        (void)SetEvent(arming.event);
    }
}

void Notifier::deliver(KeyWatch& watch, DWORD keyBits, DWORD subtreeBits) {
    if (watch.armings.empty()) {
        watch.pendingKey |= keyBits;
        watch.pendingSubtree |= subtreeBits;
        return;
    }
    for (auto it = watch.armings.begin(); it != watch.armings.end();) {
        const DWORD seen = keyBits | (it->subtree ? subtreeBits : 0);
        if ((seen & it->filter) == 0) {
            ++it;
            continue;
        }
        fire(*it);
        it = watch.armings.erase(it);
    }
}

void Notifier::changed(const std::string& folder, DWORD bits) {
    for (auto& watch : m_keys) {
        if (!watch->alive()) {
            continue;
        }
        for (const auto& root : watch->roots) {
            if (folder == root) {
                deliver(*watch, bits, 0);
                break;
            }
            if (watch->subtreeWatched && isBelow(folder, root)) {
                deliver(*watch, 0, bits);
                break;
            }
        }
    }
}

// A key folder lost its record or vanished: the key is deleted when the store
// says every layer is gone; a merged key that keeps a layer just changed.
void Notifier::keyFolderGone(const std::string& folder) {
    bool removed = false;
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        KeyWatch& watch = **it;
        bool isRoot = false;
        for (const auto& root : watch.roots) {
            isRoot = isRoot || root == folder;
        }
        std::shared_ptr<KeyObject> object = watch.pinned ? watch.pinned : watch.key.lock();
        if (!isRoot || !object) {
            ++it;
            continue;
        }
        if (!object->deleted()) {
            deliver(watch, kChangeFilters, 0);
            ++it;
            continue;
        }
        for (auto& arming : watch.armings) {
            fire(arming);
        }
        watch.armings.clear();
        // The next arming on this handle asks the store and gets 1018.
        it = m_keys.erase(it);
        removed = true;
    }
    if (removed) {
        dropUnneededWatches();
    }
}

void Notifier::overflowed() {
    for (auto& watch : m_keys) {
        if (!watch->alive()) {
            continue;
        }
        deliver(*watch, kChangeFilters, kChangeFilters);
        // New subkeys may have gone unseen: the next subtree arming scans again.
        watch->subtreeWatched = false;
    }
}

void Notifier::handle(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        overflowed();
        return;
    }
    auto known = m_folderByWd.find(event.wd);
    if (known == m_folderByWd.end()) {
        return; // a watch already dropped
    }
    const std::string folder = known->second;
    if ((event.mask & IN_IGNORED) != 0) {
        auto byFolder = m_wdByFolder.find(folder);
        if (byFolder != m_wdByFolder.end() && byFolder->second == event.wd) {
            m_wdByFolder.erase(byFolder);
        }
        m_folderByWd.erase(known);
        return;
    }
    const char* name = event.len > 0 ? event.name : "";
    if (*name == '\0') {
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            keyFolderGone(folder);
        } else if ((event.mask & IN_ATTRIB) != 0) {
            changed(folder, REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_SECURITY);
        }
        return;
    }
    if (std::strcmp(name, kValuesFile) == 0) {
        if ((event.mask & (IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) != 0) {
            changed(folder, REG_NOTIFY_CHANGE_LAST_SET);
        }
        return;
    }
    if (std::strcmp(name, kKeyRecordFile) == 0) {
        if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
            keyFolderGone(folder);
        }
        return;
    }
    if ((event.mask & IN_ISDIR) == 0 || !isSubkeyEntry(name)) {
        return; // temporary files, attributes of files
    }
    if ((event.mask & IN_ATTRIB) != 0) {
        // A folder on the way to an awaited mirror may have just opened up.
        folderAppeared((folder == "/" ? std::string() : folder) + "/" + name);
        return;
    }
    if ((event.mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) == 0) {
        return;
    }
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        const std::string child = (folder == "/" ? std::string() : folder) + "/" + name;
        folderAppeared(child);
        if (needed(child) && watchTree(child, true) != ERROR_SUCCESS) {
            // Could not follow the new subkey: the subtree watches covering it
            // scan again at their next arming and report why.
            for (auto& watch : m_keys) {
                for (const auto& root : watch->roots) {
                    if (watch->subtreeWatched && isBelow(child, root)) {
                        watch->subtreeWatched = false;
                    }
                }
            }
        }
    }
    changed(folder, REG_NOTIFY_CHANGE_NAME);
}

LSTATUS Notifier::arm(HKEY key, bool subtree, DWORD filter, HANDLE event, bool asynchronous) {
    if ((filter & ~kAcceptedFilters) != 0 || (filter & kChangeFilters) == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (asynchronous) {
        if (event == nullptr || event == INVALID_HANDLE_VALUE) {
            return ERROR_INVALID_PARAMETER;
        }
        if (!HandleTable::lookup(event)) {
            return ERROR_INVALID_HANDLE;
        }
    }
    std::shared_ptr<KeyObject> object = lookupKey(key);
    if (!object) {
        return GetLastError();
    }
    if ((object->access() & KEY_NOTIFY) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    if (object->deleted()) {
        return ERROR_KEY_DELETED;
    }
    std::vector<std::string> missingMirrors;
    std::vector<std::string> roots = object->directories(&missingMirrors);
    auto waiter = asynchronous ? nullptr : std::make_shared<SyncWaiter>();

    LSTATUS result = ERROR_SUCCESS;
    bool firedNow = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        result = startLocked();
        if (result == ERROR_SUCCESS) {
            sweep();
            KeyWatch& watch = watchFor(key, object);
            watch.roots = roots;
            for (const auto& root : roots) {
                int wd = -1;
                result = watch.subtreeWatched || !subtree ? watchFolder(root, wd) : watchTree(root, false);
                if (result != ERROR_SUCCESS) {
                    break;
                }
            }
            watch.awaitedMirrors = missingMirrors;
            for (const auto& mirror : missingMirrors) {
                bool subkeysThere = false;
                if (result == ERROR_SUCCESS) {
                    result = followMirror(watch, mirror, subkeysThere);
                }
                if (subkeysThere) {
                    watch.pendingKey |= REG_NOTIFY_CHANGE_NAME; // made since the look above
                    if (subtree) {
                        result = result == ERROR_SUCCESS ? watchTree(mirror, false) : result;
                    }
                }
            }
            if (result == ERROR_SUCCESS && subtree) {
                watch.subtreeWatched = true;
            }
            if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) {
                result = object->deleted() ? ERROR_KEY_DELETED : result;
            }
            if (result == ERROR_SUCCESS) {
                const DWORD seen = watch.pendingKey | (subtree ? watch.pendingSubtree : 0);
                watch.pendingKey = 0;
                watch.pendingSubtree = 0;
                if ((seen & filter) != 0) {
                    firedNow = true;
                    if (asynchronous) {
                        (void)SetEvent(event);
                    }
                } else {
                    watch.armings.push_back(Arming{filter, subtree, asynchronous ? event : nullptr, waiter});
                }
            }
        }
    }
    // The handle's own reference keeps the object; drop ours outside the lock,
    // and before a synchronous wait, so that closing the handle frees it.
    object.reset();
    if (result != ERROR_SUCCESS || asynchronous || firedNow) {
        return result;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_syncDone.wait(lock, [&] { return waiter->done; });
    return waiter->result;
}

} // namespace

void wakeNotifier() noexcept {
    if (Notifier* notifier = g_notifier.peek()) {
        notifier->wake();
    }
}

} // namespace Platform::Registry

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event,
                                BOOL asynchronous) noexcept {
    LSTATUS result = ERROR_SUCCESS;
    try {
        result = Platform::Registry::g_notifier.get().arm(key, watchSubtree != FALSE, notifyFilter, event,
                                                          asynchronous != FALSE);
    } catch (const std::bad_alloc&) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    SetLastError(static_cast<DWORD>(result));
    return result;
}
