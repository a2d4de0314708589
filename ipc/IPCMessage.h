#pragma once
// One message on the service's pipe: the whole frame (header and body) in one
// byte vector, handed on by move from the pipe's read buffer to the router or
// the IPC client and into the write queue; nothing copies it. Versions 2 and 3
// are binary; version 1 carries JSON text and is taken apart by the
// translator only. No lock: one holder at a time.
//
// Every byte comes from another process. Each reader first checks the frame
// and then bounds every read by the frame's end, so no length or count field,
// however it disagrees with the entries, can make a reader go past it.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ipc/MessageHeader.h"

namespace Brevant {

class IPCMessage {
public:
    using Bytes = std::vector<uint8_t>;

    // Header of versions 2 and 3 (little-endian): u16 version at 0, u32 type
    // at 2, u16 transactionId at 6. Version 1 has the first two only.
    static constexpr size_t kHeaderSize = 8;
    static constexpr size_t kV1HeaderSize = 6;
    static constexpr uint16_t kCurrentVersion = 3;

    enum Type : uint32_t {
        SUBSCRIPTIONS = 1,      // the client's whole subscription set
        SENDMESSAGE = 2,        // one bus message
        CONNECT = 3,            // header only
        DISCONNECT = 4,         // header only
        SUBSCRIBE_ACK = 5,      // header only, versions 2 and 3
        CHECK_SUBSCRIPTION = 6, // versions 2 and 3
        REQUEST_ACK = 7,        // versions 2 and 3
        // Between a bus engine that keeps the router's answers to its checks
        // and the router, version 3 only; nobody else sends or receives them.
        KEEP_ANSWERS = 16,    // header only: the engine keeps answers
        CHECK_ANSWER = 17,    // the answer to a check, with the change count it was computed under
        ANSWERS_CHANGED = 18, // kept answers may be wrong from this change count on
    };

    // Subscription body, after the header: u16 nameCount, u32 namesBytes,
    // u16 regexCount, u32 regexBytes, then the name entries and the
    // expression entries, each a u16 byte length and that many bytes of
    // UTF-16LE text.
    static constexpr size_t kSubscriptionsFixedSize = 12;
    // Send-message body: u16 headerLength (100 in version 2, 108 in 3), u16
    // nameLength, u16 publisherLength, u32 userDataLength, the message header,
    // then name, publisher and user data back to back.
    static constexpr size_t kSendMessageFixedSize = 10;
    // The longest SENDMESSAGE frame the bus carries: what the service holds
    // for one client at most (NamedPipeServerLimits::queuedBytesPerClient),
    // so one message can never make the service drop a client that reads. A
    // bus engine refuses a longer message when it is published, and the
    // router drops one that arrives.
    static constexpr size_t kMaxSendMessageSize = size_t{64} << 20;
    // Check body: u16 nameLength, then the name.
    static constexpr size_t kCheckFixedSize = 2;
    // Acknowledgement body: one byte, 1 when someone subscribes.
    static constexpr size_t kRequestAckFixedSize = 1;
    // Kept-answer body: the answer byte as in REQUEST_ACK, then the router's
    // u64 change count.
    static constexpr size_t kCheckAnswerFixedSize = 9;
    // Change body: the router's u64 change count.
    static constexpr size_t kAnswersChangedFixedSize = 8;

    // A message without bytes; the builders below start from it.
    IPCMessage() = default;
    IPCMessage(IPCMessage&&) noexcept = default;
    IPCMessage& operator=(IPCMessage&&) noexcept = default;
    IPCMessage(const IPCMessage&) = delete;
    IPCMessage& operator=(const IPCMessage&) = delete;

    // 8 zero bytes with version 3: a header-only message.
    static IPCMessage create();

    // Takes over received bytes. Fewer than 8 bytes are not a message: they
    // are freed, the message is left empty, and the answer is false.
    bool assign(Bytes&& bytes);
    // Moves the bytes out for sending; the message is empty afterwards.
    Bytes takeBytes();
    const Bytes& bytes() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }

    // Header fields in place. A field the bytes do not reach reads 0, and
    // writing it changes nothing.
    uint16_t version() const;
    void setVersion(uint16_t version);
    uint32_t type() const;
    void setType(uint32_t type);
    uint16_t transactionId() const;
    void setTransactionId(uint16_t transactionId);

