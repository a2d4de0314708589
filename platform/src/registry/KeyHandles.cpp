// Keys behind handles: the predefined roots, the classes root over both
// hives, the rights a handle gets, the 32-bit view, and opening, creating and
// deleting keys by a path of subkeys.
#include "registry/RegistryInternal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "registry/KeyObject.h"
#include "registry/RegistryStore.h"
#include "win32/Kernel.h"

namespace Platform::Registry {
namespace {

// Rights that need the key's folder to be writable: asking for them on a read-only key fails,
// except under MAXIMUM_ALLOWED, which drops them instead.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// Replaces the generic rights, the view bits and MAXIMUM_ALLOWED with specific key rights. For
// example, GENERIC_READ | KEY_WOW64_32KEY gives KEY_READ, and MAXIMUM_ALLOWED gives
// KEY_ALL_ACCESS, which openOrCreate may later cut back.
REGSAM mapAccess(REGSAM desired) {
    REGSAM access = desired & ~(KEY_WOW64_RES | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                MAXIMUM_ALLOWED);
    if (desired & (GENERIC_READ | GENERIC_EXECUTE)) {
        access |= KEY_READ;
    }
    if (desired & GENERIC_WRITE) {
        access |= KEY_WRITE;
    }
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        access |= KEY_ALL_ACCESS;
    }
    return access;
}

// What a handle to a predefined root is given: every key right plus WRITE_DAC and WRITE_OWNER.
constexpr REGSAM kFullAccess = KEY_ALL_ACCESS | WRITE_DAC | WRITE_OWNER;

intptr_t predefinedValue(HKEY key) {
    return reinterpret_cast<intptr_t>(key);
}

// HKEY_CLASSES_ROOT as up to two layers, the user's Software\Classes first and the machine's
// second. Only an administrator creates the machine's path when it is missing; others just look it
// up. A hive that fails is left out. The call succeeds when at least one layer is found; otherwise
// it returns the first error other than ERROR_FILE_NOT_FOUND, or ERROR_FILE_NOT_FOUND itself.
DWORD classesLayers(std::vector<KeyLayer>& layers) {
    DWORD firstError = ERROR_FILE_NOT_FOUND;
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
        KeyLayer cur;
        DWORD err = openRoot(hive, hive == Hive::CurrentUser || isAdministrator(), cur);
        for (const wchar_t* name : {L"Software", L"Classes"}) {
            if (err != ERROR_SUCCESS) {
                break;
            }
            KeyLayer next;
            bool created = false;
            err = hive == Hive::LocalMachine && isAdministrator()
                      ? createChild(cur, name, false, next, created)
                      : findChild(cur, name, next);
            // Moved even after a failure; the check at the top of the loop then stops the walk,
            // and `err` keeps the cause.
            cur = std::move(next);
        }
        if (err == ERROR_SUCCESS) {
            layers.push_back(std::move(cur));
        } else if (firstError == ERROR_FILE_NOT_FOUND) {
            firstError = err;
        }
    }
    return layers.empty() ? firstError : ERROR_SUCCESS;
}

// Takes the layers out of the caller's vector, which is left moved-from.
std::shared_ptr<KeyObject> makeKey(std::vector<KeyLayer>& layers, REGSAM access, DWORD view) {
    return std::make_shared<KeyObject>(std::move(layers), access, view);
}

// Splits a subkey path at backslashes after dropping one trailing backslash; a null or empty path
// gives no names, meaning the key itself. For example, "A\B\" gives {A, B}, while "\A" or "A\\B"
// contain an empty name and fail with ERROR_INVALID_PARAMETER, as does any name longer than
// kMaxKeyNameChars.
DWORD splitSubkey(LPCWSTR subKey, std::vector<std::wstring>& names) {
    names.clear();
    if (subKey == nullptr || *subKey == L'\0') {
        return ERROR_SUCCESS;
    }
    std::wstring_view text(subKey);
    if (text.back() == L'\\') {
        text.remove_suffix(1);
    }
    size_t start = 0;
    for (;;) {
        size_t end = text.find(L'\\', start);
        std::wstring_view part =
            text.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start);
        if (part.empty() || part.size() > kMaxKeyNameChars) {
            Platform::logLine(kRegistryLog,
                              L"a subkey path has an empty or over-long name: " + std::wstring(subKey));
            return ERROR_INVALID_PARAMETER;
        }
        names.emplace_back(part);
        if (end == std::wstring_view::npos) {
            return ERROR_SUCCESS;
        }
        start = end + 1;
    }
}

