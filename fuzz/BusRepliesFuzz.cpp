// The answers of the session and desktop services as the runtime reads them
// from the bus: logind's session properties (GetAll), its session list
// (ListSessions) and a seat's active session; the Locale of localed and the
// Language of AccountsService, which become the user's UI language. The
// first byte chooses the answer; the rest builds it, mostly in the shape the
// service gives, with any value of any type where the input says so. A
// session listed from its properties carries only names fit to hand out;
// a language always maps to a language id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbus/BusCalls.h"
#include "desktop/DesktopSources.h"
#include "fuzz/BusMessages.h"
#include "fuzz/FuzzSupport.h"
#include "locale/LocaleMapping.h"
#include "processes/SessionSources.h"
#include "win32/Strings.h"

namespace {

using Fuzz::Input;
namespace Sessions = Platform::Sessions;

// Any value: a basic one, a variant, an array or a structure.
int appendAny(sd_bus_message* m, Input& in, unsigned depth) {
    // Case 11 falls to the default branch, so byte 23 (23 % 12 = 11) builds a structure. At depth
    // 4 or more only cases 0 to 8, the basic types, can be picked; the callers here pass depth 0.
    switch (in.byte() % (depth < 4 ? 12 : 9)) {
    case 0:
        // sd-bus takes a boolean as an int, so only 0 or 1 is passed.
        return sd_bus_message_append(m, "b", static_cast<int>(in.byte() & 1));
    case 1:
        // Input::bytes reads big-endian and gives zero bytes past the end, so a short input still
        // appends a value.
        return sd_bus_message_append(m, "u", static_cast<uint32_t>(in.bytes(4)));
    case 2:
        return sd_bus_message_append(m, "t", in.bytes(8));
    case 3:
        return sd_bus_message_append(m, "s", in.text(12).c_str());
    case 4:
        return sd_bus_message_append(m, "o", in.path().c_str());
    case 5:
        return sd_bus_message_append(m, "i", static_cast<int32_t>(in.bytes(4)));
    case 6:
        return sd_bus_message_append(m, "y", in.byte());
    case 7:
        // Two bytes divided by three give fractions: 0x0001 becomes 0.333..., and 0xFFFF becomes
        // 21845.
        return sd_bus_message_append(m, "d", static_cast<double>(in.bytes(2)) / 3);
    case 8:
        return sd_bus_message_append(m, "g", "s");
    case 9: {
        const char* types[] = {"s", "b", "u", "t", "(so)", "as", "v", "a{sv}"};
        // One of eight variant contents; the branches below must append a value matching the
        // signature opened here.
        const char* type = types[in.byte() % 8];
        int r = sd_bus_message_open_container(m, 'v', type);
        // On failure nothing was opened, so the close is skipped.
        if (r < 0) {
            return r;
        }
        // The 'a{' test comes before the plain 'a' one, since "a{sv}" also starts with 'a' and
        // would otherwise get an "as" value inside an "a{sv}" variant.
        if (type[0] == 'v') {
            r = sd_bus_message_open_container(m, 'v', "s");
            r = r < 0 ? r : sd_bus_message_append(m, "s", in.text(6).c_str());
            // Each step runs only if the one before succeeded, so the first error code is what
            // returns.
            r = r < 0 ? r : sd_bus_message_close_container(m);
        } else if (type[0] == 'a' && type[1] == '{') {
            // A dictionary of one entry, Id, holding a string.
            r = sd_bus_message_append(m, "a{sv}", 1, "Id", "s", in.text(4).c_str());
        } else if (type[0] == 'a') {
            r = sd_bus_message_append(m, "as", 2, in.text(8).c_str(), in.text(8).c_str());
        } else if (type[0] == '(') {
            r = sd_bus_message_append(m, "(so)", in.text(6).c_str(), in.path().c_str());
        } else if (type[0] == 's') {
            r = sd_bus_message_append(m, "s", in.text(12).c_str());
        } else if (type[0] == 'b') {
            r = sd_bus_message_append(m, "b", static_cast<int>(in.byte() & 1));
        } else if (type[0] == 'u') {
            r = sd_bus_message_append(m, "u", static_cast<uint32_t>(in.bytes(4)));
        } else {
            r = sd_bus_message_append(m, "t", in.bytes(8));
        }
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    case 10: {
        int r = sd_bus_message_open_container(m, 'a', "s");
        // Zero to three strings; the loop also stops at the first failed append.
        for (unsigned n = in.byte() % 4; r >= 0 && n > 0; --n) {
            r = sd_bus_message_append(m, "s", in.text(10).c_str());
        }
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    // Only case 11: an (so) structure.
    default: {
        int r = sd_bus_message_open_container(m, 'r', "so");
        r = r < 0 ? r : sd_bus_message_append(m, "so", in.text(6).c_str(), in.path().c_str());
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    }
}

// A property's value as a variant: mostly of `type` (built by `value`),
// else of any type.
template <typename Value> int appendProperty(sd_bus_message* m, Input& in, const char* type, Value value) {
    // One byte in eight (values 0, 8, 16 and so on) makes a variant holding a variant of u 1 in
    // place of `type`, so the reader meets the wrong shape.
    if (in.byte() % 8 == 0) {
        int r = sd_bus_message_open_container(m, 'v', "v");
        r = r < 0 ? r : sd_bus_message_open_container(m, 'v', "u");
        r = r < 0 ? r : sd_bus_message_append(m, "u", 1u);
        r = r < 0 ? r : sd_bus_message_close_container(m);
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    int r = sd_bus_message_open_container(m, 'v', type);
    // `value` must append exactly one value of `type`, or closing the variant fails and that error
    // is returned.
    r = r < 0 ? r : value();
    return r < 0 ? r : sd_bus_message_close_container(m);
}

// A session's GetAll: keys from logind's own and a few others.
int appendSessionProperties(sd_bus_message* m, Input& in) {
    // Twelve keys, the last one empty; op % 12 picks one, so op 11 or 23 gives the empty key.
    static constexpr const char* kKeys[] = {"Id",      "Name",   "Class",      "State",  "Seat",
                                            "Display", "Remote", "LockedHint", "Leader", "TimestampMonotonic",
                                            "Type",    ""};
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    // A zero byte or the end of input ends the dictionary; the byte that chose the key is used up
    // either way.
    while (r >= 0 && in.more()) {
        const uint8_t op = in.byte();
        if (op == 0) {
            break;
        }
        // op 0x85 (133) picks 133 % 12 = 1, Name, but its high bit sends it to the nested-variant
        // branch below.
        const char* key = kKeys[op % 12];
        // Held as std::string so that == below compares text, not the addresses of the key
        // literals.
        const std::string name(key);
        r = sd_bus_message_open_container(m, 'e', "sv");
        r = r < 0 ? r : sd_bus_message_append(m, "s", key);
        if (r < 0) {
            return r;
        }
        // Any key with the high bit set gets a variant inside a variant holding (so), a shape none
        // of these properties has.
        if (op & 0x80) {
            r = sd_bus_message_open_container(m, 'v', "v");
            r = r < 0 ? r : sd_bus_message_open_container(m, 'v', "(so)");
            r = r < 0 ? r : sd_bus_message_append(m, "(so)", "seat0", "/s");
            r = r < 0 ? r : sd_bus_message_close_container(m);
            r = r < 0 ? r : sd_bus_message_close_container(m);
        } else if (name == "Remote" || name == "LockedHint") {
            r = appendProperty(m, in, "b", [&] { return sd_bus_message_append(m, "b", in.byte() & 1); });
        } else if (name == "Leader") {
            r = appendProperty(m, in, "u", [&] {
                return sd_bus_message_append(m, "u", static_cast<uint32_t>(in.bytes(4)));
            });
        } else if (name == "TimestampMonotonic") {
            r = appendProperty(m, in, "t", [&] { return sd_bus_message_append(m, "t", in.bytes(8)); });
        } else if (name == "Seat") {
            r = appendProperty(m, in, "(so)", [&] {
                // The temporary text lives to the end of the full expression, so its pointer stays
                // valid for the append.
                return sd_bus_message_append(m, "(so)", in.byte() % 2 ? "seat0" : in.text(6).c_str(), "/s");
            });
        } else if (name == "Class" || name == "State") {
            static constexpr const char* kWords[] = {"user",   "greeter", "lock-screen", "background",
                                                     "active", "online",  "closing",     "opening"};
            r = appendProperty(m, in, "s", [&] {
                const uint8_t pick = in.byte();
                // Bytes below 0xE0 (224 of 256) give one of the eight known words; the rest give
                // free text of up to 8 characters.
                return sd_bus_message_append(m, "s", pick < 0xE0 ? kWords[pick % 8] : in.text(8).c_str());
            });
        } else if (name.empty()) {
            // The empty key gets an empty string directly, taking no byte of input.
            r = sd_bus_message_open_container(m, 'v', "s");
            r = r < 0 ? r : sd_bus_message_append(m, "s", "");
            r = r < 0 ? r : sd_bus_message_close_container(m);
        } else {
            r = appendProperty(m, in, "s",
                               [&] { return sd_bus_message_append(m, "s", in.text(20).c_str()); });
        }
        // Closes the dictionary entry opened for this key.
        r = r < 0 ? r : sd_bus_message_close_container(m);
    }
    // Closes the array opened first, unless an earlier step already failed.
    return r < 0 ? r : sd_bus_message_close_container(m);
}

int appendSessionList(sd_bus_message* m, Input& in) {
    int r = sd_bus_message_open_container(m, 'a', "(susso)");
    // Each entry is preceded by a nonzero byte, consumed as the mark to go on.
    while (r >= 0 && in.more() && in.byte() != 0) {
        // Session id, a uid from two bytes (0 to 65535), user name, seat and object path.
        r = sd_bus_message_append(m, "(susso)", in.text(4).c_str(), static_cast<uint32_t>(in.bytes(2)),
                                  in.text(8).c_str(), in.text(6).c_str(), in.path().c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

void readSession(sd_bus_message* m) {
    Sessions::LogindProperties properties;
    // Answers the reader refuses are not checked further.
    if (Sessions::readLogindProperties(m, properties) < 0) {
        return;
    }
    Sessions::SessionRecord record;
    // Only a record built from the properties is held to the checks below.
    if (!Sessions::recordFromLogind("/org/freedesktop/login1/session/fuzz", properties, record)) {
        return;
    }
    FUZZ_CHECK(record.id != 0);
    FUZZ_CHECK(Sessions::acceptableName(Platform::toUtf8(record.user)));
    FUZZ_CHECK(Sessions::acceptableName(record.display));
    // The state must be one of these four whatever State text arrived.
    FUZZ_CHECK(record.state == WTSActive || record.state == WTSDisconnected || record.state == WTSDown ||
               record.state == WTSConnected);
    // A console session's station is Console; any other takes its display name, widened.
    FUZZ_CHECK(record.station == (record.console ? L"Console" : Platform::fromUtf8(record.display)));
}

void readLanguage(const std::string& name) {
    // Any name, even an empty one, must map to a nonzero language id.
    const LANGID language = Platform::Desktop::languageOf(name);
    FUZZ_CHECK(language != 0);
    (void)Platform::Locale::localeNameOf(Platform::Locale::lcidOfName(name));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // data[0] is read below, so an empty input is skipped.
    if (size == 0) {
        return 0;
    }
    sd_bus_message* m = nullptr;
    // A method call serves as a message whose body holds the answer; Fuzz::messageBus aborts the
    // run if no bus can start.
    FUZZ_CHECK(sd_bus_message_new_method_call(Fuzz::messageBus(), &m, "com.ostrel.Fuzz", "/",
                                              "com.ostrel.Fuzz", "Answer") >= 0);
    Input in(data + 1, size - 1);
    // The first byte picks the answer: 0x09 gives 9 % 6 = 3, localed's Locale.
    const uint8_t which = data[0] % 6;
    int r = 0;
    switch (which) {
    case 0:
        r = appendSessionProperties(m, in);
        break;
    case 1:
        r = appendSessionList(m, in);
        break;
    case 2:
        // Three times in four a seat's active session as (so), otherwise any value.
        r = in.byte() % 4 == 0 ? appendAny(m, in, 0)
                               : sd_bus_message_append(m, "(so)", in.text(6).c_str(), in.path().c_str());
        break;
    case 3:
        // localed's Locale: zero to five entries, each with one of three variable prefixes or
        // none.
        r = appendProperty(m, in, "as", [&] {
            int opened = sd_bus_message_open_container(m, 'a', "s");
            for (unsigned n = in.byte() % 6; opened >= 0 && n > 0; --n) {
                static constexpr const char* kPrefixes[] = {"LANG=", "LC_MESSAGES=", "LC_TIME=", ""};
                // The prefix plus text is a temporary std::string that lives through the append
                // call.
                opened = sd_bus_message_append(m, "s", (kPrefixes[in.byte() % 4] + in.text(16)).c_str());
            }
            return opened < 0 ? opened : sd_bus_message_close_container(m);
        });
        break;
    case 4:
        // AccountsService's Language: one string of up to 24 characters.
        r = appendProperty(m, in, "s", [&] { return sd_bus_message_append(m, "s", in.text(24).c_str()); });
        break;
    default:
        // Case 5: one to three values of any type, read below as session properties.
        for (unsigned n = 1 + in.byte() % 3; r >= 0 && n > 0; --n) {
            r = appendAny(m, in, 0);
        }
        break;
    }
    // A message must be sealed before it is read, and rewinding the whole message puts the read
    // position at the start of the body; a failed build reads nothing.
    if (r >= 0 && sd_bus_message_seal(m, 1, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0) {
        switch (which) {
        case 0:
            readSession(m);
            break;
        case 1: {
            std::vector<std::string> paths;
            (void)Sessions::readLogindSessionPaths(m, paths);
            break;
        }
        case 2: {
            DWORD id = WTS_NO_ACTIVE_SESSION;
            // A read that reports an active session must give a nonzero id.
            if (Sessions::readActiveSession(m, id) >= 0 && id != WTS_NO_ACTIVE_SESSION) {
                FUZZ_CHECK(id != 0);
            }
            break;
        }
        case 3: {
            std::vector<std::string> entries;
            if (Platform::BusCalls::enterProperty(m, "as") >= 0 &&
                Platform::BusCalls::readStrv(m, entries) >= 0) {
                // The locale picked from the entries must still map to a language.
                readLanguage(Platform::Desktop::localeFromLocaled(entries));
            }
            break;
        }
        case 4: {
            const char* text = nullptr;
            if (Platform::BusCalls::enterProperty(m, "s") >= 0 && sd_bus_message_read(m, "s", &text) >= 0) {
                // A null string is read as empty.
                readLanguage(text != nullptr ? text : "");
            }
            break;
        }
        default:
            // Arbitrary values are read as properties, so readSession meets shapes of any kind.
            readSession(m);
            break;
        }
    }
    // The message is released on every path; the bus stays for the process.
    sd_bus_message_unref(m);
    return 0;
}
