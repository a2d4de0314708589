/*
 * Reads, checks and edits the binary frames of versions 2 and 3 in place, all inside one byte
 * vector. The header accessors and the builders work on any frame, and a builder zeroes a body's
 * fixed part, so its counts and lengths start at 0. isValid picks the body check by type, and
 * every getter calls it before it reads. The setters check the frame's shape themselves, splice
 * the new bytes in with replaceRange and only then update the matching length or count field.
 * Fixed fields lie in front of every variable part, so a splice never moves them.
 */
#include "ipc/IPCMessage.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "diagnostics/Logging.h"
#include "win32/Strings.h"

// Fields are read and written with memcpy: most of them sit at odd offsets,
// and the host is little-endian like the wire (MessageHeader.h asserts it).
// Every offset below is checked against the frame's end before it is used,
// with sums done in 64 bits so no field value can wrap a bound.

namespace Brevant {

namespace {

// Source name given with every warning this file logs.
constexpr wchar_t kSourceFile[] = L"IPCMessage";

// Offsets of the fields from the start of the frame.
constexpr size_t kVersionOffset = 0;
// Header fields: type at 2, transactionId at 6; the body starts at kHeaderSize, 8.
constexpr size_t kTypeOffset = 2;
constexpr size_t kTransactionOffset = 6;

// Subscription body: the two counts and two byte totals fill 12 bytes, so the entries start at 8 +
// 12 = 20.
constexpr size_t kNameCountOffset = 8;
constexpr size_t kNamesBytesOffset = 10;
constexpr size_t kRegexCountOffset = 14;
constexpr size_t kRegexBytesOffset = 16;
constexpr size_t kEntriesOffset = 20;

// Send-message body: three u16 lengths and one u32 fill 10 bytes, so the message header starts at
// 8 + 10 = 18.
constexpr size_t kHeaderLengthOffset = 8;
constexpr size_t kNameLengthOffset = 10;
constexpr size_t kPublisherLengthOffset = 12;
constexpr size_t kUserDataLengthOffset = 14;
constexpr size_t kSendHeaderOffset = 18;

// Check body: a u16 length at 8, then the name from 10.
constexpr size_t kCheckNameLengthOffset = 8;
constexpr size_t kCheckNameOffset = 10;

// The answer byte of REQUEST_ACK and CHECK_ANSWER. CHECK_ANSWER's count follows it at 9, while
// ANSWERS_CHANGED has no answer byte and its count starts the body at 8.
constexpr size_t kAnswerOffset = 8;
constexpr size_t kCheckAnswerCountOffset = 9;
constexpr size_t kAnswersChangedCountOffset = 8;

// A frame's size must fit a u32, and a u16 length field holds at most 65535 bytes.
constexpr uint64_t kMaxFrameSize = std::numeric_limits<uint32_t>::max();
constexpr size_t kMaxShortText = std::numeric_limits<uint16_t>::max();

// The send-message strings, in their order after the header.
enum SendField : int { kNameField = 1, kPublisherField = 2, kUserDataField = 3 };

// Precondition: offset + sizeof(T) <= bytes.size(); callers check this first, since load itself
// does no bounds check.
template <class T> T load(const IPCMessage::Bytes& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

template <class T> void store(IPCMessage::Bytes& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Byte lengths that are odd carry a last half unit, which is dropped.
std::wstring decode(const IPCMessage::Bytes& bytes, size_t offset, size_t length) {
    // For example, a length of 5 decodes the 4 bytes at offset, which is two UTF-16 units.
    return Platform::fromUtf16Le(
        std::string_view(reinterpret_cast<const char*>(bytes.data()) + offset, length & ~size_t{1}));
}

// Version 1 frames are JSON and are never taken apart here, so every binary check refuses them.
bool isBinaryVersion(uint16_t version) {
    return version == 2 || version == 3;
}

} // namespace

// Uses the private constructor to wrap an 8-byte zero header.
IPCMessage IPCMessage::create() {
    IPCMessage message(Bytes(kHeaderSize, 0));
    message.setVersion(kCurrentVersion);
    return message;
}

bool IPCMessage::assign(Bytes&& bytes) {
    if (bytes.size() < kHeaderSize) {
        // Swapping with an empty vector also frees the caller's buffer, which clear() would keep
        // allocated.
        Bytes().swap(bytes);
        m_bytes.clear();
        return false;
    }
    m_bytes = std::move(bytes);
    return true;
}

IPCMessage::Bytes IPCMessage::takeBytes() {
    // A moved-from vector is only valid, not guaranteed empty; clear() makes it empty, so
    // makeEmpty can build on it again.
    Bytes bytes = std::move(m_bytes);
    m_bytes.clear();
    return bytes;
}

uint16_t IPCMessage::version() const {
    // A message shorter than 2 bytes, such as one emptied by takeBytes, reads version 0.
    return m_bytes.size() >= kVersionOffset + 2 ? load<uint16_t>(m_bytes, kVersionOffset) : 0;
}

void IPCMessage::setVersion(uint16_t version) {
    if (m_bytes.size() >= kVersionOffset + 2) {
        store(m_bytes, kVersionOffset, version);
    }
}

uint32_t IPCMessage::type() const {
    return m_bytes.size() >= kTypeOffset + 4 ? load<uint32_t>(m_bytes, kTypeOffset) : 0;
}

void IPCMessage::setType(uint32_t type) {
    if (m_bytes.size() >= kTypeOffset + 4) {
        store(m_bytes, kTypeOffset, type);
    }
}

uint16_t IPCMessage::transactionId() const {
    return m_bytes.size() >= kTransactionOffset + 2 ? load<uint16_t>(m_bytes, kTransactionOffset) : 0;
}

void IPCMessage::setTransactionId(uint16_t transactionId) {
    if (m_bytes.size() >= kTransactionOffset + 2) {
        store(m_bytes, kTransactionOffset, transactionId);
    }
}

// Does nothing on a message that holds bytes, so calling a builder on a received frame keeps it as
// received. For example, makeSendMessage gives 18 bytes with headerLength 0, which isValid refuses
// until a header is written.
void IPCMessage::makeEmpty(uint32_t type, size_t fixedBodySize) {
    if (!m_bytes.empty()) {
        return;
    }
    m_bytes.assign(kHeaderSize + fixedBodySize, 0);
    setVersion(kCurrentVersion);
    setType(type);
}

void IPCMessage::makeSubscriptions() {
    makeEmpty(SUBSCRIPTIONS, kSubscriptionsFixedSize);
}
void IPCMessage::makeSendMessage() {
    makeEmpty(SENDMESSAGE, kSendMessageFixedSize);
}
void IPCMessage::makeCheckSubscription() {
    makeEmpty(CHECK_SUBSCRIPTION, kCheckFixedSize);
}
void IPCMessage::makeRequestAck() {
    makeEmpty(REQUEST_ACK, kRequestAckFixedSize);
}
void IPCMessage::makeCheckAnswer() {
    makeEmpty(CHECK_ANSWER, kCheckAnswerFixedSize);
}
void IPCMessage::makeAnswersChanged() {
    makeEmpty(ANSWERS_CHANGED, kAnswersChangedFixedSize);
}

bool IPCMessage::isValid() const {
    // Only the header size is checked up front; the type's own branch checks its body.
    if (m_bytes.size() < kHeaderSize || !isBinaryVersion(version())) {
        return false;
    }
    switch (type()) {
    case SUBSCRIPTIONS:
        return isValidSubscriptions();
    case SENDMESSAGE:
        return isValidSendMessage();
    case CHECK_SUBSCRIPTION:
        return isValidCheckSubscription();
    case REQUEST_ACK:
        // 9 bytes at least; any bytes after the fixed body are accepted.
        return m_bytes.size() >= kHeaderSize + kRequestAckFixedSize;
    case CHECK_ANSWER:
        // 17 bytes at least: the answer byte and the u64 count.
        return m_bytes.size() >= kHeaderSize + kCheckAnswerFixedSize;
    case ANSWERS_CHANGED:
        // 16 bytes at least: the u64 count.
        return m_bytes.size() >= kHeaderSize + kAnswersChangedFixedSize;
    case CONNECT:
    case DISCONNECT:
    case SUBSCRIBE_ACK:
    case KEEP_ANSWERS:
        // Header-only types are valid with any bytes after the header.
        return true;
    default:
        // An unknown type is never valid.
        return false;
    }
}

// ---- subscription body ----

bool IPCMessage::readEntries(size_t offset, size_t count, std::set<std::wstring>* out) const {
    // Each entry is a u16 length and that many bytes. Every bound is written as a subtraction from
    // end, so no sum can wrap. For example, with end 24 and position 20, a length of 3 leaves
    // position at 22 with 2 bytes left, and the entry is refused.
    const size_t end = m_bytes.size();
    size_t position = offset;
    for (size_t i = 0; i < count; ++i) {
        // position can exceed end only when the caller's offset already does.
        if (position > end || end - position < 2) {
            return false;
        }
        const size_t length = load<uint16_t>(m_bytes, position);
        position += 2;
        if (length > end - position) {
            return false;
        }
        // A null out makes this a bounds check only.
        if (out != nullptr) {
            out->insert(decode(m_bytes, position, length));
        }
        position += length;
    }
    return true;
}

bool IPCMessage::isValidSubscriptions() const {
    if (m_bytes.size() < kHeaderSize + kSubscriptionsFixedSize) {
        return false;
    }
    // Names and expressions are walked as one run of entries from the first.
    const size_t entries =
        size_t{load<uint16_t>(m_bytes, kNameCountOffset)} + load<uint16_t>(m_bytes, kRegexCountOffset);
    // Each counted entry needs at least its 2-byte length, so a count far above what the frame
    // holds fails at the first entry that is missing. The totals namesBytes and regexBytes are not
    // compared here.
    return readEntries(kEntriesOffset, entries, nullptr);
}

bool IPCMessage::getNames(std::set<std::wstring>& names) const {
    if (type() != SUBSCRIPTIONS || !isValid()) {
        return false;
    }
    // Entries are collected aside so that names is unchanged on failure. merge moves only the
    // entries names lacks; duplicates stay in found and are dropped with it.
    std::set<std::wstring> found;
    if (!readEntries(kEntriesOffset, load<uint16_t>(m_bytes, kNameCountOffset), &found)) {
        return false;
    }
    names.merge(found);
    return true;
}

bool IPCMessage::getRegexes(std::set<std::wstring>& regexes) const {
    if (type() != SUBSCRIPTIONS || !isValid()) {
        return false;
    }
    // The expressions start where namesBytes says, which nothing ties to the
    // name entries: a total that points past the end is refused here, and
    // readEntries bounds every entry after it.
    const uint64_t start = uint64_t{kEntriesOffset} + load<uint32_t>(m_bytes, kNamesBytesOffset);
    // start equal to the size passes: with a regex count of 0 it reads nothing, and any entry
    // after it fails in readEntries.
    if (start > m_bytes.size()) {
        return false;
    }
    std::set<std::wstring> found;
    if (!readEntries(static_cast<size_t>(start), load<uint16_t>(m_bytes, kRegexCountOffset), &found)) {
        return false;
    }
    regexes.merge(found);
    return true;
}

// Names go in at 20 + namesBytes and expressions at 20 + namesBytes + regexBytes, so each kind
// stays a contiguous run. For example, an empty SUBSCRIPTIONS frame (20 bytes) plus addName("ab")
// gets a 6-byte entry at 20 and becomes 26 bytes with nameCount 1 and namesBytes 6. A following
// addRegex("x") then inserts a 4-byte entry at 26.
bool IPCMessage::addEntry(const std::wstring& text, bool regex) {
    if (type() != SUBSCRIPTIONS || !isBinaryVersion(version()) ||
        m_bytes.size() < kHeaderSize + kSubscriptionsFixedSize) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Subscription entry refused: the message is no SUBSCRIPTIONS (type %llu).",
                              type());
        return false;
    }
    const std::string encoded = Platform::toUtf16Le(text);
    if (encoded.size() > kMaxShortText) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Subscription entry refused: %llu bytes do not fit its length field.",
                              encoded.size());
        return false;
    }
    const size_t countOffset = regex ? kRegexCountOffset : kNameCountOffset;
    const size_t totalOffset = regex ? kRegexBytesOffset : kNamesBytesOffset;
    const uint16_t count = load<uint16_t>(m_bytes, countOffset);
    const uint32_t total = load<uint32_t>(m_bytes, totalOffset);
    // At most 2 + 65535 bytes, done in 64 bits so the checks below cannot wrap.
    const uint64_t entrySize = 2 + encoded.size();
    const uint64_t namesBytes = load<uint32_t>(m_bytes, kNamesBytesOffset);
    const uint64_t position =
        kEntriesOffset + namesBytes + (regex ? uint64_t{load<uint32_t>(m_bytes, kRegexBytesOffset)} : 0);
    // A position inside the frame passes even when bytes follow it; the entry is inserted there.
    if (position > m_bytes.size()) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Subscription entry refused: the totals point past the end (%llu).", position);
        return false;
    }
    // A count of 65535 is refused because count + 1 would wrap to 0. The other two tests keep the
    // byte total and the frame within a u32.
    if (count == std::numeric_limits<uint16_t>::max() || total + entrySize > kMaxFrameSize ||
        m_bytes.size() + entrySize > kMaxFrameSize) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Subscription entry refused: the message would exceed its limits (%llu).",
                              m_bytes.size() + entrySize);
        return false;
    }
    // The entry is built whole, then inserted with oldLength 0, which only inserts.
    Bytes entry(static_cast<size_t>(entrySize));
    store(entry, 0, static_cast<uint16_t>(encoded.size()));
    std::memcpy(entry.data() + 2, encoded.data(), encoded.size());
    replaceRange(static_cast<size_t>(position), 0, entry.data(), entry.size());
    // The counts lie before offset 20, so the insert did not move them.
    store(m_bytes, countOffset, static_cast<uint16_t>(count + 1));
    store(m_bytes, totalOffset, static_cast<uint32_t>(total + entrySize));
    return true;
}

