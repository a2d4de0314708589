// tessaril-registry: lists, reads, writes and deletes keys and values of the
// registry store for administrators and test harnesses, through the same
// calls the programs use, plain or scrambled (CObfuscatedRegKey).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <cwctype>

#include "foundation/CObfuscatedRegKey.h"
#include "foundation/CRegKey.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

enum Exit { kOk = 0, kUsage = 1, kNotFound = 2, kDenied = 3, kFailed = 4 };

const char kUsageText[] =
    "usage: tessaril-registry [--scrambled] <command> <key> [arguments]\n"
    "  list <key>                         subkeys and values of the key\n"
    "  get <key> <value>                  print one value\n"
    "  set <key> <value> <type> <data...> write a value (the key is created)\n"
    "      types: sz, expand_sz, multi_sz (one argument per string),\n"
    "             dword, qword (decimal or 0x hex), binary (hex digits, spaces allowed)\n"
    "  delete-value <key> <value>         delete one value\n"
    "  delete-key <key>                   delete a key with all its subkeys\n"
    "<key> is HKLM\\path or HKCU\\path (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER also);\n"
    "an empty <value> (\"\") names the key's default value.\n"
    "--scrambled reads and writes values stored scrambled.\n"
    "Exit codes: 0 done, 1 usage, 2 key or value not found, 3 access denied, 4 other failure.\n";

int usage(const char* problem) {
    if (problem != nullptr) {
        std::fprintf(stderr, "tessaril-registry: %s\n", problem);
    }
    std::fputs(kUsageText, stderr);
    return kUsage;
}

int failure(const std::string& what, DWORD code) {
    std::fprintf(stderr, "tessaril-registry: %s failed with error %u\n", what.c_str(), code);
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
        return kNotFound;
    case ERROR_ACCESS_DENIED:
        return kDenied;
    default:
        return kFailed;
    }
}

bool splitKey(const std::string& text, HKEY& root, std::wstring& path) {
    const std::wstring wide = Platform::fromUtf8(text);
    const size_t sep = wide.find(L'\\');
    std::wstring head = wide.substr(0, sep);
    for (wchar_t& c : head) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    path = sep == std::wstring::npos ? std::wstring() : wide.substr(sep + 1);
    if (head == L"HKLM" || head == L"HKEY_LOCAL_MACHINE") {
        root = HKEY_LOCAL_MACHINE;
    } else if (head == L"HKCU" || head == L"HKEY_CURRENT_USER") {
        root = HKEY_CURRENT_USER;
    } else {
        return false;
    }
    return true;
}

std::unique_ptr<Halvard::CRegKey> makeKey(bool scrambled) {
    if (scrambled) {
        return std::make_unique<Halvard::CObfuscatedRegKey>();
    }
    return std::make_unique<Halvard::CRegKey>();
}

const char* typeName(DWORD type) {
    switch (type) {
    case REG_NONE:
        return "REG_NONE";
    case REG_SZ:
        return "REG_SZ";
    case REG_EXPAND_SZ:
        return "REG_EXPAND_SZ";
    case REG_BINARY:
        return "REG_BINARY";
    case REG_DWORD:
        return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
        return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
        return "REG_LINK";
    case REG_MULTI_SZ:
        return "REG_MULTI_SZ";
    case REG_QWORD:
        return "REG_QWORD";
    default:
        return nullptr;
    }
}

std::vector<std::string> utf16Strings(const std::vector<BYTE>& data) {
    std::vector<std::string> out;
    std::wstring current;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const wchar_t unit = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) {
            out.push_back(Platform::toUtf8(current));
            current.clear();
        } else {
            current.push_back(unit);
        }
    }
    if (!current.empty()) {
        out.push_back(Platform::toUtf8(current));
    }
    return out;
}

std::string hex(const std::vector<BYTE>& data) {
    std::string out;
    char digits[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(digits, sizeof(digits), i == 0 ? "%02x" : " %02x", data[i]);
        out += digits;
    }
    return out;
}

