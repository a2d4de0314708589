// The supervisor library's exports: hosts bind these four by name and get the
// table of entries from CreateObject.
#include <cstdint>

#include "modulehost/PellrowEntries.h"

extern "C" {

// The table for every version up to the library's own; null for newer ones.
__attribute__((visibility("default"))) const PellrowFunctions* CreateObject(uint32_t version) {
    return version <= kPellrowInterfaceVersion ? &Brevant::kPellrowFunctions : nullptr;
}

__attribute__((visibility("default"))) void ReleaseObject(void) {}

__attribute__((visibility("default"))) uint32_t GetVersionNum(void) {
    return kPellrowInterfaceVersion;
}

__attribute__((visibility("default"))) const char* GetVersionStr(void) {
    return kPellrowVersionText;
}

} // extern "C"
