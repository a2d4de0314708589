/*
 * Checks a service definition's XML text and turns it into a ServiceDefinition for the service the
 * caller names. The text goes to UTF-8, is refused when too large or too deeply nested, and is
 * parsed with rapidxml. The leaf children of Service are then collected by name, checked against a
 * fixed set of known and required elements, and each value is matched against the few it may take.
 * ERROR_INVALID_DATA marks an unreadable document and ERROR_INVALID_PARAMETER a wrong element or
 * value, with problem saying which.
 */
#include "protectedhost/ServiceDefinition.h"

#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <cwctype>
#include <map>
#include <memory>
#include <optional>

#include "win32/Strings.h"

namespace Dravinsa {
namespace {

using Node = rapidxml::xml_node<char>;

// The deepest nesting a definition needs is two (Service, FailureRestart);
// anything far deeper is refused before the recursive parser sees it.
constexpr int kMaxDepth = 8;

// Keeps a running depth: "</" closes, "<!" and "<?" are skipped, and a tag whose '>' follows '/'
// opens nothing. E.g. "<Service><FailureRestart><ResetPeriod>" reaches 3; nine opens with no
// closes pass kMaxDepth.
bool tooDeep(const std::string& text) {
    int depth = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '<') {
            continue;
        }
        const char next = text[i + 1];
        if (next == '/') {
            --depth;
        } else if (next != '!' && next != '?') {
            const size_t end = text.find('>', i);
            // An open tag with no '>' after it still counts as an open.
            if (end == std::string::npos || text[end - 1] != '/') {
                if (++depth > kMaxDepth) {
                    return true;
                }
            }
        }
    }
    return false;
}

std::wstring trimmed(const std::wstring& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::iswspace(static_cast<wint_t>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::iswspace(static_cast<wint_t>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::wstring lower(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return text;
}

// Takes only plain decimal digits, 1 to 10 of them, with no sign or blanks; ten digits fit
// uint64_t, so value cannot overflow before the test against most. E.g. with most 86400, "86400"
// passes, "86401" and "+5" fail, and "0005" gives 5.
std::optional<DWORD> number(const std::wstring& text, DWORD most) {
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - L'0');
    }
    if (value > most) {
        return std::nullopt;
    }
    return static_cast<DWORD>(value);
}

// The children of an element by name, each once; false for a repeated one.
bool children(const Node& parent, std::map<std::string, std::wstring>& out, std::wstring& problem) {
    for (const Node* child = parent.first_node(); child != nullptr; child = child->next_sibling()) {
        if (child->type() != rapidxml::node_element) {
            continue;
        }
        const std::string name(child->name(), child->name_size());
        if (child->first_node() != nullptr && child->first_node()->type() == rapidxml::node_element) {
            // Such an element gets an empty value and no duplicate test, since emplace keeps the
            // first entry; FailureRestart's own children are read by a separate call.
            out.emplace(name, L""); // an element of elements: read on its own
            continue;
        }
        // A leaf's value is its UTF-8 text decoded and trimmed, so " 5 " reads as "5".
        if (!out.emplace(name,
                         trimmed(Platform::fromUtf8(std::string_view(child->value(), child->value_size()))))
                 .second) {
            problem = L"the element " + Platform::fromUtf8(name) + L" appears twice";
            return false;
        }
    }
    return true;
}

// "\\" stands for one backslash; the quotes go; ".exe" goes from the end.
bool imagePathOf(const std::wstring& text, std::wstring& out) {
    if (text.size() < 3 || text.front() != L'"' || text.back() != L'"') {
        return false;
    }
    std::wstring path;
    const std::wstring inner = text.substr(1, text.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == L'"') {
            return false;
        }
        path += inner[i];
        // A doubled backslash becomes one, a lone one is kept, and three in a row give two.
        if (inner[i] == L'\\' && i + 1 < inner.size() && inner[i + 1] == L'\\') {
            ++i;
        }
    }
    if (path.size() > 4 && lower(path.substr(path.size() - 4)) == L".exe") {
        path.resize(path.size() - 4);
    }
    // Only a drive path or a path from the root is taken. E.g. the quoted "C:\\A\\b.EXE" gives the
    // quoted "C:\A\b", while "b.exe" is refused. path is never empty here, because inner holds at
    // least one character.
    const bool drive = path.size() >= 3 && std::iswalpha(static_cast<wint_t>(path[0])) && path[1] == L':' &&
                       (path[2] == L'\\' || path[2] == L'/');
    if (!drive && path.front() != L'/' && path.front() != L'\\') {
        return false;
    }
    out = L"\"" + path + L"\"";
    return true;
}

} // namespace

