/*
 * Holds the process's one set of desktop flags, built before any dynamic initialization runs.
 */
#include "modules/session/QvEnvironmentState.h"

namespace Ostrel {

namespace {
constinit QvEnvironmentState g_state;
} // namespace

QvEnvironmentState& environmentState() noexcept {
    return g_state;
}

} // namespace Ostrel
