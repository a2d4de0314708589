#pragma once
// A bus message: a name, a publisher, a JSON body and the binary header. The
// strings do not change after construction; the header is changed in place by
// whoever holds the message at that moment (the bus engine when it publishes,
// the IPC client when it sends, the bus client before it republishes a reply).
// Messages are shared through std::shared_ptr and have no lock of their own.
#include <cstddef>
#include <memory>
#include <string>

#include "ipc/MessageHeader.h"

namespace Brevant {

class Message {
public:
    // Copies the three strings and starts from the header template with
    // `size` set from the strings' lengths in UTF-16 units. Throws
    // std::length_error when the message would not fit the 32-bit size.
    Message(const std::wstring& messageName, const std::wstring& publisher, const std::wstring& userData);
    virtual ~Message();

    // Copies take the strings and the header bytes; the copy's header is its own.
    Message(const Message&) = default;
    Message& operator=(const Message&) = default;
    Message(Message&&) = default;
    Message& operator=(Message&&) = default;

    const std::wstring& getMessageName() const { return m_messageName; }
    const std::wstring& getPublisher() const { return m_publisher; }
    const std::wstring& getUserData() const { return m_userData; }
    // Never null; valid as long as the message lives.
    MessageHeader* getHeader() { return &m_header; }
    const MessageHeader* getHeader() const { return &m_header; }

    // A new message; an empty publisher becomes the file name of the program
    // or library that carries this code. Empty on failure, never throws.
    static std::shared_ptr<Message> create(const std::wstring& messageName, const std::wstring& publisher,
                                           const std::wstring& userData);
    // A new message that answers this one when this one is a request (reply
    // flag, correlationId, replyRoute and requestTime taken from it), else a
    // plain message. Empty on failure, never throws.
    std::shared_ptr<Message> createReply(const std::wstring& messageName, const std::wstring& publisher,
                                         const std::wstring& userData) const;
    // request->createReply(...) for a request, create(...) for none.
    static std::shared_ptr<Message> createReplyTo(const std::shared_ptr<Message>& request,
                                                  const std::wstring& messageName,
                                                  const std::wstring& publisher,
                                                  const std::wstring& userData);

    // `size` for these strings with the full header: 108 + 2 x (UTF-16 units
    // of the three strings) + 6; 0 when that does not fit 32 bits.
    static uint32_t computeSize(const std::wstring& messageName, const std::wstring& publisher,
                                const std::wstring& userData);

    // Messages are made on the publishing thread and freed on a delivery
    // thread, which the heap's per-thread caches do not serve: their blocks
    // (and create's control blocks) are recycled instead. Larger objects (a
    // derived class) go to the heap as usual.
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;

private:
    std::wstring m_messageName;
    std::wstring m_publisher;
    std::wstring m_userData;
    // Kept inside the message rather than in a block of its own: a copy or a
    // move can then never leave a message without a header.
    MessageHeader m_header;
};

} // namespace Brevant
