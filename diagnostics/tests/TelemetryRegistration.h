#pragma once
// Test helpers around the telemetry stand-in: registering the signed
// "TelemetryStandIn.dll" (or any file) as a class in HKCU, and reading back
// what the stand-in received.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "TelemetryStandIn.h"
#include "diagnostics/TelemetryServer.h"
#include "testing/TestSupport.h"
#include "win32/Com.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace TelemetryTesting {

struct ReceivedCall {
    std::string context;
    std::string record;
    std::string options;
};

inline std::wstring classKey(const CLSID& clsid) {
    wchar_t text[40] = {};
    StringFromGUID2(clsid, text, 40);
    return std::wstring(L"Software\\Classes\\CLSID\\") + text;
}

inline LSTATUS registerServer(const CLSID& clsid, const std::string& path) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, (classKey(clsid) + L"\\InprocServer32").c_str(), 0,
                                     nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    const std::string bytes = Platform::toUtf16Le(Platform::fromUtf8(path) + L'\0');
    status = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
    return status;
}

inline void unregisterServer(const CLSID& clsid) {
    RegDeleteTreeW(HKEY_CURRENT_USER, classKey(clsid).c_str());
}

inline std::string standInPath() {
    return Testing::binFolder() + "/TelemetryStandIn.dll";
}

// Every call the stand-in recorded into `path`, in order.
inline std::vector<ReceivedCall> readCalls(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::vector<ReceivedCall> calls;
    std::string call;
    std::istringstream all(content.str());
    while (std::getline(all, call, kCallSeparator)) {
        ReceivedCall received;
        std::istringstream fields(call);
        std::getline(fields, received.context, kFieldSeparator);
        std::getline(fields, received.record, kFieldSeparator);
        std::getline(fields, received.options, kFieldSeparator);
        calls.push_back(received);
    }
    return calls;
}

// The string fields, by name, of every event named `identifier` (its
// "UniqueIdentifier") that the stand-in recorded into `path`, in order.
inline std::vector<std::map<std::string, std::string>> eventsNamed(const std::string& path,
                                                                   const std::string& identifier) {
    std::vector<std::map<std::string, std::string>> events;
    for (const ReceivedCall& call : readCalls(path)) {
        rapidjson::Document json;
        json.Parse(call.record.c_str());
        if (json.HasParseError() || !json.IsObject() || !json.HasMember("UniqueIdentifier") ||
            !json["UniqueIdentifier"].IsString() || json["UniqueIdentifier"].GetString() != identifier) {
            continue;
        }
        std::map<std::string, std::string> fields;
        for (const auto& member : json.GetObject()) {
            if (member.value.IsString()) {
                fields[member.name.GetString()] = member.value.GetString();
            }
        }
        events.push_back(std::move(fields));
    }
    return events;
}

// Sends this process's analytics events (and those of the programs it
// starts) to the telemetry stand-in, which writes them into a file of the
// test's, for as long as it lives.
class TelemetryRecorder {
public:
    explicit TelemetryRecorder(const std::string& tag)
        : m_file(Testing::rootFolder() + "/telemetry-" + tag + ".bin") {
        std::remove(m_file.c_str());
        ::setenv(kRecordFileVariable, m_file.c_str(), 1);
        m_registered = registerServer(CLSID_TelemetryServer, standInPath()) == ERROR_SUCCESS;
    }
    ~TelemetryRecorder() {
        unregisterServer(CLSID_TelemetryServer);
        ::unsetenv(kRecordFileVariable);
    }
    TelemetryRecorder(const TelemetryRecorder&) = delete;
    TelemetryRecorder& operator=(const TelemetryRecorder&) = delete;
    bool registered() const { return m_registered; }
    const std::string& file() const { return m_file; }

private:
    std::string m_file;
    bool m_registered = false;
};

} // namespace TelemetryTesting
