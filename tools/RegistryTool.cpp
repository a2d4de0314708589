// tessaril-registry: lists, reads, writes and deletes keys and values of the
// registry store for administrators and test harnesses, through the same
// calls the programs use, plain or scrambled (CObfuscatedRegKey).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cwctype>

#include "foundation/CObfuscatedRegKey.h"
#include "foundation/CRegKey.h"
#include "tools/ToolExit.h"
#include "win32/Kernel.h"
#include "win32/Numbers.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Tools::kDone;
using Tools::kUsageError;

// Printed to stderr with a problem line by usage(), and to stdout on its own for --help or -h,
// each time followed by the common usage text.
const char kUsageText[] =
    "usage: tessaril-registry <command> <key> [arguments] [--scrambled]\n"
    "  list <key>                         subkeys and values of the key\n"
    "  get <key> <value>                  print one value\n"
    "  set <key> <value> <type> <data...> write a value (the key is created)\n"
    "      types: sz, expand_sz, multi_sz (one argument per string),\n"
    "             dword, qword (decimal or 0x hex), binary (hex digits, spaces allowed)\n"
    "  delete-value <key> <value>         delete one value\n"
    "  delete-key <key>                   delete a key with all its subkeys\n"
    "<key> is HKLM\\path or HKCU\\path (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER also);\n"
    "an empty <value> (\"\") names the key's default value.\n"
    "--scrambled (anywhere on the line) reads and writes values stored scrambled.\n"
    "An argument after -- is never an option (a value named \"--x\").\n"
    "The store lies under TESSARIL_ROOT (docs/registry-store.md).\n";

// Prints the problem, then both usage texts, and returns kUsageError so that every caller can end
// with `return usage(...)`.
int usage(const std::string& problem) {
    std::fprintf(stderr, "tessaril-registry: %s\n", problem.c_str());
    std::fputs(kUsageText, stderr);
    std::fputs(Tools::kCommonUsage, stderr);
    return kUsageError;
}

// "reading value "Port" of HKCU\Software\X failed: The system cannot find the
// file specified (error 2)", with the exit code that fits the error.
int failure(const std::string& what, DWORD code) {
    // The text comes from Tools::errorText and the exit code from Tools::exitForError, so the same
    // registry error always gives the same message and exit status.
    std::fprintf(stderr, "tessaril-registry: %s failed: %s (error %u)\n", what.c_str(),
                 Tools::errorText(code).c_str(), code);
    return Tools::exitForError(code);
}

// Splits at the first backslash: "hkcu\Software\X" gives HKEY_CURRENT_USER and L"Software\X", and
// a bare "HKLM" gives an empty path, meaning the hive's root key. Only the four hive spellings are
// accepted, in any letter case; for any other head it returns false.
bool splitKey(const std::string& text, HKEY& root, std::wstring& path) {
    const std::wstring wide = Platform::fromUtf8(text);
    const size_t sep = wide.find(L'\\');
    std::wstring head = wide.substr(0, sep);
    // Only the hive name is upper-cased, so "hklm" and "HKLM" match while the path keeps its case.
    for (wchar_t& c : head) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    // `path` is assigned before the hive is checked, so on a false return `path` has changed but
    // `root` has not.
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

// The only point where --scrambled changes behaviour for list, get, set and delete-value: every
// later call goes through the CRegKey interface of the object made here.
std::unique_ptr<Halvard::CRegKey> makeKey(bool scrambled) {
    if (scrambled) {
        return std::make_unique<Halvard::CObfuscatedRegKey>();
    }
    return std::make_unique<Halvard::CRegKey>();
}

// Returns nullptr for any type outside this list; list() then prints the number as REG_TYPE_<n>
// rather than a name.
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

// The NUL-ended strings of UTF-16LE data, in UTF-8; a surrogate pair is the
// one character it stands for.
std::vector<std::string> utf16Strings(const std::vector<BYTE>& data) {
    std::vector<std::string> out;
    // The size is rounded down to even, so bytes[i + 1] is always in range and an odd last byte is
    // dropped.
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size() & ~size_t{1});
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        // Every NUL pair ends a string, including an empty one: the multi-string bytes of "a",
        // NUL, "b", NUL, NUL give "a", "b" and "".
        if (bytes[i] == '\0' && bytes[i + 1] == '\0') {
            out.push_back(Platform::toUtf8(Platform::fromUtf16Le(bytes.substr(start, i - start))));
            start = i + 2;
        }
    }
    // Text after the last NUL pair, or data with no NUL at all, still counts as a final string.
    if (start < bytes.size()) {
        out.push_back(Platform::toUtf8(Platform::fromUtf16Le(bytes.substr(start))));
    }
    return out;
}