bool IPCMessage::addName(const std::wstring& name) {
    return addEntry(name, false);
}
bool IPCMessage::addRegex(const std::wstring& regex) {
    return addEntry(regex, true);
}

// ---- send-message body ----

bool IPCMessage::isValidSendMessage() const {
    if (m_bytes.size() < kHeaderSize + kSendMessageFixedSize) {
        return false;
    }
    // The part lengths must add up to exactly the frame size, so trailing bytes make the frame
    // invalid. For example, a version-3 header of 108 bytes, a name of 4 and a publisher of 6 with
    // no user data need 18 + 108 + 4 + 6 = 136 bytes.
    const uint16_t headerLength = load<uint16_t>(m_bytes, kHeaderLengthOffset);
    const uint64_t expected =
        uint64_t{kSendHeaderOffset} + headerLength + load<uint16_t>(m_bytes, kNameLengthOffset) +
        load<uint16_t>(m_bytes, kPublisherLengthOffset) + load<uint32_t>(m_bytes, kUserDataLengthOffset);
    if (expected != m_bytes.size() || expected > kMaxFrameSize) {
        return false;
    }
    const uint16_t version = this->version();
    return (version == 2 && headerLength == kMessageHeaderBaseSize) ||
           (version == 3 && headerLength == kMessageHeaderSize);
}

