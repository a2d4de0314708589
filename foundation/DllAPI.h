#pragma once
// The seam of the DLL calls that binding a plug-in makes: a trusted load
// (signature first), export lookup, trust check, free and the lookup of an
// already loaded module. No state; any thread; a test replaces it by a
// subclass.
#include <string>

#include "win32/WinTypes.h"

namespace Brevant {

class DllAPI {
public:
    DllAPI() = default;
    virtual ~DllAPI() = default;

    // Loads the file through the code-trust loader, which checks its
    // signature before it loads it. `*module` is the handle, or null on
    // failure; false then, with "LoadLibrary Failed. GLE: %lu" logged (the
    // last error is the trust check's result for a refused file). False
    // without a log line for a null `module`.
    virtual bool loadLibrary(const std::wstring& path, HMODULE* module);
    virtual FARPROC getProcAddress(HMODULE module, const char* name);
    // True exactly when the code-trust check accepts the file; false for an
    // empty path.
    virtual bool verifyTrust(const std::wstring& path);
    virtual bool freeLibrary(HMODULE module);
    // GetModuleHandleExW: with flags 0 a found module gains a reference that
    // freeLibrary drops.
    virtual bool getModuleHandleEx(DWORD flags, LPCWSTR moduleName, HMODULE* module);

    // One file from the look-up to the load: opened once for trust
    // (win32/Trust.h; null with the last error), then whatever is read of it
    // and the load itself use that open file. closeFile ends it.
    virtual HANDLE openFile(const std::wstring& path);
    virtual bool closeFile(HANDLE file);
    // loadLibrary over the open file (the same log line on failure).
    virtual bool loadLibraryFromFile(HANDLE file, HMODULE* module);
    // The module loaded already from that very file (same path, same file),
    // with a reference freeLibrary drops; false when there is none.
    virtual bool getLoadedModule(HANDLE file, HMODULE* module);
};

} // namespace Brevant
