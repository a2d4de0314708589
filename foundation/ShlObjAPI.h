#pragma once
// The seam of the known-folder lookup: forwards to the platform's
// SHGetKnownFolderPath unchanged (the caller frees the path with
// CoTaskMemFree). Stateless; any thread.
#include "win32/Com.h"
#include "win32/Paths.h"

namespace Halvard {

class ShlObjAPI {
public:
    ShlObjAPI() = default;
    virtual ~ShlObjAPI() = default;

    virtual HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);
};

} // namespace Halvard
