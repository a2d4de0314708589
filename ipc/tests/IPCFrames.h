/*
 * Builds the raw bytes of pipe frames for the router's tests. A version-1 frame is put together by
 * hand from a fixed header and UTF-16LE JSON. Subscription and check frames go through
 * IPCMessage's own builders and are taken out as bytes. A builder call that fails is reported
 * through a gtest EXPECT, so the test fails, but the frame is still returned.
 */
#pragma once
// Pipe messages for the router's tests, built the way clients write them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/IPCMessage.h"
#include "ipc/tests/WireBytes.h"
#include "win32/Strings.h"

namespace IPCFrames {

using Bytes = Brevant::IPCMessage::Bytes;

// Copies the UTF-16LE string, one char per byte, into the message's byte type.
inline Bytes utf16(const std::wstring& text) {
    const std::string bytes = Platform::toUtf16Le(text);
    return Bytes(bytes.begin(), bytes.end());
}

// A version-1 message: its 6-byte header, then the JSON text.
inline Bytes v1Frame(uint32_t type, const std::wstring& json) {
    // The header starts with version byte 01; bytes 2 to 5 then take the type in host byte order,
    // through memcpy so alignment does not matter. For example, type 5 on a little-endian machine
    // gives 01 00 05 00 00 00.
    Bytes head = WireBytes::hex("01 00 00 00 00 00");
    std::memcpy(head.data() + 2, &type, sizeof(type));
    return WireBytes::concat({head, utf16(json)});
}

inline Bytes subscriptionsFrame(uint16_t version, uint16_t transactionId,
                                const std::vector<std::wstring>& names,
                                const std::vector<std::wstring>& expressions = {}) {
    Brevant::IPCMessage message;
    message.makeSubscriptions();
    for (const auto& name : names) {
        EXPECT_TRUE(message.addName(name));
    }
    for (const auto& expression : expressions) {
        EXPECT_TRUE(message.addRegex(expression));
    }
    // Version and transaction id are set after the names and expressions have been added.
    message.setVersion(version);
    message.setTransactionId(transactionId);
    return message.takeBytes();
}

inline Bytes checkFrame(uint16_t transactionId, const std::wstring& name, uint16_t version = 3) {
    Brevant::IPCMessage message;
    message.makeCheckSubscription();
    EXPECT_TRUE(message.setName(name));
    message.setVersion(version);
    message.setTransactionId(transactionId);
    return message.takeBytes();
}

} // namespace IPCFrames
