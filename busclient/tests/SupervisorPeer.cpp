// A host process with a module supervisor, bound through the supervisor
// client exactly as a host binds it, driven line by line over stdin so that
// tests can watch a supervisor in a process of its own. Commands:
//   manual-clock                         (stops this process's clock)
//   advance <ms>                         (moves the stopped clock on)
//   add <name> <binary file> <log group> [<trigger message>]
//                                        (a module from this program's folder; with a trigger
//                                         message, the module loads when it is published)
//   quit                                 (also at the end of stdin)
// Printed, flushed at once:
//   ready <pid> | clock manual | advanced <ms> <result> | added <name> <status> | unknown <line> | bye
// The first argument is "ondemand" or "direct": the supervisor's mode.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "busclient/PellrowClient.h"
#include "win32/Clock.h"
#include "testing/PeerOutput.h"
#include "win32/Strings.h"

using Testing::say;

int main(int argc, char** argv) {
    const bool onDemand = argc > 1 && std::string(argv[1]) == "ondemand";
    std::unique_ptr<Brevant::PellrowClient> supervisor;
    try {
        supervisor = std::make_unique<Brevant::PellrowClient>(onDemand);
    } catch (...) {
        say("error the supervisor library could not be bound");
        return 3;
    }
    if (supervisor->initialize(std::make_shared<Brevant::AppConfig>(), {}) != MODULE_STATUS_SUCCESS ||
        supervisor->start() != MODULE_STATUS_SUCCESS) {
        say("error the supervisor did not start");
        return 4;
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
        } else if (command == "add") {
            std::string name;
            std::string binary;
            std::string group;
            std::string trigger;
            words >> name >> binary >> group >> trigger;
            Brevant::ModuleDefinition definition;
            definition.name = Platform::fromUtf8(name);
            definition.binaryFile = Platform::fromUtf8(binary);
            definition.logGroupName = Platform::fromUtf8(group);
            if (!trigger.empty()) {
                definition.subscriptions.push_back({Platform::fromUtf8(trigger), true, false});
                definition.startType = Brevant::kStartTypeOnDemand;
            }
            std::vector<Brevant::PellrowModuleResult> results;
            (void)supervisor->addModuleList({definition}, results);
            say("added " + name + " " +
                std::to_string(results.empty() ? MODULE_STATUS_UNSUCCESSFUL : results[0].first));
        } else if (command == "quit") {
            break;
        } else if (!command.empty()) {
            say("unknown " + line);
        }
    }
    (void)supervisor->stop();
    supervisor.reset();
    say("bye");
    return 0;
}
