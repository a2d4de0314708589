/*
 * Copies packed records handed over by a host into ModuleDefinition, AppConfig and parameter
 * values, and maps the supervisor's indexed outcomes back onto a caller-owned status array. Every
 * record and array entry is read through recordAt, which copies it into a local object before any
 * field is touched. Strings go through text, and each nested reader turns a null array into an
 * empty vector. The current and first-generation shapes share these readers and differ only in
 * which subscription entry type is read and which fields get filled.
 */
#include "modulehost/PellrowRecords.h"

// Records are byte-packed and arrays of them may start anywhere, so every
// entry is copied out with memcpy before its fields are read.
#include <cstring>
#include <string>
#include <unordered_set>

namespace Brevant {

namespace {

// A null pointer becomes an empty string; otherwise the characters up to the terminator are
// copied, so nothing returned points into the caller's memory.
std::wstring text(const wchar_t* value) {
    return value == nullptr ? std::wstring() : std::wstring(value);
}

// Entry i begins index * sizeof(Record) bytes past the base: with a 20-byte Record, index 3 begins
// at byte 60. Record must be trivially copyable for the memcpy to yield a usable object.
template <typename Record> Record recordAt(const void* array, uint64_t index) {
    Record record;
    std::memcpy(&record, static_cast<const unsigned char*>(array) + index * sizeof(Record), sizeof(Record));
    return record;
}

// `current` picks the entry type: a SubscriptionRecord also supplies sessionFilter, while a
// LegacySubscriptionRecord leaves that field as SubscriptionDefinition constructs it.
std::vector<SubscriptionDefinition> readSubscriptions(const void* array, uint64_t count, bool current) {
    std::vector<SubscriptionDefinition> subscriptions;
    if (array == nullptr) {
        return subscriptions;
    }
    subscriptions.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        SubscriptionDefinition subscription;
        if (current) {
            const auto entry = recordAt<SubscriptionRecord>(array, i);
            subscription.name = text(entry.name);
            subscription.triggerLoad = entry.triggerLoad != 0;
            subscription.sessionFilter = entry.sessionFilter != 0;
        } else {
            const auto entry = recordAt<LegacySubscriptionRecord>(array, i);
            subscription.name = text(entry.name);
            subscription.triggerLoad = entry.triggerLoad != 0;
        }
        subscriptions.push_back(std::move(subscription));
    }
    return subscriptions;
}

std::vector<std::wstring> readTexts(const wchar_t* const* array, uint64_t count) {
    std::vector<std::wstring> texts;
    if (array == nullptr) {
        return texts;
    }
    texts.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        // A null element becomes an empty string rather than being skipped, so positions still
        // match the caller's array.
        texts.push_back(text(array[i]));
    }
    return texts;
}

} // namespace

ModuleDefinition toModuleDefinition(const ModuleDefinitionRecord& record) {
    ModuleDefinition definition;
    definition.name = text(record.name);
    definition.configFile = text(record.configFile);
    definition.configPath = text(record.configPath);
    definition.binaryFile = text(record.binaryFile);
    definition.binaryPath = text(record.binaryPath);
    definition.logGroupName = text(record.logGroupName);
    definition.startType = text(record.startType);
    // The same layout flag governs both the name and the regex subscription arrays.
    const bool current = record.layout != 0;
    definition.subscriptions = readSubscriptions(record.subscriptions, record.subscriptionCount, current);
    definition.regexSubscriptions =
        readSubscriptions(record.regexSubscriptions, record.regexSubscriptionCount, current);
    definition.factoryEnabled = false;
    return definition;
}

ModuleDefinition toModuleDefinition(const LegacyModuleDefinitionRecord& record) {
    ModuleDefinition definition;
    definition.name = text(record.name);
    definition.configFile = text(record.configFile);
    definition.configPath = text(record.configPath);
    definition.binaryFile = text(record.binaryFile);
    definition.binaryPath = text(record.binaryPath);
    definition.subscriptions = readSubscriptions(record.subscriptions, record.subscriptionCount, false);
    definition.startType = kStartTypeDelayed;
    definition.factoryEnabled = false;
    return definition;
}

std::vector<ModuleDefinition> toModuleDefinitions(const ModuleDefinitionRecord* records, uint64_t count) {
    std::vector<ModuleDefinition> definitions;
    if (records == nullptr) {
        return definitions;
    }
    definitions.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        // Each record is copied out first because toModuleDefinition binds a reference, which
        // needs a properly placed object rather than a position inside a packed array.
        definitions.push_back(toModuleDefinition(recordAt<ModuleDefinitionRecord>(records, i)));
    }
    return definitions;
}

std::shared_ptr<AppConfig> toAppConfig(const AppConfigRecord* record) {
    if (record == nullptr) {
        return nullptr;
    }
    // The single record is read as entry 0 of an array, because the pointer itself may not be
    // aligned.
    const auto copy = recordAt<AppConfigRecord>(record, 0);
    auto config = std::make_shared<AppConfig>();
    config->name = text(copy.name);
    config->searchPaths = readTexts(copy.searchPaths, copy.searchPathCount);
    config->modules = toModuleDefinitions(copy.modules, copy.moduleCount);
    return config;
}

std::shared_ptr<AppConfig> toAppConfig(const LegacyAppConfigRecord* record) {
    if (record == nullptr) {
        return nullptr;
    }
    const auto copy = recordAt<LegacyAppConfigRecord>(record, 0);
    auto config = std::make_shared<AppConfig>();
    config->name = text(copy.name);
    config->searchPaths = readTexts(copy.searchPaths, copy.searchPathCount);
    // The legacy module array is walked here with the LegacyModuleDefinitionRecord stride.
    // toModuleDefinitions cannot be used, because it steps by the current record's size.
    if (copy.modules != nullptr) {
        config->modules.reserve(copy.moduleCount);
        for (uint64_t i = 0; i < copy.moduleCount; ++i) {
            config->modules.push_back(
                toModuleDefinition(recordAt<LegacyModuleDefinitionRecord>(copy.modules, i)));
        }
    }
    return config;
}

PellrowImpl::Parameters toParameters(const ParameterRecord* parameters, uint64_t count) {
    PellrowImpl::Parameters map;
    if (parameters == nullptr) {
        return map;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const auto entry = recordAt<ParameterRecord>(parameters, i);
        // emplace leaves an existing key alone: the first value stays.
        map.emplace(text(entry.key), text(entry.value));
    }
    return map;
}

// A linear scan that returns the first outcome with this index, matching the rule in writeResults
// that the first outcome for a position wins.
const ModuleListResult* findResult(const ModuleListResults& outcomes, std::size_t index) {
    for (const ModuleListResult& outcome : outcomes) {
        if (outcome.index == index) {
            return &outcome;
        }
    }
    return nullptr;
}

void writeResults(const ModuleListResults& outcomes, uint32_t* results, uint64_t count) {
    if (results == nullptr) {
        return;
    }
    // Sized by the outcomes, never by the caller's count.
    std::unordered_set<std::size_t> written;
    for (const ModuleListResult& outcome : outcomes) {
        // With count 3 and outcomes indexed 0, 2, 2, 5, slots 0 and 2 are written from the first
        // two outcomes. The second 2 fails the insert, and 5 lies out of range.
        if (outcome.index >= count || !written.insert(outcome.index).second) {
            continue;
        }
        results[outcome.index] = outcome.status;
    }
}

} // namespace Brevant
