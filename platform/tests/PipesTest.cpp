// Named pipes over real Unix sockets: message framing, overlapped I/O driven
// by waits, peer identity and the folder and owner rules.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/TestSupport.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Pipes.h"
#include "win32/Process.h"
#include "win32/Strings.h"

namespace {

// Also the buffer size server() passes, so a message of n bytes reaches readMessage in
// ceil(n/4096) pieces, and an empty message still comes as one piece of zero bytes.
constexpr DWORD kPieceSize = 4096; // the read size of the pipe layer above
// Bounds the waits on events and completions, so a read or write that never finishes fails the
// test after ten seconds instead of hanging it.
constexpr DWORD kWaitMs = 10000;

// The socket path of a pipe name as docs/pipe-transport.md gives it: the
// name with A-Z lowered, as UTF-16LE, SHA-256, the first 32 hex digits.
std::string documentedPath(const std::wstring& name) {
    // Each character becomes two bytes, low byte first: L'Q' (0x51) is lowered to 0x71 and pushed
    // as 0x71, 0x00. Only A-Z are lowered, and bits above the low 16 of a wchar_t are dropped.
    std::string utf16;
    for (wchar_t c : name) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    // Only the first 16 of the 32 digest bytes are printed, giving 32 hex digits; hex holds 33
    // chars because each snprintf writes two digits and a NUL that the next call overwrites, and
    // the last NUL ends the string.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size(), digest);
    char hex[33] = {};
    for (int i = 0; i < 16; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return Testing::rootFolder() + "/run/tessaril/pipe/" + hex;
}

// Byte i is (31*i + seed) mod 256, so messages of equal size but different seeds differ. Example:
// seed 7, byte 9 is (279 + 7) & 0xFF = 30. A swapped, cut or mixed message therefore compares
// unequal.
std::vector<unsigned char> pattern(size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 31 + seed) & 0xFF);
    }
    return bytes;
}

sockaddr_un addressOf(const std::string& path) {
    // The address starts zeroed and at most sizeof sun_path - 1 bytes are copied, so the path
    // stays NUL-terminated; a longer path is cut short rather than written past the field.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A raw client of the socket, as a tool in another language would be.
int rawConnect(const std::string& path) {
    // A failed socket() returns its -1 unchanged, and a failed connect closes the descriptor and
    // also returns -1, so callers only check for a negative result.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A stream socket may return fewer bytes than asked for, so recv is repeated until size bytes have
// arrived. Returns false on peer close (0) or error (-1); the buffer may then be partly filled.
bool readExactly(int fd, void* buffer, size_t size) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::recv(fd, at, size, 0);
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

class PipesTest : public ::testing::Test {
protected:
    // Runs before every test, including the ones that fork, whose children inherit this signal
    // disposition and these attributes.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_DFL); // a send without MSG_NOSIGNAL would end the test program
        // The descriptor gets a present but null DACL. BadArgumentsGetClearCodes shows that
        // CreateNamedPipeW refuses both missing attributes and any other DACL, so server() always
        // passes m_attributes.
        ASSERT_TRUE(InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&m_descriptor, TRUE, nullptr, FALSE));
        m_attributes = SECURITY_ATTRIBUTES{sizeof m_attributes, &m_descriptor, FALSE};
    }
    // Closes only the handles registered through keep() and not already released by closeNow.
    // Handles made inside a reader thread or a forked child are not tracked here.
    void TearDown() override {
        for (HANDLE h : m_handles) {
            CloseHandle(h);
        }
    }

    // Unique within a test: in test Foo, pipeName() gives \\.\pipe\PipesTest_Foo0 and then
    // ...Foo1. A suffix goes before the counter, so pipeName(L"folder") followed by pipeName()
    // gives ...Foofolder0 and ...Foo1.
    std::wstring pipeName(const std::wstring& suffix = L"") {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return L"\\\\.\\pipe\\PipesTest_" + Platform::fromUtf8(info->name()) + suffix +
               std::to_wstring(m_counter++);
    }
    // Null and INVALID_HANDLE_VALUE are passed through without being recorded, so failed creations
    // are never closed in TearDown.
    HANDLE keep(HANDLE h) {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            m_handles.push_back(h);
        }
        return h;
    }
    // Removes only the first matching entry, so TearDown does not close h a second time.
    // CloseHandle is called whether or not h was tracked.
    void closeNow(HANDLE h) {
        for (auto it = m_handles.begin(); it != m_handles.end(); ++it) {
            if (*it == h) {
                m_handles.erase(it);
                break;
            }
        }
        CloseHandle(h);
    }
    // Defaults to a manual-reset, unsignalled event. A completed operation therefore leaves it
    // set, and a later WaitForSingleObject or GetOverlappedResult still sees the completion.
    HANDLE event(BOOL manualReset = TRUE, BOOL initialState = FALSE) {
        return keep(CreateEventW(nullptr, manualReset, initialState, nullptr));
    }
    // Creates an overlapped, duplex, message-mode instance with 4096-byte buffers and a default
    // timeout of 0. maxInstances caps how many instances the name may have at once.
    HANDLE server(const std::wstring& name, DWORD maxInstances = PIPE_UNLIMITED_INSTANCES) {
        return keep(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, maxInstances,
                                     4096, 4096, 0, &m_attributes));
    }
    // Opens the client end for overlapped I/O with no sharing. Tests that pass no OVERLAPPED still
    // get blocking calls on it.
    HANDLE client(const std::wstring& name) {
        return keep(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr));
    }
    // A server instance and a client connected to it.
    void connectPair(HANDLE& s, HANDLE& c) {
        // The client opens before ConnectNamedPipe is called, so ConnectNamedPipe answers FALSE
        // with ERROR_PIPE_CONNECTED instead of going pending. A fatal ASSERT here returns only
        // from this helper; ASSERT_NO_FATAL_FAILURE at the call site is what stops the test.
        const std::wstring name = pipeName();
        s = server(name);
        ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
        c = client(name);
        ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
        OVERLAPPED ov{};
        ov.hEvent = event();
        EXPECT_FALSE(ConnectNamedPipe(s, &ov));
        ASSERT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    }

    // A server instance and a raw socket connected to it, for frames the
    // pipe client would never send.
    void connectRaw(HANDLE& s, int& raw) {
        // The raw socket connects to documentedPath(name), so each test using this helper also
        // confirms that the server listens at the computed path.
        const std::wstring name = pipeName();
        s = server(name);
        ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
        raw = rawConnect(documentedPath(name));
        ASSERT_GE(raw, 0);
        OVERLAPPED ov{};
        ov.hEvent = event();
        EXPECT_FALSE(ConnectNamedPipe(s, &ov));
        ASSERT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    }

    // The pipe layer's read loop: overlapped reads of at most 4096 bytes,
    // each waited for on its event, joined until the message ends. Records
    // each piece's size and whether it ended with 234.
    struct Piece {
        // bytes is the count GetOverlappedResult reported for one read. moreData is true when that
        // read ended with ERROR_MORE_DATA, meaning the message continues in the next read.
        DWORD bytes;
        bool moreData;
    };
    // Clears both outputs and returns true after the piece that ends a message. On any other
    // outcome it records a test failure and returns false, leaving in message whatever arrived so
    // far.
    bool readMessage(HANDLE pipe, HANDLE readEvent, std::vector<unsigned char>& message,
                     std::vector<Piece>& pieces) {
        message.clear();
        pieces.clear();
        unsigned char buffer[kPieceSize];
        for (;;) {
            OVERLAPPED ov{};
            ov.hEvent = readEvent;
            // ReadFile gets a null count and an OVERLAPPED. FALSE with ERROR_IO_PENDING or
            // ERROR_MORE_DATA is expected; a TRUE return also falls through to the wait, because a
            // read that completes at once still signals the event.
            if (!ReadFile(pipe, buffer, sizeof buffer, nullptr, &ov)) {
                const DWORD err = GetLastError();
                if (err != ERROR_IO_PENDING && err != ERROR_MORE_DATA) {
                    ADD_FAILURE() << "ReadFile failed with " << err;
                    return false;
                }
            }
            // The loop always waits on the event first and then calls GetOverlappedResult with
            // bWait FALSE, so that call only collects an outcome and never blocks.
            if (WaitForSingleObject(readEvent, kWaitMs) != WAIT_OBJECT_0) {
                ADD_FAILURE() << "the read did not complete";
                return false;
            }
            DWORD count = 0;
            // err is read right away, before anything can change the thread's last error, and is
            // used only when ok is FALSE.
            const BOOL ok = GetOverlappedResult(pipe, &ov, &count, FALSE);
            const DWORD err = GetLastError();
            if (!ok && err != ERROR_MORE_DATA) {
                ADD_FAILURE() << "the read failed with " << err;
                return false;
            }
            // Example with a 4097-byte message: the first pass gets count 4096 with
            // ERROR_MORE_DATA and records {4096, true}; the second gets count 1 with ok and
            // records {1, false}, then returns.
            message.insert(message.end(), buffer, buffer + count);
            pieces.push_back(Piece{count, !ok});
            if (ok) {
                return true;
            }
        }
    }

    // m_attributes points at m_descriptor. Both are fixture members, so the pointer stays valid
    // for the whole test and in forked children's copies of memory.
    SECURITY_DESCRIPTOR m_descriptor{};
    SECURITY_ATTRIBUTES m_attributes{};