// The value as text: strings in UTF-8, numbers in decimal, other bytes in hex.
// `lines` puts each string of a multi-string on its own line.
std::string render(DWORD type, const std::vector<BYTE>& data, bool lines) {
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        auto strings = utf16Strings(data);
        return strings.empty() ? std::string() : strings.front();
    }
    if (type == REG_MULTI_SZ) {
        std::string out;
        for (const std::string& s : utf16Strings(data)) {
            if (s.empty()) {
                break;
            }
            out += out.empty() ? s : (lines ? "\n" : ", ") + s;
        }
        return out;
    }
    if ((type == REG_DWORD && data.size() == 4) || (type == REG_QWORD && data.size() == 8)) {
        unsigned long long v = 0;
        for (size_t i = 0; i < data.size(); ++i) {
            v |= static_cast<unsigned long long>(data[i]) << (8 * i);
        }
        return std::to_string(v) + (lines ? "" : " (0x" + [&] {
                   char text[24];
                   std::snprintf(text, sizeof(text), "%llx", v);
                   return std::string(text);
               }() + ")");
    }
    return hex(data);
}

DWORD readValue(Halvard::CRegKey& key, const std::wstring& name, DWORD& type, std::vector<BYTE>& data) {
    ULONG size = 0;
    DWORD rc = key.QueryValue(name.c_str(), &type, nullptr, &size);
    for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 3; ++attempt) {
        data.assign(size == 0 ? 1 : size, 0);
        ULONG have = static_cast<ULONG>(data.size());
        rc = key.QueryValue(name.c_str(), &type, data.data(), &have);
        if (rc == ERROR_MORE_DATA) {
            size = have;
            rc = ERROR_SUCCESS;
            continue;
        }
        data.resize(have);
        return rc;
    }
    return rc;
}

