// Pipe messages as the router takes them: any bytes raised to the current
// version and, when they make a valid message, taken apart by its type; the
// result translated down again for clients of the older versions. A message
// that goes down to an older version and back up must carry the same names,
// publisher and user data. The message header as a C caller hands it in is
// read from the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "ipc/IPCMessage.h"
#include "ipc/IPCMessageTranslator.h"
#include "ipc/MessageHeader.h"

namespace {

using Brevant::IPCMessage;

constexpr uint32_t kSessionId = 7;

// What a reader can take out of a message; the fields of other types stay empty.
struct Content {
    bool valid = false;
    uint32_t type = 0;
    // A valid frame's expressions may still start where no entry does.
    bool namesRead = false;
    bool regexesRead = false;
    std::set<std::wstring> names;
    std::set<std::wstring> regexes;
    std::wstring name;
    std::wstring publisher;
    std::wstring userData;
    uint8_t answer = 0;

    bool operator==(const Content&) const = default;
};

Content takeApart(IPCMessage::Bytes bytes) {
    Content content;
    IPCMessage message;
    if (!message.assign(std::move(bytes)) || !message.isValid()) {
        return content;
    }
    content.valid = true;
    content.type = message.type();
    switch (content.type) {
    case IPCMessage::SUBSCRIPTIONS:
        content.namesRead = message.getNames(content.names);
        content.regexesRead = message.getRegexes(content.regexes);
        break;
    case IPCMessage::SENDMESSAGE: {
        Brevant::MessageHeader header;
        FUZZ_CHECK(message.getHeader(header) && message.getMessageName(content.name) &&
                   message.getPublisher(content.publisher) && message.getUserData(content.userData));
        break;
    }
    case IPCMessage::CHECK_SUBSCRIPTION:
        FUZZ_CHECK(message.getName(content.name));
        break;
    case IPCMessage::REQUEST_ACK:
        FUZZ_CHECK(message.getAnswer(content.answer));
        break;
    default:
        break;
    }
    return content;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A header with its session block is taken whole; any other of at least
    // 100 bytes is raised to that form.
    Brevant::MessageHeader header;
    const bool assigned = header.assign(data, size);
    if (size >= Brevant::kMessageHeaderBaseSize) {
        FUZZ_CHECK(assigned && header.extensionType == Brevant::kSessionExtensionType);
        const bool whole = size >= Brevant::kMessageHeaderSize &&
                           data[10] == Brevant::kSessionExtensionType && data[11] == 0;
        const size_t taken = whole ? Brevant::kMessageHeaderSize : Brevant::kMessageHeaderBaseSize;
        FUZZ_CHECK(std::memcmp(&header.messageId, data + 12, taken - 12) == 0);
    }

    const Brevant::IPCMessageTranslator translator;
    IPCMessage::Bytes current;
    if (!translator.translate(IPCMessage::Bytes(data, data + size), IPCMessage::kCurrentVersion, kSessionId,
                              current)) {
        return 0;
    }
    const Content content = takeApart(current);
    if (!content.valid) {
        return 0;
    }
    for (const uint16_t version : {1, 2}) {
        IPCMessage::Bytes older;
        IPCMessage::Bytes back;
        if (translator.translate(IPCMessage::Bytes(current), version, kSessionId, older) &&
            translator.translate(std::move(older), IPCMessage::kCurrentVersion, kSessionId, back)) {
            FUZZ_CHECK(takeApart(std::move(back)) == content);
        }
    }
    return 0;
}
