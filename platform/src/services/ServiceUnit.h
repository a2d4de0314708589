#pragma once
// The systemd unit of a service (internal), written when the root is "/" and
// systemd runs the machine, so that the supervisor runs in the system's
// service slice and starts at boot for start type automatic:
//   /etc/systemd/system/<unit name>.service
//   /etc/systemd/system/multi-user.target.wants/<unit name>.service -> the
//   unit, while the start type is automatic (2).
// The unit runs "tessaril-svcmon --foreground <name>"; KillMode=process, as
// the programs a service starts outlive it, and Restart=no, as the
// supervisor applies the failure actions. It starts after the system bus and
// NetworkManager, which the runtime's network and Wi-Fi sources read: only
// ordered after NetworkManager (After=), never pulling it in (Wants=) or
// needing it (Requires=), so a machine without it, or whose administrator
// keeps it off, starts the service all the same; the runtime follows a
// NetworkManager that starts later. Header-only: the supervisor removes the
// unit of a record deleted while it ran.
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "services/ServiceControl.h"

namespace Platform::ServiceUnit {

inline constexpr const char* kUnitFolder = "/etc/systemd/system";
inline constexpr const char* kWantsFolder = "/etc/systemd/system/multi-user.target.wants";

// "<folder>/<name>", built by appending: g++ 12 warns falsely (array-bounds)
// on the move out of a chain of string concatenations in inline code.
inline std::string inFolder(const char* folder, const std::string& name) {
    std::string path(folder);
    path.append(1, '/').append(name);
    return path;
}

inline bool systemdManaged() {
    return std::string(PlatformRootFolder()) == "/" && ::sd_booted() > 0;
}

// The unit's name: the lower-cased service name (names are case-blind) with
// every byte outside [a-z0-9:_.-] as \xNN, as systemd-escape writes it.
inline std::string unitName(const std::wstring& name) {
    const std::string folder = ServiceControl::folder(name);
    const std::string lower = folder.substr(folder.rfind('/') + 1);
    std::string out;
    for (unsigned char c : lower) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '.' ||
            c == '-') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out + ".service";
}

// A text as one unit-file value: control characters become blanks (no line
// of the record's text may become a directive) and "%" is doubled (no
// specifier expands).
inline std::string unitValue(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (c == '%') {
            out += "%%";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One ExecStart argument: double-quoted, with "\", """ and "$" escaped.
inline std::string execArgument(const std::string& text) {
    std::string out = "\"";
    for (char c : unitValue(text)) {
        if (c == '\\' || c == '"') {
            out += '\\';
        } else if (c == '$') {
            out += '$';
        }
        out += c;
    }
    return out + "\"";
}

// A service launched protected (its record's LaunchProtected) also gets the
// unit's hardening: no core files, no privileges gained through exec, and the
// kernel's modules, tunables and control groups out of its reach.
inline std::string hardeningText() {
    return "LimitCORE=0\n"
           "NoNewPrivileges=yes\n"
           "LockPersonality=yes\n"
           "RestrictSUIDSGID=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelTunables=yes\n"
           "ProtectControlGroups=yes\n";
}

inline std::string unitText(const std::wstring& name, const std::wstring& displayName,
                            const std::string& monitor, bool launchProtected = false) {
    return "[Unit]\n"
           "Description=" +
           unitValue(Platform::nativePath(displayName)) +
           "\n"
           "Wants=dbus.service\n"
           "After=dbus.service NetworkManager.service\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           execArgument(monitor) + " --foreground " + execArgument(Platform::nativePath(name)) +
           "\n"
           "KillMode=process\n"
           "Restart=no\n" +
           (launchProtected ? hardeningText() : std::string()) +
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// The runner of the renames and deletions put off to the next start
// (tessaril-pending-ops beside the runtime library), once at every boot
// before the services. It stays when a service goes: what an uninstall puts
// off runs only after it.
inline constexpr const char* kPendingOperationsUnit = "tessaril-pending-ops.service";

inline std::string pendingOperationsUnitText(const std::string& runner) {
    return "[Unit]\n"
           "Description=Tessaril pending file operations\n"
           "DefaultDependencies=no\n"
           "After=local-fs.target\n"
           "Before=multi-user.target\n"
           "\n"
           "[Service]\n"
           "Type=oneshot\n"
           "ExecStart=" +
           execArgument(runner) +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// Writes the unit whole (temporary file, rename); false on failure.
inline bool writeUnit(const std::string& unit, const std::string& text) {
    const std::string path = inFolder(kUnitFolder, unit);
    const std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "we");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed || ::chmod(temporary.c_str(), 0644) != 0 ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The unit starts at boot while `enabled`.
inline void setEnabled(const std::string& unit, bool enabled) {
    const std::string link = inFolder(kWantsFolder, unit);
    ::unlink(link.c_str());
    if (enabled) {
        ::mkdir(kWantsFolder, 0755);
        (void)!::symlink(inFolder(kUnitFolder, unit).c_str(), link.c_str());
    }
}

inline void removeUnit(const std::string& unit) {
    setEnabled(unit, false);
    ::unlink(inFolder(kUnitFolder, unit).c_str());
}

} // namespace Platform::ServiceUnit