DWORD parseServiceDefinition(const std::wstring& serviceName, const std::wstring& document,
                             ServiceDefinition& definition, std::wstring& problem) {
    // rapidxml parses in place, writing into text and pointing node names and values into it, so
    // text must live until the nodes have been read.
    std::string text = Platform::toUtf8(document);
    if (text.size() > kMaxDefinitionSize || tooDeep(text)) {
        problem = L"the document is too large or too deep";
        return ERROR_INVALID_DATA;
    }
    auto xml = std::make_unique<rapidxml::xml_document<char>>();
    try {
        xml->parse<rapidxml::parse_default>(text.data());
    } catch (const rapidxml::parse_error&) {
        problem = L"the document is not well-formed XML";
        return ERROR_INVALID_DATA;
    }
    const Node* service = xml->first_node("Service");
    if (service == nullptr) {
        problem = L"the document has no Service element";
        return ERROR_INVALID_DATA;
    }
    std::map<std::string, std::wstring> values;
    if (!children(*service, values, problem)) {
        return ERROR_INVALID_PARAMETER;
    }
    static const char* const kKnown[] = {
        "Name",           "StartupProfile",    "ServiceType",     "QORMServiceType",
        "BinaryPath",     "ServiceArgVectors", "NumServiceArgs",  "PowerProfile",
        "FailureRestart", "GroupAccount",      "ShutdownTimeout", "StartupTimeout",
        "LaunchProtected"};
    for (const auto& [name, value] : values) {
        if (std::find_if(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return name == k; }) ==
            std::end(kKnown)) {
            problem = L"unknown element " + Platform::fromUtf8(name);
            return ERROR_INVALID_PARAMETER;
        }
    }
    // Every known element except LaunchProtected must be present, FailureRestart included.
    for (const char* required : kKnown) {
        if (std::string(required) != "LaunchProtected" && values.find(required) == values.end()) {
            problem = L"the element " + Platform::fromUtf8(required) + L" is missing";
            return ERROR_INVALID_PARAMETER;
        }
    }
    ServiceDefinition out;
    auto refuse = [&](const wchar_t* element) {
        problem = std::wstring(L"the value of ") + element + L" is not one this module service takes";
        return ERROR_INVALID_PARAMETER;
    };
    out.name = values["Name"];
    if (out.name.empty() || lower(out.name) != lower(serviceName)) {
        return refuse(L"Name");
    }
    if (values["StartupProfile"] != L"SERVICE_START_EARLY") {
        return refuse(L"StartupProfile");
    }
    // SERVICE_START_EARLY, the only startup value accepted, is stored as SERVICE_AUTO_START.
    out.startType = SERVICE_AUTO_START;
    if (values["ServiceType"] == L"SERVICE_WIN32_OWN_PROCESS") {
        out.serviceType = SERVICE_WIN32_OWN_PROCESS;
    } else if (values["ServiceType"] == L"SERVICE_WIN32_SHARE_PROCESS") {
        out.serviceType = SERVICE_WIN32_SHARE_PROCESS;
    } else {
        return refuse(L"ServiceType");
    }
    if (values["QORMServiceType"] != L"SERVICE_TYPE_QORM") {
        return refuse(L"QORMServiceType");
    }
    if (!imagePathOf(values["BinaryPath"], out.imagePath)) {
        return refuse(L"BinaryPath");
    }
    // Arguments are refused altogether: either failure names NumServiceArgs.
    if (!values["ServiceArgVectors"].empty() || values["NumServiceArgs"] != L"0") {
        return refuse(L"NumServiceArgs");
    }
    if (values["GroupAccount"] != L"LocalSystem") {
        return refuse(L"GroupAccount");
    }
    out.account = values["GroupAccount"];
    // Both time-outs take 0 to 86400; when both fail, StartupTimeout is named.
    const auto startup = number(values["StartupTimeout"], 86400);
    const auto shutdown = number(values["ShutdownTimeout"], 86400);
    if (!startup || !shutdown) {
        return refuse(startup ? L"ShutdownTimeout" : L"StartupTimeout");
    }
    out.startupTimeout = *startup;
    out.shutdownTimeout = *shutdown;

    // Never null: the required check proved FailureRestart is a child element of Service.
    const Node* failure = service->first_node("FailureRestart");
    std::map<std::string, std::wstring> restart;
    if (!children(*failure, restart, problem)) {
        return ERROR_INVALID_PARAMETER;
    }
    const auto reset = number(restart["ResetPeriod"], UINT32_MAX);
    const auto count = number(restart["RestartCount"], kMaxRestartCount);
    // Capped so the conversion to milliseconds below fits a DWORD.
    const auto delay = number(restart["RestartDelay"], UINT32_MAX / 1000);
    // operator[] above inserts any missing name, so the size is 3 only when these three are the
    // only children. An extra child makes it 4, and a missing one becomes an empty text that
    // number refuses.
    if (restart.size() != 3 || !reset || !count || !delay) {
        return refuse(L"FailureRestart");
    }
    out.resetPeriod = *reset;
    // E.g. RestartCount 5 and RestartDelay 5 give five restarts of 5000 ms each, then one
    // SC_ACTION_NONE; a count of 0 leaves only that final action.
    out.failureActions.assign(*count, SC_ACTION{SC_ACTION_RESTART, *delay * 1000});
    out.failureActions.push_back(SC_ACTION{SC_ACTION_NONE, 0}); // after the last restart: down

    if (const auto launch = values.find("LaunchProtected"); launch != values.end()) {
        static const wchar_t* const kLevels[] = {
            L"SERVICE_LAUNCH_PROTECTED_NONE", L"SERVICE_LAUNCH_PROTECTED_WINDOWS",
            L"SERVICE_LAUNCH_PROTECTED_WINDOWS_LIGHT", L"SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT"};
        const auto* level = std::find(std::begin(kLevels), std::end(kLevels), launch->second);
        if (level == std::end(kLevels)) {
            return refuse(L"LaunchProtected");
        }
        // The position in kLevels is the stored level, e.g. ANTIMALWARE_LIGHT gives 3; without the
        // element, launchProtected keeps the value ServiceDefinition gives it.
        out.launchProtected = static_cast<DWORD>(level - std::begin(kLevels));
    }
    // Written only here, so any failure leaves the caller's definition as it was.
    definition = std::move(out);
    return ERROR_SUCCESS;
}

} // namespace Dravinsa
