// The reader keeps its bounds in one place: the entries counted over every
// nested set, the nesting passed down, and the caller's deadline checked at
// each entry, so neither a long answer nor a deep one outlasts the caller's
// limit. A repeated key is found through an index of the set's keys, not by
// a walk over the entries before it, which made a long answer quadratic.
#include "appservices/ValueSetWire.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "appservices/ValueSetTypes.h"
#include "kernel/PlatformLog.h"
#include "win32/Strings.h"

namespace Platform::ValueSetWire {
namespace {

constexpr std::wstring_view kLogPrefix = L"Tessaril app services: ";

// Writes the entries in the set's order, each as a dict entry of its UTF-8 key and a variant
// carrying its row's signature; a nested set recurses into another a{sv}. `r` starts as the status
// of opening the array and is checked at the top of each pass, so a failed step ends the loop on
// the next pass.
int appendSet(sd_bus_message* m, const ValueSetObject& set) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const ValueSetObject::Entry& entry : set.entries) {
        if (r < 0) {
            return r;
        }
        const ValueSetType* type = valueSetType(entry.second.scalar.type);
        // Catches a type number with no row and the null value, whose row has no signature: both
        // have no wire form, so -EINVAL.
        if (type == nullptr || type->signature == nullptr) {
            return -EINVAL;
        }
        const std::string key = toUtf8(entry.first);
        if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0 ||
            (r = sd_bus_message_append_basic(m, 's', key.c_str())) < 0 ||
            (r = sd_bus_message_open_container(m, 'v', type->signature)) < 0) {
            return r;
        }
        // A set's row has no write function, so a set is handled here by recursion. For a basic
        // type the signature's first character is the code handed to the row's write: the row with
        // "b" writes with 'b'.
        r = type->type == VALUESET_SET ? appendSet(m, *entry.second.set)
                                       : type->write(m, type->signature[0], entry.second);
        // The two closes end the variant, then the dict entry; after a failure both are skipped
        // and the negative `r` returns at the top of the next pass, or at the end.
        if (r >= 0) {
            r = sd_bus_message_close_container(m);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(m);
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

// Shared by every readSet and readVariant of one answer, so `entries` counts across all nested
// sets and the limit holds for the whole answer rather than for each set.
struct Reader {
    sd_bus_message* m;
    Clock::TimePoint deadline;
    size_t entries = 0;
};

int readVariant(Reader& reader, ValueSetObject::Value& value, unsigned depth);

// `depth` counts the sets from the answer, which is 1.
int readSet(Reader& reader, ValueSetObject& set, unsigned depth) {
    // Checked before entering the array: the answer is depth 1, so with a limit of 16 a set at
    // depth 17 is refused.
    if (depth > kDeepestNesting) {
        logLine(kLogPrefix, L"an app's answer refused: its sets nest deeper than " +
                                std::to_wstring(kDeepestNesting) + L" levels");
        return -E2BIG;
    }
    sd_bus_message* m = reader.m;
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) {
        return r;
    }
    // A key found again takes the value in its first place: keys a, b, a give the entries a and b,
    // with a holding the second value.
    std::unordered_map<std::wstring, size_t> places; // key -> its entry's index
    for (;;) {
        if (Clock::passed(reader.deadline)) {
            return -ETIMEDOUT;
        }
        // sd-bus returns 0 at the end of the array; the loop breaks with `r` at 0 and the array is
        // exited below.
        if ((r = sd_bus_message_enter_container(m, 'e', "sv")) <= 0) {
            break;
        }
        // Counted only after an entry is entered, so the 10001st entry anywhere in the answer is
        // refused.
        if (++reader.entries > kMostEntries) {
            logLine(kLogPrefix, L"an app's answer refused: it holds more than " +
                                    std::to_wstring(kMostEntries) + L" values");
            return -E2BIG;
        }
        const char* key = nullptr;
        ValueSetObject::Value value;
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0 ||
            (r = readVariant(reader, value, depth)) < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
        std::wstring name = fromUtf8(key);
        // For a new key the stored index is the current size, which is the index emplace_back
        // gives it on the next line.
        const auto [place, added] = places.try_emplace(name, set.entries.size());
        if (added) {
            set.entries.emplace_back(std::move(name), std::move(value));
        } else {
            set.entries[place->second].second = std::move(value);
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

int readVariant(Reader& reader, ValueSetObject::Value& value, unsigned depth) {
    sd_bus_message* m = reader.m;
    const char* contents = nullptr;
    // Peek gives the variant's contents signature, which is then needed to enter the variant.
    int r = sd_bus_message_peek_type(m, nullptr, &contents);
    if (r < 0 || (r = sd_bus_message_enter_container(m, 'v', contents)) < 0) {
        return r;
    }
    VALUESET_VALUE& v = value.scalar;
    // The scalar is zeroed so a read that fills only a small member, such as a UINT8, leaves the
    // union's other bytes at zero.
    std::memset(&v, 0, sizeof(v));
    const std::string_view signature(contents);
    // A nested set is recognised here before the table is asked, since the set's row has no read
    // function and valueSetTypeReading passes over it.
    if (signature == "a{sv}") {
        v.type = VALUESET_SET;
        value.set = std::make_shared<ValueSetObject>();
        r = readSet(reader, *value.set, depth + 1);
    } else if (const ValueSetType* type = valueSetTypeReading(signature)) {
        v.type = type->type;
        r = type->read(m, type->signature[0], value);
    } else {
        // Contents no row reads, such as an array of strings, are skipped as a whole and arrive as
        // a null value.
        v.type = VALUESET_NULL;
        r = sd_bus_message_skip(m, contents);
    }
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

} // namespace

int append(sd_bus_message* m, const ValueSetObject& set) {
    return appendSet(m, set);
}

int read(sd_bus_message* m, ValueSetObject& set, Clock::TimePoint deadline) {
    Reader reader{m, deadline};
    // A fresh Reader per answer starts the entry count at 0; the answer itself is depth 1.
    return readSet(reader, set, 1);
}

} // namespace Platform::ValueSetWire