// The 32-bit view sees HKLM\SOFTWARE\X as HKLM\SOFTWARE\WOW6432Node\X.
std::vector<std::wstring> redirected(const KeyLayer& parent, std::vector<std::wstring> names, DWORD view) {
    // Only machine-hive layers opened for the 32-bit view are redirected.
    if (parent.hive != Hive::LocalMachine || (view & KEY_WOW64_32KEY) == 0) {
        return names;
    }
    std::vector<std::wstring> full = parent.names;
    full.insert(full.end(), names.begin(), names.end());
    // Redirects only a path that starts with SOFTWARE (compared case-folded), only when the parent
    // is the root or SOFTWARE itself, and never when the path already passes through WOW6432Node.
    if (full.empty() || fold(full[0]) != L"software" || parent.names.size() > 1 ||
        (full.size() > 1 && fold(full[1]) == L"wow6432node")) {
        return names;
    }
    // The parent has at most one name here, so this is 1 or 0. From the root, {Software, X}
    // becomes {Software, WOW6432Node, X}; from SOFTWARE, {X} becomes {WOW6432Node, X}.
    const size_t at = 1 - parent.names.size(); // position of SOFTWARE's child among `names`
    if (at > names.size()) {
        return names;
    }
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(at), L"WOW6432Node");
    return names;
}

// Works on a copy of `start`, so the caller's layer is left as it was; it stops at the first name
// that fails and leaves `out` untouched.
DWORD walk(const KeyLayer& start, const std::vector<std::wstring>& names, KeyLayer& out) {
    KeyLayer cur;
    if (DWORD err = copyLayer(start, cur); err != ERROR_SUCCESS) {
        return err;
    }
    for (const std::wstring& name : names) {
        KeyLayer next;
        if (DWORD err = findChild(cur, name, next); err != ERROR_SUCCESS) {
            return err;
        }
        cur = std::move(next);
    }
    out = std::move(cur);
    return ERROR_SUCCESS;
}

// Whether the effective ids may write to the layer's folder.
bool writable(const KeyLayer& layer) {
    return ::faccessat(layer.fd.get(), ".", W_OK, AT_EACCESS) == 0;
}

} // namespace

// The predefined roots are the handles 0x80000000 to 0x80000006 read as signed 32-bit values; they
// are widened to intptr_t so that sign-extended 64-bit handles fall in the range.
bool isPredefinedKey(HKEY key) {
    const intptr_t v = predefinedValue(key);
    return v >= static_cast<intptr_t>(static_cast<int32_t>(0x80000000u)) &&
           v <= static_cast<intptr_t>(static_cast<int32_t>(0x80000006u));
}

// Looks the path up in every layer of the parent, and each layer where it exists becomes a layer
// of the new key, so a key under HKEY_CLASSES_ROOT can keep both hives.
DWORD openOrCreate(const KeyObject& parent, LPCWSTR subKey, DWORD options, REGSAM desired, bool create,
                   std::shared_ptr<KeyObject>& out, DWORD* disposition) {
    if (parent.deleted()) {
        return ERROR_KEY_DELETED;
    }
    std::vector<std::wstring> names;
    if (DWORD err = splitSubkey(subKey, names); err != ERROR_SUCCESS) {
        return err;
    }
    // The view bits are kept apart from the rights: they steer redirection here and are stored on
    // the new key for its own subkeys.
    const DWORD view = desired & KEY_WOW64_RES;
    REGSAM access = mapAccess(desired);
    std::vector<KeyLayer> found;
    DWORD firstError = ERROR_FILE_NOT_FOUND;
    for (const KeyLayer& layer : parent.layers()) {
        KeyLayer result;
        DWORD err = walk(layer, redirected(layer, names, view), result);
        if (err == ERROR_SUCCESS) {
            found.push_back(std::move(result));
        } else if (firstError == ERROR_FILE_NOT_FOUND) {
            firstError = err;
        }
    }
    DWORD opened = REG_OPENED_EXISTING_KEY;
    if (found.empty()) {
        // A create happens only when every layer reported ERROR_FILE_NOT_FOUND; any other error is
        // returned as it is.
        if (!create || firstError != ERROR_FILE_NOT_FOUND) {
            return firstError;
        }
        if ((parent.access() & KEY_CREATE_SUB_KEY) == 0) {
            Platform::logLine(kRegistryLog, L"creating a subkey through a handle without KEY_CREATE_SUB_KEY");
            return ERROR_ACCESS_DENIED;
        }
        // New keys go in the last machine-hive layer when there is one, otherwise in the first
        // layer, so under HKEY_CLASSES_ROOT they land in the machine's Classes.
        const KeyLayer* target = &parent.layers().front();
        for (const KeyLayer& layer : parent.layers()) {
            if (layer.hive == Hive::LocalMachine) {
                target = &layer;
            }
        }
        KeyLayer cur;
        if (DWORD err = copyLayer(*target, cur); err != ERROR_SUCCESS) {
            return err;
        }
        for (const std::wstring& name : redirected(*target, names, view)) {
            KeyLayer next;
            bool created = false;
            // Each missing name on the way is created, volatile when REG_OPTION_VOLATILE is asked
            // for; the disposition becomes REG_CREATED_NEW_KEY if any one of them was new.
            if (DWORD err = createChild(cur, name, (options & REG_OPTION_VOLATILE) != 0, next, created);
                err != ERROR_SUCCESS) {
                return err;
            }
            if (created) {
                opened = REG_CREATED_NEW_KEY;
            }
            cur = std::move(next);
        }
        found.push_back(std::move(cur));
    }
    // The writability of the first layer alone decides whether write rights are kept, dropped or
    // refused.
    if ((desired & MAXIMUM_ALLOWED) != 0 && !writable(found.front())) {
        access &= ~kWriteRights;
    } else if ((access & kWriteRights) != 0 && !writable(found.front())) {
        return ERROR_ACCESS_DENIED;
    }
    if (disposition != nullptr) {
        *disposition = opened;
    }
    out = makeKey(found, access, view);
    return ERROR_SUCCESS;
}

