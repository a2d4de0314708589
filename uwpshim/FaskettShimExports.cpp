// The outer face of FaskettShim.dll: the four exports the app bridge binds
// and the three-entry table. This file is compiled into the library alone
// (the library's other code comes from archives, whose symbols stay hidden).
//
// Handles: a handle is a number drawn from a counter that never repeats, not
// the address of its instance, so a handle that was destroyed stays refused
// even when its memory later holds a new instance. The live set maps each
// handle to its instance, shared: a send holds its instance while it runs,
// so a destroy that comes meanwhile refuses further sends at once and frees
// the instance when that send ends. The set is destroyed when the library is
// unloaded, freeing what the caller left (closing their connections, so no
// call from the runtime reaches this library's code afterwards).
//
// No exception leaves an entry: each body runs in a guard whose
// MODULE_STATUS_UNKNOWN_EXCEPTION every entry turns into
// MODULE_STATUS_UNSUCCESSFUL, so callers see only the codes of the table.
// The library writes no log lines: its results are its report.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "abi/FaskettShimFunctions.h"
#include "uwpshim/FaskettShimImpl.h"

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kVersionNumber = 2001000;
constexpr const char kVersionText[] = "2.1.0";

using Brevant::FaskettShimImpl;

class LiveHandles {
public:
    FaskettShimHandle* add(std::shared_ptr<FaskettShimImpl> instance) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uintptr_t handle = ++m_last;
        m_live.emplace(handle, std::move(instance));
        return reinterpret_cast<FaskettShimHandle*>(handle);
    }
    // The instance of a live handle; null for any other.
    std::shared_ptr<FaskettShimImpl> find(FaskettShimHandle* handle) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_live.find(reinterpret_cast<uintptr_t>(handle));
        return found != m_live.end() ? found->second : nullptr;
    }
    // Takes a live handle out of the set; null when it is not live.
    std::shared_ptr<FaskettShimImpl> remove(FaskettShimHandle* handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_live.find(reinterpret_cast<uintptr_t>(handle));
        if (found == m_live.end()) {
            return nullptr;
        }
        std::shared_ptr<FaskettShimImpl> instance = std::move(found->second);
        m_live.erase(found);
        return instance;
    }

private:
    mutable std::mutex m_mutex;
    uintptr_t m_last = 0;                                                   // guarded by m_mutex
    std::unordered_map<uintptr_t, std::shared_ptr<FaskettShimImpl>> m_live; // guarded by m_mutex
};

LiveHandles& liveHandles() {
    static LiveHandles handles;
    return handles;
}

template <typename Body> uint32_t guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

// The table's one failure code for create and destroy.
uint32_t zeroOrUnsuccessful(uint32_t status) {
    return status == MODULE_STATUS_SUCCESS ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL;
}

uint32_t createFaskettShim(FaskettShimHandle** out) {
    if (out == nullptr) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return zeroOrUnsuccessful(guarded([&] {
        *out = liveHandles().add(std::make_shared<FaskettShimImpl>());
        return MODULE_STATUS_SUCCESS;
    }));
}

uint32_t destroyFaskettShim(FaskettShimHandle* handle) {
    if (handle == nullptr) {
        return MODULE_STATUS_SUCCESS;
    }
    return zeroOrUnsuccessful(guarded([&] {
        std::shared_ptr<FaskettShimImpl> instance = liveHandles().remove(handle);
        return instance != nullptr ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL;
    }));
}

uint32_t sendFaskettShimMessage(FaskettShimHandle* handle, const wchar_t* appServiceName,
                                const wchar_t* packageFamilyName, const wchar_t* messageName,
                                const wchar_t* publisher, const wchar_t* userData) {
    if (handle == nullptr || appServiceName == nullptr || packageFamilyName == nullptr ||
        messageName == nullptr || publisher == nullptr || userData == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const uint32_t status = guarded([&] {
        const std::shared_ptr<FaskettShimImpl> instance = liveHandles().find(handle);
        if (instance == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        return instance->send(appServiceName, packageFamilyName, messageName, publisher, userData);
    });
    return status == MODULE_STATUS_UNKNOWN_EXCEPTION ? MODULE_STATUS_UNSUCCESSFUL : status;
}

constexpr FaskettShimFunctions kFunctions = {
    createFaskettShim,
    destroyFaskettShim,
    sendFaskettShimMessage,
};

} // namespace

SHIM_EXPORT const FaskettShimFunctions* CreateObject(uint32_t) {
    return &kFunctions;
}

SHIM_EXPORT void ReleaseObject(const FaskettShimFunctions*) {}

SHIM_EXPORT uint32_t GetVersionNum() {
    return kVersionNumber;
}

SHIM_EXPORT const char* GetVersionStr() {
    return kVersionText;
}
