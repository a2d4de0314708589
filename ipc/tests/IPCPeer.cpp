// A client process of the router's process tests, scripted line by line over
// its stdin and stdout (the test hands it one socket for both). It opens the
// service's pipe under the name the server publishes in the registry, through
// the pipe factory as a bus engine does, and speaks whatever protocol version
// the bytes it is told to send are in.
//
// With "--at-once <hex>" it queues those bytes as soon as the pipe is open,
// right after it says "ready" and before it reads a command, as a bus engine
// speaks the moment it connects. "ready" comes first so that the answer to
// those bytes can never be printed ahead of it.
//
//   in:  "send <hex>"   write those bytes as one pipe message
//        "hold"         block inside the message callback on the next message
//                       (so the pipe stops being read) until "release"
//        "release"
//        "quit" or EOF  stop the pipe (queued messages are written) and exit 0
//   out: "ready"        the pipe is open
//        "recv <hex>"   one message received
//        "held <size>"  a message arrived while holding; the callback now blocks
//        "disconnected" the pipe has ended
//        "error <text>"
// Exit codes: 0 after quit, 2 for bad arguments, 3 when the pipe cannot be
// opened.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/CRegKey.h"
#include "ipc/NamedPipeServer.h"
#include "ipc/PipeFactory.h"

namespace {

std::mutex g_outputLock;

void emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string toHex(const std::vector<unsigned char>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool fromHex(const std::string& text, size_t from, std::vector<unsigned char>& bytes) {
    if ((text.size() - from) % 2 != 0) {
        return false;
    }
    bytes.reserve((text.size() - from) / 2);
    for (size_t i = from; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

std::wstring publishedPipeName() {
    Halvard::CRegKey key;
    std::wstring suffix;
    if (key.Open(HKEY_LOCAL_MACHINE, Brevant::NamedPipeServer::kRegistryKey, KEY_READ) != ERROR_SUCCESS ||
        key.QueryStringValue(Brevant::NamedPipeServer::kRegistryValue, suffix) != ERROR_SUCCESS) {
        return L"";
    }
    return std::wstring(Brevant::NamedPipeServer::kBasePipeName) + suffix;
}

// The hold switch the message callback (pipe worker) waits on and the
// command loop (main thread) flips.
struct Hold {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;
};

} // namespace

int main(int argc, char** argv) {
    std::vector<unsigned char> atOnce;
    if (argc == 3 && std::string(argv[1]) == "--at-once" && !fromHex(argv[2], 0, atOnce)) {
        emit("error bad hex");
        return 2;
    }
    const std::wstring pipeName = publishedPipeName();
    if (pipeName.empty()) {
        emit("error no published pipe name");
        return 3;
    }
    Hold hold;
    auto instance = Brevant::PipeFactory().createClientPipe(
        pipeName,
        [&](Brevant::MoveVector<unsigned char> message) {
            std::unique_lock<std::mutex> lock(hold.lock);
            if (hold.armed) {
                emit("held " + std::to_string(message.size()));
                hold.changed.wait(lock, [&] { return !hold.armed; });
                return;
            }
            lock.unlock();
            emit("recv " + toHex(message));
        },
        [] { emit("disconnected"); });
    if (!instance || instance->start() != MODULE_STATUS_SUCCESS) {
        emit("error pipe not opened");
        return 3;
    }
    emit("ready");
    if (!atOnce.empty()) {
        const bool lowPriority = true;
        const MODULE_STATUS status = instance->queueMessage(atOnce, lowPriority);
        if (status != MODULE_STATUS_SUCCESS) {
            emit("error queue " + std::to_string(status));
        }
    }

    const auto release = [&] {
        std::lock_guard<std::mutex> lock(hold.lock);
        hold.armed = false;
        hold.changed.notify_all();
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("send ", 0) == 0) {
            std::vector<unsigned char> bytes;
            if (!fromHex(line, 5, bytes)) {
                emit("error bad hex");
                continue;
            }
            const bool lowPriority = true;
            const MODULE_STATUS status = instance->queueMessage(bytes, lowPriority);
            if (status != MODULE_STATUS_SUCCESS) {
                emit("error queue " + std::to_string(status));
            }
        } else if (line == "hold") {
            std::lock_guard<std::mutex> lock(hold.lock);
            hold.armed = true;
        } else if (line == "release") {
            release();
        } else if (line == "quit") {
            break;
        } else {
            emit("error unknown command");
        }
    }
    release();
    instance->stop();
    return 0;
}
