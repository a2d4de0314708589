#pragma once
// Helpers shared by the test programs: the run's root folder, the build's
// bin/ folder, and waiting on a condition with a deadline instead of sleeping.
#include <chrono>
#include <functional>
#include <string>

namespace Testing {

// The TESSARIL_ROOT of this run (made by the test main, or inherited).
std::string rootFolder();
// The folder that holds the built programs, libraries and test plug-ins.
std::string binFolder();

// Polls `condition` until it holds or `timeout` of real time has passed.
// For conditions set by other threads or processes that offer nothing to
// wait on; returns the last value of the condition.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace Testing
