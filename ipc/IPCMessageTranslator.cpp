/*
 * Converts frames of the pipe between versions 1, 2 and 3. translate checks both versions, hands a
 * frame that already has the desired version on unchanged, and dispatches by type to one
 * converter. Version-1 frames are read and written through IPCMessageV1::Frame and the JSON
 * definitions, and binary frames through IPCMessage. A converter fills translated only when it
 * returns true.
 */
#include "ipc/IPCMessageTranslator.h"

#include <cstring>
#include <set>
#include <string>

#include "diagnostics/Logging.h"
#include "ipc/IPCMessageV1.h"
#include "ipc/JSONFormatter.h"

// Headers of 100 bytes (versions 1 and 2) are only ever read as 100 bytes:
// each is copied over the header template and raised with the bounded
// MessageHeader::assign, so a header whose extensionType claims a session
// block it does not carry cannot make a read reach past its frame.

namespace Brevant {

namespace {

using Bytes = IPCMessage::Bytes;
using SendDefinition = IPCMessageV1::SendMessageDefinition<JSONFormatter>;
using SubscriptionsDefinition = IPCMessageV1::MessageSubscriptionsDefinition<JSONFormatter>;

// The source and function names given with every warning below.
constexpr wchar_t kSourceFile[] = L"IPCMessageTranslator";
constexpr wchar_t kFunction[] = L"Brevant::IPCMessageTranslator::translate";

// Needs 2 bytes; translate checks the size before calling this or typeOf.
uint16_t versionOf(const Bytes& bytes) {
    uint16_t version = 0;
    std::memcpy(&version, bytes.data(), sizeof(version));
    return version;
}

// The type is a u32 at byte 2 in all three versions.
uint32_t typeOf(const Bytes& bytes) {
    uint32_t type = 0;
    std::memcpy(&type, bytes.data() + 2, sizeof(type));
    return type;
}

// CONNECT and DISCONNECT.
bool translateHeader(Bytes&& input, uint16_t from, uint16_t to, Bytes& translated) {
    // A version-1 header becomes a fresh 8-byte header: the type is copied and the transaction id
    // is 0.
    if (from == 1) {
        IPCMessage message = IPCMessage::create();
        message.setVersion(to);
        message.setType(typeOf(input));
        translated = message.takeBytes();
        return true;
    }
    // Binary input must reach its transaction id; translate has only checked the size against the
    // version-1 header.
    if (input.size() < IPCMessage::kHeaderSize) {
        if (to == 1) {
            ETWLogging::WriteHere(
                ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
                L"Failed to translate header from version 2 to version 1. Invalid message format.");
        } else {
            ETWLogging::WriteHere(
                ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
                L"Failed to translate header from version %d to version %d. Invalid message format.",
                static_cast<int>(from), static_cast<int>(to));
        }
        return false;
    }
    // Only the type survives into a version-1 frame.
    if (to == 1) {
        IPCMessageV1::Frame frame;
        frame.type = typeOf(input);
        translated = frame.write();
        return true;
    }
    // Between 2 and 3 the header is the same, so only the version field changes; any bytes after
    // the header stay.
    std::memcpy(input.data(), &to, sizeof(to));
    translated = std::move(input);
    return true;
}

bool translateSubscriptions(Bytes&& input, uint16_t from, uint16_t to, Bytes& translated) {
    // The subscription body is the same in versions 2 and 3: the version is rewritten and the body
    // is not checked.
    if (from != 1 && to != 1) {
        if (input.size() < IPCMessage::kHeaderSize) {
            ETWLogging::WriteHere(
                ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
                L"Failed to translate subscription message from version %d to version %d. Invalid message "
                L"format.",
                static_cast<int>(from), static_cast<int>(to));
            return false;
        }
        std::memcpy(input.data(), &to, sizeof(to));
        translated = std::move(input);
        return true;
    }
    if (to == 1) {
        IPCMessage message;
        // Binary to version 1: the frame must be valid before its entries are read.
        if (!message.assign(std::move(input)) || !message.isValid()) {
            ETWLogging::WriteHere(
                ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
                L"Failed to translate subscription message from version 2 to version 1. Invalid message "
                L"format.");
            return false;
        }
        std::set<std::wstring> names;
        std::set<std::wstring> regexes;
        if (!message.getNames(names) || !message.getRegexes(regexes)) {
            ETWLogging::WriteHere(
                ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
                L"Failed to translate subscription message from version 2 to version 1. Failed to get "
                L"subscriptions.");
            return false;
        }
        // The sets are serialized in sorted order with duplicates removed, not in the frame's
        // order.
        SubscriptionsDefinition definition;
        for (const auto& name : names) {
            definition.addName(name);
        }
        for (const auto& regex : regexes) {
            definition.addRegex(regex);
        }
        IPCMessageV1::Frame frame;
        frame.type = IPCMessage::SUBSCRIPTIONS;
        frame.body = definition.serialize();
        translated = frame.write();
        return true;
    }
    IPCMessageV1::Frame frame;
    SubscriptionsDefinition definition;
    // Version 1 to binary: to is 2 or 3 here, since translate never calls this with equal
    // versions.
    if (!IPCMessageV1::Frame::read(input, frame) || !definition.parse(frame.body)) {
        ETWLogging::WriteHere(
            ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
            L"Failed to translate subscription message from version 1 to version 2. Invalid message format.");
        return false;
    }
    std::set<std::wstring> names;
    std::set<std::wstring> regexes;
    if (!definition.getSubscriptions(names, regexes)) {
        ETWLogging::WriteHere(
            ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
            L"Failed to translate subscription message from version 1 to version 2. Failed to get "
            L"subscriptions.");
        return false;
    }
    IPCMessage message;
    // Builds a 20-byte version-3 SUBSCRIPTIONS frame; any entry refused, for example a text over
    // 65535 bytes, fails the whole translation.
    message.makeSubscriptions();
    for (const auto& name : names) {
        if (!message.addName(name)) {
            ETWLogging::WriteHere(
                ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
                L"Failed to translate subscription message from version 1 to version 2. Invalid "
                L"message format.");
            return false;
        }
    }
    for (const auto& regex : regexes) {
        if (!message.addRegex(regex)) {
            ETWLogging::WriteHere(
                ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
                L"Failed to translate subscription message from version 1 to version 2. Invalid "
                L"message format.");
            return false;
        }
    }
    // Set last; the layout is the same in both binary versions.
    message.setVersion(to);
    translated = message.takeBytes();
    return true;
}

// The parts of a bus message, whichever version carried them.
struct SendParts {
    MessageHeader header = MessageHeader::makeTemplate();
    std::wstring messageName;
    std::wstring publisher;
    std::wstring userData;
};

// First reads the parts in the source version, then adjusts the header's session block, then
// writes the parts in the target version.
bool translateSendMessage(Bytes&& input, uint16_t from, uint16_t to, uint32_t sessionId, Bytes& translated) {
    const int fromVersion = from;
    const int toVersion = to;
    SendParts parts;
    if (from == 1) {
        IPCMessageV1::Frame frame;
        SendDefinition definition;
        if (!IPCMessageV1::Frame::read(input, frame) || !definition.parse(frame.body)) {
            ETWLogging::WriteHere(
                ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
                L"Failed to translate send message from version %d to version %d. Invalid message format.",
                fromVersion, toVersion);
            return false;
        }
        if (!definition.getMessageName(parts.messageName) || !definition.getPublisher(parts.publisher) ||
            !definition.getUserData(parts.userData)) {
            ETWLogging::WriteHere(
                ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
                L"Failed to translate send message from version %d to version %d. Failed to get all "
                L"properties.",
                fromVersion, toVersion);
            return false;
        }
        parts.header = definition.getHeader();
    } else {
        IPCMessage message;
        // Binary input is checked in full; getHeader then copies 100 or 108 bytes, as headerLength
        // gives.
        if (!message.assign(std::move(input)) || !message.isValid()) {
            ETWLogging::WriteHere(
                ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
                L"Failed to translate send message from version %d to version %d. Invalid message format.",
                fromVersion, toVersion);
            return false;
        }
        if (!message.getHeader(parts.header) || !message.getMessageName(parts.messageName) ||
            !message.getPublisher(parts.publisher) || !message.getUserData(parts.userData)) {
            ETWLogging::WriteHere(
                ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
                L"Failed to translate send message from version %d to version %d. Failed to get all "
                L"properties.",
                fromVersion, toVersion);
            return false;
        }
    }

    // From 3, to 1 or 2: the session block is dropped and the size shrinks by the difference of
    // the two forms, 108 − 100 = 8.
    if (from == 3) {
        // Down to the 100-byte form.
        parts.header.extensionType = kNoExtensionType;
        parts.header.size -= kMessageHeaderSize - kMessageHeaderBaseSize;
    } else if (to == 3) {
        // Only the first 100 bytes came over the wire; a claimed session block
        // is not there and the header is taken as the 100-byte form.
        const MessageHeader carried = parts.header;
        parts.header.assign(&carried, kMessageHeaderBaseSize);
        parts.header.nextType = kNoExtensionType;
        parts.header.length = sizeof(SessionExtension);
        // The session id the caller passed becomes the frame's session.
        parts.header.sessionId = sessionId;
    } else if (to == 2) {
        // A version-1 header that claims a session block carries none: it goes
        // on in the 100-byte form version 2 requires.
        parts.header.extensionType = kNoExtensionType;
    }

    if (to == 1) {
        SendDefinition definition;
        definition.setHeader(parts.header);
        definition.setMessageName(parts.messageName);
        definition.setPublisher(parts.publisher);
        definition.setUserData(parts.userData);
        IPCMessageV1::Frame frame;
        frame.type = IPCMessage::SENDMESSAGE;
        frame.body = definition.serialize();
        translated = frame.write();
        return true;
    }
    // makeSendMessage gives 18 bytes with headerLength 0. The version is set before the header
    // goes in, and version 3 gets the full 108 bytes. && stops at the first setter that refuses.
    IPCMessage message;
    message.makeSendMessage();
    message.setVersion(to);
    const bool written = (to == 3 ? message.setFullHeader(parts.header) : message.setHeader(parts.header)) &&
                         message.setMessageName(parts.messageName) && message.setPublisher(parts.publisher) &&
                         message.setUserData(parts.userData);
    if (!written) {
        ETWLogging::WriteHere(
            ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
            L"Failed to translate send message from version %d to version %d. Invalid message format.",
            fromVersion, toVersion);
        return false;
    }
    translated = message.takeBytes();
    return true;
}

} // namespace

bool IPCMessageTranslator::translate(IPCMessage::Bytes&& message, uint16_t desiredVersion, uint32_t sessionId,
                                     IPCMessage::Bytes& translated) const {
    // The caller's bytes are taken in every case, including failure.
    Bytes input = std::move(message);
    if (desiredVersion < 1 || desiredVersion > 3) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Failed to translate message. Desired version is not supported.");
        return false;
    }
    // The version and type are read only after this size check.
    if (input.size() < IPCMessageV1::kHeaderSize) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Failed to translate message. Invalid header.");
        return false;
    }
    const uint16_t version = versionOf(input);
    if (version == 0 || version > 3) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Failed to translate message. Invalid version.");
        return false;
    }
    // Equal versions pass through untouched, of any type and without checks.
    if (version == desiredVersion) {
        translated = std::move(input);
        return true;
    }
    switch (typeOf(input)) {
    case IPCMessage::SUBSCRIPTIONS:
        return translateSubscriptions(std::move(input), version, desiredVersion, translated);
    case IPCMessage::SENDMESSAGE:
        return translateSendMessage(std::move(input), version, desiredVersion, sessionId, translated);
    case IPCMessage::CONNECT:
    case IPCMessage::DISCONNECT:
        return translateHeader(std::move(input), version, desiredVersion, translated);
    // Other types, such as CHECK_SUBSCRIPTION or REQUEST_ACK, are not translated even between
    // versions 2 and 3.
    default:
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Failed to translate message. Invalid type.");
        return false;
    }
}

} // namespace Brevant
