#pragma once
// The libraries the shim library needs loaded before it, taken from the
// install folder. A Windows build names the compiler's runtime libraries
// here; on Linux the dynamic linker brings the C++ runtime with the shim, so
// the list is empty and the load loop runs over nothing (docs/app-services.md).
#include <string>
#include <vector>

#include "foundation/ModuleStatus.h"
#include "win32/WinTypes.h"

namespace Brevant {

// The seam of the loop's two calls; any thread.
class RuntimeLoader {
public:
    virtual ~RuntimeLoader() = default;
    // LoadLibraryA: null when the load failed.
    virtual HMODULE loadLibrary(const char* path);
    virtual DWORD lastError();
};

// The install folder as narrow (UTF-8) text from HKLM
// "SOFTWARE\OSTREL\TESRIN", value "Install Dir" (REG_SZ, or REG_EXPAND_SZ
// taken unexpanded), into a buffer of at least 261 bytes. False, with the
// buffer emptied, when the key or value cannot be read, has another type, or
// does not fit 260 bytes with its terminating zero.
bool getInstallDirectory(char* buffer);

// The libraries to load, in order: none here.
const std::vector<std::string>& runtimeLibraries();

// Loads each library from the install folder (by bare name when the folder
// cannot be read); the loaded ones stay loaded. At the first failure: Error
// "Failed to load %hs. GLE: %lu." with the file name and
// MODULE_STATUS_UNSUCCESSFUL.
MODULE_STATUS loadRuntimeLibraries(const std::vector<std::string>& names, RuntimeLoader& loader);

} // namespace Brevant
