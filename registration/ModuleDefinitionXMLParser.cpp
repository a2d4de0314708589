// RapidXml works here in its byte form over UTF-8. Its wide form looks
// characters up by their low byte only (U+0122 would end an attribute value),
// so wide text is never handed to it: the text goes to UTF-8 first, where a
// stray byte kept as U+DC80+byte turns back into that byte, and values come
// back through the same conversion. RapidXml skips a UTF-8 byte-order mark
// silently; a definition file never holds one, so a leading mark of either
// kind is refused before parsing, as text that is not a definition.
//
// RapidXml descends one call per element level, so a deeply nested document
// would run the thread out of stack. elementDepth measures the nesting first,
// reading the text as RapidXml does: comments, CDATA sections, processing
// instructions, declarations and quoted attribute values hold no elements,
// and the scan stops where RapidXml would stop with a syntax error, so it
// never finds less depth than RapidXml would descend.
#include "registration/ModuleDefinitionXMLParser.h"

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "diagnostics/Logging.h"
#include "win32/Strings.h"

namespace Brevant {
namespace {

constexpr const wchar_t* kLogSource = L"ModuleDefinitionXMLParser";

using Document = rapidxml::xml_document<char>;
using Node = rapidxml::xml_node<char>;

constexpr const char* kModule = "Module";
constexpr const char* kSubscription = "Subscription";
constexpr const char* kRegexSubscription = "RegexSubscription";

bool isSpace(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Characters of an element name: anything but white space, '/', '>', '?'
// and the end of the text.
bool isNameCharacter(char c) {
    return c != '\0' && !isSpace(c) && c != '/' && c != '>' && c != '?';
}

// Characters of an attribute name: those of an element name but '!', '<'
// and '='.
bool isAttributeNameCharacter(char c) {
    return isNameCharacter(c) && c != '!' && c != '<' && c != '=';
}

// The deepest element nesting of `text`, which ends at its first NUL, stopping
// early once past `limit`.
unsigned elementDepth(std::string_view text, unsigned limit) {
    text = text.substr(0, text.find('\0'));
    const auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
    // The position after the first `end` from `from`; npos when there is none.
    const auto past = [&](size_t from, std::string_view end) {
        const size_t found = from < text.size() ? text.find(end, from) : std::string_view::npos;
        return found == std::string_view::npos ? found : found + end.size();
    };
    const auto startsAt = [&](size_t i, std::string_view prefix) {
        return i <= text.size() && text.substr(i).starts_with(prefix);
    };
    unsigned depth = 0;
    unsigned deepest = 0;
    size_t i = 0;
    while (i < text.size() && deepest <= limit) {
        if (at(i) != '<') {
            ++i; // text between tags
        } else if (at(i + 1) == '/') {
            depth = depth == 0 ? 0 : depth - 1;
            i = past(i + 2, ">");
        } else if (at(i + 1) == '?') {
            i = past(i + 2, "?>");
        } else if (startsAt(i, "<!--")) {
            i = past(i + 4, "-->");
        } else if (startsAt(i, "<![CDATA[")) {
            i = past(i + 9, "]]>");
        } else if (startsAt(i, "<!DOCTYPE") && isSpace(at(i + 9))) {
            // Brackets nest inside a document type declaration, and a '>'
            // inside them ends nothing.
            for (i += 10; at(i) != '>' && i < text.size();) {
                if (at(i) != '[') {
                    ++i;
                    continue;
                }
                unsigned brackets = 1;
                for (++i; brackets > 0 && i < text.size(); ++i) {
                    brackets += at(i) == '[' ? 1 : 0;
                    brackets -= at(i) == ']' ? 1 : 0;
                }
            }
            i = i < text.size() ? i + 1 : std::string_view::npos;
        } else if (at(i + 1) == '!') {
            i = past(i + 2, ">");
        } else {
            // An element: its name, then attributes (a name, '=' and a quoted
            // value), then '>' or "/>". Whatever breaks this shape ends the
            // parse there.
            deepest = std::max(deepest, depth + 1);
            size_t j = i + 1;
            while (isNameCharacter(at(j))) {
                ++j;
            }
            bool wellFormed = j > i + 1;
            while (isSpace(at(j))) {
                ++j;
            }
            while (wellFormed && isAttributeNameCharacter(at(j))) {
                while (isAttributeNameCharacter(at(j))) {
                    ++j;
                }
                while (isSpace(at(j))) {
                    ++j;
                }
                wellFormed = at(j) == '=';
                for (++j; isSpace(at(j)); ++j) {
                }
                const char quote = at(j);
                const size_t close =
                    quote == '"' || quote == '\'' ? text.find(quote, j + 1) : std::string_view::npos;
                wellFormed = wellFormed && close != std::string_view::npos;
                for (j = close + 1; wellFormed && isSpace(at(j)); ++j) {
                }
            }
            if (wellFormed && at(j) == '>') {
                deepest = std::max(deepest, ++depth);
                i = j + 1;
            } else if (wellFormed && at(j) == '/' && at(j + 1) == '>') {
                i = j + 2;
            } else {
                break;
            }
        }
    }
    return deepest;
}

// Whether a character reference put a NUL into a value or a text of the
// document (&#0;): no XML text holds one, and a definition that held one
// could not be written so that it reads back.
bool holdsNul(const Document& document) {
    const auto nul = [](const char* text, size_t size) {
        return size > 0 && std::memchr(text, '\0', size) != nullptr;
    };
    const Node* const root = &document;
    const Node* node = document.first_node();
    while (node != nullptr) {
        if (nul(node->value(), node->value_size())) {
            return true;
        }
        for (const auto* a = node->first_attribute(); a != nullptr; a = a->next_attribute()) {
            if (nul(a->value(), a->value_size())) {
                return true;
            }
        }
        if (const Node* child = node->first_node(); child != nullptr) {
            node = child;
            continue;
        }
        while (node != root && node->next_sibling() == nullptr) {
            node = node->parent();
        }
        node = node == root ? nullptr : node->next_sibling();
    }
    return false;
}

bool startsWithByteOrderMark(std::string_view bytes) {
    return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
           bytes.starts_with("\xFE\xFF");
}

std::optional<std::string_view> attribute(const Node& node, const char* name) {
    const rapidxml::xml_attribute<char>* found = node.first_attribute(name);
    if (found == nullptr) {
        return std::nullopt;
    }
    return std::string_view(found->value(), found->value_size());
}

std::wstring wide(std::optional<std::string_view> value, const wchar_t* absent = L"") {
    return value ? Platform::fromUtf8(*value) : std::wstring(absent);
}

// Collects every child named `name`, in document order. False when one lacks
// its "name".
bool readSubscriptions(const Node& module, const char* name, std::vector<SubscriptionDefinition>& out) {
    for (const Node* child = module.first_node(name); child != nullptr; child = child->next_sibling(name)) {
        const std::optional<std::string_view> subscriptionName = attribute(*child, "name");
        if (!subscriptionName) {
            return false;
        }
        const std::optional<std::string_view> triggerLoad = attribute(*child, "trigger_load");
        const std::optional<std::string_view> sessionFilter = attribute(*child, "session_filter");
        out.push_back(SubscriptionDefinition{
            Platform::fromUtf8(*subscriptionName),
            triggerLoad ? ModuleDefinitionXMLParser::parseBool(*triggerLoad) : true,
            sessionFilter ? ModuleDefinitionXMLParser::parseBool(*sessionFilter) : false,
        });
    }
    return true;
}

// Reads one "Module" element into `definition`, which changes only on success.
MODULE_STATUS readModuleElement(const Node& module, ModuleDefinition& definition) {
    const std::optional<std::string_view> name = attribute(module, "name");
    const std::optional<std::string_view> binaryFile = attribute(module, "binary_file");
    const std::optional<std::string_view> binaryPath = attribute(module, "binary_path");
    if (!name || !binaryFile || !binaryPath) {
        return MODULE_STATUS_NOT_FOUND;
    }
    const std::optional<std::string_view> factoryEnabled = attribute(module, "factory_enabled");

    std::vector<SubscriptionDefinition> subscriptions;
    std::vector<SubscriptionDefinition> regexSubscriptions;
    if (!readSubscriptions(module, kSubscription, subscriptions) ||
        !readSubscriptions(module, kRegexSubscription, regexSubscriptions)) {
        return MODULE_STATUS_NOT_FOUND;
    }

    definition = ModuleDefinition(
        Platform::fromUtf8(*name), wide(attribute(module, "config_file")),
        wide(attribute(module, "config_path")), Platform::fromUtf8(*binaryFile),
        Platform::fromUtf8(*binaryPath), wide(attribute(module, "log_group_name")), std::move(subscriptions),
        std::move(regexSubscriptions), wide(attribute(module, "start_type"), kStartTypeDelayed),
        factoryEnabled ? ModuleDefinitionXMLParser::parseBool(*factoryEnabled) : false);
    return MODULE_STATUS_SUCCESS;
}

// Builds nodes whose names and values live in the document's own pool.
class Writer {
public:
    explicit Writer(Document& document) : m_document(document) {}

    Node* element(const char* name) { return m_document.allocate_node(rapidxml::node_element, name); }

    void add(Node& node, const char* name, const std::wstring& value) {
        const std::string bytes = Platform::toUtf8(value);
        const char* stored = bytes.empty() ? "" : m_document.allocate_string(bytes.data(), bytes.size());
        node.append_attribute(m_document.allocate_attribute(name, stored, 0, bytes.size()));
    }

    void add(Node& node, const char* name, bool value) {
        node.append_attribute(m_document.allocate_attribute(name, value ? "true" : "false"));
    }

    void addSubscriptions(Node& module, const char* name, const std::vector<SubscriptionDefinition>& list) {
        for (const SubscriptionDefinition& subscription : list) {
            Node* child = element(name);
            add(*child, "name", subscription.name);
            add(*child, "trigger_load", subscription.triggerLoad);
            add(*child, "session_filter", subscription.sessionFilter);
            module.append_node(child);
        }
    }

private:
    Document& m_document;
};

} // namespace

bool ModuleDefinitionXMLParser::parseBool(std::string_view value) {
    return value == "true" || value == "1";
}

MODULE_STATUS ModuleDefinitionXMLParser::parse(const std::wstring& text, ModuleDefinition& definition) {
    std::vector<char> buffer;
    std::unique_ptr<Document> document;
    try {
        // RapidXml parses in place and needs the terminator.
        const std::string bytes = Platform::toUtf8(text);
        buffer.reserve(bytes.size() + 1);
        buffer.assign(bytes.begin(), bytes.end());
        buffer.push_back('\0');
        document = std::make_unique<Document>();
    } catch (const std::bad_alloc&) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }

