// The registry store and its Win32 entries.
//
// Keys are folders and values live in one file per key (RegistryStore.h has
// the layout; docs/registry-store.md the bytes). The design points:
// - Every open walks the tree with openat(O_NOFOLLOW | O_DIRECTORY) from the
//   hive folder, so no symbolic link is ever followed, and keeps the key's
//   folder open: a handle names the key's inode, not its path. A key is
//   deleted when its ".key" record is gone (or its folder unlinked), which
//   any process holding the folder open can see, hence 1018 on old handles.
// - Writers serialise on flock(LOCK_EX) of the key's lock file: value writes
//   are read-modify-write of ".values" replaced whole by rename after fsync,
//   so two processes never lose each other's values nor leave a torn file.
//   Creating a subkey locks the parent; deleting a key locks the key, so a
//   parent cannot vanish while a child is being created in it. The lock file
//   opens only for those who may write the key, so nobody else can hold it
//   and hang the key's writers (KeyLock.cpp).
// - A new key is built in a temporary folder (record written, mode set) and
//   renamed into place with RENAME_NOREPLACE: it appears whole or not at all.
// - Permissions are the file system's: HKLM folders are 0755 and files 0644,
//   owned by the administrator (the root folder's owner); HKCU is the user's
//   own (0700/0600). New keys and files take the mode and owner of the key
//   folder they are made in. EACCES becomes 5.
// - Volatile hives live where nobody else can make their folders first: the
//   administrator's (HKLM, and its own HKCU) in the runtime folder's
//   registry folder, which only the administrator writes; another user's in
//   that user's own data folder, under a name that carries the boot id, so a
//   new boot starts without volatile keys as a runtime folder would.
// - HKEY_CLASSES_ROOT is HKCU\Software\Classes over HKLM\Software\Classes: a
//   key opened through it has a layer per hive where it exists; reads take
//   the first layer holding a value, writes go to the first layer, new keys
//   are made in HKLM's (as for a Windows process with administrator rights).
//
// The store's parts: its files (StoreFiles.cpp, StaleTemporaries.cpp,
// StoreFormat.cpp), names (KeyNames.cpp), hives (Hives.cpp), key objects and
// their layers (KeyObject.cpp), key locks (KeyLock.cpp), subkeys
// (Subkeys.cpp), keys behind handles (KeyHandles.cpp) and values
// (KeyValues.cpp); this file holds the Win32 entries.
#include "win32/Registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "registry/KeyLock.h"
#include "registry/KeyObject.h"
#include "registry/RegistryInternal.h"
#include "registry/RegistryStore.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"

