#pragma once
// The crypto library's one-time process initialisation.
#include "win32/WinTypes.h"

namespace QvCryptoLib {

// Runs the library's set-up once per process, safe from any thread; users
// call it before their first HMAC or key derivation and give up on a
// failure. There is nothing to set up on this platform: kStatusSuccess.
DWORD InitializeOnce();

} // namespace QvCryptoLib
