#include "ipc/Message.h"

// The default publisher names the deliverable whose code builds the message:
// this file is compiled into every program and library that publishes, and
// the lookup goes by the address of a function of this very copy, so each
// deliverable finds its own file. The answer is computed once per
// deliverable; a lookup that fails gives the empty name for good.
//
// Allocation: a publishing thread allocates every message it sends and the
// pool workers free them, so each free would otherwise go back to the
// publisher's heap arena under its lock and the publisher would keep missing
// its thread cache. Blocks of a message and of its control block are given
// back onto a lock-free list that the allocating side takes whole (under a
// mutex, so no node is ever popped alone and a block freed and pushed again
// meanwhile cannot corrupt the list). The caches are per deliverable, like
// the code: a message goes back to the copy whose vtable and deleter it was
// made with. AddressSanitizer builds keep no block, so a message used after
// its end is still caught.

#include <atomic>
#include <exception>
#include <new>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "diagnostics/Logging.h"
#include "foundation/RecycledBlocks.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

namespace Brevant {

namespace {

constexpr uint64_t kStringTerminators = 3;

uint64_t utf16Units(const std::wstring& text) {
    // Bytes of the UTF-16LE form, halved: a character beyond the BMP counts 2.
    return PlatformWideToUtf16Le(text.data(), text.size(), nullptr, 0) / 2;
}

std::wstring fileNameOf(const std::wstring& path) {
    const size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

std::wstring lookUpDefaultPublisher() {
    SetLastError(0);
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&lookUpDefaultPublisher), &module)) {
        return {};
    }
    std::vector<wchar_t> buffer(260);
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            if (GetLastError() != 0) {
                return {};
            }
            return fileNameOf(std::wstring(buffer.data(), length));
        }
        if (buffer.size() >= 32768) {
            return {};
        }
        SetLastError(0);
        buffer.resize(buffer.size() * 4);
    }
}

const std::wstring& defaultPublisher() {
    static std::once_flag once;
    static std::wstring name;
    std::call_once(once, [] {
        try {
            name = lookUpDefaultPublisher();
        } catch (...) {
            name.clear();
        }
    });
    return name;
}

using MessageBlocks = Vek::RecycledBlocks<sizeof(Message)>;
// Room for create's control block (counts, pointer, deleter, allocator).
using ControlBlocks = Vek::RecycledBlocks<64>;

// Allocates create's control block from ControlBlocks.
template <typename T> struct ControlBlockAllocator {
    using value_type = T;
    ControlBlockAllocator() = default;
    template <typename U> ControlBlockAllocator(const ControlBlockAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) {
        return static_cast<T*>(ControlBlocks::instance().allocate(count * sizeof(T)));
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        ControlBlocks::instance().free(pointer, count * sizeof(T));
    }
    template <typename U> bool operator==(const ControlBlockAllocator<U>&) const noexcept { return true; }
};

void logCreateFailure(const char* reason) {
    ETWLogging::LogHere(ETWLogging::Error, L"Message", ETWLogging::LoggedAs{L"Brevant::Message::create"},
                        L"Unable to create message: %hs.", reason);
}

} // namespace

uint32_t Message::computeSize(const std::wstring& messageName, const std::wstring& publisher,
                              const std::wstring& userData) {
    const uint64_t units =
        utf16Units(messageName) + utf16Units(publisher) + utf16Units(userData) + kStringTerminators;
    const uint64_t size = kMessageHeaderSize + 2 * units;
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

Message::Message(const std::wstring& messageName, const std::wstring& publisher, const std::wstring& userData)
    : m_messageName(messageName), m_publisher(publisher), m_userData(userData),
      m_header(MessageHeader::makeTemplate()) {
    const uint32_t size = computeSize(m_messageName, m_publisher, m_userData);
    if (size == 0) {
        throw std::length_error("message larger than its 32-bit size field");
    }
    m_header.size = size;
}

Message::~Message() = default;

void* Message::operator new(std::size_t size) {
    return MessageBlocks::instance().allocate(size);
}

void Message::operator delete(void* block, std::size_t size) noexcept {
    MessageBlocks::instance().free(block, size);
}

std::shared_ptr<Message> Message::create(const std::wstring& messageName, const std::wstring& publisher,
                                         const std::wstring& userData) {
    try {
        // The control block apart from the message, as every holder expects.
        return std::shared_ptr<Message>(
            new Message(messageName, publisher.empty() ? defaultPublisher() : publisher, userData),
            std::default_delete<Message>(), ControlBlockAllocator<Message>());
    } catch (const std::exception& e) {
        logCreateFailure(e.what());
    } catch (...) {
        logCreateFailure("unknown exception");
    }
    return {};
}

std::shared_ptr<Message> Message::createReply(const std::wstring& messageName, const std::wstring& publisher,
                                              const std::wstring& userData) const {
    std::shared_ptr<Message> reply = create(messageName, publisher, userData);
    if (reply == nullptr || !m_header.testFlag(kRequestFlag)) {
        return reply;
    }
    MessageHeader& header = reply->m_header;
    header.setFlag(kReplyFlag);
    std::memcpy(header.correlationId, m_header.messageId, kMessageIdSize);
    std::memcpy(header.replyRoute, m_header.route, sizeof(header.replyRoute));
    header.requestTime = m_header.publishTime;
    return reply;
}

std::shared_ptr<Message> Message::createReplyTo(const std::shared_ptr<Message>& request,
                                                const std::wstring& messageName,
                                                const std::wstring& publisher, const std::wstring& userData) {
    return request != nullptr ? request->createReply(messageName, publisher, userData)
                              : create(messageName, publisher, userData);
}

} // namespace Brevant
