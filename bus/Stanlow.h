#pragma once
// The entry of the bus library "Stanlow.dll": its four exports, the static
// ten-entry function table, the handle the table's entries work on, and the
// one engine of the process, shared by every handle and reference-counted.
#include <cstdint>
#include <functional>
#include <memory>

#include "abi/StanlowFunctions.h"

namespace Brevant {
class StanlowImpl;
}

// One caller's reference on the process engine; made by StanlowCreate, freed by
// StanlowRelease.
struct StanlowHandle {
    // Releases one reference of the process engine; does nothing for null.
    std::function<void(Brevant::StanlowImpl*)> deleter;
    Brevant::StanlowImpl* engine = nullptr;
};

namespace Brevant {

// The version the table answers, as number and text.
inline constexpr uint32_t kStanlowVersionNum = 2001000;
inline constexpr const char* kStanlowVersionStr = "2.1.0";

// The table the CreateObject export returns.
const StanlowFunctions* stanlowFunctions() noexcept;

// Takes a reference on the process engine, building and starting it for the
// first one. `engine` is written on success only. 0x80000002 when 65535
// references are held already; else the status of the failing build step.
uint32_t createStanlow(StanlowImpl*& engine);
// Releases one reference; the last one stops and destroys the engine outside
// the process mutex (on a thread of its own when called from one of the
// engine's threads, which teardown joins).
void destroyStanlow(StanlowImpl* engine);
// Builds and starts an engine; on failure logs, destroys what was built and
// leaves `engine` null.
uint32_t createAndStartStanlow(std::unique_ptr<StanlowImpl>& engine);
// Builds the IPC client (without a transport until the pipe exists) and the
// engine into `engine`, then starts the engine. May throw.
uint32_t startStanlowInstance(std::unique_ptr<StanlowImpl>& engine);

} // namespace Brevant