// Overwrites the shared prefix, then inserts what is left of value or erases what is left of the
// old range, and everything after it shifts. For example, old 4 and new 6 copies 4 bytes and
// inserts 2 at offset + 4. Old 6 and new 2 copies 2 bytes and erases [offset + 2, offset + 6).
// Callers keep offset + oldLength within the size, and value outside m_bytes, since the insert may
// reallocate.
void IPCMessage::replaceRange(size_t offset, size_t oldLength, const uint8_t* value, size_t valueLength) {
    const size_t common = oldLength < valueLength ? oldLength : valueLength;
    if (common > 0) {
        std::memcpy(m_bytes.data() + offset, value, common);
    }
    if (valueLength > oldLength) {
        m_bytes.insert(m_bytes.begin() + static_cast<ptrdiff_t>(offset + common), value + common,
                       value + valueLength);
    } else if (oldLength > valueLength) {
        m_bytes.erase(m_bytes.begin() + static_cast<ptrdiff_t>(offset + common),
                      m_bytes.begin() + static_cast<ptrdiff_t>(offset + oldLength));
    }
}

namespace {

// Where each send-message part lies, from the length fields; `fits` is false
// when the parts reach past the frame's end.
struct SendLayout {
    uint64_t headerLength = 0;
    uint64_t lengths[4] = {}; // index by SendField; [0] unused
    bool fits = false;

