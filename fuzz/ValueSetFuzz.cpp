// The reader of an app's answer on any a{sv} that a message can carry. The
// input is a small program that builds the message through sd-bus's own
// append calls (the reader never sees a message sd-bus would not have
// accepted from the bus): per entry a key from a few letters, so keys
// repeat, and a value of any type, a nested set or a type the reader skips.
// An answer read whole must keep the reader's bounds and hold each key once
// per set, in the order of its first entry with the type of its last, as a
// repeated key replaces the earlier value in its place.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appservices/ValueSetObject.h"
#include "appservices/ValueSetWire.h"
#include "fuzz/BusMessages.h"
#include "fuzz/FuzzSupport.h"

namespace {

using Platform::ValueSetObject;
namespace Wire = Platform::ValueSetWire;

using Fuzz::Input;

int appendValue(sd_bus_message* m, Input& in, uint8_t kind, unsigned depth);

// The type the reader gives the value an op appends.
VALUESET_TYPE typeOf(uint8_t op) {
    static constexpr VALUESET_TYPE kTypes[16] = {
        VALUESET_NULL,   VALUESET_BOOLEAN, VALUESET_UINT8,  VALUESET_INT16,  VALUESET_UINT16, VALUESET_INT32,
        VALUESET_UINT32, VALUESET_INT64,   VALUESET_UINT64, VALUESET_DOUBLE, VALUESET_STRING, VALUESET_SET,
        VALUESET_SET,    VALUESET_NULL,    VALUESET_NULL,   VALUESET_NULL};
    return kTypes[op % 16];
}

// The answer's own entries as built: keys in the order of their first
// entry, each with the type of its last.
using Expected = std::vector<std::pair<std::string, VALUESET_TYPE>>;

// Entries until a 0 byte or the input's end; false once sd-bus refused a
// step (the message is then unusable). `expected` (null inside nested sets)
// collects the set's entries as the reader should keep them.
bool appendEntries(sd_bus_message* m, Input& in, unsigned depth, Expected* expected = nullptr) {
    if (sd_bus_message_open_container(m, 'a', "{sv}") < 0) {
        return false;
    }
    while (in.more()) {
        const uint8_t op = in.byte();
        if (op == 0) {
            break;
        }
        std::string key;
        for (unsigned length = in.byte() % 4; length > 0; --length) {
            key += static_cast<char>('a' + in.byte() % 3);
        }
        if (sd_bus_message_open_container(m, 'e', "sv") < 0 ||
            sd_bus_message_append_basic(m, 's', key.c_str()) < 0 || appendValue(m, in, op, depth) < 0 ||
            sd_bus_message_close_container(m) < 0) {
            return false;
        }
        if (expected != nullptr) {
            const auto known = std::find_if(expected->begin(), expected->end(),
                                            [&](const auto& entry) { return entry.first == key; });
            if (known == expected->end()) {
                expected->emplace_back(key, typeOf(op));
            } else {
                known->second = typeOf(op);
            }
        }
    }
    return sd_bus_message_close_container(m) >= 0;
}

int appendValue(sd_bus_message* m, Input& in, uint8_t op, unsigned depth) {
    switch (op % 16) {
    case 1:
        return sd_bus_message_append(m, "v", "b", static_cast<int>(in.byte() & 1));
    case 2:
        return sd_bus_message_append(m, "v", "y", in.byte());
    case 3:
        return sd_bus_message_append(m, "v", "n", static_cast<int16_t>(in.bytes(2)));
    case 4:
        return sd_bus_message_append(m, "v", "q", static_cast<uint16_t>(in.bytes(2)));
    case 5:
        return sd_bus_message_append(m, "v", "i", static_cast<int32_t>(in.bytes(4)));
    case 6:
        return sd_bus_message_append(m, "v", "u", static_cast<uint32_t>(in.bytes(4)));
    case 7:
        return sd_bus_message_append(m, "v", "x", static_cast<int64_t>(in.bytes(8)));
    case 8:
        return sd_bus_message_append(m, "v", "t", in.bytes(8));
    case 9: {
        const uint64_t bits = in.bytes(8);
        double value = 0;
        static_assert(sizeof value == sizeof bits);
        __builtin_memcpy(&value, &bits, sizeof value);
        return sd_bus_message_append(m, "v", "d", value);
    }
    case 10: {
        std::string text;
        for (unsigned length = in.byte() % 8; length > 0; --length) {
            text += static_cast<char>(0x20 + in.byte() % 0x5F);
        }
        return sd_bus_message_append(m, "v", "s", text.c_str());
    }
    case 11:
    case 12:
        // A nested set, as deep as sd-bus lets a message go.
        if (sd_bus_message_open_container(m, 'v', "a{sv}") < 0 || !appendEntries(m, in, depth + 1)) {
            return -1;
        }
        return sd_bus_message_close_container(m);
    case 13:
        return sd_bus_message_append(m, "v", "as", 2, "x", "y");
    case 14:
        return sd_bus_message_append(m, "v", "(ii)", static_cast<int32_t>(in.byte()), 7);
    default:
        return sd_bus_message_append(m, "v", "v", "i", static_cast<int32_t>(in.byte()));
    }
}

// Walks a set read whole: every set's keys once, no set deeper than the
// bound; the entries counted into `entries`.
void check(const ValueSetObject& set, unsigned depth, size_t& entries) {
    FUZZ_CHECK(depth <= Wire::kDeepestNesting);
    std::set<std::wstring> keys;
    for (const ValueSetObject::Entry& entry : set.entries) {
        ++entries;
        FUZZ_CHECK(keys.insert(entry.first).second);
        FUZZ_CHECK((entry.second.scalar.type == VALUESET_SET) == (entry.second.set != nullptr));
        if (entry.second.set) {
            check(*entry.second.set, depth + 1, entries);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(Fuzz::messageBus(), &raw, "com.ostrel.Fuzz", "/", "com.ostrel.Fuzz",
                                       "Answer") < 0) {
        std::abort();
    }
    Input in(data, size);
    Expected expected;
    const bool built = appendEntries(raw, in, 1, &expected) && sd_bus_message_seal(raw, 1, 0) >= 0 &&
                       sd_bus_message_rewind(raw, 1) >= 0;
    if (built) {
        const auto set = std::make_shared<ValueSetObject>();
        const int r = Wire::read(raw, *set, Platform::Clock::kNever);
        FUZZ_CHECK(r != -ETIMEDOUT);
        if (r >= 0) {
            size_t entries = 0;
            check(*set, 1, entries);
            FUZZ_CHECK(entries <= Wire::kMostEntries);
            FUZZ_CHECK(set->entries.size() == expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                FUZZ_CHECK(set->entries[i].first ==
                           std::wstring(expected[i].first.begin(), expected[i].first.end()));
                FUZZ_CHECK(set->entries[i].second.scalar.type == expected[i].second);
            }
        }
    }
    sd_bus_message_unref(raw);
    return 0;
}
