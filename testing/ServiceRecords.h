#pragma once
// What the tests of installed services share: a service's record as the
// registry store holds it, its state as another process changes it, and the
// journals the test services write line by line.
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/TestSupport.h"
#include "win32/Registry.h"
#include "win32/Services.h"
#include "win32/Strings.h"

namespace Testing {

inline std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The service's state is another process's: checked until it holds.
inline bool waitForServiceState(SC_HANDLE service, DWORD state) {
    return pollUntil(
        [&] {
            SERVICE_STATUS status{};
            return QueryServiceStatus(service, &status) && status.dwCurrentState == state;
        },
        std::chrono::seconds(30));
}

// Stops the service if it runs and deletes its record; nothing if none is installed.
inline void stopAndDeleteService(SC_HANDLE manager, const std::wstring& name) {
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        return;
    }
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    waitForServiceState(service, SERVICE_STOPPED);
    DeleteService(service);
    CloseServiceHandle(service);
}

// A value of the service's record; empty when the record or the value is missing.
inline std::vector<BYTE> serviceRecordBytes(const std::wstring& name, const wchar_t* value) {
    HKEY key = nullptr;
    std::vector<BYTE> data(512);
    DWORD size = static_cast<DWORD>(data.size());
    const bool read =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SYSTEM\\CurrentControlSet\\Services\\" + name).c_str(), 0,
                      KEY_READ, &key) == ERROR_SUCCESS &&
        RegQueryValueExW(key, value, nullptr, nullptr, data.data(), &size) == ERROR_SUCCESS;
    if (key != nullptr) {
        RegCloseKey(key);
    }
    data.resize(read ? size : 0);
    return data;
}

// A text value of the service's record as the store keeps it (UTF-16LE with
// its terminating NUL), without the NUL; empty when it is missing.
inline std::wstring serviceRecordText(const std::wstring& name, const wchar_t* value) {
    const std::vector<BYTE> bytes = serviceRecordBytes(name, value);
    std::wstring text =
        Platform::fromUtf16Le(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
    return text;
}

// A DWORD of the service's record; 0xDEADBEEF when it is missing or of another size.
inline DWORD serviceRecordDword(const std::wstring& name, const wchar_t* value) {
    const std::vector<BYTE> bytes = serviceRecordBytes(name, value);
    DWORD data = 0xDEADBEEF;
    if (bytes.size() == sizeof data) {
        std::memcpy(&data, bytes.data(), sizeof data);
    }
    return data;
}

} // namespace Testing