std::string hex(const std::vector<BYTE>& data) {
    std::string out;
    // Room for " xx" and its terminating NUL; the first byte has no leading space, so {0xde, 0xad}
    // gives "de ad" and empty data gives "".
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
        // Only the text before the first NUL is shown; empty data gives an empty string.
        return strings.empty() ? std::string() : strings.front();
    }
    if (type == REG_MULTI_SZ) {
        // Empty strings inside the list count (a deletion in the list of
        // renames at the next start is a path and an empty one); only the
        // NUL that ends the list is no string of it.
        std::vector<std::string> strings = utf16Strings(data);
        // Drops the "" that the list's final NUL pair produces in utf16Strings, so "a", "b", "" is
        // shown as "a, b".
        if (!strings.empty() && strings.back().empty()) {
            strings.pop_back();
        }
        std::string out;
        for (size_t i = 0; i < strings.size(); ++i) {
            // get passes lines=true for one string per line; list uses ", " to keep each value on
            // one line.
            out += (i == 0 ? "" : (lines ? "\n" : ", ")) + strings[i];
        }
        return out;
    }
    // Only a DWORD of exactly 4 bytes or a QWORD of exactly 8 is read as a number; any other size,
    // and REG_DWORD_BIG_ENDIAN, falls through to hex.
    if ((type == REG_DWORD && data.size() == 4) || (type == REG_QWORD && data.size() == 8)) {
        unsigned long long v = 0;
        for (size_t i = 0; i < data.size(); ++i) {
            // Little-endian assembly: bytes 01 01 00 00 give 257.
            v |= static_cast<unsigned long long>(data[i]) << (8 * i);
        }
        // list adds the hex form, so 255 is shown as "255 (0xff)"; get prints only "255".
        // Twenty-four characters hold the 16 hex digits of any 64-bit value.
        return std::to_string(v) + (lines ? "" : " (0x" + [&] {
                   char text[24];
                   std::snprintf(text, sizeof(text), "%llx", v);
                   return std::string(text);
               }() + ")");
    }
    return hex(data);
}

