#pragma once
// A desktop session of the test's own: Xvfb on a free display, openbox as
// the window manager speaking EWMH, and a private session bus whose socket is
// where a user session has it (<root>/run/user/<uid>/bus, with
// XDG_RUNTIME_DIR naming that folder) and which activates dconf-service for
// GSettings, its settings kept under the test root. While the object lives
// the test's environment points at them (DISPLAY, XDG_RUNTIME_DIR,
// XDG_CONFIG_HOME, GSETTINGS_BACKEND; DBUS_SESSION_BUS_ADDRESS unset, so the
// socket is found by its place). Every process it started, dconf-service
// included, is ended by its destructor.
#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace Testing {

class DesktopSession {
public:
    DesktopSession() = default;
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;
    ~DesktopSession();

    // Whether the programs are installed; the reason when not.
    static bool available(std::string& why);

    // Starts the display, the bus and the window manager; empty on success,
    // else why not.
    std::string start();

    // Runs a desktop tool (xrdb, gsettings, wmctrl, xset) in this session and
    // returns its exit code (-1 when it could not run or did not end).
    int run(const std::vector<std::string>& args, const std::string& input = {});

    // A mapped top-level window of the test's connection, once the window
    // manager made it the active window; None when it did not in time.
    Window showActiveWindow(const char* title);

    // Destroys a window made by showActiveWindow, as an application closing it.
    void closeWindow(Window window);

    // Starts python3-dbusmock's template on the session bus and waits until
    // it owns `busName`; empty on success. Several may run at once.
    std::string startSessionMock(const std::string& templateName, const char* busName);
    // Starts a plain python3-dbusmock object (`path`, main interface
    // `interface`) owning `busName` on the session bus, driven through its
    // org.freedesktop.DBus.Mock interface; empty on success.
    std::string startSessionObject(const char* busName, const char* path, const char* interface);

    // Ends the stand-in that owns `busName`, as a service that goes away,
    // and waits until the name has no owner; false when no stand-in of this
    // session owns it or the name stays.
    bool stopSessionMock(const char* busName);

    // The session bus's address (its socket in XDG_RUNTIME_DIR).
    static std::string busAddress();
    // Kills the session bus, so every connection to it closes at once (its
    // socket file stays behind), and ends the stand-ins and dconf-service on
    // it.
    void stopSessionBus();
    // Starts the session bus again at its place; empty on success.
    std::string restartSessionBus();

    // Ends the window manager alone and waits until the display no longer
    // names it; true once it does not.
    bool stopWindowManager();

    // Ends the window manager and the display (the test's own connection
    // first), as a desktop that goes away while the session's programs run.
    // The display's number stays the session's until it ends, so that no
    // other test's Xvfb answers at DISPLAY meanwhile.
    void stopDisplay();
    // Starts the display again at its number, without a window manager, as
    // an X server that comes back; empty on success.
    std::string restartDisplay();

    Display* display() const { return m_display; }

private:
    bool waitForRootProperty(const char* atom, Window expected);
    Window rootWindowProperty(const char* atom);
    void restoreEnvironment();
    std::string startDisplay();
    // Starts Xvfb at `number`; true once it accepts connections there.
    bool launchDisplay(const std::string& number);
    std::string startSessionBus();

    pid_t m_xvfb = -1;
    pid_t m_bus = -1;
    pid_t m_windowManager = -1;
    std::string startMock(const std::vector<std::string>& args, const char* busName);

    std::vector<pid_t> m_mocks;
    Display* m_display = nullptr;
    std::vector<Window> m_windows;
    std::string m_folder;
    std::string m_displayNumber; // Xvfb's, without the colon
    int m_heldDisplay = -1;      // the name that keeps the number the session's
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_savedEnvironment;
};

class ScopedEnvironment;

// Leaves this process, for the scope of `environment`, without a display, a
// session bus or a runtime folder that holds one.
void leaveWithoutDesktop(ScopedEnvironment& environment);

} // namespace Testing
