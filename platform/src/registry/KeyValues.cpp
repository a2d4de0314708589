// A key's values: read merged over its layers, changed under the key's lock
// and written whole.
#include "registry/RegistryInternal.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/PlatformLog.h"
#include "registry/KeyLock.h"
#include "registry/KeyObject.h"
#include "registry/RegistryStore.h"
#include "win32/Kernel.h"

namespace Platform::Registry {
namespace {

// Only setValue checks this limit; it logs and fails with ERROR_INVALID_PARAMETER for longer
// names.
constexpr size_t kMaxValueNameChars = 16383;

} // namespace

// Layers are read in order, and a name taken from an earlier layer hides the same name in later
// ones, so HKCU's value wins over HKLM's for a key opened through HKEY_CLASSES_ROOT. Deleted
// layers are skipped, and the first failing read returns its code with `out` partly filled.
DWORD mergedValues(const KeyObject& key, std::vector<Value>& out) {
    out.clear();
    for (const KeyLayer& layer : key.layers()) {
        std::vector<Value> values;
        if (layerDeleted(layer)) {
            continue;
        }
        if (DWORD err = readValues(layer.fd.get(), values); err != ERROR_SUCCESS) {
            return err;
        }
        for (Value& v : values) {
            if (findValue(out, v.name) == out.end()) {
                out.push_back(std::move(v));
            }
        }
    }
    return ERROR_SUCCESS;
}

DWORD updateValues(const KeyLayer& layer, const std::function<DWORD(std::vector<Value>&)>& change) {
    KeyLock lock;
    if (DWORD err = lock.acquire(layer); err != ERROR_SUCCESS) {
        return err;
    }
    // The key may have been deleted while this thread waited for the lock, so deletion is checked
    // again only once the lock is held.
    if (layerDeleted(layer)) {
        return ERROR_KEY_DELETED;
    }
    std::vector<Value> values;
    if (DWORD err = readValues(layer.fd.get(), values); err != ERROR_SUCCESS) {
        return err;
    }
    // A failing change returns before the write, so the file stays as it was; the lock is released
    // when `lock` goes out of scope, after the write.
    if (DWORD err = change(values); err != ERROR_SUCCESS) {
        return err;
    }
    return writeFileAtomic(layer.fd.get(), kValuesFile, encodeValues(values));
}

DWORD queryValue(HKEY hkey, const std::wstring& name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                 LPDWORD dataSize) {
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<KeyObject> key;
    if (DWORD err = useKey(hkey, KEY_QUERY_VALUE, key); err != ERROR_SUCCESS) {
        return err;
    }
    std::vector<Value> values;
    if (DWORD err = mergedValues(*key, values); err != ERROR_SUCCESS) {
        return err;
    }
    auto it = findValue(values, name);
    if (it == values.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const DWORD size = static_cast<DWORD>(it->data.size());
    if (type != nullptr) {
        *type = it->type;
    }
    // A buffer that is too small gets the needed size and ERROR_MORE_DATA, with `type` already
    // set: a 10-byte value with *dataSize 4 sets it to 10.
    if (data != nullptr && *dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (data != nullptr) {
        std::memcpy(data, it->data.data(), size);
    }
    if (dataSize != nullptr) {
        *dataSize = size;
    }
    return ERROR_SUCCESS;
}

DWORD setValue(HKEY hkey, const std::wstring& name, DWORD type, const BYTE* data, DWORD dataSize) {
    if (data == nullptr && dataSize != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (name.size() > kMaxValueNameChars) {
        Platform::logLine(kRegistryLog, L"a value name is longer than 16383 characters");
        return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<KeyObject> key;
    if (DWORD err = useKey(hkey, KEY_SET_VALUE, key); err != ERROR_SUCCESS) {
        return err;
    }
    // A null `data` with a zero size stores an empty value.
    std::string bytes(reinterpret_cast<const char*>(data), data == nullptr ? 0 : dataSize);
    // Only the first layer is written, so a value set through a two-layer key lands there even
    // when a later layer holds that name.
    return updateValues(key->layers().front(), [&](std::vector<Value>& values) -> DWORD {
        auto it = findValue(values, name);
        if (it == values.end()) {
            values.push_back(Value{name, type, std::move(bytes)});
        } else {
            it->type = type;
            it->data = std::move(bytes);
        }
        return ERROR_SUCCESS;
    });
}

} // namespace Platform::Registry