    // Builders: an empty message becomes a version-3 message of the type with
    // the body's fixed part zero; a message that holds bytes keeps them.
    void makeSubscriptions();
    void makeSendMessage();
    void makeCheckSubscription();
    void makeRequestAck();
    void makeCheckAnswer();
    void makeAnswersChanged();

    // The frame checks every reader applies before it takes a body apart,
    // chosen by type: SUBSCRIPTIONS (entries fit), SENDMESSAGE (the lengths
    // add up to the size and the header length fits the version),
    // CHECK_SUBSCRIPTION, REQUEST_ACK, CHECK_ANSWER, ANSWERS_CHANGED (their
    // fixed body); a header-only type needs its 8 bytes.
    // Only versions 2 and 3 are binary: any other version is not valid here.
    bool isValid() const;

    // Subscription body. addName inserts after the names, addRegex after
    // everything; both refuse (false, logged) a text longer than a u16 byte
    // length holds, a frame that is not a SUBSCRIPTIONS of at least its fixed
    // size or whose totals point past its end, and a count or size that would
    // overflow. The getters insert the entries into the set (duplicates
    // collapse); false, with the set as it was, when the frame is not valid
    // or the entries do not fit where the totals put them.
    bool addName(const std::wstring& name);
    bool addRegex(const std::wstring& regex);
    bool getNames(std::set<std::wstring>& names) const;
    bool getRegexes(std::set<std::wstring>& regexes) const;

    // Send-message body. setHeader writes the form getSize() gives (100 or
    // 108 bytes), setFullHeader the 108-byte form; each replaces the old
    // header bytes and sets headerLength. The string setters replace the old
    // text in place. A setter refuses (false, logged) a frame that is not a
    // SENDMESSAGE of at least its fixed size, whose length fields point past
    // its end, or a value too long for its length field or the 32-bit size.
    bool setHeader(const MessageHeader& header);
    bool setFullHeader(const MessageHeader& header);
    bool setMessageName(const std::wstring& name);
    bool setPublisher(const std::wstring& publisher);
    bool setUserData(const std::wstring& userData);
    // False (out untouched) unless the frame is a valid SENDMESSAGE. The
    // header is read in the length the frame gives it: a 100-byte header
    // fills the first 100 bytes and leaves the session block as in the
    // header template.
    bool getHeader(MessageHeader& header) const;
    bool getMessageName(std::wstring& name) const;
    bool getPublisher(std::wstring& publisher) const;
    bool getUserData(std::wstring& userData) const;

    // Check body; same refusals as the send-message setters.
    bool setName(const std::wstring& name);
    bool getName(std::wstring& name) const;

    // Acknowledgement body: byte 0 of the body (REQUEST_ACK and CHECK_ANSWER).
    bool setAnswer(uint8_t answer);
    bool getAnswer(uint8_t& answer) const;

    // The change count of a CHECK_ANSWER or an ANSWERS_CHANGED; false (and
    // nothing changed) for any other message or one too short for it.
    bool setChangeCount(uint64_t count);
    bool getChangeCount(uint64_t& count) const;

private:
    explicit IPCMessage(Bytes&& bytes) : m_bytes(std::move(bytes)) {}

    void makeEmpty(uint32_t type, size_t fixedBodySize);
    bool isValidSubscriptions() const;
    bool isValidSendMessage() const;
    bool isValidCheckSubscription() const;
    // Where the change count lies; 0 for a message that has none.
    size_t changeCountOffset() const;
    // Reads `count` entries from `offset` into `out`; false when one does not fit.
    bool readEntries(size_t offset, size_t count, std::set<std::wstring>* out) const;
    bool addEntry(const std::wstring& text, bool regex);
    // Replaces m_bytes[offset, offset + oldLength) by `value`.
    void replaceRange(size_t offset, size_t oldLength, const uint8_t* value, size_t valueLength);
    bool setSendMessageField(int field, const std::wstring& text);
    bool writeHeaderBytes(const MessageHeader& header, size_t length);
    bool readSendMessageField(int field, std::wstring& text) const;

    Bytes m_bytes;
};

} // namespace Brevant
