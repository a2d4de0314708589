#pragma once
// The oldest pipe protocol: a 6-byte header (u16 version 1, u32 type) and a
// body of JSON text in UTF-16LE without terminator; a send-message body puts
// the 100-byte message header before its text. Only the translator reads and
// writes it. No state shared between threads.
#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/MessageHeader.h"
#include "win32/Strings.h"

namespace Brevant::IPCMessageV1 {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kHeaderSize = 6;

// A version-1 message taken apart: the header fields and the body bytes.
struct Frame {
    uint16_t version = 1;
    uint32_t type = 0;
    Bytes body;

    // False for fewer than 6 bytes.
    static bool read(const Bytes& bytes, Frame& frame) {
        if (bytes.size() < kHeaderSize) {
            return false;
        }
        std::memcpy(&frame.version, bytes.data(), sizeof(frame.version));
        std::memcpy(&frame.type, bytes.data() + 2, sizeof(frame.type));
        frame.body.assign(bytes.begin() + kHeaderSize, bytes.end());
        return true;
    }

    Bytes write() const {
        Bytes bytes(kHeaderSize);
        std::memcpy(bytes.data(), &version, sizeof(version));
        std::memcpy(bytes.data() + 2, &type, sizeof(type));
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    }
};

// A JSON body: the text's root must be an object.
template <class Formatter> class BaseDefinition {
public:
    BaseDefinition() = default;
    virtual ~BaseDefinition() = default;

    // The bytes as UTF-16LE text (an odd last byte is dropped).
    virtual bool parse(const Bytes& body) { return parseText(body.data(), body.size()); }
    // The compact text as UTF-16LE, without terminator.
    virtual Bytes serialize() const {
        const std::string text = Platform::toUtf16Le(m_formatter.toString());
        return Bytes(text.begin(), text.end());
    }

    Formatter& formatter() { return m_formatter; }
    const Formatter& formatter() const { return m_formatter; }

protected:
    bool parseText(const uint8_t* bytes, size_t length) {
        const std::wstring text = Platform::fromUtf16Le(
            std::string_view(reinterpret_cast<const char*>(bytes), length & ~size_t{1}));
        return m_formatter.parse(text);
    }

    Formatter m_formatter;
};

// A send-message body: the 100-byte form of the message header, then the JSON
// object with "messageName", "publisher" and "userData".
template <class Formatter> class SendMessageDefinition : public BaseDefinition<Formatter> {
public:
    SendMessageDefinition() { m_header.fill(0); }

    // Refuses a body shorter than the header.
    bool parse(const Bytes& body) override {
        if (body.size() < kMessageHeaderBaseSize) {
            return false;
        }
        std::memcpy(m_header.data(), body.data(), kMessageHeaderBaseSize);
        return this->parseText(body.data() + kMessageHeaderBaseSize, body.size() - kMessageHeaderBaseSize);
    }
    Bytes serialize() const override {
        Bytes bytes(m_header.begin(), m_header.end());
        const Bytes text = BaseDefinition<Formatter>::serialize();
        bytes.insert(bytes.end(), text.begin(), text.end());
        return bytes;
    }

    // The 100 bytes as they are; the session block the caller's header may
    // have is not part of this body.
    void setHeader(const MessageHeader& header) {
        std::memcpy(m_header.data(), &header, kMessageHeaderBaseSize);
    }
    // The 100 bytes over the header template: the session block stays the
    // template's, whatever extensionType the bytes claim.
    MessageHeader getHeader() const {
        MessageHeader header = MessageHeader::makeTemplate();
        std::memcpy(&header, m_header.data(), kMessageHeaderBaseSize);
        return header;
    }
    const std::array<uint8_t, kMessageHeaderBaseSize>& headerBytes() const { return m_header; }

    bool getMessageName(std::wstring& value) const {
        return this->m_formatter.getString(L"messageName", value);
    }
    bool getPublisher(std::wstring& value) const { return this->m_formatter.getString(L"publisher", value); }
    bool getUserData(std::wstring& value) const { return this->m_formatter.getString(L"userData", value); }
    void setMessageName(const std::wstring& value) { this->m_formatter.setString(L"messageName", value); }
    void setPublisher(const std::wstring& value) { this->m_formatter.setString(L"publisher", value); }
    void setUserData(const std::wstring& value) { this->m_formatter.setString(L"userData", value); }

private:
    std::array<uint8_t, kMessageHeaderBaseSize> m_header;
};

// A subscriptions body: the arrays "subscribedMessageNames" and
// "subscribedMessageRegexps". An array is written only with a first element.
template <class Formatter> class MessageSubscriptionsDefinition : public BaseDefinition<Formatter> {
public:
    // Empties both sets, then reads the two arrays; true only when both are
    // there and hold strings only.
    bool getSubscriptions(std::set<std::wstring>& names, std::set<std::wstring>& regexes) const {
        names.clear();
        regexes.clear();
        std::vector<std::wstring> values;
        const bool namesRead = this->m_formatter.getStringArray(L"subscribedMessageNames", values);
        names.insert(values.begin(), values.end());
        values.clear();
        const bool regexesRead =
            namesRead && this->m_formatter.getStringArray(L"subscribedMessageRegexps", values);
        regexes.insert(values.begin(), values.end());
        return namesRead && regexesRead;
    }

    void addName(const std::wstring& name) {
        this->m_formatter.appendString(L"subscribedMessageNames", name);
    }
    void addRegex(const std::wstring& regex) {
        this->m_formatter.appendString(L"subscribedMessageRegexps", regex);
    }
};

} // namespace Brevant::IPCMessageV1
