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

#include "kernel/PlatformLog.h"
#include "win32/Strings.h"

namespace Platform::ValueSetWire {
namespace {

constexpr std::wstring_view kLogPrefix = L"Tessaril app services: ";

int appendSet(sd_bus_message* m, const ValueSetObject& set) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const ValueSetObject::Entry& entry : set.entries) {
        if (r < 0) {
            return r;
        }
        const VALUESET_VALUE& v = entry.second.scalar;
        if (v.type == VALUESET_NULL) {
            return -EINVAL;
        }
        const std::string key = toUtf8(entry.first);
        if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0 ||
            (r = sd_bus_message_append_basic(m, 's', key.c_str())) < 0) {
            return r;
        }
        switch (v.type) {
        case VALUESET_BOOLEAN:
            r = sd_bus_message_append(m, "v", "b", static_cast<int>(v.boolVal));
            break;
        case VALUESET_CHAR16:
            r = sd_bus_message_append(m, "v", "q", static_cast<uint16_t>(v.charVal));
            break;
        case VALUESET_INT8:
            r = sd_bus_message_append(m, "v", "n", static_cast<int16_t>(v.int8Val));
            break;
        case VALUESET_UINT8:
            r = sd_bus_message_append(m, "v", "y", v.uint8Val);
            break;
        case VALUESET_INT16:
            r = sd_bus_message_append(m, "v", "n", v.int16Val);
            break;
        case VALUESET_UINT16:
            r = sd_bus_message_append(m, "v", "q", v.uint16Val);
            break;
        case VALUESET_INT32:
            r = sd_bus_message_append(m, "v", "i", v.int32Val);
            break;
        case VALUESET_UINT32:
            r = sd_bus_message_append(m, "v", "u", v.uint32Val);
            break;
        case VALUESET_INT64:
            r = sd_bus_message_append(m, "v", "x", v.int64Val);
            break;
        case VALUESET_UINT64:
            r = sd_bus_message_append(m, "v", "t", v.uint64Val);
            break;
        case VALUESET_SINGLE:
            r = sd_bus_message_append(m, "v", "d", static_cast<double>(v.singleVal));
            break;
        case VALUESET_DOUBLE:
            r = sd_bus_message_append(m, "v", "d", v.doubleVal);
            break;
        case VALUESET_STRING: {
            // The bus takes valid UTF-8 only: a lone surrogate has no place.
            if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, entry.second.text.c_str(),
                                    static_cast<int>(entry.second.text.size()) + 1, nullptr, 0, nullptr,
                                    nullptr) == 0) {
                return -EINVAL;
            }
            r = sd_bus_message_append(m, "v", "s", toUtf8(entry.second.text).c_str());
            break;
        }
        case VALUESET_SET:
            if ((r = sd_bus_message_open_container(m, 'v', "a{sv}")) >= 0 &&
                (r = appendSet(m, *entry.second.set)) >= 0) {
                r = sd_bus_message_close_container(m);
            }
            break;
        default:
            return -EINVAL;
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(m);
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

struct Reader {
    sd_bus_message* m;
    Clock::TimePoint deadline;
    size_t entries = 0;
};

int readVariant(Reader& reader, ValueSetObject::Value& value, unsigned depth);

// `depth` counts the sets from the answer, which is 1.
int readSet(Reader& reader, ValueSetObject& set, unsigned depth) {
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
    std::unordered_map<std::wstring, size_t> places; // key -> its entry's index
    for (;;) {
        if (Clock::passed(reader.deadline)) {
            return -ETIMEDOUT;
        }
        if ((r = sd_bus_message_enter_container(m, 'e', "sv")) <= 0) {
            break;
        }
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
        const auto [place, added] = places.try_emplace(name, set.entries.size());
        if (added) {
            set.entries.emplace_back(std::move(name), std::move(value));
        } else {
            set.entries[place->second].second = std::move(value);
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

template <class T> int readBasic(sd_bus_message* m, char type, T& out) {
    return sd_bus_message_read_basic(m, type, &out);
}

int readVariant(Reader& reader, ValueSetObject::Value& value, unsigned depth) {
    sd_bus_message* m = reader.m;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, nullptr, &contents);
    if (r < 0 || (r = sd_bus_message_enter_container(m, 'v', contents)) < 0) {
        return r;
    }
    VALUESET_VALUE& v = value.scalar;
    std::memset(&v, 0, sizeof(v));
    const std::string_view signature(contents);
    if (signature == "a{sv}") {
        v.type = VALUESET_SET;
        value.set = std::make_shared<ValueSetObject>();
        r = readSet(reader, *value.set, depth + 1);
    } else if (signature.size() != 1) {
        v.type = VALUESET_NULL;
        r = sd_bus_message_skip(m, contents);
    } else {
        switch (signature[0]) {
        case 'b': {
            int flag = 0;
            r = readBasic(m, 'b', flag);
            v.type = VALUESET_BOOLEAN;
            v.boolVal = flag != 0 ? 1 : 0;
            break;
        }
        case 'y':
            v.type = VALUESET_UINT8;
            r = readBasic(m, 'y', v.uint8Val);
            break;
        case 'n':
            v.type = VALUESET_INT16;
            r = readBasic(m, 'n', v.int16Val);
            break;
        case 'q':
            v.type = VALUESET_UINT16;
            r = readBasic(m, 'q', v.uint16Val);
            break;
        case 'i':
            v.type = VALUESET_INT32;
            r = readBasic(m, 'i', v.int32Val);
            break;
        case 'u':
            v.type = VALUESET_UINT32;
            r = readBasic(m, 'u', v.uint32Val);
            break;
        case 'x':
            v.type = VALUESET_INT64;
            r = readBasic(m, 'x', v.int64Val);
            break;
        case 't':
            v.type = VALUESET_UINT64;
            r = readBasic(m, 't', v.uint64Val);
            break;
        case 'd':
            v.type = VALUESET_DOUBLE;
            r = readBasic(m, 'd', v.doubleVal);
            break;
        case 's': {
            const char* text = nullptr;
            r = sd_bus_message_read_basic(m, 's', &text);
            if (r >= 0) {
                v.type = VALUESET_STRING;
                value.text = fromUtf8(text);
            }
            break;
        }
        default:
            v.type = VALUESET_NULL;
            r = sd_bus_message_skip(m, contents);
            break;
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

} // namespace

int append(sd_bus_message* m, const ValueSetObject& set) {
    return appendSet(m, set);
}

int read(sd_bus_message* m, ValueSetObject& set, Clock::TimePoint deadline) {
    Reader reader{m, deadline};
    return readSet(reader, set, 1);
}

} // namespace Platform::ValueSetWire
