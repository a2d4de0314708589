#pragma once
// A user's environment block, for starting a process as that user
// (CreateProcessAsUserW with CREATE_UNICODE_ENVIRONMENT).
//
// The block is wide "NAME=value" strings, each ending in a NUL, the whole
// ending in a second NUL. It holds HOME, USER, LOGNAME and SHELL from the
// token's user, a default PATH, XDG_RUNTIME_DIR when the user's runtime
// folder exists (<root>/run/user/<uid> under a TESSARIL_ROOT), the desktop
// variables of the token's session when they are known (DISPLAY,
// DBUS_SESSION_BUS_ADDRESS, else the runtime folder's bus socket, XAUTHORITY,
// WAYLAND_DISPLAY), TESSARIL_ROOT when the caller has one, and XDG_SESSION_ID spelled
// as the session's own name (session 0x40000000 + N is "cN"), so that
// ProcessIdToSessionId of a process started with it gives that session.
// Nothing comes from the caller's own environment but TESSARIL_ROOT.
#include "win32/WinTypes.h"

// `inherit` must be FALSE (87 otherwise): the block is built for the token
// alone. 6 for a handle that is not a token.
TESSARIL_PLATFORM_API BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) noexcept;
// Frees a block from CreateEnvironmentBlock; null is refused with 87.
TESSARIL_PLATFORM_API BOOL DestroyEnvironmentBlock(LPVOID environment) noexcept;
