#pragma once
// The service object's test program (TestTessarilService.cpp) installed and
// run as "TessarilService" through the real service control manager under
// the test root: what the service did is read from its journal, the
// supervisor's lines from the debug output file, the record from the
// registry store.
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/WindowsService.h"
#include "testing/ServiceRecords.h"
#include "testing/TestSupport.h"
#include "win32/Paths.h"
#include "win32/Registry.h"
#include "win32/Security.h"
#include "win32/Services.h"
#include "win32/Strings.h"

namespace ServiceTesting {

inline constexpr const wchar_t* kServiceName = L"TessarilService";
inline constexpr const wchar_t* kModeKey = L"SOFTWARE\\TessarilTests\\Service";

using Testing::readLines;

class TessarilServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != PlatformRootOwner()) {
            GTEST_SKIP() << "the service records are the administrator's: run as the root folder's owner";
        }
        ::unlink(journalPath().c_str());
        ::unlink(supervisorLogPath().c_str());
        // The supervisor and the service inherit it (TESSARIL_* passes).
        ::setenv("TESSARIL_DEBUG_OUTPUT", supervisorLogPath().c_str(), 1);
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_manager, nullptr);
        setMode(L"");
    }
    void TearDown() override {
        if (m_manager == nullptr) {
            return;
        }
        unlock();
        Testing::stopAndDeleteService(m_manager, kServiceName);
        // A supervisor that still ends removes the record as it goes: the
        // next test's install must not meet it marked for deletion.
        EXPECT_TRUE(Testing::pollUntil([&] { return recordBytes(L"Type").empty(); }));
        CloseServiceHandle(m_manager);
        setMode(L"");
        ::unsetenv("TESSARIL_DEBUG_OUTPUT");
    }

    static std::string journalPath() { return std::string(PlatformRootFolder()) + "/winsvc-journal.log"; }
    static std::string supervisorLogPath() { return std::string(PlatformRootFolder()) + "/winsvc-debug.log"; }
    static std::string program() { return Testing::binFolder() + "/TestTessarilService"; }

    static int command(const std::string& name) { return Testing::runProgram(program(), {name}).exitCode; }

    static void setMode(const std::wstring& mode) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kModeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        if (mode.empty()) {
            RegDeleteValueW(key, L"Mode");
        } else {
            const std::string bytes = Platform::toUtf16Le(mode + L'\0');
            RegSetValueExW(key, L"Mode", 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size()));
        }
        RegCloseKey(key);
    }

    std::vector<std::string> journal() const { return readLines(journalPath()); }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const std::string& line : journal()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // The lines that begin with `prefix`: the program's own lines.
    size_t starts(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& line : journal()) {
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    bool waitForLines(const std::string& text, size_t n) const {
        return Testing::pollUntil([&] { return count(text) >= n; }, std::chrono::seconds(30));
    }
    bool supervisorSaid(const std::string& text) const {
        for (const std::string& line : readLines(supervisorLogPath())) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The pids of the last "service" line: the service and its supervisor.
    std::pair<pid_t, pid_t> lastService() const {
        std::pair<pid_t, pid_t> ids{-1, -1};
        for (const std::string& line : journal()) {
            if (line.rfind("service ", 0) == 0) {
                std::istringstream(line.substr(8)) >> ids.first >> ids.second;
            }
        }
        return ids;
    }

    static bool waitForState(SC_HANDLE service, DWORD state) {
        return Testing::waitForServiceState(service, state);
    }
    SERVICE_STATUS status() const {
        SERVICE_STATUS current{};
        SC_HANDLE service = OpenServiceW(m_manager, kServiceName, SERVICE_QUERY_STATUS);
        QueryServiceStatus(service, &current);
        CloseServiceHandle(service);
        return current;
    }
    // Whether the administrator may open the service for `access`.
    bool opens(DWORD access) const {
        SC_HANDLE service = OpenServiceW(m_manager, kServiceName, access);
        CloseServiceHandle(service);
        return service != nullptr;
    }
    void unlock() {
        SC_HANDLE service = OpenServiceW(m_manager, kServiceName, WRITE_DAC | READ_CONTROL);
        if (service != nullptr) {
            Brevant::WindowsService(kServiceName, L"").setPermissions(service, false);
            CloseServiceHandle(service);
        }
    }
    // Starts the installed service straight through the manager, as a boot does.
    void startService() {
        SC_HANDLE service = OpenServiceW(m_manager, kServiceName, SERVICE_START | SERVICE_QUERY_STATUS);
        ASSERT_NE(service, nullptr) << GetLastError();
        ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
        CloseServiceHandle(service);
    }
    // An ASan service program takes many seconds to start on a loaded
    // machine; a state reached sooner is waited for no longer.
    bool waitForState(DWORD state) const {
        return Testing::pollUntil([&] { return status().dwCurrentState == state; },
                                  std::chrono::seconds(120));
    }

    std::vector<BYTE> recordBytes(const wchar_t* value) const {
        return Testing::serviceRecordBytes(kServiceName, value);
    }
    DWORD recordDword(const wchar_t* value) const { return Testing::serviceRecordDword(kServiceName, value); }
    std::wstring recordText(const wchar_t* value) const {
        return Testing::serviceRecordText(kServiceName, value);
    }

    SC_HANDLE m_manager = nullptr;
};

} // namespace ServiceTesting
