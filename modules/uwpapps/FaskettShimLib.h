#pragma once
// The app bridge's handle on the shim library: finds and loads it (the
// program's folder first, then the install folder) through the
// signature-checked loader, binds its table, makes one shim instance and
// forwards every send to it. Built and destroyed on the host's thread; sends
// come from one thread at a time (the bridge's worker).
#include <memory>

#include "foundation/SharedLibrary.h"
#include "modules/uwpapps/FaskettShim.h"

namespace Brevant {

class FaskettShimLib : public FaskettShim {
public:
    // The shim library: its file name and the folders searched, in order.
    static const LibraryDescriptor& libraryDescriptor();

    // A null library is replaced by one over libraryDescriptor(). Throws
    // ModuleException when the library cannot be loaded (the library's own
    // exception) or the instance cannot be made ("Failed to create
    // FaskettShim instance.").
    explicit FaskettShimLib(std::shared_ptr<SharedLibrary> library = nullptr);
    // Destroys the instance (a failure is logged only), then lets the
    // library go.
    ~FaskettShimLib() override;
    FaskettShimLib(const FaskettShimLib&) = delete;
    FaskettShimLib& operator=(const FaskettShimLib&) = delete;

    // What the table's send returned, unchanged.
    uint32_t send(const wchar_t* appServiceName, const wchar_t* packageFamilyName, const wchar_t* messageName,
                  const wchar_t* publisher, const wchar_t* userData) override;

    // Binds the table and makes the instance: 0, MODULE_STATUS_UNSUCCESSFUL
    // for no table, or the create entry's failure (each logged).
    MODULE_STATUS createInstance();
    // Destroys the instance; handle and table are dropped even when the
    // entry fails (logged). Always 0.
    MODULE_STATUS destroyInstance();

private:
    std::shared_ptr<SharedLibrary> m_library;
    FaskettShimHandle* m_handle = nullptr;
    const FaskettShimFunctions* m_table = nullptr;
};

} // namespace Brevant
