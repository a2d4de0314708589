// A host process with a module supervisor bound through the supervisor
// client, as the service binds it, driven line by line over stdin, for the
// tests of the system monitor in a host of its own. Commands:
//   manual-clock | advance <ms> | threads   (how many threads this process has)
//   add <name> <binary file> <log group>   (a module from this program's folder)
//   stop                                   (stops and releases the supervisor)
//   quit                                   (also at the end of stdin)
// Printed, flushed at once:
//   ready <pid> | threads <count> | clock manual | advanced <ms> <result> | added <name> <status>
//   stopped <Gorsey.dll still mapped: 0 or 1> <thread count> | unknown <line> | bye
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "busclient/PellrowClient.h"
#include "busclient/StanlowClient.h"
#include "win32/Clock.h"
#include "testing/PeerOutput.h"
#include "win32/Strings.h"

namespace {

using Testing::say;

int threadCount() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(tasks);
    }
    return count;
}

bool mapped(const std::string& file) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() > file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

int main() {
    std::unique_ptr<Brevant::PellrowClient> supervisor;
    try {
        supervisor = std::make_unique<Brevant::PellrowClient>(false);
    } catch (...) {
        say("error the supervisor library could not be bound");
        return 3;
    }
    if (supervisor->initialize(std::make_shared<Brevant::AppConfig>(), {}) != MODULE_STATUS_SUCCESS ||
        supervisor->start() != MODULE_STATUS_SUCCESS) {
        say("error the supervisor did not start");
        return 4;
    }
    // The host's own bus client, subscribed before any module comes: the
    // process's bus engine and its connection to the router are there, so
    // the threads counted from then on are the modules'.
    std::unique_ptr<Brevant::StanlowClient> client = Brevant::StanlowClient::getInstance();
    if (!client || client->subscribe(L"GorseyHostPeer.Baseline", [](std::shared_ptr<Brevant::Message>) {
            return 0u;
        }) != MODULE_STATUS_SUCCESS) {
        say("error the host's bus client did not subscribe");
        return 5;
    }
    say("ready " + std::to_string(::getpid()));

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "manual-clock") {
            PlatformClockSetManual(TRUE);
            say("clock manual");
        } else if (command == "advance") {
            unsigned long long ms = 0;
            words >> ms;
            say("advanced " + std::to_string(ms) + " " + std::to_string(PlatformClockAdvance(ms)));
        } else if (command == "threads") {
            say("threads " + std::to_string(threadCount()));
        } else if (command == "add") {
            std::string name;
            std::string binary;
            std::string group;
            words >> name >> binary >> group;
            Brevant::ModuleDefinition definition;
            definition.name = Platform::fromUtf8(name);
            definition.binaryFile = Platform::fromUtf8(binary);
            definition.logGroupName = Platform::fromUtf8(group);
            std::vector<Brevant::PellrowModuleResult> results;
            (void)supervisor->addModuleList({definition}, results);
            say("added " + name + " " +
                std::to_string(results.empty() ? MODULE_STATUS_UNSUCCESSFUL : results[0].first));
        } else if (command == "stop") {
            if (supervisor) {
                (void)supervisor->stop();
                supervisor.reset();
            }
            say(std::string("stopped ") + (mapped("/Gorsey.dll") ? "1" : "0") + " " +
                std::to_string(threadCount()));
        } else if (command == "quit") {
            break;
        } else if (!command.empty()) {
            say("unknown " + line);
        }
    }
    if (supervisor) {
        (void)supervisor->stop();
        supervisor.reset();
    }
    client.reset();
    say("bye");
    return 0;
}
