#pragma once
// Loads, binds and frees DLLs for Brevant::SharedLibrary, each call in a
// guard so that nothing a seam throws escapes. No state of its own; any
// thread.
#include <memory>
#include <string>

#include "foundation/DllAPI.h"
#include "win32/WinTypes.h"

namespace Brevant {

class DllLoader {
public:
    // A null seam is replaced by a default one.
    explicit DllLoader(std::shared_ptr<DllAPI> dllApi = nullptr);
    virtual ~DllLoader();

    // A module the process has loaded already (the same file) is handed out
    // again with one more reference, without a second trust check; any other
    // file is loaded through the trusted load. Every true result is matched
    // by one freeLibrary. False (and logged) for a null `module` or a failed
    // load; `*module` is written on success only.
    virtual bool loadDLL(const std::wstring& path, HMODULE* module);
    // Opens `path` once for everything a caller reads before the load (its
    // version) and for the load; null (logged) when it cannot be opened.
    // closeDLL ends it; the module, once loaded, does not need it.
    virtual HANDLE openDLL(const std::wstring& path);
    virtual void closeDLL(HANDLE file);
    // loadDLL over a file openDLL opened: a module loaded already from that
    // very file is handed out again without a second trust check, else that
    // open file is checked and loaded, never the path again.
    virtual bool loadDLL(HANDLE file, HMODULE* module);
    // The export's address, or null (logged at Warning).
    virtual FARPROC getProcAddress(HMODULE module, const char* name);
    virtual bool freeLibrary(HMODULE module);

private:
    std::shared_ptr<DllAPI> m_dllApi;
};

} // namespace Brevant
