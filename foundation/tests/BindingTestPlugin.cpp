// The plug-in that the DLL-binding tests and the demonstration load: the four
// plug-in exports over a one-entry table. Built without GetVersionNum when
// BINDING_TEST_WITHOUT_VERSION_NUM is set, for the missing-export case.
#include <cstdint>

namespace {

struct BindingTestTable {
    uint32_t (*answer)();
};

uint32_t answer() {
    return 42;
}

const BindingTestTable kTable = {answer};

} // namespace

extern "C" {

// The table for version 1, null for any other.
__attribute__((visibility("default"))) void* CreateObject(uint32_t version) {
    return version == 1 ? const_cast<BindingTestTable*>(&kTable) : nullptr;
}

__attribute__((visibility("default"))) void ReleaseObject() {}

__attribute__((visibility("default"))) const char* GetVersionStr() {
    return "2.1.0";
}

#ifndef BINDING_TEST_WITHOUT_VERSION_NUM
__attribute__((visibility("default"))) uint32_t GetVersionNum() {
    return 2001000;
}
#endif

} // extern "C"