    // Sums the header and every earlier part, so offsetOf(4) is where the user data ends. For
    // example, header 108, name 4 and publisher 6 put the name at 126, the publisher at 130 and
    // the user data at 136.
    uint64_t offsetOf(int field) const {
        uint64_t offset = kSendHeaderOffset + headerLength;
        for (int i = kNameField; i < field; ++i) {
            offset += lengths[i];
        }
        return offset;
    }
};

SendLayout sendLayout(const IPCMessage::Bytes& bytes) {
    SendLayout layout;
    // A frame too short for the length fields gets fits false and all lengths 0.
    if (bytes.size() < kSendHeaderOffset) {
        return layout;
    }
    layout.headerLength = load<uint16_t>(bytes, kHeaderLengthOffset);
    layout.lengths[kNameField] = load<uint16_t>(bytes, kNameLengthOffset);
    layout.lengths[kPublisherField] = load<uint16_t>(bytes, kPublisherLengthOffset);
    layout.lengths[kUserDataField] = load<uint32_t>(bytes, kUserDataLengthOffset);
    // In 64 bits, even all-maximum length fields cannot wrap this sum.
    layout.fits = layout.offsetOf(kUserDataField + 1) <= bytes.size();
    return layout;
}

} // namespace

bool IPCMessage::writeHeaderBytes(const MessageHeader& header, size_t length) {
    // Both header setters log under this one function name.
    static constexpr const wchar_t* kFunction = L"Brevant::IPCMessage::setHeader";
    const SendLayout layout = sendLayout(m_bytes);
    if (type() != SENDMESSAGE || !layout.fits) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
                              L"Header refused: the message is no well-formed SENDMESSAGE (%llu bytes).",
                              m_bytes.size());
        return false;
    }
    // fits keeps headerLength within the size, so this unsigned subtraction cannot wrap.
    if (m_bytes.size() - layout.headerLength + length > kMaxFrameSize) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile, ETWLogging::LoggedAs{kFunction},
                              L"Header refused: the message would exceed %llu bytes.", kMaxFrameSize);
        return false;
    }
    // length bytes are read from the header object, and the old header, whatever its length, is
    // replaced. The version is not matched here; isValid ties the length to the version when the
    // frame is read.
    replaceRange(kSendHeaderOffset, static_cast<size_t>(layout.headerLength),
                 reinterpret_cast<const uint8_t*>(&header), length);
    // Written after the splice; the field at 8 lies in front of the replaced range.
    store(m_bytes, kHeaderLengthOffset, static_cast<uint16_t>(length));
    return true;
}

