#include "modules/session/QvWinGorsey.h"

#include "win32/WinError.h"

namespace Ostrel {

HRESULT QvWinGorsey::RegisterSystemEvents() {
    return S_OK;
}

HRESULT QvWinGorsey::UnRegisterSystemEvents() {
    return S_OK;
}

} // namespace Ostrel