// Resolves the handle, then requires every bit of `needed` among its rights, then refuses a
// deleted key; a failed lookup passes on its last error.
DWORD useKey(HKEY hkey, REGSAM needed, std::shared_ptr<KeyObject>& key) {
    key = lookupKey(hkey);
    if (!key) {
        return GetLastError();
    }
    if ((key->access() & needed) != needed) {
        Platform::logLine(kRegistryLog, L"the handle was not opened for this operation");
        return ERROR_ACCESS_DENIED;
    }
    if (key->deleted()) {
        return ERROR_KEY_DELETED;
    }
    return ERROR_SUCCESS;
}

// Asks no particular right of the handle. The key is deleted in every layer where it exists, and
// the result is ERROR_FILE_NOT_FOUND only if no layer had it; the first other failure stops the
// loop.
DWORD deleteSubkey(HKEY hkey, LPCWSTR subKey, DWORD view, bool recursive) {
    if (subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<KeyObject> key;
    if (DWORD err = useKey(hkey, 0, key); err != ERROR_SUCCESS) {
        return err;
    }
    std::vector<std::wstring> names;
    if (DWORD err = splitSubkey(subKey, names); err != ERROR_SUCCESS) {
        return err;
    }
    DWORD result = ERROR_FILE_NOT_FOUND;
    for (const KeyLayer& layer : key->layers()) {
        std::vector<std::wstring> path = redirected(layer, names, view);
        // An empty path names the handle's own key, which has to be unlinked from its parent.
        if (path.empty()) {
            if (layer.isRoot) {
                Platform::logLine(kRegistryLog, L"a hive's root key cannot be deleted");
                return ERROR_ACCESS_DENIED;
            }
            // The key itself: its parent is found again from the hive root.
            KeyLayer root;
            if (DWORD err = openRoot(layer.hive, false, root); err != ERROR_SUCCESS) {
                return err;
            }
            // The parent is reached again from a freshly opened hive root, through every name of
            // the key's path but the last.
            std::vector<std::wstring> parentNames(layer.names.begin(), layer.names.end() - 1);
            KeyLayer parent;
            if (DWORD err = walk(root, parentNames, parent); err != ERROR_SUCCESS) {
                return err;
            }
            // A recursive delete empties the key's tree before the key itself is removed from its
            // parent.
            DWORD err = recursive ? deleteTree(layer) : ERROR_SUCCESS;
            if (err == ERROR_SUCCESS) {
                err = deleteKey(parent, layer);
            }
            if (err != ERROR_SUCCESS) {
                return err;
            }
            result = ERROR_SUCCESS;
            continue;
        }
        std::vector<std::wstring> parentNames(path.begin(), path.end() - 1);
        KeyLayer parent;
        KeyLayer child;
        DWORD err = walk(layer, parentNames, parent);
        if (err == ERROR_SUCCESS) {
            err = findChild(parent, path.back(), child);
        }
        if (err == ERROR_FILE_NOT_FOUND) {
            continue;
        }
        if (err == ERROR_SUCCESS && recursive) {
            err = deleteTree(child);
        }
        if (err == ERROR_SUCCESS) {
            err = deleteKey(parent, child);
        }
        if (err != ERROR_SUCCESS) {
            return err;
        }
        result = ERROR_SUCCESS;
    }
    return result;
}

// Keys that are not predefined come from the handle table. A predefined root is built anew on
// every call, with full rights and no view. Every failure returns null with the last error set,
// including running out of memory, which is caught here because the function is noexcept.
std::shared_ptr<KeyObject> lookupKey(HKEY key) noexcept {
    try {
        if (!isPredefinedKey(key)) {
            return HandleTable::lookupAs<KeyObject>(reinterpret_cast<HANDLE>(key));
        }
        std::vector<KeyLayer> layers;
        DWORD err = ERROR_SUCCESS;
        if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
            const Hive hive = key == HKEY_LOCAL_MACHINE ? Hive::LocalMachine : Hive::CurrentUser;
            KeyLayer root;
            // Both roots are opened with making allowed; for a non-administrator, openHive still
            // never makes the machine hive's folders.
            err = openRoot(hive, true, root);
            if (err == ERROR_SUCCESS) {
                layers.push_back(std::move(root));
            }
        } else if (key == HKEY_CLASSES_ROOT) {
            err = classesLayers(layers);
        } else {
            Platform::logLine(kRegistryLog,
                              L"only HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT are kept");
            err = ERROR_CALL_NOT_IMPLEMENTED;
        }
        if (err != ERROR_SUCCESS) {
            SetLastError(err);
            return nullptr;
        }
        return makeKey(layers, kFullAccess, 0);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

} // namespace Platform::Registry
