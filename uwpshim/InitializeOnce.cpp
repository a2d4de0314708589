/*
 * A once-only set-up whose only step records kStatusSuccess, so every call returns that.
 */
#include "uwpshim/InitializeOnce.h"

#include <mutex>

#include "foundation/CQvCryptoRandomWin.h"

namespace QvCryptoLib {

DWORD InitializeOnce() {
    static std::once_flag once;
    static DWORD status = kStatusSuccess;
    std::call_once(once, [] { status = kStatusSuccess; });
    return status;
}

} // namespace QvCryptoLib
