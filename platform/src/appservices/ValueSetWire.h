#pragma once
// Value sets on the session bus as a{sv}, in their order (internal): the
// writer of a message to an app and the reader of its answer. The answer
// comes from another process, so its reader is bounded: what a real app
// sends stays far below the limits, and an app that goes past them gets a
// refusal instead of the caller's memory and time.
#include <systemd/sd-bus.h>

#include <cstddef>

#include "appservices/ValueSetObject.h"
#include "win32/Clock.h"

namespace Platform::ValueSetWire {

// An answer is a status and a few values (docs/app-services.md); ten
// thousand entries, counted over every nested set, is far more than any app
// answers and keeps a refused answer's cost to a few megabytes.
inline constexpr size_t kMostEntries = 10000;
// Sets nest a level or two in practice. Each level costs the reader a few
// frames of stack and the bus three containers, and sd-bus takes up to 128,
// so the limit is ours: sixteen sets, the answer itself included.
inline constexpr unsigned kDeepestNesting = 16;

// Appends `set` as a{sv}; -EINVAL for what has no wire form (a null value, a
// text that is not valid Unicode), another negative errno from sd-bus.
// Needs ValueSetObject::lock().
int append(sd_bus_message* m, const ValueSetObject& set);

// Reads an a{sv} into `set`. A repeated key replaces the earlier value in
// its place; values of other types arrive as null values. Returns 0, or
// -E2BIG past kMostEntries or kDeepestNesting (one log line), -ETIMEDOUT
// once `deadline` has passed while reading, another negative errno for a
// message of another shape. `set` holds a part of the answer on failure.
int read(sd_bus_message* m, ValueSetObject& set, Clock::TimePoint deadline);

} // namespace Platform::ValueSetWire
