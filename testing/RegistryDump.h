#pragma once
// The contents of a registry subtree as sorted lines, for tests that compare
// what a writer left: "Key\Sub" for each key under the start, and
// "Key\Sub [name]=s:text" (d:number, b:hex; [] is the default value) for
// each value.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "win32/Registry.h"
#include "win32/Strings.h"

namespace Testing {

inline void dumpKey(HKEY key, const std::wstring& path, std::vector<std::string>& out) {
    if (!path.empty()) {
        out.push_back(Platform::toUtf8(path));
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[16384];
        DWORD nameSize = 16384;
        DWORD type = 0;
        BYTE data[4096];
        DWORD dataSize = sizeof data;
        if (RegEnumValueW(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) {
            break;
        }
        std::string text;
        if (type == REG_SZ) {
            std::wstring value =
                Platform::fromUtf16Le(std::string(reinterpret_cast<const char*>(data), dataSize));
            while (!value.empty() && value.back() == L'\0') {
                value.pop_back();
            }
            text = "s:" + Platform::toUtf8(value);
        } else if (type == REG_DWORD) {
            DWORD number = 0;
            std::memcpy(&number, data, sizeof number);
            text = "d:" + std::to_string(number);
        } else {
            text = "b:";
            for (DWORD b = 0; b < dataSize; ++b) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02X", data[b]);
                text += hex;
            }
        }
        out.push_back(Platform::toUtf8(path) + " [" + Platform::toUtf8(std::wstring(name, nameSize)) +
                      "]=" + text);
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameSize = 256;
        if (RegEnumKeyExW(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            dumpKey(sub,
                    path.empty() ? std::wstring(name, nameSize) : path + L"\\" + std::wstring(name, nameSize),
                    out);
            RegCloseKey(sub);
        }
    }
}

// The lines of the subtree at `hive`\`path` (none when it is missing).
inline std::vector<std::string> dumpRegistry(HKEY hive, const std::wstring& path) {
    std::vector<std::string> out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return out;
    }
    dumpKey(key, L"", out);
    RegCloseKey(key);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace Testing