bool IPCMessage::setHeader(const MessageHeader& header) {
    return writeHeaderBytes(header, header.getSize());
}
bool IPCMessage::setFullHeader(const MessageHeader& header) {
    return writeHeaderBytes(header, kMessageHeaderSize);
}

bool IPCMessage::setSendMessageField(int field, const std::wstring& text) {
    const SendLayout layout = sendLayout(m_bytes);
    if (type() != SENDMESSAGE || !layout.fits) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Field refused: the message is no well-formed SENDMESSAGE (%llu bytes).",
                              m_bytes.size());
        return false;
    }
    const std::string encoded = Platform::toUtf16Le(text);
    // The name and the publisher have u16 lengths; the user data has a u32 length.
    const uint64_t limit = field == kUserDataField ? kMaxFrameSize : kMaxShortText;
    if (encoded.size() > limit || m_bytes.size() - layout.lengths[field] + encoded.size() > kMaxFrameSize) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Field refused: %llu bytes do not fit its length field or the message.",
                              encoded.size());
        return false;
    }
    // Later parts shift with the splice while their length fields stay right, so the layout is
    // still consistent afterwards.
    replaceRange(static_cast<size_t>(layout.offsetOf(field)), static_cast<size_t>(layout.lengths[field]),
                 reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
    switch (field) {
    case kNameField:
        store(m_bytes, kNameLengthOffset, static_cast<uint16_t>(encoded.size()));
        break;
    case kPublisherField:
        store(m_bytes, kPublisherLengthOffset, static_cast<uint16_t>(encoded.size()));
        break;
    // Taken only by kUserDataField, the one remaining field callers pass.
    default:
        store(m_bytes, kUserDataLengthOffset, static_cast<uint32_t>(encoded.size()));
        break;
    }
    return true;
}

bool IPCMessage::setMessageName(const std::wstring& name) {
    return setSendMessageField(kNameField, name);
}
bool IPCMessage::setPublisher(const std::wstring& publisher) {
    return setSendMessageField(kPublisherField, publisher);
}
bool IPCMessage::setUserData(const std::wstring& userData) {
    return setSendMessageField(kUserDataField, userData);
}

bool IPCMessage::getHeader(MessageHeader& header) const {
    if (type() != SENDMESSAGE || !isValid()) {
        return false;
    }
    // Validity ties the header length to the version (100 or 108), so the
    // copy never reaches beyond the header the frame carries.
    MessageHeader read = MessageHeader::makeTemplate();
    std::memcpy(&read, m_bytes.data() + kSendHeaderOffset, load<uint16_t>(m_bytes, kHeaderLengthOffset));
    header = read;
    return true;
}

