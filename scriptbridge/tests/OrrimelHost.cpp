// A script host's first steps, for the bridge's process tests: in a
// single-threaded apartment it creates COrrimel by the class's registration,
// as a trusted host does ("trusted": through the secure factory) or as plain
// COM does ("plain"), takes the hook and tries dispatch. It prints one line
// per step: "create 0x<HRESULT>", then "hook vt <type>", then late-bound
// "dispatch 0x<HRESULT of GetIDsOfNames> id <DISPID>" and
// "invoke 0x<HRESULT of Invoke> vt <type of the result>".
#include <cstdio>
#include <cstring>

#include "foundation/CodeTrust.h"
#include "scriptbridge/OrrimelInterfaces.h"
#include "win32/Com.h"

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "trusted") != 0 && std::strcmp(argv[1], "plain") != 0)) {
        std::fprintf(stderr, "usage: orrimel-host trusted|plain\n");
        return 1;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return 2;
    }
    IOrrimel* orrimel = nullptr;
    const HRESULT created = TrustedCoCreateInstance(CLSID_Orrimel, nullptr, CLSCTX_INPROC_SERVER,
                                                    IID_IOrrimel, reinterpret_cast<void**>(&orrimel),
                                                    std::strcmp(argv[1], "trusted") == 0 ? TRUE : FALSE);
    std::printf("create 0x%08X\n", static_cast<unsigned>(created));
    if (SUCCEEDED(created)) {
        VARIANT hook;
        VariantInit(&hook);
        orrimel->GetQvStanwickHook(&hook);
        std::printf("hook vt %u\n", static_cast<unsigned>(hook.vt));
        VariantClear(&hook);
        wchar_t name[] = L"GetQvStanwickHook";
        LPOLESTR names[] = {name};
        DISPID id = 0;
        const HRESULT named = orrimel->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id);
        std::printf("dispatch 0x%08X id %d\n", static_cast<unsigned>(named), static_cast<int>(id));
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        VARIANT result;
        VariantInit(&result);
        const HRESULT invoked =
            orrimel->Invoke(id, IID_NULL, 0x409, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
        std::printf("invoke 0x%08X vt %u\n", static_cast<unsigned>(invoked),
                    static_cast<unsigned>(result.vt));
        VariantClear(&result);
        orrimel->Release();
    }
    CoUninitialize();
    return 0;
}