namespace Platform::Registry {
namespace {

using SysCalls::retry;

FILETIME toFileTime(const struct timespec& ts) {
    const uint64_t ticks = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                           static_cast<uint64_t>(ts.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

LSTATUS finish(DWORD code) noexcept {
    SetLastError(code);
    return static_cast<LSTATUS>(code);
}

template <class Body> LSTATUS guarded(Body body) noexcept {
    try {
        return finish(body());
    } catch (const std::bad_alloc&) {
        return finish(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        Platform::logLine(kRegistryLog, L"an unexpected exception inside the registry store");
        return finish(ERROR_GEN_FAILURE);
    }
}

std::wstring nameOrDefault(LPCWSTR name) {
    return name == nullptr ? std::wstring() : std::wstring(name);
}
std::wstring nameOrDefault(LPCSTR name) {
    return name == nullptr ? std::wstring() : fromUtf8(name);
}

bool copyName(const std::wstring& name, LPWSTR buffer, LPDWORD size) {
    if (*size < name.size() + 1) {
        return false;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = L'\0';
    *size = static_cast<DWORD>(name.size());
    return true;
}

} // namespace
} // namespace Platform::Registry

// ---- Win32 entries -------------------------------------------------------

using namespace Platform::Registry;
using Platform::Fd;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result) noexcept {
    return guarded([&]() -> DWORD {
        (void)options;
        if (result == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        std::shared_ptr<KeyObject> parent;
        if (DWORD err = useKey(key, 0, parent); err != ERROR_SUCCESS) {
            return err;
        }
        std::shared_ptr<KeyObject> opened;
        if (DWORD err = openOrCreate(*parent, subKey, 0, desired, false, opened, nullptr);
            err != ERROR_SUCCESS) {
            return err;
        }
        HANDLE handle = Platform::HandleTable::insert(opened);
        if (handle == nullptr) {
            return GetLastError();
        }
        *result = reinterpret_cast<HKEY>(handle);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result) noexcept {
    return guarded([&]() -> DWORD {
        const std::wstring wide = subKey == nullptr ? std::wstring() : Platform::fromUtf8(subKey);
        return RegOpenKeyExW(key, subKey == nullptr ? nullptr : wide.c_str(), options, desired, result);
    });
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM desired, const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result,
                        LPDWORD disposition) noexcept {
    return guarded([&]() -> DWORD {
        (void)reserved;
        (void)keyClass;
        (void)securityAttributes;
        if (result == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        std::shared_ptr<KeyObject> parent;
        if (DWORD err = useKey(key, 0, parent); err != ERROR_SUCCESS) {
            return err;
        }
        std::shared_ptr<KeyObject> opened;
        if (DWORD err = openOrCreate(*parent, subKey, options, desired, true, opened, disposition);
            err != ERROR_SUCCESS) {
            return err;
        }
        HANDLE handle = Platform::HandleTable::insert(opened);
        if (handle == nullptr) {
            return GetLastError();
        }
        *result = reinterpret_cast<HKEY>(handle);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCloseKey(HKEY key) noexcept {
    return guarded([&]() -> DWORD {
        if (isPredefinedKey(key)) {
            return ERROR_SUCCESS;
        }
        if (!lookupKey(key)) {
            return ERROR_INVALID_HANDLE;
        }
        return Platform::HandleTable::remove(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS
                                                                            : ERROR_INVALID_HANDLE;
    });
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) noexcept {
    return guarded([&] { return queryValue(key, nameOrDefault(valueName), reserved, type, data, dataSize); });
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) noexcept {
    return guarded([&] { return queryValue(key, nameOrDefault(valueName), reserved, type, data, dataSize); });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize) noexcept {
    (void)reserved;
    return guarded([&] { return setValue(key, nameOrDefault(valueName), type, data, dataSize); });
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize) noexcept {
    (void)reserved;
    return guarded([&] { return setValue(key, nameOrDefault(valueName), type, data, dataSize); });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) noexcept {
    return guarded([&]() -> DWORD {
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, KEY_SET_VALUE, object); err != ERROR_SUCCESS) {
            return err;
        }
        const std::wstring name = nameOrDefault(valueName);
        return updateValues(object->layers().front(), [&](std::vector<Value>& values) -> DWORD {
            auto it = findValue(values, name);
            if (it == values.end()) {
                return ERROR_FILE_NOT_FOUND;
            }
            values.erase(it);
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) noexcept {
    return guarded([&] { return deleteSubkey(key, subKey, 0, false); });
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD reserved) noexcept {
    (void)reserved;
    return guarded([&] { return deleteSubkey(key, subKey, desired & KEY_WOW64_RES, false); });
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) noexcept {
    return guarded([&]() -> DWORD {
        if (subKey != nullptr) {
            return deleteSubkey(key, subKey, 0, true);
        }
        // No subkey: empty the key itself, keeping it.
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, KEY_SET_VALUE, object); err != ERROR_SUCCESS) {
            return err;
        }
        for (const KeyLayer& layer : object->layers()) {
            if (DWORD err = deleteTree(layer); err != ERROR_SUCCESS) {
                return err;
            }
        }
        return updateValues(object->layers().front(), [](std::vector<Value>& values) -> DWORD {
            values.clear();
            return ERROR_SUCCESS;
        });
    });
}

DWORD SHDeleteKeyW(HKEY key, LPCWSTR subKey) noexcept {
    return static_cast<DWORD>(
        guarded([&] { return deleteSubkey(key, subKey == nullptr ? L"" : subKey, 0, true); }));
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classSize, PFILETIME lastWriteTime) noexcept {
    return guarded([&]() -> DWORD {
        if (name == nullptr || nameSize == nullptr || reserved != nullptr ||
            (keyClass != nullptr && classSize == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, KEY_ENUMERATE_SUB_KEYS, object); err != ERROR_SUCCESS) {
            return err;
        }
        std::map<std::wstring, SubkeyEntry> children;
        for (const KeyLayer& layer : object->layers()) {
            listSubkeys(layer, children);
        }
        if (index >= children.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        const SubkeyEntry& entry = std::next(children.begin(), index)->second;
        if (!copyName(entry.name, name, nameSize)) {
            return ERROR_MORE_DATA;
        }
        if (keyClass != nullptr && *classSize > 0) {
            keyClass[0] = L'\0';
        }
        if (classSize != nullptr) {
            *classSize = 0;
        }
        if (lastWriteTime != nullptr) {
            *lastWriteTime = toFileTime(entry.modified);
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameSize, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize) noexcept {
    return guarded([&]() -> DWORD {
        if (valueName == nullptr || valueNameSize == nullptr || reserved != nullptr ||
            (data != nullptr && dataSize == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, KEY_QUERY_VALUE, object); err != ERROR_SUCCESS) {
            return err;
        }
        std::vector<Value> values;
        if (DWORD err = mergedValues(*object, values); err != ERROR_SUCCESS) {
            return err;
        }
        if (index >= values.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        const Value& value = values[index];
        const DWORD size = static_cast<DWORD>(value.data.size());
        if (*valueNameSize < value.name.size() + 1) {
            return ERROR_MORE_DATA;
        }
        if (data != nullptr && *dataSize < size) {
            *dataSize = size;
            return ERROR_MORE_DATA;
        }
        copyName(value.name, valueName, valueNameSize);
        if (type != nullptr) {
            *type = value.type;
        }
        if (data != nullptr) {
            std::memcpy(data, value.data.data(), size);
        }
        if (dataSize != nullptr) {
            *dataSize = size;
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classSize, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityDescriptorSize,
                         PFILETIME lastWriteTime) noexcept {
    return guarded([&]() -> DWORD {
        if (reserved != nullptr || (keyClass != nullptr && classSize == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, KEY_QUERY_VALUE, object); err != ERROR_SUCCESS) {
            return err;
        }
        std::map<std::wstring, SubkeyEntry> children;
        for (const KeyLayer& layer : object->layers()) {
            listSubkeys(layer, children);
        }
        std::vector<Value> list;
        if (DWORD err = mergedValues(*object, list); err != ERROR_SUCCESS) {
            return err;
        }
        DWORD longestKey = 0, longestName = 0, longestData = 0;
        for (const auto& [folded, entry] : children) {
            longestKey = std::max(longestKey, static_cast<DWORD>(entry.name.size()));
        }
        for (const Value& v : list) {
            longestName = std::max(longestName, static_cast<DWORD>(v.name.size()));
            longestData = std::max(longestData, static_cast<DWORD>(v.data.size()));
        }
        struct stat st {};
        ::fstat(object->layers().front().fd.get(), &st);
        if (keyClass != nullptr && *classSize > 0) {
            keyClass[0] = L'\0';
        }
        if (classSize != nullptr) {
            *classSize = 0;
        }
        if (subKeys != nullptr) {
            *subKeys = static_cast<DWORD>(children.size());
        }
        if (maxSubKeyLen != nullptr) {
            *maxSubKeyLen = longestKey;
        }
        if (maxClassLen != nullptr) {
            *maxClassLen = 0;
        }
        if (values != nullptr) {
            *values = static_cast<DWORD>(list.size());
        }
        if (maxValueNameLen != nullptr) {
            *maxValueNameLen = longestName;
        }
        if (maxValueLen != nullptr) {
            *maxValueLen = longestData;
        }
        if (securityDescriptorSize != nullptr) {
            *securityDescriptorSize = sizeof(REGISTRY_KEY_SECURITY);
        }
        if (lastWriteTime != nullptr) {
            *lastWriteTime = toFileTime(st.st_mtim);
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegFlushKey(HKEY key) noexcept {
    return guarded([&]() -> DWORD {
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, 0, object); err != ERROR_SUCCESS) {
            return err;
        }
        for (const KeyLayer& layer : object->layers()) {
            Fd values;
            if (DWORD err = openStoreFile(layer.fd.get(), kValuesFile, values);
                err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) {
                return err;
            }
            if ((values && retry([&] { return ::fsync(values.get()); }) != 0) ||
                retry([&] { return ::fsync(layer.fd.get()); }) != 0) {
                return osError("flushing a key", errno);
            }
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                          LPDWORD size) noexcept {
    return guarded([&]() -> DWORD {
        (void)information;
        if (size == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, READ_CONTROL, object); err != ERROR_SUCCESS) {
            return err;
        }
        if (descriptor == nullptr || *size < sizeof(REGISTRY_KEY_SECURITY)) {
            *size = sizeof(REGISTRY_KEY_SECURITY);
            return ERROR_INSUFFICIENT_BUFFER;
        }
        struct stat st {};
        if (::fstat(object->layers().front().fd.get(), &st) != 0) {
            return osError("reading a key's security", errno);
        }
        REGISTRY_KEY_SECURITY security{REGISTRY_KEY_SECURITY_MAGIC, REGISTRY_KEY_SECURITY_VERSION, st.st_uid,
                                       st.st_gid, st.st_mode & 07777};
        std::memcpy(descriptor, &security, sizeof(security));
        *size = sizeof(security);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor) noexcept {
    return guarded([&]() -> DWORD {
        if (descriptor == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        REGISTRY_KEY_SECURITY security{};
        std::memcpy(&security, descriptor, sizeof(security));
        if (security.magic != REGISTRY_KEY_SECURITY_MAGIC ||
            security.version != REGISTRY_KEY_SECURITY_VERSION) {
            Platform::logLine(kRegistryLog, L"RegSetKeySecurity: not a descriptor of the registry store");
            return ERROR_INVALID_PARAMETER;
        }
        REGSAM needed = 0;
        if (information & DACL_SECURITY_INFORMATION) {
            needed |= WRITE_DAC;
        }
        if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) {
            needed |= WRITE_OWNER;
        }
        std::shared_ptr<KeyObject> object;
        if (DWORD err = useKey(key, needed, object); err != ERROR_SUCCESS) {
            return err;
        }
        const KeyLayer& layer = object->layers().front();
        const int fd = layer.fd.get();
        const uid_t owner =
            (information & OWNER_SECURITY_INFORMATION) ? security.owner : static_cast<uid_t>(-1);
        const gid_t group =
            (information & GROUP_SECURITY_INFORMATION) ? security.group : static_cast<gid_t>(-1);
        // Under the key's lock, which is first replaced by one closed to
        // whoever may not write the key before or after the change: a user
        // losing write access here loses the lock it may hold too.
        KeyLock lock;
        if (DWORD err = lock.acquire(layer); err != ERROR_SUCCESS) {
            return err;
        }
        if (layerDeleted(layer)) {
            return ERROR_KEY_DELETED;
        }
        struct stat after {};
        if (::fstat(fd, &after) != 0) {
            return osError("reading a key's security", errno);
        }
        if (owner != static_cast<uid_t>(-1)) {
            after.st_uid = owner;
        }
        if (group != static_cast<gid_t>(-1)) {
            after.st_gid = group;
        }
        if (information & DACL_SECURITY_INFORMATION) {
            after.st_mode = (after.st_mode & ~static_cast<mode_t>(07777)) | (security.mode & 07777);
        }
        if (DWORD err = lock.renew(fd, after, owner, group); err != ERROR_SUCCESS) {
            return err;
        }
        for (const char* file : {static_cast<const char*>(nullptr), kKeyRecordFile, kValuesFile}) {
            Fd opened;
            int target = fd;
            if (file != nullptr) {
                if (DWORD err = openStoreFile(fd, file, opened); err == ERROR_FILE_NOT_FOUND) {
                    continue;
                } else if (err != ERROR_SUCCESS) {
                    return err;
                }
                target = opened.get();
            }
            if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
                ::fchown(target, owner, group) != 0) {
                return osError("changing a key's owner", errno);
            }
            if ((information & DACL_SECURITY_INFORMATION) &&
                ::fchmod(target, file == nullptr ? (security.mode & 07777) : (security.mode & 0666)) != 0) {
                return osError("changing a key's mode", errno);
            }
        }
        return lock.widen(fd);
    });
}
