// Loads Korvane.dll the way a host does and makes one module, optionally
// after putting plain libsqlite3 into the process's global scope first.
// Usage: KorvaneLoadProbe <Korvane.dll> [<libsqlite3 to load first>]
// Prints the status of the module's creation and, once the module is
// destroyed and the library closed, whether Korvane.dll or SQLCipher is still
// mapped; exits 0 when it could ask.
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "abi/ModuleFunctions.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    if (argc > 2 && ::dlopen(argv[2], RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        std::printf("no %s\n", argv[2]);
        return 3;
    }
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("%s\n", ::dlerror());
        return 4;
    }
    const auto create = reinterpret_cast<ModuleCreateObjectFunction>(::dlsym(library, "CreateObject"));
    if (create == nullptr) {
        return 5;
    }
    const ModuleFunctions* table = create(0);
    ModuleHandle* handle = nullptr;
    const MODULE_STATUS status = table->NewModule(&handle, L"Korvane");
    std::printf("%08x\n", status);
    std::fflush(stdout);
    if (handle != nullptr) {
        table->DestroyModule(handle);
    }
    ::dlclose(library);
    std::ifstream maps("/proc/self/maps");
    bool mapped = false;
    for (std::string line; std::getline(maps, line);) {
        mapped = mapped || line.find("Korvane.dll") != std::string::npos ||
                 line.find("libsqlcipher") != std::string::npos;
    }
    std::printf("%s\n", mapped ? "mapped" : "unmapped");
    return 0;
}