    const std::string_view bytes(buffer.data(), buffer.size() - 1);
    if (elementDepth(bytes, kMaxElementDepth) > kMaxElementDepth) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Invalid ModuleDefinition XML. Elements nested deeper than %u levels. Module Name: %ls",
            kMaxElementDepth, definition.name);
        return MODULE_STATUS_DATA_ERROR;
    }
    bool wellFormed = !startsWithByteOrderMark(bytes);
    try {
        if (wellFormed) {
            document->parse<rapidxml::parse_default>(buffer.data());
            wellFormed = !holdsNul(*document);
        }
    } catch (const rapidxml::parse_error&) {
        wellFormed = false;
    } catch (const std::bad_alloc&) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (!wellFormed) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid ModuleDefinition XML. Module Name: %ls",
                            definition.name);
        return MODULE_STATUS_DATA_ERROR;
    }

    const Node* module = document->first_node(kModule);
    if (module == nullptr) {
        return MODULE_STATUS_NOT_FOUND;
    }
    try {
        return readModuleElement(*module, definition);
    } catch (const std::bad_alloc&) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
}

MODULE_STATUS ModuleDefinitionXMLParser::stringify(const ModuleDefinition& definition, std::wstring& text) {
    try {
        const auto document = std::make_unique<Document>();
        Writer writer(*document);
        Node* module = writer.element(kModule);
        writer.add(*module, "name", definition.name);
        writer.add(*module, "binary_file", definition.binaryFile);
        writer.add(*module, "binary_path", definition.binaryPath);
        writer.add(*module, "config_file", definition.configFile);
        writer.add(*module, "config_path", definition.configPath);
        writer.add(*module, "log_group_name", definition.logGroupName);
        writer.add(*module, "start_type", definition.startType);
        writer.add(*module, "factory_enabled", definition.factoryEnabled);
        writer.addSubscriptions(*module, kSubscription, definition.subscriptions);
        writer.addSubscriptions(*module, kRegexSubscription, definition.regexSubscriptions);
        document->append_node(module);

        std::string printed;
        rapidxml::print(std::back_inserter(printed), *document);
        text += Platform::fromUtf8(printed);
    } catch (const std::bad_alloc&) {
        // Out of memory is the one way this fails; writers check the status.
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

} // namespace Brevant
