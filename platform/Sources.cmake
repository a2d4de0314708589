# The facilities from the lowest up: each uses only those before it
# (scripts/check-layers checks it), so each can be read and changed on what
# lies below it. kernel/ serves all, the memory handed to callers among its
# pieces; threads/ starts every thread of the runtime and runs each watcher's
# loop, on which dbus/ attaches its connections; paths/ gives the root folder and the known folders every machine
# path lies under; registry/ keeps its store with nothing but those two, so
# the facilities above it keep their settings there (files/ its list of
# operations for the next start); trust/ checks the images that
# processes/ and pipes/ start and admit; files/ opens pipes by name and
# applies processes/' security descriptors; com/ loads verified servers and type libraries from
# files and runs apartments on windows/' hidden windows; network/ and
# desktop/ sit above com/ and register their built-in classes with it
# (com/ComBuiltIns.h), so activation never calls up into them. locale/ maps
# locale names for com/'s type libraries and desktop/'s UI language alike,
# with ICU's mapping that desktop/ registers from its library
# (locale/LocaleMapping.h).
set(TESSARIL_PLATFORM_FACILITIES
    kernel
    threads
    dbus
    paths
    registry
    trust
    processes
    pipes
    files
    services
    logging
    locale
    windows
    com
    network
    appservices
    desktop
)

# The runtime's sources by facility, relative to this folder: each facility is a
# folder of platform/src with its private headers beside its sources, included
# from platform/src ("kernel/Fd.h"). The runtime library and the fuzz tree (fuzz/,
# which compiles them with clang) build the same list.
set(TESSARIL_PLATFORM_SOURCES
    # kernel/: handles, the last error, events, waits, timers, the clock, strings, the command line,
    # debug output, the memory handed to callers
    src/kernel/LastError.cpp
    src/kernel/Handles.cpp
    src/kernel/Events.cpp
    src/kernel/WaitableTimers.cpp
    src/kernel/Clock.cpp
    src/kernel/AddressWaits.cpp
    src/kernel/DebugOutput.cpp
    src/kernel/PlatformLog.cpp
    src/kernel/ErrorMessages.cpp
    src/kernel/SystemInfo.cpp
    src/kernel/CommandLine.cpp
    src/kernel/CommandLineWords.cpp
    src/kernel/Strings.cpp
    src/kernel/Alertable.cpp
    src/kernel/TaskMemory.cpp
    # threads/: the runtime's own threads and the one mechanism every watcher runs on, the
    # threads a program starts, faults and their reporter
    src/threads/Watchers.cpp
    src/threads/Threads.cpp
    src/threads/Faults.cpp
    # dbus/: the system and session buses and the synchronous calls made on them
    src/dbus/BusAddress.cpp
    src/dbus/SystemBus.cpp
    src/dbus/SessionBus.cpp
    src/dbus/BusCalls.cpp
    src/dbus/ThreadConnections.cpp
    # paths/: the root folder, the known folders, native and wide paths
    src/paths/Root.cpp
    src/paths/Paths.cpp
    # files/: files and folders, the tools' native file calls, folder change
    # notifications, profiles, the ELF notes that carry versions, type
    # libraries and resources
    src/files/DirectoryChanges.cpp
    src/files/Files.cpp
    src/files/NativeFiles.cpp
    src/files/ElfNotes.cpp
    src/files/VersionInfo.cpp
    src/files/Resources.cpp
    src/files/Profile.cpp
    src/files/PendingOperations.cpp
    # registry/: the registry store (its files, names and records, hives, key
    # objects, key locks, subkeys, keys behind handles, values, the Win32
    # entries), its change notifications, the first-run marker
    src/registry/FirstRun.cpp
    src/registry/StoreFiles.cpp
    src/registry/StaleTemporaries.cpp
    src/registry/KeyNames.cpp
    src/registry/StoreFormat.cpp
    src/registry/Hives.cpp
    src/registry/KeyObject.cpp
    src/registry/KeyLock.cpp
    src/registry/Subkeys.cpp
    src/registry/KeyHandles.cpp
    src/registry/KeyValues.cpp
    src/registry/Registry.cpp
    src/registry/RegistryNotify.cpp
    # pipes/: named pipes and the frames of their byte streams
    src/pipes/Framing.cpp
    src/pipes/Pipes.cpp
    # trust/: code trust: signatures, the trusted loader, process images, hashes and keys
    src/trust/Modules.cpp
    src/trust/Crypto.cpp
    src/trust/Signatures.cpp
    src/trust/Trust.cpp
    src/trust/ProcessImage.cpp
    src/trust/LoadEnvironment.cpp
    # processes/: processes, tokens, user environments, security descriptors, sessions
    src/processes/Sessions.cpp
    src/processes/SessionLogind.cpp
    src/processes/SessionTable.cpp
    src/processes/SessionWatch.cpp
    src/processes/Process.cpp
    src/processes/UserEnv.cpp
    src/processes/Tokens.cpp
    src/processes/Security.cpp
    # services/: services: records, the dispatcher, power, sleep and resume
    src/services/Power.cpp
    src/services/SleepWatch.cpp
    src/services/Services.cpp
    src/services/ServiceDispatcher.cpp
    # logging/: trace sessions and log files
    src/logging/Tracing.cpp
    src/logging/LogFiles.cpp
    # network/: the network list and Wi-Fi
    src/network/NetworkSources.cpp
    src/network/NetworkList.cpp
    src/network/Wlan.cpp
    src/network/WlanNetworkManager.cpp
    src/network/WlanNotify.cpp
    # locale/: the mapping of locale names to locale ids, the default and
    # thread locales
    src/locale/LocaleMapping.cpp
    src/locale/Locale.cpp
    # com/: the COM-style layer: activation, apartments, the interface table,
    # type libraries and the calls their type information makes, the
    # registrar
    src/com/Com.cpp
    src/com/ComBuiltIns.cpp
    src/com/Apartments.cpp
    src/com/GlobalInterfaceTable.cpp
    src/com/TypeLibFormat.cpp
    src/com/TypeLibObjects.cpp
    src/com/TypeLibInvoke.cpp
    src/com/TypeLibRegistry.cpp
    src/com/Registrar.cpp
    # appservices/: value sets, and the connections that carry them to app services
    src/appservices/ValueSet.cpp
    src/appservices/AppServiceConnection.cpp
    src/appservices/ValueSetWire.cpp
    src/appservices/ValueSetTypes.cpp
    # windows/: thread message queues, hidden windows and their classes
    src/windows/Messages.cpp
    src/windows/DesktopChangeSource.cpp
    # desktop/: the desktop's state (DPI, contrast and colours, language, the
    # notification state, the app bar), the desktop watcher, and the system
    # events (the event system's logon events, app visibility)
    src/desktop/DesktopState.cpp
    src/desktop/LibraryWatch.cpp
    src/desktop/DesktopWatch.cpp
    src/desktop/EventSystem.cpp
    src/desktop/AppVisibility.cpp
    src/desktop/DesktopChangeRegistration.cpp
)

# The desktop library (libtessaril-desktop.so), the only code of the platform
# that links X11, GLib and ICU: the runtime loads it on the first desktop call.
set(TESSARIL_DESKTOP_LIBRARY_SOURCES
    src/desktop/DesktopLibrary.cpp
)
