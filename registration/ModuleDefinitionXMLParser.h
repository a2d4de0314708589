#pragma once
// Module definitions as XML, the form of a definition file:
//
//   <Module name="…" binary_file="…" binary_path="…" config_file="…"
//           config_path="…" log_group_name="…" start_type="…" factory_enabled="…">
//       <Subscription name="…" trigger_load="…" session_filter="…"/>
//       <RegexSubscription name="…" trigger_load="…" session_filter="…"/>
//   </Module>
//
// "name", "binary_file" and "binary_path" are required on "Module", "name" on
// each subscription; an absent "start_type" reads "delayed", an absent
// "trigger_load" true, every other absent value empty or false. Unknown
// attributes and nodes are ignored. The text is read and printed as UTF-8
// bytes, so every character survives a round trip, a stray non-UTF-8 byte
// (U+DC80+byte in memory) included. No state: any thread, shared freely.
#include <string>
#include <string_view>

#include "registration/ModuleDefinitionParser.h"

namespace Brevant {

class ModuleDefinitionXMLParser : public ModuleDefinitionParser {
public:
    // The deepest element nesting parsed ("Module" is level 1, its
    // subscriptions level 2): the XML parser descends one call per level.
    static constexpr unsigned kMaxElementDepth = 64;

    // MODULE_STATUS_DATA_ERROR (with one Error line naming the module the
    // target holds) for text that is not XML (a NUL by reference included),
    // starts with a byte-order mark or nests elements deeper than
    // kMaxElementDepth; MODULE_STATUS_NOT_FOUND without a top-level "Module" or
    // with a required attribute missing; MODULE_STATUS_UNSUCCESSFUL when memory runs out. Only the first
    // top-level "Module" is read.
    MODULE_STATUS parse(const std::wstring& text, ModuleDefinition& definition) override;
    // Every attribute is written, empty ones too; booleans as "true"/"false".
    MODULE_STATUS stringify(const ModuleDefinition& definition, std::wstring& text) override;

    // Exactly "true" or "1" is true; everything else, other spellings of true
    // included, is false.
    static bool parseBool(std::string_view value);
};

} // namespace Brevant
