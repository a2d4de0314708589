#pragma once
// The router's transport: it accepts client processes, gives each a one-byte
// client id (1 to 255; 0 means none) and moves opaque byte messages between
// them and the router. The named-pipe server implements it.
#include <cstdint>
#include <functional>
#include <vector>

#include "ipc/MoveVector.h"

namespace Brevant {

class IPCServerMechanism {
public:
    // A message from a client, on that client's pipe worker; its status is
    // the router's.
    using MessageCallback =
        std::function<uint32_t(unsigned char clientId, MoveVector<unsigned char> message)>;
    // A client was admitted (its process id as the transport learnt it).
    using ConnectCallback = std::function<void(unsigned char clientId, unsigned int processId)>;
    // A client's connection has ended.
    using DisconnectCallback = std::function<void(unsigned char clientId)>;

    virtual uint32_t initialize(MessageCallback messageCallback, ConnectCallback connectCallback,
                                DisconnectCallback disconnectCallback) = 0;
    virtual uint32_t start() = 0;
    virtual uint32_t stop() = 0;
    // lowPriority false writes the message ahead of every low-priority one
    // that has not been started yet. The caller keeps its vector.
    virtual uint32_t sendMessage(unsigned char clientId, const std::vector<unsigned char>& message,
                                 bool lowPriority) = 0;
    virtual uint32_t broadcastMessage(const std::vector<unsigned char>& message) = 0;
    virtual std::vector<unsigned char> getClientIds() = 0;
    // The user id a client's process ran as when it connected; false when the
    // transport does not know it (the client is then nobody's).
    virtual bool getClientUserId(unsigned char clientId, uint32_t& userId) {
        (void)clientId;
        (void)userId;
        return false;
    }
    virtual ~IPCServerMechanism() = default;
};

} // namespace Brevant
