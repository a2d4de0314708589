#pragma once
// A private session bus for the app-service tests: a dbus-daemon of the
// test's own whose service folder holds the activation files of stand-in
// apps (standin_app.py beside this file), so an app starts by the bus's
// real activation when a connection first asks for it. While the object
// lives DBUS_SESSION_BUS_ADDRESS names the bus. Its destructor ends every app
// the bus started (each records its pid) and then the bus.
#include <sys/types.h>

#include <string>
#include <vector>

namespace Testing {

class AppServiceBus {
public:
    AppServiceBus() = default;
    AppServiceBus(const AppServiceBus&) = delete;
    AppServiceBus& operator=(const AppServiceBus&) = delete;
    ~AppServiceBus();

    // Whether dbus-daemon and Python's D-Bus binding are installed; the
    // reason when not.
    static bool available(std::string& why);

    // Starts the bus; empty on success, else why not. With `everyUser`,
    // processes of every user may connect (else only this process's user),
    // as when the session's user is not the test's. A non-zero
    // `authTimeoutMs` replaces the bus's limit on how long a client may take
    // to authenticate.
    std::string start(bool everyUser = false, unsigned authTimeoutMs = 0);
    // Ends the bus and starts it again at the same address, which closes
    // every connection to it; empty on success, else why not.
    std::string restart();
    // Connects a client that never authenticates and waits until the bus
    // drops it: by then the limit has passed for every connection made
    // before. False when the bus did not drop it in time.
    bool waitForAuthTimeout() const;

    // The bus name and object path of a package and an app service, escaped
    // as the contract says (written apart from the code under test).
    static std::string busName(const std::string& packageFamilyName);
    static std::string objectPath(const std::string& appServiceName);

    // Installs package `family` as a stand-in app that serves `service` in
    // `mode` (standin_app.py's modes), checking hashes with `saltHex`.
    void install(const std::string& family, const std::string& service, const std::string& mode,
                 const std::string& saltHex);
    // Installs package `family` with a program that fails to start.
    void installBroken(const std::string& family);

    // The stand-in apps' records so far, one event a line.
    std::vector<std::string> records() const;
    // The pids the records name, in order of appearance.
    std::vector<pid_t> appPids() const;
    // Waits until app `pid` (a child of the bus, not of this process) has
    // ended.
    static bool waitForAppEnd(pid_t pid);

private:
    std::string spawnDaemon();
    void stopDaemon();

    std::string m_folder;
    pid_t m_daemon = -1;
    bool m_addressSet = false;
    bool m_hadAddress = false;
    std::string m_previousAddress;
};

// The stand-in app the app-service suites install, and the salt it checks
// hashes with (the built-in one).
inline constexpr const char* kStandInSalt = "c5913a7e0fb8642d973e5ca1";
inline constexpr const char* kStandInFamily = "Ostrel.Demo_8wekyb3d8bbwe";
inline constexpr const wchar_t* kStandInFamilyW = L"Ostrel.Demo_8wekyb3d8bbwe";
inline constexpr const char* kStandInService = "com.ostrel.trigger";
inline constexpr const wchar_t* kStandInServiceW = L"com.ostrel.trigger";

// `bytes` as lowercase hex, as the stand-in app records hashes.
inline std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

} // namespace Testing
