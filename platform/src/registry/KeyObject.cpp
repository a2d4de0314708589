// Key objects and their layers: the folders a key lies in, found again from
// a layer's path (the volatile tree's mirror) and checked for deletion.
#include "registry/KeyObject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "kernel/Fd.h"
#include "registry/RegistryInternal.h"
#include "registry/RegistryStore.h"

namespace Platform::Registry {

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

} // namespace Platform::Registry