bool IPCMessage::readSendMessageField(int field, std::wstring& text) const {
    if (type() != SENDMESSAGE || !isValid()) {
        return false;
    }
    const SendLayout layout = sendLayout(m_bytes);
    // isValid made the lengths add up to the frame size, so every part lies inside the frame.
    text = decode(m_bytes, static_cast<size_t>(layout.offsetOf(field)),
                  static_cast<size_t>(layout.lengths[field]));
    return true;
}

bool IPCMessage::getMessageName(std::wstring& name) const {
    return readSendMessageField(kNameField, name);
}
bool IPCMessage::getPublisher(std::wstring& publisher) const {
    return readSendMessageField(kPublisherField, publisher);
}
bool IPCMessage::getUserData(std::wstring& userData) const {
    return readSendMessageField(kUserDataField, userData);
}

// ---- check body ----

bool IPCMessage::isValidCheckSubscription() const {
    // The size is checked before the u16 at 8 is loaded, and the name must end the frame exactly.
    // For example, a 4-byte name needs 14 bytes.
    return m_bytes.size() >= kCheckNameOffset &&
           m_bytes.size() == kCheckNameOffset + load<uint16_t>(m_bytes, kCheckNameLengthOffset);
}

bool IPCMessage::setName(const std::wstring& name) {
    // Unlike isValid, this only needs the old name to fit, so trailing bytes are accepted and kept
    // after the new name.
    if (type() != CHECK_SUBSCRIPTION || m_bytes.size() < kCheckNameOffset ||
        kCheckNameOffset + size_t{load<uint16_t>(m_bytes, kCheckNameLengthOffset)} > m_bytes.size()) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Name refused: the message is no well-formed CHECK_SUBSCRIPTION (%llu bytes).",
                              m_bytes.size());
        return false;
    }
    const std::string encoded = Platform::toUtf16Le(name);
    if (encoded.size() > kMaxShortText) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Name refused: %llu bytes do not fit its length field.", encoded.size());
        return false;
    }
    replaceRange(kCheckNameOffset, load<uint16_t>(m_bytes, kCheckNameLengthOffset),
                 reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
    store(m_bytes, kCheckNameLengthOffset, static_cast<uint16_t>(encoded.size()));
    return true;
}

bool IPCMessage::getName(std::wstring& name) const {
    if (type() != CHECK_SUBSCRIPTION || !isValid()) {
        return false;
    }
    name = decode(m_bytes, kCheckNameOffset, load<uint16_t>(m_bytes, kCheckNameLengthOffset));
    return true;
}

// ---- acknowledgement body ----

bool IPCMessage::setAnswer(uint8_t answer) {
    // Both types keep the answer at byte 8, so the 9-byte REQUEST_ACK minimum covers each.
    if ((type() != REQUEST_ACK && type() != CHECK_ANSWER) ||
        m_bytes.size() < kHeaderSize + kRequestAckFixedSize) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Answer refused: the message is no REQUEST_ACK (%llu bytes).", m_bytes.size());
        return false;
    }
    m_bytes[kAnswerOffset] = answer;
    return true;
}

bool IPCMessage::getAnswer(uint8_t& answer) const {
    if ((type() != REQUEST_ACK && type() != CHECK_ANSWER) || !isValid()) {
        return false;
    }
    answer = m_bytes[kAnswerOffset];
    return true;
}

// ---- change count ----

size_t IPCMessage::changeCountOffset() const {
    // 0 can mean "none" because offset 0 holds the version, never a count.
    switch (type()) {
    case CHECK_ANSWER:
        return kCheckAnswerCountOffset;
    case ANSWERS_CHANGED:
        return kAnswersChangedCountOffset;
    default:
        return 0;
    }
}

bool IPCMessage::setChangeCount(uint64_t count) {
    const size_t offset = changeCountOffset();
    // CHECK_ANSWER needs 17 bytes and ANSWERS_CHANGED 16.
    if (offset == 0 || m_bytes.size() < offset + sizeof(count)) {
        ETWLogging::WriteHere(ETWLogging::Warning, kSourceFile,
                              L"Change count refused: the message has none (type %llu, %llu bytes).", type(),
                              m_bytes.size());
        return false;
    }
    store(m_bytes, offset, count);
    return true;
}

bool IPCMessage::getChangeCount(uint64_t& count) const {
    const size_t offset = changeCountOffset();
    // isValid requires the fixed body, which ends exactly at offset + 8.
    if (offset == 0 || !isValid()) {
        return false;
    }
    count = load<uint64_t>(m_bytes, offset);
    return true;
}

} // namespace Brevant
