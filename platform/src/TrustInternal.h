#pragma once
// What the platform's own code-trust users (activation of COM servers) read
// of the trust state that platform/src/Trust.cpp keeps (internal).
#include <string>

namespace Platform {

// The anchors PlatformSetCodeTrustAnchors registered; false when none are.
bool codeTrustAnchors(std::string& codeSigning, std::string& timeStamp);

} // namespace Platform
