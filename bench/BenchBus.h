#pragma once
// The bus as every benchmark program meets it: "Stanlow.dll" loaded from the
// program's folder and bound through its function table, and the service's
// router (the named-pipe server under the IPC router) in a process of its own.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "abi/StanlowFunctions.h"
#include "bench/BenchProcess.h"
#include "ipc/IPCServer.h"
#include "ipc/NamedPipeServer.h"

namespace BenchBus {

struct Bus {
    void* library = nullptr;
    const StanlowFunctions* table = nullptr;
    StanlowHandle* handle = nullptr;
};

// A bus handle of the engine beside this program; leaves the process when
// there is none.
inline Bus openBus() {
    Bus b;
    const std::string program = BenchProcess::programPath();
    const std::string path = program.substr(0, program.rfind('/')) + "/Stanlow.dll";
    b.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (b.library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        std::exit(1);
    }
    auto createObject = reinterpret_cast<StanlowCreateObjectFunction>(dlsym(b.library, "CreateObject"));
    b.table = createObject != nullptr ? createObject(STANLOW_INTERFACE_VERSION) : nullptr;
    if (b.table == nullptr || b.table->StanlowCreate(&b.handle) != 0) {
        std::fprintf(stderr, "cannot create a bus handle\n");
        std::exit(1);
    }
    return b;
}

// The router's process: prints "ready" once it serves, and stops when its
// stdin ends (the benchmark closed it or went away).
inline int runRouter() {
    auto transport = std::make_shared<Brevant::NamedPipeServer>();
    auto router = std::make_shared<Brevant::IPCServer>(transport);
    if (router->initialize() != 0 || router->start() != 0) {
        std::fprintf(stderr, "bench: the router did not start\n");
        return 2;
    }
    if (write(1, "ready\n", 6) != 6) {
        return 2;
    }
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    router->stop();
    return 0;
}

} // namespace BenchBus
