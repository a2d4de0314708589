/*
 * Forwards the known-folder lookup unchanged to the platform's function; virtual, so overridable.
 */
#include "foundation/ShlObjAPI.h"

namespace Halvard {

HRESULT ShlObjAPI::SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) {
    return ::SHGetKnownFolderPath(id, flags, token, path);
}

} // namespace Halvard
