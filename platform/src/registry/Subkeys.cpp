// Subkeys: finding a key's subkey in whichever tree holds it, making one
// (whole, by rename), listing and deleting them.
#include "registry/RegistryInternal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "kernel/Fd.h"
#include "kernel/PlatformLog.h"
#include "registry/KeyLock.h"
#include "registry/RegistryStore.h"
#include "win32/Kernel.h"

namespace Platform::Registry {
namespace {

// Opens the key folder `name` in `dirFd`: 2 unless it holds a key record.
DWORD openKeyFolder(int dirFd, const std::string& name, Fd& out, std::wstring* original = nullptr) {
    Fd fd(openDirAt(dirFd, name.c_str()));
    if (!fd) {
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : osError("opening a key folder", errno);
    }
    std::string bytes;
    bool exists = false;
    if (DWORD err = readFile(fd.get(), kKeyRecordFile, bytes, exists); err != ERROR_SUCCESS) {
        return err;
    }
    if (!exists) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::wstring keyName;
    uint32_t flags = 0;
    if (!decodeKeyRecord(bytes, keyName, flags)) {
        Platform::logLine(kRegistryLog, L"a key record is damaged");
        return ERROR_BADDB;
    }
    if (original != nullptr) {
        *original = keyName;
    }
    out = std::move(fd);
    return ERROR_SUCCESS;
}

DWORD checkName(const std::wstring& name, std::string& folder) {
    if (name.empty() || name.size() > kMaxKeyNameChars) {
        Platform::logLine(kRegistryLog, L"a key name is empty or longer than 255 characters");
        return ERROR_INVALID_PARAMETER;
    }
    folder = folderName(name);
    if (folder.empty()) {
        Platform::logLine(kRegistryLog, L"a key name is too long for the store: " + name);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    return ERROR_SUCCESS;
}

// Makes the key folder `folder` in `dirFd` (a folder without a key record
// left there is adopted, without the values it may still hold). The caller
// holds the parent key's lock.
DWORD makeKeyFolder(int dirFd, const std::string& folder, const std::wstring& name, uint32_t flags,
                    mode_t mode, Fd& out) {
    const std::string record = encodeKeyRecord(name, flags);
    // Each look again follows a step of another process's delete; a bound
    // keeps a folder whose files keep vanishing from holding the call.
    constexpr int kLooks = 64;
    for (int look = 1;; ++look) {
        Fd existing(openDirAt(dirFd, folder.c_str()));
        if (!existing) {
            if (errno != ENOENT) {
                return osError("opening a key folder", errno);
            }
            break;
        }
        // A delete cut short after unlinking the record leaves the deleted
        // key's values here; the new key must not start with them, so they
        // go before the record makes the folder a key again.
        DWORD err = ERROR_SUCCESS;
        if (::unlinkat(existing.get(), kValuesFile, 0) != 0 && errno != ENOENT) {
            err = osError("removing a deleted key's values", errno);
        }
        if (err == ERROR_SUCCESS) {
            err = writeFileAtomic(existing.get(), kKeyRecordFile, record);
        }
        // A delete still under way (its record gone, its lock held) takes
        // our temporary file or the folder itself from under us; once it is
        // done the folder is either gone or left for good, so look again.
        if (err == ERROR_FILE_NOT_FOUND && look < kLooks) {
            continue;
        }
        if (err != ERROR_SUCCESS) {
            return err;
        }
        ::fchmod(existing.get(), mode);
        out = std::move(existing);
        return ERROR_SUCCESS;
    }
    removeStaleTemps(dirFd);
    const std::string tmp = tempName();
    if (::mkdirat(dirFd, tmp.c_str(), 0700) != 0) {
        return osError("creating a key folder", errno);
    }
    Fd fd(openDirAt(dirFd, tmp.c_str()));
    DWORD err = fd ? ERROR_SUCCESS : osError("opening a new key folder", errno);
    if (err == ERROR_SUCCESS) {
        inheritOwner(fd.get(), dirFd);
        if (::fchmod(fd.get(), mode) != 0) {
            err = osError("setting a key folder's mode", errno);
        }
    }
    if (err == ERROR_SUCCESS) {
        err = writeFileAtomic(fd.get(), kKeyRecordFile, record);
    }
    if (err == ERROR_SUCCESS) {
        err = addLock(fd.get());
    }
    if (err == ERROR_SUCCESS &&
        ::renameat2(dirFd, tmp.c_str(), dirFd, folder.c_str(), RENAME_NOREPLACE) != 0) {
        err = osError("renaming a new key folder into place", errno);
    }
    if (err != ERROR_SUCCESS) {
        if (fd) {
            ::unlinkat(fd.get(), kKeyRecordFile, 0);
            ::unlinkat(fd.get(), kLockFile, 0);
        }
        ::unlinkat(dirFd, tmp.c_str(), AT_REMOVEDIR);
        return err;
    }
    out = std::move(fd);
    return ERROR_SUCCESS;
}

// The keys every installation of the other system has from the start
// (SOFTWARE, SYSTEM, SOFTWARE\Classes, SOFTWARE\WOW6432Node): a store that
// does not have them yet makes them ordinary keys even for a call that creates
// the rest of its path volatile. A volatile SOFTWARE would refuse every
// ordinary key below it until the next boot.
bool isStandardKey(const KeyLayer& parent, const std::wstring& name) {
    if (parent.isVolatile) {
        return false;
    }
    const std::wstring folded = fold(name);
    if (parent.names.empty()) {
        return folded == L"software" || folded == L"system";
    }
    return parent.names.size() == 1 && fold(parent.names[0]) == L"software" &&
           (folded == L"classes" || folded == L"wow6432node");
}

// Subkeys of one folder (sorted map by folded name; first insert wins).
void listFolder(int dirFd, std::map<std::wstring, SubkeyEntry>& out) {
    Fd copy(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Dir dir = openDir(copy);
    if (!dir) {
        return;
    }
    while (struct dirent* entry = ::readdir(dir.get())) {
        if (!isSubkeyEntry(entry->d_name)) {
            continue;
        }
        Fd fd;
        std::wstring name;
        if (openKeyFolder(dirFd, entry->d_name, fd, &name) != ERROR_SUCCESS) {
            continue;
        }
        struct stat st {};
        ::fstat(fd.get(), &st);
        out.emplace(fold(name), SubkeyEntry{name, entry->d_name, st.st_mtim});
    }
}

// The layer of `parent`'s subkey stored in `folder` under the name `name`,
// open as `fd`.
KeyLayer childLayer(const KeyLayer& parent, const std::string& folder, const std::wstring& name,
                    bool isVolatile, Fd fd) {
    KeyLayer out;
    out.hive = parent.hive;
    out.isVolatile = isVolatile;
    out.isRoot = false;
    out.path = parent.path;
    out.path.push_back(folder);
    out.names = parent.names;
    out.names.push_back(name);
    out.directory =
        isVolatile ? hiveFolder(parent.hive, true) + joinPath(out.path) : parent.directory + "/" + folder;
    out.fd = std::move(fd);
    return out;
}

bool hasSubkeys(const KeyLayer& layer) {
    std::map<std::wstring, SubkeyEntry> children;
    listSubkeys(layer, children);
    return !children.empty();
}

} // namespace

DWORD findChild(const KeyLayer& parent, const std::wstring& name, KeyLayer& out) {
    std::string folder;
    if (DWORD err = checkName(name, folder); err != ERROR_SUCCESS) {
        return err;
    }
    Fd fd;
    bool isVolatile = parent.isVolatile;
    std::wstring original;
    DWORD err = openKeyFolder(parent.fd.get(), folder, fd, &original);
    if (err == ERROR_FILE_NOT_FOUND && !parent.isVolatile) {
        Fd mirror;
        err = volatileFolder(parent, false, mirror);
        if (err == ERROR_SUCCESS) {
            err = openKeyFolder(mirror.get(), folder, fd, &original);
            isVolatile = true;
        } else if (err == ERROR_ACCESS_DENIED) {
            err = ERROR_FILE_NOT_FOUND; // no readable volatile tree: no volatile subkeys
        }
    }
    if (err != ERROR_SUCCESS) {
        return err;
    }
    out = childLayer(parent, folder, original, isVolatile, std::move(fd));
    return ERROR_SUCCESS;
}

DWORD createChild(const KeyLayer& parent, const std::wstring& name, bool isVolatile, KeyLayer& out,
                  bool& created) {
    created = false;
    if (isVolatile && isStandardKey(parent, name)) {
        isVolatile = false;
    }
    KeyLock lock;
    if (DWORD err = lock.acquire(parent); err != ERROR_SUCCESS) {
        return err;
    }
    if (layerDeleted(parent)) {
        return ERROR_KEY_DELETED;
    }
    DWORD err = findChild(parent, name, out);
    if (err != ERROR_FILE_NOT_FOUND) {
        return err;
    }
    if (parent.isVolatile && !isVolatile) {
        Platform::logLine(kRegistryLog,
                          L"a non-volatile key cannot be created under a volatile one: " + name);
        return ERROR_CHILD_MUST_BE_VOLATILE;
    }
    std::string folder;
    if (err = checkName(name, folder); err != ERROR_SUCCESS) {
        return err;
    }
    Fd mirror;
    int dirFd = parent.fd.get();
    if (isVolatile && !parent.isVolatile) {
        if (err = volatileFolder(parent, true, mirror); err != ERROR_SUCCESS) {
            return err;
        }
        dirFd = mirror.get();
    }
    Fd fd;
    if (err = makeKeyFolder(dirFd, folder, name, isVolatile ? kKeyFlagVolatile : 0,
                            folderMode(parent.fd.get()), fd);
        err != ERROR_SUCCESS) {
        return err;
    }
    out = childLayer(parent, folder, name, isVolatile, std::move(fd));
    created = true;
    return ERROR_SUCCESS;
}

void listSubkeys(const KeyLayer& layer, std::map<std::wstring, SubkeyEntry>& out) {
    listFolder(layer.fd.get(), out);
    if (!layer.isVolatile) {
        Fd mirror;
        if (volatileFolder(layer, false, mirror) == ERROR_SUCCESS) {
            listFolder(mirror.get(), out);
        }
    }
}

DWORD deleteKey(const KeyLayer& parent, const KeyLayer& child) {
    KeyLock lock;
    if (DWORD err = lock.acquire(child); err != ERROR_SUCCESS) {
        return err == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : err;
    }
    if (layerDeleted(child)) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (hasSubkeys(child)) {
        Platform::logLine(kRegistryLog, L"a key with subkeys cannot be deleted on its own");
        return ERROR_ACCESS_DENIED;
    }
    if (::unlinkat(child.fd.get(), kKeyRecordFile, 0) != 0) {
        return osError("deleting a key record", errno);
    }
    ::unlinkat(child.fd.get(), kValuesFile, 0);
    Fd copy(::openat(child.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (const Dir dir = openDir(copy)) {
        while (struct dirent* entry = ::readdir(dir.get())) {
            if (std::strncmp(entry->d_name, kTempPrefix, std::strlen(kTempPrefix)) == 0) {
                ::unlinkat(child.fd.get(), entry->d_name, 0);
            }
        }
    }
    // Last, still held: a writer waiting for it finds it gone and the key too.
    ::unlinkat(child.fd.get(), kLockFile, 0);
    Fd parentMirror;
    int containing = parent.fd.get();
    if (child.isVolatile && !parent.isVolatile) {
        if (volatileFolder(parent, false, parentMirror) != ERROR_SUCCESS) {
            return ERROR_SUCCESS;
        }
        containing = parentMirror.get();
    }
    const std::string& folder = child.path.back();
    if (::unlinkat(containing, folder.c_str(), AT_REMOVEDIR) != 0) {
        Platform::logLine(kRegistryLog, L"a deleted key left its folder behind (unknown files in it)");
    }
    if (!child.isVolatile && volatileFolder(parent, false, parentMirror) == ERROR_SUCCESS) {
        ::unlinkat(parentMirror.get(), folder.c_str(), AT_REMOVEDIR); // an empty mirror, if any
    }
    return ERROR_SUCCESS;
}

DWORD deleteTree(const KeyLayer& layer) {
    // A subkey that another deleter removed meanwhile is listed no more; one
    // listed again and still not found has a record that names another
    // folder, and would be listed for ever.
    std::wstring notFound;
    for (;;) {
        std::map<std::wstring, SubkeyEntry> children;
        listSubkeys(layer, children);
        if (children.empty()) {
            return ERROR_SUCCESS;
        }
        const SubkeyEntry& first = children.begin()->second;
        KeyLayer child;
        DWORD err = findChild(layer, first.name, child);
        if (err == ERROR_SUCCESS) {
            err = deleteTree(child);
        }
        if (err == ERROR_SUCCESS) {
            err = deleteKey(layer, child);
        }
        if (err == ERROR_FILE_NOT_FOUND) {
            if (first.name == notFound) {
                Platform::logLine(kRegistryLog, L"a key record is damaged");
                return ERROR_BADDB;
            }
            notFound = first.name;
            continue;
        }
        if (err != ERROR_SUCCESS) {
            return err;
        }
        notFound.clear();
    }
}

} // namespace Platform::Registry