// Asks first for the size with no buffer, then reads into a buffer of that size, up to three
// times; on success `data` is trimmed to the byte count the read reports.
DWORD readValue(Halvard::CRegKey& key, const std::wstring& name, DWORD& type, std::vector<BYTE>& data) {
    ULONG size = 0;
    DWORD rc = key.QueryValue(name.c_str(), &type, nullptr, &size);
    for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 3; ++attempt) {
        // A zero-sized value still gets a one-byte buffer, so the read always receives a non-null
        // pointer; `have` then comes back 0 and `data` ends up empty.
        data.assign(size == 0 ? 1 : size, 0);
        ULONG have = static_cast<ULONG>(data.size());
        rc = key.QueryValue(name.c_str(), &type, data.data(), &have);
        // The value grew between the two calls; the size reported in `have` becomes the next
        // buffer size.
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

// Prints the subkeys as "[name]" lines, then one line per value; an enumeration error other than
// ERROR_NO_MORE_ITEMS ends the command with the lines already printed left in place.
int list(Halvard::CRegKey& key, const std::string& keyText) {
    for (DWORD i = 0;; ++i) {
        // A registry key name has at most 255 characters, so 256 holds it with its terminator;
        // `chars` goes in as the room and comes back as the name's length.
        wchar_t name[256];
        DWORD chars = 256;
        DWORD rc = key.EnumKey(i, name, &chars, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (rc != ERROR_SUCCESS) {
            return failure("enumerating the subkeys of " + keyText, rc);
        }
        std::printf("[%s]\n", Platform::toUtf8(std::wstring(name, chars)).c_str());
    }
    for (DWORD i = 0;; ++i) {
        // A value name can reach 16383 characters, so 16384 holds the longest with its terminator.
        std::vector<wchar_t> name(16384);
        DWORD chars = static_cast<DWORD>(name.size());
        // The raw enumeration returns only the name; the data is read afterwards through readValue
        // on the key object, the same path that get uses.
        DWORD rc = RegEnumValueW(key.GetHandle(), i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (rc != ERROR_SUCCESS) {
            return failure("enumerating the values of " + keyText, rc);
        }
        const std::wstring valueName(name.data(), chars);
        DWORD type = 0;
        std::vector<BYTE> data;
        const std::string shown = valueName.empty() ? "(default)" : Platform::toUtf8(valueName);
        // A value that cannot be read is shown inline and the listing goes on, so one bad value
        // does not hide the rest.
        if (DWORD err = readValue(key, valueName, type, data); err != ERROR_SUCCESS) {
            std::printf("%s = <unreadable: %s (error %u)>\n", shown.c_str(), Tools::errorText(err).c_str(),
                        err);
            continue;
        }
        const char* typeText = typeName(type);
        if (typeText != nullptr) {
            std::printf("%s %s = %s\n", shown.c_str(), typeText, render(type, data, false).c_str());
        } else {
            std::printf("%s REG_TYPE_%u = %s\n", shown.c_str(), type, render(type, data, false).c_str());
        }
    }
    return kDone;
}

// Rejects a leading '-', then checks the parsed value against `max`: for a dword, "4294967296"
// fails while "0xFFFFFFFF" passes.
bool parseNumber(const std::string& text, unsigned long long max, unsigned long long& value) {
    if (text.empty() || text[0] == '-') {
        return false;
    }
    // Decimal, or hex after 0x; a leading 0 is no octal prefix ("010" is ten).
    const bool hexadecimal = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::optional<unsigned long long> parsed = Platform::parseNumber<unsigned long long>(
        std::string_view(text).substr(hexadecimal ? 2 : 0), hexadecimal ? 16 : 10);
    if (!parsed || *parsed > max) {
        return false;
    }
    value = *parsed;
    return true;
}

// Separators may fall anywhere, inside or between arguments: "de ad" followed by "be,ef" gives de
// ad be ef. Any other non-hex character, or an odd number of digits in total, makes it fail.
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
        // Every pair has already been checked to be hex, so the fallback to 0 is never taken.
        out.push_back(Platform::parseNumber<BYTE>(std::string_view(digits).substr(i, 2), 16).value_or(0));
    }
    return true;
}

// Picks the encoding from the type word; an argument error returns a usage error before anything
// is written, and a failing write is reported with `where`.
int set(Halvard::CRegKey& key, bool scrambled, const std::wstring& name, const std::string& type,
        const std::vector<std::string>& args, const std::string& where) {
    DWORD rc = ERROR_SUCCESS;
    if (type == "sz" || type == "expand_sz") {
        if (args.size() != 1) {
            return usage("a string value takes exactly one data argument");
        }
        const std::wstring text = Platform::fromUtf8(args[0]);
        rc = key.SetStringValue(name.c_str(), text.c_str(), type == "sz" ? REG_SZ : REG_EXPAND_SZ);
    } else if (type == "multi_sz") {
        // Each argument is followed by a NUL and one more NUL closes the list, so "a", "b" becomes
        // L"a\0b\0\0", ten bytes in UTF-16LE. main's minimum argument count guarantees at least
        // one string.
        std::wstring list;
        for (const std::string& arg : args) {
            // A scrambled multi-string ends at its first empty string, so it
            // could not hold the rest; a plain one keeps every string.
            if (arg.empty() && scrambled) {
                return usage("a scrambled multi-string cannot hold an empty string");
            }
            list += Platform::fromUtf8(arg);
            list.push_back(L'\0');
        }
        list.push_back(L'\0');
        const std::string bytes = Platform::toUtf16Le(list);
        rc = key.SetValue(name.c_str(), REG_MULTI_SZ, bytes.data(), static_cast<ULONG>(bytes.size()));
    } else if (type == "dword" || type == "qword") {
        unsigned long long value = 0;
        // The bound depends on the type, so the cast to DWORD below cannot truncate.
        if (args.size() != 1 || !parseNumber(args[0], type == "dword" ? 0xFFFFFFFFull : ~0ull, value)) {
            return usage("a number value takes one decimal or 0x hex number in range");
        }
        rc = type == "dword" ? key.SetDWORDValue(name.c_str(), static_cast<DWORD>(value))
                             : key.SetQWORDValue(name.c_str(), value);
    } else if (type == "binary") {
        std::vector<BYTE> bytes;
        // Data made only of separators, or an empty argument, parses but gives no bytes, and is
        // refused here.
        if (!parseHex(args, bytes) || bytes.empty()) {
            return usage("binary data is a non-empty even count of hex digits");
        }
        rc = key.SetBinaryValue(name.c_str(), bytes.data(), static_cast<ULONG>(bytes.size()));
    } else {
        return usage("unknown value type '" + type + "' (sz, expand_sz, multi_sz, dword, qword, binary)");
    }
    return rc == ERROR_SUCCESS ? kDone : failure("writing " + where, rc);
}

} // namespace

