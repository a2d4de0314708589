#include "com/ComBuiltIns.h"

// The registrations sit in fixed tables filled while the runtime loads, by
// the registrars of the facilities above com/; nothing is added afterwards,
// so lookups from any thread read them without a lock. The tables need no
// destruction and their class objects are never released, so activation on
// a runtime thread still finds them while the process exits.
#include <cstdlib>
#include <string_view>

#include "kernel/PlatformLog.h"

namespace Platform::Com {
namespace {

struct ClassRow {
    CLSID clsid;
    IClassFactory* factory;
};

struct TypeLibraryRow {
    GUID libid;
    WORD major;
    WORD minor;
    BuiltInTypeLibrary::Make make;
};

constexpr size_t kCapacity = 16;

ClassRow g_classes[kCapacity];
size_t g_classCount = 0;
TypeLibraryRow g_typeLibraries[kCapacity];
size_t g_typeLibraryCount = 0;

[[noreturn]] void registrationFailed(std::wstring_view what) noexcept {
    logLine(kPlatformLogPrefix, what);
    std::abort();
}

} // namespace

BuiltInClass::BuiltInClass(const ATL::AtlObjectMapEntry& entry) noexcept {
    if (g_classCount == kCapacity) {
        registrationFailed(L"more built-in classes than the table holds");
    }
    void* made = nullptr;
    if (FAILED(entry.createClassObject(reinterpret_cast<void*>(entry.createInstance), IID_IClassFactory,
                                       &made))) {
        registrationFailed(L"a built-in class object could not be made");
    }
    g_classes[g_classCount++] = {*entry.clsid, static_cast<IClassFactory*>(made)};
}

BuiltInTypeLibrary::BuiltInTypeLibrary(const GUID& libid, WORD major, WORD minor, Make make) noexcept {
    if (g_typeLibraryCount == kCapacity) {
        registrationFailed(L"more built-in type libraries than the table holds");
    }
    g_typeLibraries[g_typeLibraryCount++] = {libid, major, minor, make};
}

IClassFactory* builtInClassFactory(REFCLSID clsid) noexcept {
    for (size_t i = 0; i < g_classCount; ++i) {
        if (IsEqualCLSID(clsid, g_classes[i].clsid)) {
            return g_classes[i].factory;
        }
    }
    return nullptr;
}

std::shared_ptr<const TypeLib::Library> builtInTypeLibrary(REFGUID libid, WORD major, WORD minor) {
    for (size_t i = 0; i < g_typeLibraryCount; ++i) {
        const TypeLibraryRow& row = g_typeLibraries[i];
        if (IsEqualGUID(libid, row.libid) && major == row.major && minor <= row.minor) {
            return row.make();
        }
    }
    return nullptr;
}

} // namespace Platform::Com