int list(Halvard::CRegKey& key) {
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD chars = 256;
        DWORD rc = key.EnumKey(i, name, &chars, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (rc != ERROR_SUCCESS) {
            return failure("enumerating subkeys", rc);
        }
        std::printf("[%s]\n", Platform::toUtf8(std::wstring(name, chars)).c_str());
    }
    for (DWORD i = 0;; ++i) {
        std::vector<wchar_t> name(16384);
        DWORD chars = static_cast<DWORD>(name.size());
        DWORD rc = RegEnumValueW(key.GetHandle(), i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (rc != ERROR_SUCCESS) {
            return failure("enumerating values", rc);
        }
        const std::wstring valueName(name.data(), chars);
        DWORD type = 0;
        std::vector<BYTE> data;
        const std::string shown = valueName.empty() ? "(default)" : Platform::toUtf8(valueName);
        if (DWORD err = readValue(key, valueName, type, data); err != ERROR_SUCCESS) {
            std::printf("%s = <unreadable: error %u>\n", shown.c_str(), err);
            continue;
        }
        const char* typeText = typeName(type);
        if (typeText != nullptr) {
            std::printf("%s %s = %s\n", shown.c_str(), typeText, render(type, data, false).c_str());
        } else {
            std::printf("%s REG_TYPE_%u = %s\n", shown.c_str(), type, render(type, data, false).c_str());
        }
    }
    return kOk;
}

bool parseNumber(const std::string& text, unsigned long long max, unsigned long long& value) {
    if (text.empty() || text[0] == '-') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0' && value <= max;
}

bool parseHex(const std::vector<std::string>& args, std::vector<BYTE>& out) {
    std::string digits;
    for (const std::string& arg : args) {
        for (char c : arg) {
            if (c == ' ' || c == ',' || c == ':') {
                continue;
            }
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                return false;
            }
            digits.push_back(c);
        }
    }
    if (digits.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<BYTE>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

int set(Halvard::CRegKey& key, const std::wstring& name, const std::string& type,
        const std::vector<std::string>& args) {
    DWORD rc = ERROR_SUCCESS;
    if (type == "sz" || type == "expand_sz") {
        if (args.size() != 1) {
            return usage("a string value takes exactly one data argument");
        }
        const std::wstring text = Platform::fromUtf8(args[0]);
        rc = key.SetStringValue(name.c_str(), text.c_str(), type == "sz" ? REG_SZ : REG_EXPAND_SZ);
    } else if (type == "multi_sz") {
        std::wstring list;
        for (const std::string& arg : args) {
            if (arg.empty()) {
                return usage("a multi-string cannot hold an empty string");
            }
            list += Platform::fromUtf8(arg);
            list.push_back(L'\0');
        }
        list.push_back(L'\0');
        rc = key.SetMultiStringValue(name.c_str(), list.c_str());
    } else if (type == "dword" || type == "qword") {
        unsigned long long value = 0;
        if (args.size() != 1 || !parseNumber(args[0], type == "dword" ? 0xFFFFFFFFull : ~0ull, value)) {
            return usage("a number value takes one decimal or 0x hex number in range");
        }
        rc = type == "dword" ? key.SetDWORDValue(name.c_str(), static_cast<DWORD>(value))
                             : key.SetQWORDValue(name.c_str(), value);
    } else if (type == "binary") {
        std::vector<BYTE> bytes;
        if (!parseHex(args, bytes) || bytes.empty()) {
            return usage("binary data is a non-empty even count of hex digits");
        }
        rc = key.SetBinaryValue(name.c_str(), bytes.data(), static_cast<ULONG>(bytes.size()));
    } else {
        return usage("unknown value type");
    }
    return rc == ERROR_SUCCESS ? kOk : failure("writing the value", rc);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool scrambled = false;
    if (!args.empty() && args[0] == "--scrambled") {
        scrambled = true;
        args.erase(args.begin());
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    if (args.size() < 2) {
        return usage(nullptr);
    }
    const std::string command = args[0];
    HKEY root = nullptr;
    std::wstring path;
    if (!splitKey(args[1], root, path)) {
        return usage("the key must start with HKLM\\ or HKCU\\");
    }
    auto key = makeKey(scrambled);
    if (command == "list" && args.size() == 2) {
        DWORD rc = key->Open(root, path.c_str(), KEY_READ);
        return rc == ERROR_SUCCESS ? list(*key) : failure("opening the key", rc);
    }
    if (command == "get" && args.size() == 3) {
        DWORD rc = key->Open(root, path.c_str(), KEY_READ);
        if (rc != ERROR_SUCCESS) {
            return failure("opening the key", rc);
        }
        DWORD type = 0;
        std::vector<BYTE> data;
        if (rc = readValue(*key, Platform::fromUtf8(args[2]), type, data); rc != ERROR_SUCCESS) {
            return failure("reading the value", rc);
        }
        std::printf("%s\n", render(type, data, true).c_str());
        return kOk;
    }
    if (command == "set" && args.size() >= 5) {
        DWORD rc = key->Create(root, path.c_str(), nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                               nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            return failure("creating the key", rc);
        }
        return set(*key, Platform::fromUtf8(args[2]), args[3],
                   std::vector<std::string>(args.begin() + 4, args.end()));
    }
    if (command == "delete-value" && args.size() == 3) {
        DWORD rc = key->Open(root, path.c_str(), KEY_READ | KEY_WRITE);
        if (rc == ERROR_SUCCESS) {
            rc = key->DeleteValue(Platform::fromUtf8(args[2]).c_str());
        }
        return rc == ERROR_SUCCESS ? kOk : failure("deleting the value", rc);
    }
    if (command == "delete-key" && args.size() == 2) {
        if (path.empty()) {
            return usage("a hive's root key cannot be deleted");
        }
        DWORD rc = SHDeleteKeyW(root, path.c_str());
        return rc == ERROR_SUCCESS ? kOk : failure("deleting the key", rc);
    }
    return usage("unknown command or wrong number of arguments");
}
