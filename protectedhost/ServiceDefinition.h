#pragma once
// The module service's reading of a service definition: the XML document a
// program hands "create service" (root element "Service"), turned into what
// the service's record holds. Pure functions; any thread.
//
// Elements (texts; comments and blanks between them carry nothing):
//   Name              the service's name; must be the one it is created under
//   StartupProfile    SERVICE_START_EARLY: starts at boot (start type 2)
//   ServiceType       SERVICE_WIN32_OWN_PROCESS (0x10) or SERVICE_WIN32_SHARE_PROCESS (0x20)
//   QORMServiceType   SERVICE_TYPE_QORM
//   BinaryPath        the program, in double quotes; "\\" stands for "\"; a
//                     trailing ".exe" names the program without it (programs
//                     carry none here); must be absolute
//   ServiceArgVectors, NumServiceArgs   no arguments (NumServiceArgs 0)
//   PowerProfile      kept in the document only
//   FailureRestart    ResetPeriod (s), RestartCount, RestartDelay (s): that
//                     many restarts after the delay within the period, then
//                     the service stays down
//   GroupAccount      LocalSystem
//   ShutdownTimeout, StartupTimeout   seconds, kept in the document only
//   LaunchProtected   optional: SERVICE_LAUNCH_PROTECTED_NONE, _WINDOWS,
//                     _WINDOWS_LIGHT or _ANTIMALWARE_LIGHT (0 to 3)
// Every element but LaunchProtected must be there, once.
#include <string>
#include <vector>

#include "win32/Services.h"

namespace Dravinsa {

struct ServiceDefinition {
    std::wstring name;
    DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
    DWORD startType = SERVICE_AUTO_START;
    std::wstring imagePath; // as the record's ImagePath: the program quoted
    std::wstring account;
    DWORD resetPeriod = 0; // seconds
    std::vector<SC_ACTION> failureActions;
    DWORD startupTimeout = 0;  // seconds
    DWORD shutdownTimeout = 0; // seconds
    DWORD launchProtected = SERVICE_LAUNCH_PROTECTED_NONE;
};

// The longest document read, and the most restarts a definition may ask for.
inline constexpr size_t kMaxDefinitionSize = 64 * 1024;
inline constexpr DWORD kMaxRestartCount = 100;

// 0 and the definition; 13 (ERROR_INVALID_DATA) for text that is no XML
// document of a "Service"; 87 for a missing, repeated or unknown value, or a
// name other than `serviceName`. `problem` names what is wrong.
DWORD parseServiceDefinition(const std::wstring& serviceName, const std::wstring& document,
                             ServiceDefinition& definition, std::wstring& problem);

} // namespace Dravinsa
