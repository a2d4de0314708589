#pragma once
// One DLL loaded by absolute path and released again: the module handle, a
// check of the file before it is loaded, and the optional reference exports
// "DllAddRef" (after loading) and "DllRelease" (before unloading). One owner
// thread.
#include <string>

#include "win32/WinTypes.h"

namespace Halvard {

class CDllWrapperBase {
public:
    CDllWrapperBase() = default;
    // The check of the opened file about to be loaded (the very file the load
    // maps): 0 lets the load go on, any other value is the load's result.
    // No objection here.
    virtual DWORD CheckFile(HANDLE file);
    // Calls "DllRelease" when exported, then unloads.
    virtual ~CDllWrapperBase();
    CDllWrapperBase(const CDllWrapperBase&) = delete;
    CDllWrapperBase& operator=(const CDllWrapperBase&) = delete;

    // 0 when loaded (or loaded already); 87 for a path that is not absolute;
    // the check's objection; else the system error of opening or loading.
    // Calls "DllAddRef" when exported, keeping the last error as it was.
    DWORD Load(const std::wstring& path);
    HMODULE Module() const { return m_module; }

protected:
    HMODULE m_module = nullptr;
};

} // namespace Halvard
