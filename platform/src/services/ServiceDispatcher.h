#pragma once
// What the rest of the runtime asks of the dispatcher of a service program
// (internal).
//
// Data model: a power-setting announcement stands for one registration of
// the service for one setting; while it lives, the supervisor counts the
// registration and delivers that setting's changes to the control handler.
#include <memory>

#include "win32/WinTypes.h"

namespace Platform::ServiceDispatch {

// Tells the supervisor that the service of `statusHandle` registered for
// `setting`; the returned object's end tells it of the unregistration. Null
// when `statusHandle` is no status handle of a running dispatcher: nobody
// would deliver the changes then.
std::shared_ptr<void> announcePowerSetting(HANDLE statusHandle, const GUID& setting);

} // namespace Platform::ServiceDispatch