// "value "Port" of HKCU\Software\X", the key's default value named so.
std::string valueText(const std::string& name, const std::string& key) {
    // Used in the error messages of get, set and delete-value.
    return (name.empty() ? std::string("the default value") : "value \"" + name + "\"") + " of " + key;
}

int main(int argc, char** argv) {
    std::vector<std::string> args;
    bool scrambled = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // "-" alone, anything not starting with '-', and everything after "--" are positional, so
        // options may appear anywhere on the line.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            args.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsageText, stdout);
            std::fputs(Tools::kCommonUsage, stdout);
            return kDone;
        } else if (arg == "--version") {
            std::printf("tessaril-registry %s\n", Tools::kVersion);
            return kDone;
        } else if (arg == "--scrambled") {
            scrambled = true;
        } else {
            return usage("unknown option " + arg);
        }
    }
    if (args.empty()) {
        return usage("no command given");
    }
    const std::string command = args[0];
    // The counts include the command word: set needs at least command, key, value name, type and
    // one data argument, five in all.
    struct Shape {
        const char* name;
        size_t minArgs;
        size_t maxArgs;
    };
    static const Shape kShapes[] = {
        {"list", 2, 2}, {"get", 3, 3}, {"set", 5, SIZE_MAX}, {"delete-value", 3, 3}, {"delete-key", 2, 2},
    };
    const Shape* shape = nullptr;
    // The loop does not stop at a match; the names are distinct, so at most one entry matches.
    for (const Shape& candidate : kShapes) {
        shape = command == candidate.name ? &candidate : shape;
    }
    if (shape == nullptr) {
        return usage("unknown command '" + command + "'");
    }
    if (args.size() < shape->minArgs || args.size() > shape->maxArgs) {
        return usage("wrong number of arguments for " + command);
    }
    HKEY root = nullptr;
    std::wstring path;
    // The key is checked for every command, before anything is opened.
    if (!splitKey(args[1], root, path)) {
        return usage("the key must start with HKLM\\ or HKCU\\: '" + args[1] + "'");
    }
    const std::string keyText = args[1];
    auto key = makeKey(scrambled);
    if (command == "list") {
        DWORD rc = key->Open(root, path.c_str(), KEY_READ);
        return rc == ERROR_SUCCESS ? list(*key, keyText) : failure("opening key " + keyText, rc);
    }
    if (command == "get") {
        DWORD rc = key->Open(root, path.c_str(), KEY_READ);
        if (rc != ERROR_SUCCESS) {
            return failure("opening key " + keyText, rc);
        }
        DWORD type = 0;
        std::vector<BYTE> data;
        // An empty args[2] names the key's default value.
        if (rc = readValue(*key, Platform::fromUtf8(args[2]), type, data); rc != ERROR_SUCCESS) {
            return failure("reading " + valueText(args[2], keyText), rc);
        }
        std::printf("%s\n", render(type, data, true).c_str());
        return kDone;
    }
    if (command == "set") {
        // Opens the key, creating it when it does not exist; it stays created even when set() then
        // refuses the type or the data.
        DWORD rc = key->Create(root, path.c_str(), nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                               nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            return failure("creating key " + keyText, rc);
        }
        return set(*key, scrambled, Platform::fromUtf8(args[2]), args[3],
                   std::vector<std::string>(args.begin() + 4, args.end()), valueText(args[2], keyText));
    }
    if (command == "delete-value") {
        // Deleting a value needs write access to the key.
        DWORD rc = key->Open(root, path.c_str(), KEY_READ | KEY_WRITE);
        if (rc != ERROR_SUCCESS) {
            return failure("opening key " + keyText, rc);
        }
        rc = key->DeleteValue(Platform::fromUtf8(args[2]).c_str());
        return rc == ERROR_SUCCESS ? kDone : failure("deleting " + valueText(args[2], keyText), rc);
    }
    // Only delete-key reaches this point; an empty path would name the hive's root key itself.
    if (path.empty()) {
        return usage("a hive's root key cannot be deleted");
    }
    // Removes the key with every subkey directly through the system call, without the key object,
    // so --scrambled has no effect on this command.
    DWORD rc = SHDeleteKeyW(root, path.c_str());
    return rc == ERROR_SUCCESS ? kDone : failure("deleting key " + keyText, rc);
}