private:
    // The handles TearDown closes. Appended by keep() and removed by closeNow.
    std::vector<HANDLE> m_handles;
    // Makes each pipeName() call in a test distinct. A fresh fixture per test starts it again at
    // 0, and the test name in the pipe name keeps tests apart.
    int m_counter = 0;
};

TEST_F(PipesTest, MessagesArriveWholeAndInOrderThroughTheFourKilobyteReadLoop) {
    struct Case {
        const char* name;
        size_t size;
        std::vector<Piece> pieces; // sizes and 234 flags the read loop sees
    };
    // 2^20 / 4096 = 256 full pieces. Every piece but the last ended with ERROR_MORE_DATA, so only
    // the last one is flagged as ending the message.
    std::vector<Piece> mebibyte(256, Piece{kPieceSize, true});
    mebibyte.back().moreData = false;
    const std::vector<Case> cases = {
        {"empty", 0, {{0, false}}},
        {"one byte", 1, {{1, false}}},
        {"exactly one read", 4096, {{4096, false}}},
        {"one byte past a read", 4097, {{4096, true}, {1, false}}},
        {"one mebibyte", 1u << 20, mebibyte},
    };
    HANDLE s = nullptr;
    HANDLE c = nullptr;
    connectPair(s, c);
    // Seeding each message with its index makes neighbouring messages differ, so messages arriving
    // out of order would fail the comparison.
    std::vector<std::vector<unsigned char>> sent;
    for (size_t i = 0; i < cases.size(); ++i) {
        sent.push_back(pattern(cases[i].size, static_cast<unsigned>(i)));
    }
    // Synchronous writes from another thread: a large one blocks until the
    // reader has drained the socket.
    std::thread writer([&] {
        for (const auto& bytes : sent) {
            DWORD written = 0;
            // With no OVERLAPPED the call blocks even on an overlapped handle. written must equal
            // the full size, so no message is accepted only in part.
            EXPECT_TRUE(WriteFile(c, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
            EXPECT_EQ(written, bytes.size());
        }
    });
    // The event starts signalled on purpose. Each ReadFile clears it when it starts, so a signal
    // left over from the previous read is never taken for the next completion.
    HANDLE readEvent = event(TRUE, TRUE);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::vector<unsigned char> message;
        std::vector<Piece> pieces;
        ASSERT_TRUE(readMessage(s, readEvent, message, pieces));
        EXPECT_EQ(message, sent[i]);
        // Checking the piece count and each piece's size and flag pins the exact 4096-byte split,
        // not only the joined bytes.
        ASSERT_EQ(pieces.size(), cases[i].pieces.size());
        for (size_t p = 0; p < pieces.size(); ++p) {
            EXPECT_EQ(pieces[p].bytes, cases[i].pieces[p].bytes) << "piece " << p;
            EXPECT_EQ(pieces[p].moreData, cases[i].pieces[p].moreData) << "piece " << p;
        }
    }
    // Joined only after every read, because the writer's mebibyte write blocks until this thread
    // has drained it.
    writer.join();
}

TEST_F(PipesTest, PendingReadCompletesWhenAnotherThreadWritesWhileTheOwnerWaits) {
    HANDLE s = nullptr;
    HANDLE c = nullptr;
    connectPair(s, c);
    // Never signalled. WaitForMultipleObjects can therefore only return index 1, the read's event,
    // or time out.
    HANDLE idle = event();
    HANDLE readEvent = event(TRUE, TRUE); // starting the read resets it
    unsigned char buffer[kPieceSize];
    OVERLAPPED ov{};
    ov.hEvent = readEvent;
    // Nothing has been written yet, so the read must go pending rather than complete or fail.
    ASSERT_FALSE(ReadFile(s, buffer, sizeof buffer, nullptr, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD count = 0;
    // Asking for the result before completion gives ERROR_IO_INCOMPLETE and leaves the read
    // pending; it still completes below.
    EXPECT_FALSE(GetOverlappedResult(s, &ov, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    std::thread writer([&] {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(c, "ping", 4, &written, nullptr));
    });
    const HANDLE waits[] = {idle, readEvent};
    // WAIT_OBJECT_0 + 1 names the second handle, readEvent. The owner is woken by the other
    // thread's write alone.
    EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, kWaitMs), WAIT_OBJECT_0 + 1);
    writer.join();
    // After completion the same OVERLAPPED reports all 4 bytes, and the data is already in buffer.
    ASSERT_TRUE(GetOverlappedResult(s, &ov, &count, FALSE));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "ping");
    EXPECT_EQ(WaitForSingleObject(readEvent, 0), WAIT_OBJECT_0) << "a manual-reset event stays set";
}

TEST_F(PipesTest, LargeWriteStaysPendingUntilTheReaderDrains) {
    HANDLE s = nullptr;
    HANDLE c = nullptr;
    connectPair(s, c);
    // 8 << 20 = 8388608 bytes, more than the socket takes at once, so the write cannot finish
    // before a reader exists.
    const std::vector<unsigned char> big = pattern(8u << 20, 7);
    HANDLE writeEvent = event();
    OVERLAPPED ov{};
    ov.hEvent = writeEvent;
    ASSERT_FALSE(WriteFile(c, big.data(), static_cast<DWORD>(big.size()), nullptr, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD count = 0;
    EXPECT_FALSE(GetOverlappedResult(c, &ov, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    // A zero timeout that returns WAIT_TIMEOUT shows the write's event is still unset while part
    // of the message is unsent.
    EXPECT_EQ(WaitForSingleObject(writeEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    std::vector<unsigned char> received;
    std::thread reader([&] {
        // The buffer is exactly the message size, so one blocking message-mode ReadFile returns
        // the whole message without ERROR_MORE_DATA.
        std::vector<unsigned char> buffer(big.size());
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(s, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr));
        buffer.resize(read);
        received = std::move(buffer);
    });
    // Waiting on the write's event is what moves the rest of the message.
    EXPECT_EQ(WaitForSingleObject(writeEvent, kWaitMs), WAIT_OBJECT_0);
    // The full 8388608 bytes are reported as one write; the message was not split or shortened.
    EXPECT_TRUE(GetOverlappedResult(c, &ov, &count, FALSE));
    EXPECT_EQ(count, big.size());
    reader.join();
    EXPECT_TRUE(received == big);
}

// A gathered write larger than the socket takes at once: the sends stop in
// the middle of lengths and bodies alike, and the reader still sees each
// message whole, in order, as if each had been written alone.
TEST_F(PipesTest, GatheredWriteArrivesAsSeparateMessagesInOrderWhateverTheSocketTakes) {
    HANDLE s = nullptr;
    HANDLE c = nullptr;
    connectPair(s, c);
    // The sizes include empty messages at indexes 0 and 7, sizes on both sides of 4096, and ones
    // larger than the socket takes at once. Their bodies add up to 2412555 bytes.
    const size_t sizes[] = {0, 1, 4096, 4097, 300u << 10, 3, (2u << 20) + 1, 0, 5};
    std::vector<std::vector<unsigned char>> sent;
    std::vector<PLATFORM_PIPE_MESSAGE> parts;
    size_t total = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        sent.push_back(pattern(sizes[i], static_cast<unsigned>(i + 1)));
        // total counts bodies only. On the socket each of the 9 messages also carries its 4-byte
        // length, 36 bytes more than the count reports.
        total += sizes[i];
    }
    for (const auto& bytes : sent) {
        // An empty message is passed as nullptr with length 0. A null address with a nonzero
        // length is refused, as the noBytes case in the next test shows.
        parts.push_back(
            PLATFORM_PIPE_MESSAGE{bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size())});
    }
    HANDLE writeEvent = event();
    OVERLAPPED ov{};
    ov.hEvent = writeEvent;
    // More than 2 MiB in one call cannot all go out at once, so the gathered write goes pending.
    ASSERT_FALSE(PlatformWritePipeMessages(c, parts.data(), static_cast<DWORD>(parts.size()), nullptr, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    const unsigned char byte = 1;
    EXPECT_FALSE(WriteFile(c, &byte, 1, nullptr, &ov)) << "the write slot is taken";
    EXPECT_EQ(GetLastError(), ERROR_BUSY);

    std::vector<std::vector<unsigned char>> received;
    std::thread reader([&] {
        // The thread creates and closes its own event instead of using event(), so m_handles is
        // only ever used by the test's own thread.
        HANDLE readEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        for (size_t i = 0; i < sent.size(); ++i) {
            std::vector<unsigned char> message;
            std::vector<Piece> pieces;
            // A failed read stops the loop early; received is then shorter and the size assertion
            // after join fails.
            if (!readMessage(s, readEvent, message, pieces)) {
                break;
            }
            received.push_back(std::move(message));
        }
        CloseHandle(readEvent);
    });
    // The write's event is set only after the last message has gone out, which needs the reader
    // thread draining at the same time.
    EXPECT_EQ(WaitForSingleObject(writeEvent, kWaitMs), WAIT_OBJECT_0);
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(c, &ov, &count, FALSE));
    EXPECT_EQ(count, total) << "the count leaves the lengths out";
    reader.join();
    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(received[i] == sent[i]) << "message " << i << " of " << sizes[i] << " bytes";
    }
}

TEST_F(PipesTest, GatheredWriteFramesEachMessageOnTheSocketAndRefusesBadArguments) {
    HANDLE s = INVALID_HANDLE_VALUE;
    int raw = -1;
    ASSERT_NO_FATAL_FAILURE(connectRaw(s, raw));

    const PLATFORM_PIPE_MESSAGE three[] = {{"ab", 2}, {nullptr, 0}, {"xyz", 3}};
    DWORD count = 0;
    // With no OVERLAPPED the gathered write completes before returning. count is the body bytes
    // only, 2 + 0 + 3 = 5.
    ASSERT_TRUE(PlatformWritePipeMessages(s, three, 3, &count, nullptr));
    EXPECT_EQ(count, 5u);
    // Each frame is a 32-bit little-endian length followed by the body. The empty message is four
    // zero bytes with no body, and the total is 3 × 4 + 5 = 17 bytes.
    const unsigned char expected[] = {2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 3, 0, 0, 0, 'x', 'y', 'z'};
    unsigned char framed[sizeof expected] = {};
    ASSERT_TRUE(readExactly(raw, framed, sizeof framed));
    EXPECT_EQ(std::memcmp(framed, expected, sizeof expected), 0);

    // One message more than a gathered write accepts.
    std::vector<PLATFORM_PIPE_MESSAGE> tooMany(PLATFORM_PIPE_MAX_GATHER + 1, PLATFORM_PIPE_MESSAGE{"a", 1});
    // The first message is valid and only the second is over the limit. The recv check below shows
    // the call is refused as a whole, not after sending the first.
    const PLATFORM_PIPE_MESSAGE overlong[] = {{"a", 1}, {"b", PLATFORM_PIPE_MAX_MESSAGE_SIZE + 1}};
    // A nonzero length with no address.
    const PLATFORM_PIPE_MESSAGE noBytes[] = {{nullptr, 1}};
    struct Case {
        const char* name;
        HANDLE pipe;
        const PLATFORM_PIPE_MESSAGE* messages;
        DWORD count;
        DWORD expected;
    } const cases[] = {
        {"no messages", s, nullptr, 1, ERROR_INVALID_PARAMETER},
        {"a count of 0", s, three, 0, ERROR_INVALID_PARAMETER},
        {"more than a gathered write takes", s, tooMany.data(), PLATFORM_PIPE_MAX_GATHER + 1,
         ERROR_INVALID_PARAMETER},
        {"a message longer than a pipe carries", s, overlong, 2, ERROR_INVALID_PARAMETER},
        {"bytes without an address", s, noBytes, 1, ERROR_INVALID_PARAMETER},
        {"not a pipe", event(), three, 3, ERROR_INVALID_HANDLE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Every case passes &count and no OVERLAPPED, so each refusal is reported directly by
        // FALSE and GetLastError.
        EXPECT_FALSE(PlatformWritePipeMessages(k.pipe, k.messages, k.count, &count, nullptr));
        EXPECT_EQ(GetLastError(), k.expected);
    }
    // Nothing of the refused writes reached the socket.
    unsigned char left = 0;
    // With MSG_DONTWAIT an empty socket makes recv return -1. None of the refused calls, including
    // the one whose first message was valid, left a partial frame behind.
    EXPECT_EQ(::recv(raw, &left, 1, MSG_DONTWAIT), -1);
    ::close(raw);
}

TEST_F(PipesTest, AnotherThreadEndingAPendingReadWakesTheWaiter) {
    struct Case {
        const char* name;
        // The case lambdas capture nothing, which lets them convert to this plain function
        // pointer.
        void (*act)(HANDLE server, OVERLAPPED* ov);
        DWORD expected;
    };
    const Case cases[] = {
        {"CancelIoEx", [](HANDLE server, OVERLAPPED* ov) { EXPECT_TRUE(CancelIoEx(server, ov)); },
         ERROR_OPERATION_ABORTED},
        {"DisconnectNamedPipe", [](HANDLE server, OVERLAPPED*) { EXPECT_TRUE(DisconnectNamedPipe(server)); },
         ERROR_BROKEN_PIPE},
        {"CloseHandle", [](HANDLE server, OVERLAPPED*) { EXPECT_TRUE(CloseHandle(server)); },
         ERROR_OPERATION_ABORTED},
    };
    // Each case builds a new pair under a fresh name, because a disconnected or closed server end
    // cannot be reused.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HANDLE s = nullptr;
        HANDLE c = nullptr;
        connectPair(s, c);
        HANDLE readEvent = event();
        unsigned char buffer[16];
        OVERLAPPED ov{};
        ov.hEvent = readEvent;
        ASSERT_FALSE(ReadFile(s, buffer, sizeof buffer, nullptr, &ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        // The other thread ends the read while this thread is blocked waiting on readEvent; the
        // wait must return signalled, not time out.
        std::thread other([&] { k.act(s, &ov); });
        EXPECT_EQ(WaitForSingleObject(readEvent, kWaitMs), WAIT_OBJECT_0);
        other.join();
        // The read's final error code is stored in Internal, so the outcome can be read even after
        // the handle itself is closed.
        EXPECT_EQ(ov.Internal, k.expected) << "the OVERLAPPED holds the outcome";
        // After CloseHandle, s is no longer a valid handle to query, so GetOverlappedResult is
        // only used in the other two cases.
        if (std::string(k.name) == "CloseHandle") {
            closeNow(s); // already closed: only forget it
        } else {
            // For a still-open handle, GetOverlappedResult reports the same code through
            // GetLastError as Internal holds.
            DWORD count = 0;
            EXPECT_FALSE(GetOverlappedResult(s, &ov, &count, FALSE));
            EXPECT_EQ(GetLastError(), k.expected);
        }
    }
}

TEST_F(PipesTest, CancelWithNothingPendingFails) {
    HANDLE s = nullptr;
    HANDLE c = nullptr;
    connectPair(s, c);
    // A null OVERLAPPED asks to cancel all of the handle's pending I/O. The client has none, so
    // the call fails with ERROR_NOT_FOUND instead of succeeding with nothing to do.
    EXPECT_FALSE(CancelIoEx(c, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST_F(PipesTest, PeerClosingFailsReadsWith109AndWritesWith232WithoutSigpipe) {
    struct Case {
        const char* name;
        bool serverCloses;
    };
    for (const Case& k : {Case{"server closes", true}, Case{"client closes", false}}) {
        SCOPED_TRACE(k.name);
        HANDLE s = nullptr;
        HANDLE c = nullptr;
        connectPair(s, c);
        // Only one end closes; the survivor stays open and must report the loss on both reads and
        // writes.
        closeNow(k.serverCloses ? s : c);
        HANDLE survivor = k.serverCloses ? c : s;
        unsigned char buffer[16];
        DWORD count = 0;
        OVERLAPPED ov{};
        ov.hEvent = event();
        // The read may fail at once or go pending; only a pending read is waited for. In both
        // cases GetOverlappedResult, here with bWait TRUE, then reports ERROR_BROKEN_PIPE (109).
        if (!ReadFile(survivor, buffer, sizeof buffer, nullptr, &ov) && GetLastError() == ERROR_IO_PENDING) {
            EXPECT_EQ(WaitForSingleObject(ov.hEvent, kWaitMs), WAIT_OBJECT_0);
        }
        EXPECT_FALSE(GetOverlappedResult(survivor, &ov, &count, TRUE));
        EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
        // SIGPIPE is at its default, so a send that raised it would end the test program. Reaching
        // the second attempt shows each write fails with ERROR_NO_DATA (232) and no signal.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(WriteFile(survivor, "late", 4, &count, nullptr));
            EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
        }
    }
}

TEST_F(PipesTest, ConnectAnswers535ForAWaitingClientAnd997UntilOneComes) {
    const std::wstring name = pipeName();
    HANDLE first = server(name);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // The client opens before the first ConnectNamedPipe, so that call answers
    // ERROR_PIPE_CONNECTED (535) at once.
    ASSERT_NE(client(name), INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = event();
    EXPECT_FALSE(ConnectNamedPipe(first, &ov));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);

    HANDLE second = server(name);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    OVERLAPPED pending{};
    // The event starts set; the zero-timeout wait below then shows that ConnectNamedPipe cleared
    // it when it went pending with ERROR_IO_PENDING (997).
    pending.hEvent = event(TRUE, TRUE);
    EXPECT_FALSE(ConnectNamedPipe(second, &pending));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(pending.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The first instance is taken, so the late client can only reach the second instance, which
    // completes the pending connect.
    std::thread late([&] { EXPECT_NE(client(name), INVALID_HANDLE_VALUE); });
    EXPECT_EQ(WaitForSingleObject(pending.hEvent, kWaitMs), WAIT_OBJECT_0);
    late.join();
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(second, &pending, &count, FALSE));
    // Both ends live in this process, so both the client and the server pid equal the current pid.
    ULONG pid = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(second, &pid));
    EXPECT_EQ(pid, GetCurrentProcessId());
    EXPECT_TRUE(GetNamedPipeServerProcessId(second, &pid));
    EXPECT_EQ(pid, GetCurrentProcessId());

    // After DisconnectNamedPipe the instance has no client, so asking for its pid fails with
    // ERROR_PIPE_NOT_CONNECTED.
    EXPECT_TRUE(DisconnectNamedPipe(second));
    EXPECT_FALSE(GetNamedPipeClientProcessId(second, &pid));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
}

TEST_F(PipesTest, InstancesBeyondTheMaximumFailWith231) {
    const std::wstring name = pipeName();
    HANDLE a = server(name, 2);
    HANDLE b = server(name, 2);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    // With a maximum of 2, a third instance fails with ERROR_PIPE_BUSY (231). server() does not
    // keep the invalid handle.
    EXPECT_EQ(server(name, 2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    closeNow(a);
    // Closing one instance frees its slot, so a new instance under the same name succeeds.
    EXPECT_NE(server(name, 2), INVALID_HANDLE_VALUE);
}

TEST_F(PipesTest, LastInstanceRemovesTheSocket) {
    const std::wstring name = pipeName();
    const std::string path = documentedPath(name);
    HANDLE a = server(name);
    HANDLE b = server(name);
    // The socket file stays while any instance of the name is open: it survives a's close because
    // b remains, and goes only with b.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    closeNow(a);
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    closeNow(b);
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    // With the file gone, a client is told the pipe does not exist.
    EXPECT_EQ(client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PipesTest, LeftoverSocketIsReplacedAndALiveOneRefused) {
    struct Case {
        const char* name;
        bool listening;
        DWORD expected;
    };
    const Case cases[] = {
        {"stale", false, ERROR_SUCCESS},
        {"live", true, ERROR_PIPE_BUSY},
    };
    // Makes the pipe folder exist.
    closeNow(server(pipeName(L"folder")));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::wstring name = pipeName();
        const std::string path = documentedPath(name);
        // A socket is bound at the documented path before any instance exists. bind needs the pipe
        // folder, which the throwaway instance above created.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << errno;
        // stale: bound, never listening, then closed, so the file stays but nothing accepts. live:
        // a listening socket that does accept.
        if (k.listening) {
            ASSERT_EQ(::listen(fd, 4), 0);
        } else {
            ::close(fd);
        }
        // The server is expected to take over the stale path and to refuse the live one with
        // ERROR_PIPE_BUSY. A handle it returns is kept and closed in TearDown.
        HANDLE h = server(name);
        EXPECT_EQ(h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS, k.expected);
        // No instance ever owned the live socket, so this test closes it and removes its file
        // itself.
        if (k.listening) {
            ::close(fd);
            ::unlink(path.c_str());
        }
    }
}

TEST_F(PipesTest, WaitForAFreeInstanceTellsRoomAFullQueueAndALeftOverSocketApart) {
    closeNow(server(pipeName(L"folder"))); // makes the pipe folder
    const std::wstring name = pipeName();
    const std::string path = documentedPath(name);
    // A server that never accepts, with room for one waiting client.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << errno;
    ASSERT_EQ(::listen(listener, 0), 0);
    // Nothing has queued yet, so WaitNamedPipeW reports a free slot although no accept ever runs.
    EXPECT_TRUE(WaitNamedPipeW(name.c_str(), 1));

    std::vector<int> waiting;
    // Non-blocking connects fill the listen queue until the kernel refuses one with EAGAIN. The
    // limit of 64 stops the loop if the queue never fills.
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        waiting.push_back(fd);
        ASSERT_LT(waiting.size(), 64u);
    }
    // With the queue full, a client is told ERROR_PIPE_BUSY and a 1 ms wait times out with
    // ERROR_SEM_TIMEOUT; both show the pipe is busy rather than absent.
    EXPECT_EQ(client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 1));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);

    // Accepting one waiting connection frees a place in the queue, so the wait succeeds again.
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(WaitNamedPipeW(name.c_str(), 1));

    ::close(listener); // the file stays: a server that ended without cleaning up
    // The socket file remains but nothing listens, so connecting is refused. Both calls then
    // answer ERROR_FILE_NOT_FOUND, the same as for a name with no pipe at all.
    EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 1));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ::close(accepted);
    for (int fd : waiting) {
        ::close(fd);
    }
    ::unlink(path.c_str());
}

TEST_F(PipesTest, DocumentedPathAndFramingHoldForARawSocket) {
    // A fixed mixed-case name, not from pipeName(), so documentedPath's lowering is exercised on
    // capitals.
    const std::wstring name = L"\\\\.\\pipe\\PipesTest_Raw_MixedCase";
    const std::string path = documentedPath(name);
    HANDLE s = server(name);
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // 07777 keeps the permission bits together with setuid, setgid and sticky. The socket must be
    // exactly 0666 so any local user can connect, while both folders are 0755 and owned by this
    // user.
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    for (const std::string& folder :
         {Testing::rootFolder() + "/run/tessaril", Testing::rootFolder() + "/run/tessaril/pipe"}) {
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
        EXPECT_EQ(st.st_uid, ::getuid()) << folder;
    }

    const int raw = rawConnect(path);
    ASSERT_GE(raw, 0);
    OVERLAPPED ov{};
    ov.hEvent = event();
    // The raw socket connected before ConnectNamedPipe, so it answers ERROR_PIPE_CONNECTED at
    // once.
    EXPECT_FALSE(ConnectNamedPipe(s, &ov));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    ULONG pid = 0;
    // The client pid comes from the socket's peer, and the raw socket belongs to this process, so
    // it is getpid().
    EXPECT_TRUE(GetNamedPipeClientProcessId(s, &pid));
    EXPECT_EQ(pid, static_cast<ULONG>(::getpid()));

    // Two messages in one send: the reader keeps them apart.
    const unsigned char frames[] = {3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0};
    // One send carries both frames, 4 + 3 bytes and 4 + 0 bytes, 11 bytes in all.
    ASSERT_EQ(::send(raw, frames, sizeof frames, 0), static_cast<ssize_t>(sizeof frames));
    unsigned char buffer[16];
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(s, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "abc");
    // The second frame's zero-length message is read as success with count 0, which is distinct
    // from a failed read at the end of the connection.
    ASSERT_TRUE(ReadFile(s, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u);

    // The server's write arrives framed with a 4-byte little-endian length of 5.
    ASSERT_TRUE(WriteFile(s, "hello", 5, &count, nullptr));
    unsigned char reply[9] = {};
    ASSERT_TRUE(readExactly(raw, reply, sizeof reply));
    const unsigned char expected[] = {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(std::memcmp(reply, expected, sizeof expected), 0);
    ::close(raw);
}

// How many of this process's descriptors are open on the file at `path`.
size_t descriptorsOn(const std::string& path) {
    // Each entry of /proc/self/fd is a link to an open file. "." and ".." fail readlink and count
    // nothing, and the descriptor opendir holds points into /proc, not at path. readlink adds no
    // NUL, so only length bytes are compared.
    size_t count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return 0;
    }
    while (const dirent* entry = ::readdir(folder)) {
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        count += length > 0 && path == std::string(target, static_cast<size_t>(length)) ? 1 : 0;
    }
    ::closedir(folder);
    return count;
}

// A Unix socket carries descriptors beside the bytes and the pipe protocol
// has none: a server end that kept what a peer attaches would lose
// descriptors for good, as many as the peer cares to send. They are closed
// as they arrive, and the bytes read as ever.
TEST_F(PipesTest, DescriptorsAPeerAttachesAreNotKeptByTheServerEnd) {
    HANDLE s = INVALID_HANDLE_VALUE;
    int raw = -1;
    ASSERT_NO_FATAL_FAILURE(connectRaw(s, raw));

    // A file nothing else opens, so a kept descriptor is found by its path.
    const std::string marker = Testing::rootFolder() + "/PipesTest-attached-descriptor";
    // This descriptor is sent and then closed here, so afterwards only a copy kept by the server
    // end could still be open on the marker.
    const int attached = ::open(marker.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(attached, 0);
    const unsigned char frame[] = {3, 0, 0, 0, 'a', 'b', 'c'};
    iovec part{const_cast<unsigned char*>(frame), sizeof frame};
    // Room for one descriptor and its header padding, aligned so CMSG_FIRSTHDR can return a
    // cmsghdr inside it.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // The control message carries one int under SCM_RIGHTS, asking the kernel to install a copy of
    // the descriptor in the receiver.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &attached, sizeof attached);
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. sendmsg returns only the body bytes,
    // 7.
    const ssize_t sent = ::sendmsg(raw, &message, MSG_NOSIGNAL);
    ::close(attached);
    ASSERT_EQ(sent, static_cast<ssize_t>(sizeof frame));

    unsigned char buffer[16];
    DWORD count = 0;
    // The read takes in the frame, and the descriptor that came with it, before the marker's
    // descriptors are counted.
    ASSERT_TRUE(ReadFile(s, buffer, sizeof buffer, &count, nullptr)) << GetLastError();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "abc");
    EXPECT_EQ(descriptorsOn(marker), 0u);
    ::close(raw);
    ::unlink(marker.c_str());
}

// A server end reads only what the connected process sends, and no message
// longer than a pipe carries: either ends the connection before any of the
// bytes reach the reader.
TEST_F(PipesTest, ReaderEndsTheConnectionOnAnotherSenderOrAnOverlongMessage) {
    // fromForkedChild sends the bytes from another process on the same socket. length is written
    // into the frame header, whose body is always the same 3 bytes.
    struct Case {
        const char* name;
        bool fromForkedChild;
        uint32_t length;
        DWORD expected;
    } const cases[] = {
        {"a child of the connected process speaks", true, 3, ERROR_ACCESS_DENIED},
        {"a length above the limit", false, PLATFORM_PIPE_MAX_MESSAGE_SIZE + 1, ERROR_INVALID_DATA},
        {"the largest length", false, 0xFFFFFFFFu, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE s = INVALID_HANDLE_VALUE;
        int raw = -1;
        ASSERT_NO_FATAL_FAILURE(connectRaw(s, raw));

        // The length is written little-endian: 3 becomes 03 00 00 00. The two overlong cases
        // declare far more than the 3 body bytes that follow.
        unsigned char frame[4 + 3] = {static_cast<unsigned char>(c.length),
                                      static_cast<unsigned char>(c.length >> 8),
                                      static_cast<unsigned char>(c.length >> 16),
                                      static_cast<unsigned char>(c.length >> 24),
                                      'a',
                                      'b',
                                      'c'};
        if (c.fromForkedChild) {
            // The child inherits raw, so it speaks on the same connection from a different
            // process. _exit keeps the child from running the test framework's teardown.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::_exit(::send(raw, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame)
                            ? 0
                            : 1);
            }
            int status = 0;
            // The child has exited with status 0, meaning a full send, before the server reads, so
            // the bytes are surely queued.
            ASSERT_TRUE(Testing::waitForExit(child, status));
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else {
            ASSERT_EQ(::send(raw, frame, sizeof frame, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof frame));
        }
        unsigned char buffer[4096];
        DWORD count = 0;
        // The blocking read fails with count 0: no byte of the refused frame reaches the reader.
        EXPECT_FALSE(ReadFile(s, buffer, sizeof buffer, &count, nullptr));
        EXPECT_EQ(GetLastError(), c.expected);
        EXPECT_EQ(count, 0u);
        // The connection is over for the sender too.
        EXPECT_EQ(::recv(raw, buffer, sizeof buffer, 0), 0);
        ::close(raw);
    }
}

TEST_F(PipesTest, WriteLongerThanAPipeCarriesFailsWith87) {
    HANDLE s = INVALID_HANDLE_VALUE;
    int raw = -1;
    ASSERT_NO_FATAL_FAILURE(connectRaw(s, raw));
    // The count alone exceeds the limit, so a one-byte buffer is enough; ERROR_INVALID_PARAMETER
    // is 87.
    const unsigned char byte = 0;
    DWORD count = 0;
    // Refused from the count alone: nothing is read from the buffer.
    EXPECT_FALSE(WriteFile(s, &byte, PLATFORM_PIPE_MAX_MESSAGE_SIZE + 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ::close(raw);
}

TEST_F(PipesTest, ServiceNameOfTheDocumentedExampleHasTheDocumentedSocket) {
    const std::wstring name =
        L"\\\\.\\pipe\\calderwyn_tovik_ipc_server0B30557A9FC4E90E33587DA2C7EC11365B80A5CAEF14395E83A8CDF2173C"
        L"6186ABD0F51A3F6489AED3F81D42678CB1D6FB20456A8FB4D9FE23486D92B7DC0126";
    // The expected path is written out, not computed, so this checks documentedPath's hashing as
    // well as the place where the server creates its socket.
    const std::string path = Testing::rootFolder() + "/run/tessaril/pipe/7969e74af334247f8f9a59ea9b910b53";
    EXPECT_EQ(documentedPath(name), path);
    ASSERT_NE(server(name), INVALID_HANDLE_VALUE) << GetLastError();
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
}

TEST_F(PipesTest, PipeFolderOpenToOthersOrOfAnotherOwnerIsRefused) {
    const std::wstring name = pipeName();
    // The instance opens while the folder is sound, so the cases also show that clients of an
    // existing pipe are refused once the folder is not.
    HANDLE live = server(name);
    ASSERT_NE(live, INVALID_HANDLE_VALUE);
    const std::string folder = Testing::rootFolder() + "/run/tessaril/pipe";
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool needsRoot;
    };
    const Case cases[] = {
        {"writable by others", 0777, ::getuid(), false},
        {"writable by the group", 0775, ::getuid(), false},
        {"another owner", 0755, 65534, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Giving the folder to another owner needs root; that case is skipped for other users.
        if (k.needsRoot && ::geteuid() != 0) {
            continue; // only root can give the folder away
        }
        // After each case the owner and then the mode are restored, so every case starts from 0755
        // owned by this user.
        ASSERT_EQ(::chmod(folder.c_str(), k.mode), 0);
        ASSERT_EQ(::lchown(folder.c_str(), k.owner, -1), 0);
        // A new server and a client of the existing one are both refused with ERROR_ACCESS_DENIED.
        EXPECT_EQ(server(pipeName()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(client(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        ASSERT_EQ(::lchown(folder.c_str(), ::getuid(), -1), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    EXPECT_NE(client(name), INVALID_HANDLE_VALUE) << "the folder is sound again";
}

TEST_F(PipesTest, BadArgumentsGetClearCodes) {
    SECURITY_DESCRIPTOR restricted{};
    // Initialised only, with no DACL set, unlike m_descriptor, which has a present null DACL; the
    // last case shows that is refused too.
    InitializeSecurityDescriptor(&restricted, SECURITY_DESCRIPTOR_REVISION);
    SECURITY_ATTRIBUTES restrictedAttributes{sizeof restrictedAttributes, &restricted, FALSE};
    const std::wstring good = pipeName();
    struct Case {
        const char* name;
        const wchar_t* pipe;
        DWORD openMode;
        DWORD pipeMode;
        LPSECURITY_ATTRIBUTES attributes;
        DWORD expected;
    };
    constexpr DWORD kOpen = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    constexpr DWORD kMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE;
    const Case cases[] = {
        {"not a pipe name", L"\\\\.\\pipes\\x", kOpen, kMode, &m_attributes, ERROR_INVALID_NAME},
        {"empty pipe name", L"\\\\.\\pipe\\", kOpen, kMode, &m_attributes, ERROR_INVALID_NAME},
        {"null name", nullptr, kOpen, kMode, &m_attributes, ERROR_INVALID_PARAMETER},
        {"byte mode", good.c_str(), kOpen, PIPE_TYPE_BYTE, &m_attributes, ERROR_CALL_NOT_IMPLEMENTED},
        {"no wait", good.c_str(), kOpen, kMode | PIPE_NOWAIT, &m_attributes, ERROR_CALL_NOT_IMPLEMENTED},
        {"inbound only", good.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, kMode, &m_attributes,
         ERROR_CALL_NOT_IMPLEMENTED},
        {"no security attributes", good.c_str(), kOpen, kMode, nullptr, ERROR_CALL_NOT_IMPLEMENTED},
        {"a DACL other than null", good.c_str(), kOpen, kMode, &restrictedAttributes,
         ERROR_CALL_NOT_IMPLEMENTED},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each call should fail before creating anything and report its own code. maxInstances 1
        // and 4096-byte buffers are otherwise valid.
        EXPECT_EQ(CreateNamedPipeW(k.pipe, k.openMode, k.pipeMode, 1, 4096, 4096, 0, k.attributes),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), k.expected);
    }

    HANDLE s = nullptr;
    HANDLE c = nullptr;
    connectPair(s, c);
    struct ModeCase {
        DWORD mode;
        BOOL ok;
    };
    // Only message read mode with blocking waits is accepted. Byte read mode, and PIPE_NOWAIT even
    // with message mode, make the call return FALSE.
    for (const ModeCase& m : {ModeCase{PIPE_READMODE_MESSAGE, TRUE}, ModeCase{PIPE_READMODE_BYTE, FALSE},
                              ModeCase{PIPE_READMODE_MESSAGE | PIPE_NOWAIT, FALSE}}) {
        DWORD mode = m.mode;
        EXPECT_EQ(SetNamedPipeHandleState(c, &mode, nullptr, nullptr), m.ok) << m.mode;
    }
    // A client end passed to ConnectNamedPipe, with no OVERLAPPED, fails with
    // ERROR_INVALID_FUNCTION.
    EXPECT_FALSE(ConnectNamedPipe(c, nullptr)) << "a client end cannot wait for clients";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(client(L"\\\\.\\pipe\\PipesTest_nobody_has_this_name"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Even with a 0 ms timeout, a name with no pipe reports ERROR_FILE_NOT_FOUND rather than a
    // timeout.
    EXPECT_FALSE(WaitNamedPipeW(L"\\\\.\\pipe\\PipesTest_nobody_has_this_name", 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Runs `body` in a forked child; returns its pid (the caller reaps it).
pid_t forkChild(const std::function<int()>& body) {
    // The child runs body and passes its return value to _exit, whose low 8 bits become the exit
    // status; _exit skips atexit handlers and static destructors. The parent gets the pid, or -1
    // if fork failed, which callers catch with ASSERT_GT(child, 0).
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    return pid;
}

// Adds nothing to PipesTest; the tests under this name start other processes.
class PipesProcessTest : public PipesTest {};

TEST_F(PipesProcessTest, ClientProcessIdIsTheConnectingChildAndItsImageCanBeOpened) {
    const std::wstring name = pipeName();
    HANDLE s = server(name);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    // After fork the child has its own copy of memory, so the by-reference capture of name still
    // refers to a valid string. Exit codes 10 to 13 tell which step failed.
    const pid_t child = forkChild([&] {
        HANDLE c =
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (c == INVALID_HANDLE_VALUE) {
            return 10;
        }
        ULONG serverPid = 0;
        // The server end is this test process, the child's parent.
        if (!GetNamedPipeServerProcessId(c, &serverPid) || serverPid != static_cast<ULONG>(::getppid())) {
            return 11;
        }
        DWORD count = 0;
        if (!WriteFile(c, "hi", 2, &count, nullptr)) {
            return 12;
        }
        unsigned char buffer[8];
        // Stays alive (and connected) until the parent has looked at it.
        return ReadFile(c, buffer, sizeof buffer, &count, nullptr) && count == 3 ? 0 : 13;
    });
    ASSERT_GT(child, 0);
    OVERLAPPED ov{};
    ov.hEvent = event();
    // The child may already have connected, giving ERROR_PIPE_CONNECTED, or not yet, giving
    // ERROR_IO_PENDING, in which case the connect is waited for.
    if (!ConnectNamedPipe(s, &ov)) {
        const DWORD err = GetLastError();
        ASSERT_TRUE(err == ERROR_PIPE_CONNECTED || err == ERROR_IO_PENDING) << err;
        if (err == ERROR_IO_PENDING) {
            ASSERT_EQ(WaitForSingleObject(ov.hEvent, kWaitMs), WAIT_OBJECT_0);
        }
    }
    unsigned char buffer[8];
    DWORD count = 0;
    // Reading the child's "hi" shows it has connected and written before its pid is checked.
    ASSERT_TRUE(ReadFile(s, buffer, sizeof buffer, &count, nullptr));
    ULONG pid = 0;
    ASSERT_TRUE(GetNamedPipeClientProcessId(s, &pid));
    EXPECT_EQ(pid, static_cast<ULONG>(child));

    // The child is blocked in its own ReadFile, so it is still alive and its pid cannot name
    // another process yet. The process handle is kept and closed in TearDown.
    HANDLE process = keep(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    ASSERT_NE(process, nullptr);
    wchar_t image[4096];
    DWORD size = 4096;
    ASSERT_TRUE(QueryFullProcessImageNameW(process, 0, image, &size));
    wchar_t own[4096];
    DWORD ownSize = 4096;
    ASSERT_TRUE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, own, &ownSize));
    EXPECT_EQ(std::wstring(image, size), std::wstring(own, ownSize)) << "a forked child runs our image";
    wchar_t moduleName[4096];
    // GetModuleFileNameExW returns the characters copied, without the NUL, so it must equal the
    // length from QueryFullProcessImageNameW.
    EXPECT_EQ(GetModuleFileNameExW(process, nullptr, moduleName, 4096), size);
    EXPECT_EQ(std::wstring(moduleName), std::wstring(image, size));

    // Three bytes release the child's read; with count 3 it exits with 0.
    ASSERT_TRUE(WriteFile(s, "bye", 3, &count, nullptr));
    int status = 0;
    ASSERT_TRUE(Testing::waitForExit(child, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A client may write and exit at once: what the connected process sent
// before its end is still its own, whether it has been reaped by the time it
// is read or not. A kernel that cannot name a reaped sender leaves no way to
// tell those bytes from a later process's given the same pid: they end the
// connection then, as a stranger's do.
TEST_F(PipesProcessTest, WhatTheConnectedProcessSentBeforeItEndedIsRead) {
    // Decides the expected outcome of the reaped case: whether the kernel can still name a sender
    // after the sender has been reaped.
    const bool namesReapedSenders = Testing::kernelNamesReapedSenders();
    struct Case {
        const char* name;
        bool reapedBeforeTheRead;
    } const cases[] = {
        {"ended, not reaped yet", false},
        {"ended and reaped", true},
    };
    // One message larger than the reader's read-ahead, which goes straight
    // into the reader's buffer; all of them together fit the socket's.
    const std::vector<std::string> messages = {"first", "", std::string(70000, 'x'), "last"};
    // Each case uses a new instance and a new child; the instance is closed at the end of the
    // case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = pipeName();
        HANDLE s = server(name);
        ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
        // The child writes every message with blocking writes and then exits; its end of the pipe
        // closes when the process ends.
        const pid_t child = forkChild([&] {
            HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE) {
                return 10;
            }
            for (const std::string& message : messages) {
                DWORD count = 0;
                if (!WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &count, nullptr)) {
                    return 11;
                }
            }
            return 0; // ends with the pipe open and nothing read yet
        });
        ASSERT_GT(child, 0);
        // A pidfd by Linux rules becomes readable when the process exits, without reaping it, so
        // the child can be known to have ended while it is still a zombie.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        ASSERT_GE(pidfd, 0);
        OVERLAPPED ov{};
        ov.hEvent = event();
        if (!ConnectNamedPipe(s, &ov)) {
            const DWORD err = GetLastError();
            ASSERT_TRUE(err == ERROR_PIPE_CONNECTED || err == ERROR_IO_PENDING) << err;
            if (err == ERROR_IO_PENDING) {
                ASSERT_EQ(WaitForSingleObject(ov.hEvent, kWaitMs), WAIT_OBJECT_0);
            }
        }
        // ended comes from the pidfd and is checked only after the optional reap, so the reaped
        // case still reaps even if this fails.
        const bool ended = Testing::waitForInput(pidfd);
        ::close(pidfd);
        int status = -1;
        // In the reaped case the child is collected before any read, so its pid may already be
        // free for reuse.
        if (c.reapedBeforeTheRead) {
            ASSERT_TRUE(Testing::waitForExit(child, status));
        }
        ASSERT_TRUE(ended);

        // kept is true when the child has not been reaped, or when it has been reaped but the
        // kernel still names reaped senders. Otherwise the bytes cannot be tied to the connected
        // process.
        const bool kept = !c.reapedBeforeTheRead || namesReapedSenders;
        // 200000 bytes exceed the 70000-byte message, so each blocking ReadFile returns one whole
        // message.
        std::vector<char> buffer(200000);
        DWORD count = 0;
        for (const std::string& message : messages) {
            const BOOL read = ReadFile(s, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr);
            // When not kept, the first read already fails with ERROR_ACCESS_DENIED and nothing
            // more is read.
            if (!kept) {
                EXPECT_FALSE(read);
                EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
                break;
            }
            ASSERT_TRUE(read) << GetLastError();
            EXPECT_EQ(std::string(buffer.data(), count), message);
        }
        // After the last message the child's end is closed, so the next read fails with
        // ERROR_BROKEN_PIPE.
        if (kept) {
            EXPECT_FALSE(ReadFile(s, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr));
            EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
        }
        if (!c.reapedBeforeTheRead) {
            ASSERT_TRUE(Testing::waitForExit(child, status));
        }
        // status is filled by whichever waitForExit ran; its initial -1 would fail WIFEXITED if
        // neither did.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        closeNow(s);
    }
}

// A client end closes its process to the tracers of its user before it
// connects (it becomes non-dumpable), unless it runs as the root's owner,
// whose tracers could trace the server as well.
TEST_F(PipesProcessTest, ClientEndClosesItsProcessToTracersUnlessItIsTheRootOwners) {
    // dumpableAfter is the expected exit status, which is the child's PR_GET_DUMPABLE result after
    // connecting. Setup failures exit with 20 to 22, apart from those values.
    struct Case {
        const char* name;
        bool otherUser;
        int dumpableAfter;
    } const cases[] = {
        {"a user other than the root's owner", true, 0},
        {"the root's owner", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only this case is skipped, with a printed line, so the root owner's case still runs for
        // other users.
        if (c.otherUser && ::geteuid() != 0) {
            std::printf("skipped \"%s\": dropping to another user needs root\n", c.name);
            continue;
        }
        const std::wstring name = pipeName();
        HANDLE s = server(name);
        ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
        const pid_t child = forkChild([&] {
            // The group ids are set before the user ids, because once root's uid is given up the
            // group ids can no longer be changed.
            if (c.otherUser &&
                (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
                return 20;
            }
            // A change of user makes a process non-dumpable already: start
            // from a dumpable one.
            if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
                return 21;
            }
            HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE) {
                return 22;
            }
            // The dumpable flag read after the client has connected becomes the child's exit
            // status.
            return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        });
        ASSERT_GT(child, 0);
        int status = 0;
        // The child is reaped here before its status is checked, and the instance is closed at the
        // end of the case.
        ASSERT_TRUE(Testing::waitForExit(child, status));
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.dumpableAfter);
        closeNow(s);
    }
}

TEST_F(PipesProcessTest, ClientRefusesAServerThatIsNotTheRootOwners) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can make a socket of another user's appear in the pipe folder";
    }
    // The root folder's owner is the only owner a client accepts for the server.
    struct stat rootStat {};
    ASSERT_EQ(::stat(Testing::rootFolder().c_str(), &rootStat), 0);
    closeNow(server(pipeName(L"folder"))); // makes the pipe folder
    const std::wstring name = pipeName();
    const std::string path = documentedPath(name);
    // A folder owned by the other user where the child, after dropping its ids, can bind. The pipe
    // folder is 0755 and owned by this user, so the child cannot bind there.
    const std::string drop = Testing::rootFolder() + "/pipes-nobody";
    ::mkdir(drop.c_str(), 0700);
    ASSERT_EQ(::chown(drop.c_str(), 65534, 65534), 0);
    // Removes any socket left at that path, so the child's bind can succeed.
    const std::string bound = drop + "/s";
    ::unlink(bound.c_str());

    // ready goes from child to parent once the child listens. release goes from parent to child:
    // the child blocks reading it until the parent closes its write end.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    // A server of another user: it listens, so connecting succeeds and the
    // kernel reports its uid.
    const pid_t child = forkChild([&] {
        ::close(release[1]); // so that the parent closing its end reads as the release
        ::close(ready[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            return 20;
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = addressOf(bound);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 8) != 0) {
            return 21;
        }
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) {
            return 22;
        }
        // read returns 0 at end of file, once the parent closes release[1], and the child then
        // exits with 0.
        return ::read(release[0], &byte, 1) >= 0 ? 0 : 23;
    });
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // The parent waits for the listening socket to exist before moving it.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Renaming moves the bound socket file into the pipe folder under the documented name. The
    // listening socket still answers there, so a client connects and the kernel reports the other
    // user's uid.
    ASSERT_EQ(::rename(bound.c_str(), path.c_str()), 0);

    struct Case {
        const char* name;
        uid_t socketOwner;
    };
    const Case cases[] = {
        {"socket file and server of another user", 65534},
        {"socket file of the root's owner, server of another user", rootStat.st_uid},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // lchown changes only the file's owner, not the server process. The second case shows that
        // a file owned by the root's owner is not enough.
        ASSERT_EQ(::lchown(path.c_str(), k.socketOwner, -1), 0);
        EXPECT_EQ(client(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    ::unlink(path.c_str());
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    // Closing release[1] above lets the child finish. If it still does not end, it is killed and
    // reaped so no process outlives the test.
    if (!Testing::waitForExit(child, status)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the other user's server did not end";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::rmdir(drop.c_str());
}

// What PTRACE_GET_SYSCALL_INFO writes (Linux 5.3), as far as read here; the
// C library's headers do not declare it and the kernel's clash with them.
struct SyscallInfo {
    // The op values for a syscall-entry stop and a syscall-exit stop.
    static constexpr uint8_t kEntry = 1;
    static constexpr uint8_t kExit = 2;
    // The fields must follow the kernel's layout at these widths: op, three pad bytes, arch, then
    // the instruction and stack pointers, which puts the union at byte 24.
    uint8_t op;
    uint8_t pad[3];
    uint32_t arch;
    uint64_t instructionPointer;
    uint64_t stackPointer;
    // Which member holds data depends on op: entry has the syscall number and arguments, exit has
    // the return value and an error flag.
    union {
        struct {
            uint64_t nr;
            uint64_t args[6];
        } entry;
        struct {
            int64_t rval;
            uint8_t isError;
        } exit;
    };
};

// Runs a traced child, stopped by a signal, on until it returns from a
// successful accept4, and leaves it stopped there: none of the child's code
// runs between its accept and what the caller does next. False when the
// child ends first.
bool runUntilAccepted(pid_t child) {
    // With TRACESYSGOOD, syscall stops report SIGTRAP | 0x80 and are told apart from a real
    // SIGTRAP. EXITKILL kills the child if this process ends, so it never stays stopped.
    if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        return false;
    }
    // The last syscall entered. ~0 matches no syscall number, so an exit stop seen before any
    // entry is ignored.
    uint64_t entered = ~0ull;
    // Starts at 0, so the SIGSTOP the caller already collected with waitpid is not delivered again
    // when the child is resumed.
    int signal = 0;
    for (;;) {
        int status = 0;
        // Resumes the child until its next syscall entry or exit. A child that exits or is killed
        // is not stopped, so the function returns false.
        if (::ptrace(PTRACE_SYSCALL, child, nullptr, signal) != 0 || ::waitpid(child, &status, 0) != child ||
            !WIFSTOPPED(status)) {
            return false;
        }
        signal = 0;
        // Any other stop delivers a signal to the child; that signal is handed back on the next
        // resume.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status); // the child's own, passed on
            continue;
        }
        SyscallInfo info{};
        // addr is the buffer size. ptrace returns the number of bytes the kernel has to report; 0
        // or an error means no usable information.
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) {
            return false;
        }
        if (info.op == SyscallInfo::kEntry) {
            entered = info.entry.nr;
        } else if (info.op == SyscallInfo::kExit && entered == SYS_accept4 && info.exit.rval >= 0) {
            return true;
        }
    }
}

// A client speaks as soon as it is connected, whether or not the server has
// taken it from the queue of waiting clients yet: its bytes are read as its
// own. The server runs in a child that this process traces and holds right
// after its accept returns, so the client writes before the server's end has
// done anything with the accepted socket.
TEST_F(PipesProcessTest, ClientThatSpeaksAtOnceIsReadAsItselfWheneverTheServerAccepts) {
    struct Case {
        const char* name;
        bool afterTheAccept;
    } const cases[] = {
        {"sent while the client waits to be accepted", false},
        {"sent between the server's accept and its first read", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = pipeName();
        const pid_t child = forkChild([&] {
            // Makes this test process the child's tracer, so the SIGSTOP below and every later
            // stop are reported to it.
            if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
                return 20;
            }
            // Uses the child's copy of m_attributes, inherited through fork.
            HANDLE s = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                        PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &m_attributes);
            if (s == INVALID_HANDLE_VALUE) {
                return 21;
            }
            ::raise(SIGSTOP); // listening: the parent connects now
            OVERLAPPED ov{};
            ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            // The parent connected before letting the child run, so ConnectNamedPipe must answer
            // ERROR_PIPE_CONNECTED. Codes 21 to 26 tell which step failed.
            if (ConnectNamedPipe(s, &ov) || GetLastError() != ERROR_PIPE_CONNECTED) {
                return 22;
            }
            char buffer[16];
            DWORD count = 0;
            if (!ReadFile(s, buffer, sizeof buffer, &count, nullptr)) {
                return GetLastError() == ERROR_ACCESS_DENIED ? 23 : 24;
            }
            ULONG pid = 0;
            // The client is the test process, the child's parent.
            if (!GetNamedPipeClientProcessId(s, &pid) || pid != static_cast<ULONG>(::getppid())) {
                return 25;
            }
            return std::string(buffer, count) == "hello" ? 0 : 26;
        });
        ASSERT_GT(child, 0);
        // Whatever fails below, the child does not outlive the case.
        std::unique_ptr<const pid_t, void (*)(const pid_t*)> reaper(&child, [](const pid_t* pid) {
            int status = 0;
            // WNOHANG returns 0 only while the child exists unreaped; it is then killed and
            // reaped. After a normal waitForExit, waitpid returns -1 and nothing is killed.
            if (::waitpid(*pid, &status, WNOHANG) == 0) {
                ::kill(*pid, SIGKILL);
                Testing::waitForExit(*pid, status);
            }
        });
        int status = 0;
        // The first stop is the child's own SIGSTOP, raised once its instance is listening.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP) << status;
        // The server child is stopped, so the kernel queues this connection without any accept
        // running.
        HANDLE pipe = client(name);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD count = 0;
        // In this case the bytes are sent while the connection still waits in the queue.
        if (!c.afterTheAccept) {
            ASSERT_TRUE(WriteFile(pipe, "hello", 5, &count, nullptr)) << GetLastError();
        }
        // The child runs until its accept4 returns and is held there, before any of its own code
        // handles the accepted socket.
        ASSERT_TRUE(runUntilAccepted(child));
        if (c.afterTheAccept) {
            ASSERT_TRUE(WriteFile(pipe, "hello", 5, &count, nullptr)) << GetLastError();
        }
        // Detaching with signal 0 lets the child continue without tracing and without a signal.
        ASSERT_EQ(::ptrace(PTRACE_DETACH, child, nullptr, 0), 0);
        ASSERT_TRUE(Testing::waitForExit(child, status));
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "23: the server took the client's bytes for a stranger's";
        closeNow(pipe);
    }
}

TEST_F(PipesProcessTest, SocketPathLongerThanASocketAddressFailsWith206AndALogLine) {
    // The root is read once per process, so a root this deep needs a process
    // of its own.
    std::string root = Testing::rootFolder() + "/deep";
    ::mkdir(root.c_str(), 0755);
    // Grows the root in 11-character steps until it is at least 90 characters. The socket path
    // adds a 19-character folder suffix and 32 hex digits, so at least 141 bytes, more than the
    // 108 bytes of sun_path on Linux.
    while (root.size() < 90) {
        root += "/dddddddddd";
        ::mkdir(root.c_str(), 0755);
    }
    const std::string log = Testing::rootFolder() + "/pipes-debug.txt";
    ::unlink(log.c_str());
    const std::string savedRoot = Testing::rootFolder();
    // The value is copied into previousDebug before setenv, so the saved text no longer depends on
    // the environment string the pointer refers to.
    const char* savedDebug = std::getenv("TESSARIL_DEBUG_OUTPUT");
    const std::string previousDebug = savedDebug != nullptr ? savedDebug : "";
    ::setenv("TESSARIL_ROOT", root.c_str(), 1);
    ::setenv("TESSARIL_DEBUG_OUTPUT", log.c_str(), 1);
    // The helper runs as its own process and reads the changed environment. It is expected to exit
    // with 0 and print the error code 206 (ERROR_FILENAME_EXCED_RANGE).
    const Testing::ProgramRun run =
        Testing::runProgram(Testing::binFolder() + "/tessaril-pipe-helper", {"create", "\\\\.\\pipe\\deep"});
    ::setenv("TESSARIL_ROOT", savedRoot.c_str(), 1);
    // The debug variable is restored if it was set before and removed otherwise, so later tests
    // see the environment they started with.
    if (savedDebug != nullptr) {
        ::setenv("TESSARIL_DEBUG_OUTPUT", previousDebug.c_str(), 1);
    } else {
        ::unsetenv("TESSARIL_DEBUG_OUTPUT");
    }
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "206\n");
    FILE* file = std::fopen(log.c_str(), "r");
    ASSERT_NE(file, nullptr);
    char text[1024] = {};
    // Only the first 1023 bytes of the log are read, so the expected line must appear within them.
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    EXPECT_NE(std::string(text, n).find("longer than a socket address allows"), std::string::npos) << text;
}

} // namespace
