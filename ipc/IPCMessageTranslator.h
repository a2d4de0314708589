#pragma once
// Converts pipe messages between protocol versions 1, 2 and 3 so the router
// can work in version 3 alone. No state: any thread may call it at once.
#include <cstdint>

#include "ipc/IPCMessage.h"

namespace Brevant {

class IPCMessageTranslator {
public:
    // Translates `message` (consumed either way) into `desiredVersion`. A
    // message already in that version passes unchanged. `sessionId` becomes
    // the session of a SENDMESSAGE raised from version 1 or 2 to 3. False,
    // with a warning and `translated` untouched, when the version or type
    // cannot be translated or the message is malformed.
    bool translate(IPCMessage::Bytes&& message, uint16_t desiredVersion, uint32_t sessionId,
                   IPCMessage::Bytes& translated) const;
};

} // namespace Brevant
