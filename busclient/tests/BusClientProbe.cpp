// A program that binds the bus library the way every program does (its default search list), makes
// one round trip through it and says whether the library it bound is the file named by its argument.
// Tests copy it into folders of their choosing, since the program's own folder is searched first.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "busclient/StanlowClient.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::puts("usage: BusClientProbe <expected bus library path>");
        return 2;
    }
    // Declared before the client, so they outlive the bus thread that may
    // still be notifying when the client goes.
    std::mutex mutex;
    std::condition_variable delivered;
    bool received = false;
    std::unique_ptr<Brevant::StanlowClient> client = Brevant::StanlowClient::getInstance();
    if (client == nullptr) {
        std::puts("no client");
        return 1;
    }
    client->subscribe(L"Test.Probe", [&](std::shared_ptr<Brevant::Message>) {
        {
            std::lock_guard lock(mutex);
            received = true;
        }
        delivered.notify_all();
        return 0u;
    });
    if (client->publish(Brevant::Message::create(L"Test.Probe", L"probe", L"{}")) != 0) {
        std::puts("publish failed");
        return 1;
    }
    {
        std::unique_lock lock(mutex);
        if (!delivered.wait_for(lock, std::chrono::seconds(30), [&] { return received; })) {
            std::puts("not delivered");
            return 1;
        }
    }
    std::puts("delivered");
    const std::wstring expected = Platform::fromUtf8(argv[1]);
    std::puts(GetModuleHandleW(expected.c_str()) != nullptr ? "bound the expected file"
                                                            : "bound another file");
    return 0;
}
