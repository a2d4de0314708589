#pragma once
// The bus reached by loading the bus library itself: owns the library, one bus handle and the shim
// that does the work, for its whole life. Construction and destruction belong to one owner; the
// forwarders may be called from any thread.
#include <cstdint>
#include <memory>
#include <string>

#include "abi/StanlowFunctions.h"
#include "busclient/StanlowShim.h"
#include "foundation/OSInfoProxy.h"
#include "foundation/RegistryAPI.h"
#include "foundation/SharedLibrary.h"
#include "foundation/ShlObjAPI.h"

namespace Brevant {

class StanlowLib : public StanlowShim {
public:
    using OSInfo = Halvard::internal::OSInfoProxy<Halvard::WinOSVersionAPI>;

    // A null library: the bus library is found through the default search list (or the registry
    // fallback when that list has no folder) and loaded with signature checking. A null shim: a
    // StanlowShimImpl over the new handle. Throws ModuleException when the library cannot be loaded,
    // gives no table for the interface version, or refuses a handle; nothing stays behind then.
    explicit StanlowLib(std::shared_ptr<SharedLibrary> library = nullptr,
                        std::shared_ptr<StanlowShim> shim = nullptr);
    // Releases the shim, then the handle (a failure is only logged), then the library.
    ~StanlowLib() override;
    StanlowLib(const StanlowLib&) = delete;
    StanlowLib& operator=(const StanlowLib&) = delete;

    MODULE_STATUS publish(const std::shared_ptr<Message>& message, bool activeSession) override;
    MODULE_STATUS request(const std::shared_ptr<Message>& message, uint64_t key, ReplyFunction* replyFunction,
                          uint64_t timeoutMs, bool activeSession) override;
    MODULE_STATUS releaseReplyCallback() override;
    int32_t subscribe(const std::wstring& messageName, MessageFunction* function) override;
    int32_t subscribeFilter(const std::wstring& pattern, MessageFunction* function) override;
    MODULE_STATUS unsubscribe(int32_t subscriptionId) override;

    // "Stanlow.dll" in "$(App.Folder)", then "$(Tessaril.InstallDir)".
    static const LibraryDescriptor& defaultDescriptor();
    // "Stanlow.dll" in the install folder the registry names, else in the common program files
    // folder's "Ostrel\Tessaril". Null seams are replaced by default ones.
    static LibraryDescriptor loadFromRegistry(std::shared_ptr<RegistryAPI> registry = nullptr,
                                              std::shared_ptr<OSInfo> osInfo = nullptr,
                                              std::shared_ptr<Halvard::ShlObjAPI> shell = nullptr);

private:
    void releaseHandle() noexcept;

    std::shared_ptr<SharedLibrary> m_library;
    std::shared_ptr<StanlowShim> m_shim;
    StanlowHandle* m_handle = nullptr;
    const StanlowFunctions* m_table = nullptr;
};

} // namespace Brevant
