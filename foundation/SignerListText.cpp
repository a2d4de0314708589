/*
 * Turns the UTF-8 text of a trusted signer list into a version and a SignerSet. parseSections cuts
 * the text into named sections of trimmed lines. parseSignerList then requires exactly one VER
 * line, takes ORG as the allowed names, checks every SER value with isSerialText and turns each
 * SHA value into thumbprint bytes. The raw sections are kept in the result too.
 */
#include "foundation/SignerListText.h"

#include <algorithm>
#include <cwctype>

#include "foundation/CLogger.h"
#include "win32/Numbers.h"
#include "win32/Strings.h"

namespace Halvard {
namespace {

constexpr const wchar_t* kLogSource = L"CodeTrust\\TrustedSignerList";

// Strips spaces and tabs at both ends only; a line holding nothing else gives an empty string.
std::wstring trim(const std::wstring& text) {
    const size_t first = text.find_first_not_of(L" \t");
    if (first == std::wstring::npos) {
        return std::wstring();
    }
    const size_t last = text.find_last_not_of(L" \t");
    return text.substr(first, last - first + 1);
}

bool startsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Splits the text into sections; false for a section with an empty name.
bool parseSections(const std::wstring& text, std::map<std::wstring, std::vector<std::wstring>>& sections) {
    std::vector<std::wstring>* current = nullptr;
    size_t start = 0;
    // Using <= lets a last line without a newline be read; a text ending in a newline adds one
    // empty line, which is then skipped.
    while (start <= text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) {
            end = text.size();
        }
        std::wstring line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == L'\r') {
            line.pop_back();
        }
        line = trim(line);
        if (line.empty() || startsWith(line, L"/*") || startsWith(line, L"//") || startsWith(line, L"*/")) {
            continue;
        }
        if (line.size() >= 2 && line.front() == L'[' && line.back() == L']') {
            const std::wstring name = trim(line.substr(1, line.size() - 2));
            if (name.empty()) {
                return false;
            }
            // A repeated section name finds the same vector, so its lines are appended to the
            // earlier ones.
            current = &sections[name];
            continue;
        }
        // Lines before the first section header are dropped.
        if (current != nullptr) {
            current->push_back(line);
        }
    }
    return true;
}

bool parseVersion(const std::wstring& text, int& version) {
    // At most nine digits, so the value stays below 1,000,000,000 and fits an int; signs and
    // spaces are refused.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
        return false;
    }
    version = Platform::parseNumber<int>(text).value_or(0);
    return true;
}

int hexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    c = static_cast<wchar_t>(std::towlower(c));
    return c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
}

// Pair by pair; a value that is not hexadecimal gives no bytes, so it
// matches no thumbprint.
std::vector<BYTE> thumbprintBytes(const std::wstring& text) {
    std::vector<BYTE> bytes;
    // An odd length leaves its last digit unread: "AB1" gives the single byte 0xAB.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            return {};
        }
        bytes.push_back(static_cast<BYTE>(high * 16 + low));
    }
    return bytes;
}

} // namespace

bool parseSignerList(std::string_view bytes, SignerListContent& list) {
    if (!parseSections(Platform::fromUtf8(bytes), list.sections)) {
        return false;
    }
    const auto ver = list.sections.find(L"VER");
    if (ver == list.sections.end() || ver->second.size() != 1 ||
        !parseVersion(ver->second.front(), list.version)) {
        return false;
    }
    // With no ORG section the allowed names are an empty list rather than absent, so no display
    // name matches and no signer passes.
    list.set.allowedNames.emplace();
    if (auto org = list.sections.find(L"ORG"); org != list.sections.end()) {
        *list.set.allowedNames = org->second;
    }
    // A single SER value that is not hexadecimal text rejects the whole list.
    if (auto ser = list.sections.find(L"SER"); ser != list.sections.end()) {
        for (const std::wstring& value : ser->second) {
            if (!isSerialText(value)) {
                CLogger::LogHere(
                    2, kLogSource,
                    L"The trusted signer list holds a refused serial that is not hexadecimal: %ls.",
                    value.c_str());
                return false;
            }
        }
        list.set.refusedSerials = ser->second;
    }
    if (auto sha = list.sections.find(L"SHA"); sha != list.sections.end()) {
        for (const std::wstring& value : sha->second) {
            list.set.rootThumbprints.push_back(thumbprintBytes(value));
        }
    }
    return true;
}

bool isSerialText(const std::wstring& text) {
    // "0A1B" passes; "A1B" (odd length) and "" do not.
    return !text.empty() && text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](wchar_t c) {
        return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
    });
}

} // namespace Halvard
