#pragma once
// Turns the packed records a host hands the supervisor library into the
// supervisor's own values, and the supervisor's per-module outcomes back into
// the host's result array. Records belong to the caller and are only read
// here (everything kept is copied); a null string reads as "" and a null
// array as an empty one, so a careless caller cannot crash the library.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "abi/PellrowFunctions.h"
#include "busclient/AppConfig.h"
#include "moduledef/ModuleDefinition.h"
#include "modulehost/PellrowImpl.h"

namespace Brevant {

// A current record: both subscription arrays are read as 12-byte entries when
// its layout is nonzero, as 9-byte entries (session filter off) when it is 0.
ModuleDefinition toModuleDefinition(const ModuleDefinitionRecord& record);
// A first-generation record: its five strings and subscriptions (session
// filter off), an empty log group, no expressions, start type "delayed".
ModuleDefinition toModuleDefinition(const LegacyModuleDefinitionRecord& record);
// `count` records 92 bytes apart, in order.
std::vector<ModuleDefinition> toModuleDefinitions(const ModuleDefinitionRecord* records, uint64_t count);

// Null record: null configuration (the supervisor refuses it).
std::shared_ptr<AppConfig> toAppConfig(const AppConfigRecord* record);
std::shared_ptr<AppConfig> toAppConfig(const LegacyAppConfigRecord* record);

// A key given twice keeps its first value.
PellrowImpl::Parameters toParameters(const ParameterRecord* parameters, uint64_t count);

// Writes each outcome into the slot of its definition's position: the first
// outcome for a position wins, positions outside [0, count) are ignored and a
// slot without an outcome keeps what the caller put there. Null results:
// nothing is written.
void writeResults(const ModuleListResults& outcomes, uint32_t* results, uint64_t count);

// The outcome the supervisor gave the definition at `index`; null when none.
const ModuleListResult* findResult(const ModuleListResults& outcomes, std::size_t index);

} // namespace Brevant
