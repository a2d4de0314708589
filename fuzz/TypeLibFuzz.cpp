// The type library note's descriptor as LoadTypeLib reads it from a module
// file. A descriptor that is read writes back to exactly its own bytes, and
// the objects over it answer every type's attributes, members and names.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "com/TypeLibFormat.h"
#include "com/TypeLibObjects.h"
#include "fuzz/FuzzSupport.h"

namespace {

void walk(ITypeLib* library) {
    const UINT count = library->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        ITypeInfo* info = nullptr;
        FUZZ_CHECK(library->GetTypeInfo(i, &info) == S_OK);
        TYPEATTR* type = nullptr;
        FUZZ_CHECK(info->GetTypeAttr(&type) == S_OK);
        for (UINT f = 0; f < type->cFuncs; ++f) {
            FUNCDESC* function = nullptr;
            FUZZ_CHECK(info->GetFuncDesc(f, &function) == S_OK);
            BSTR names[65] = {};
            UINT found = 0;
            FUZZ_CHECK(info->GetNames(function->memid, names, 65, &found) == S_OK);
            FUZZ_CHECK(found >= 1);
            MEMBERID ids[65] = {};
            FUZZ_CHECK(info->GetIDsOfNames(names, found, ids) == S_OK);
            FUZZ_CHECK(ids[0] == function->memid);
            for (UINT n = 0; n < found; ++n) {
                SysFreeString(names[n]);
            }
            info->ReleaseFuncDesc(function);
        }
        info->ReleaseTypeAttr(type);
        info->Release();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Platform::TypeLib;
    auto library = std::make_shared<Library>();
    std::string why;
    if (parse(data, size, *library, why) != Status::Ok) {
        return 0;
    }
    const std::vector<unsigned char> again = serialize(*library);
    FUZZ_CHECK(again == std::vector<unsigned char>(data, data + size));
    ITypeLib* object = nullptr;
    FUZZ_CHECK(makeTypeLib(library, &object) == S_OK);
    walk(object);
    object->Release();
    return 0;
}
