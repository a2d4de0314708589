#pragma once
// The on-disk form of trace sessions: how session descriptors and records
// files are written and read. The tracing layer writes records through it;
// tessaril-trace starts sessions and prints records through it
// (docs/trace-format.md describes the same form for other tools).
//
// <runtime>/trace/<name>.session   the descriptor: which providers the session
//                                  enables, with level and keywords (text)
// <runtime>/trace/<name>.records   a file header, then whole records appended
//                                  by the writing processes
//
// All numbers in the records file are little-endian.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/Numbers.h"
#include "win32/WinTypes.h"

namespace Platform::Trace {

struct ProviderFilter {
    GUID provider{};
    uint8_t level = 5;
    uint64_t anyKeyword = 0; // classic providers take the low 32 bits as their enable flags
    uint64_t allKeyword = 0;
};

struct SessionDescriptor {
    uint64_t handle = 0; // unique per start of a session, never 0
    std::vector<ProviderFilter> providers;
};

inline constexpr char kDescriptorMagic[] = "TessarilTraceSession 1";
inline constexpr char kSessionSuffix[] = ".session";
inline constexpr char kRecordsSuffix[] = ".records";
inline constexpr size_t kMaxDescriptorBytes = 64 * 1024;

// Records file: 8 bytes magic, 8 bytes session handle.
inline constexpr char kRecordsMagic[8] = {'T', 'S', 'R', 'L', 'T', 'R', 'C', '1'};
inline constexpr size_t kRecordsHeaderBytes = 16;

enum RecordKind : uint16_t { kManifestEvent = 1, kClassicEvent = 2, kStringEvent = 3 };

// Record header (88 bytes), then `fieldCount` fields, each an 8-byte field
// header (u32 length, u8 type, 3 zero bytes) followed by its bytes.
inline constexpr size_t kRecordHeaderBytes = 88;
inline constexpr size_t kFieldHeaderBytes = 8;
// A record never exceeds this (header and fields); longer events are refused.
inline constexpr size_t kMaxRecordBytes = 1024 * 1024;
// Field type: the bytes are UTF-16LE text.
inline constexpr uint8_t kFieldUtf16Le = 0x80;

// Offsets in the record header.
inline constexpr size_t kOffSize = 0;       // u32 whole record in bytes
inline constexpr size_t kOffKind = 4;       // u16 RecordKind
inline constexpr size_t kOffFieldCount = 6; // u16
inline constexpr size_t kOffTimeStamp = 8;  // u64 FILETIME, UTC
inline constexpr size_t kOffProcessId = 16; // u32
inline constexpr size_t kOffThreadId = 20;  // u32
inline constexpr size_t kOffProvider = 24;  // GUID (classic: the event class GUID)
inline constexpr size_t kOffEvent = 40;     // 16 bytes: EVENT_DESCRIPTOR, or classic type, level, version
inline constexpr size_t kOffActivity = 56;  // GUID, zero when none
inline constexpr size_t kOffRelated = 72;   // GUID, zero when none

inline bool validSessionName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// GUID text without braces: 6f1c2b7a-41d2-4e0b-9a11-3c5e77208d01 (lower case).
inline std::string guidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Reads a GUID with or without braces; any case.
inline std::optional<GUID> parseGuid(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    uint8_t bytes[16];
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes[n++] = static_cast<uint8_t>(high * 16 + low);
        ++i;
    }
    GUID g{};
    g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(g.Data4, bytes + 8, 8);
    return g;
}

inline bool parseUnsigned(std::string_view text, uint64_t max, uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    const std::optional<uint64_t> result = parseNumber<uint64_t>(text, base);
    if (!result || *result > max) {
        return false;
    }
    value = *result;
    return true;
}

inline std::string formatDescriptor(const SessionDescriptor& session) {
    std::string text(kDescriptorMagic);
    text.append("\nhandle ").append(std::to_string(session.handle)).append(1, '\n');
    for (const ProviderFilter& p : session.providers) {
        char line[128];
        std::snprintf(line, sizeof line, "provider %s %u 0x%016llx 0x%016llx\n", guidText(p.provider).c_str(),
                      static_cast<unsigned>(p.level), static_cast<unsigned long long>(p.anyKeyword),
                      static_cast<unsigned long long>(p.allKeyword));
        text += line;
    }
    return text;
}

// Strict: any line out of form refuses the whole descriptor.
inline std::optional<SessionDescriptor> parseDescriptor(std::string_view text) {
    SessionDescriptor session;
    bool first = true;
    bool haveHandle = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return std::nullopt; // every line ends with LF: a cut file is refused
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::vector<std::string_view> words;
        while (!line.empty()) {
            const size_t space = line.find(' ');
            words.push_back(line.substr(0, space));
            line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        }
        if (first) {
            if (words.size() != 2 ||
                std::string(words[0]) + " " + std::string(words[1]) != kDescriptorMagic) {
                return std::nullopt;
            }
            first = false;
        } else if (words.size() == 2 && words[0] == "handle" && !haveHandle) {
            if (!parseUnsigned(words[1], UINT64_MAX - 1, session.handle) || session.handle == 0) {
                return std::nullopt;
            }
            haveHandle = true;
        } else if (words.size() == 5 && words[0] == "provider") {
            ProviderFilter p;
            const auto guid = parseGuid(words[1]);
            uint64_t level = 0;
            if (!guid || !parseUnsigned(words[2], 255, level) ||
                !parseUnsigned(words[3], UINT64_MAX, p.anyKeyword) ||
                !parseUnsigned(words[4], UINT64_MAX, p.allKeyword)) {
                return std::nullopt;
            }
            p.provider = *guid;
            p.level = static_cast<uint8_t>(level);
            session.providers.push_back(p);
        } else {
            return std::nullopt;
        }
    }
    if (first || !haveHandle) {
        return std::nullopt;
    }
    return session;
}

inline void putU16(std::string& out, size_t at, uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}
inline void putU32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void putU64(std::string& out, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void putGuid(std::string& out, size_t at, const GUID& g) {
    putU32(out, at, g.Data1);
    putU16(out, at + 4, g.Data2);
    putU16(out, at + 6, g.Data3);
    std::memcpy(&out[at + 8], g.Data4, 8);
}
inline uint16_t getU16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t getU32(const unsigned char* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t getU64(const unsigned char* p) {
    return uint64_t{getU32(p)} | (uint64_t{getU32(p + 4)} << 32);
}
inline GUID getGuid(const unsigned char* p) {
    GUID g{};
    g.Data1 = getU32(p);
    g.Data2 = getU16(p + 4);
    g.Data3 = getU16(p + 6);
    std::memcpy(g.Data4, p + 8, 8);
    return g;
}

// One record read back from a records file.
struct Field {
    uint8_t type = 0;
    std::string bytes;
};
struct Record {
    uint16_t kind = 0;
    uint64_t timeStamp = 0;
    uint32_t processId = 0;
    uint32_t threadId = 0;
    GUID provider{};
    unsigned char event[16]{};
    GUID activity{};
    GUID related{};
    std::vector<Field> fields;
};

// Splits a records file (with its header) into records. `complete` tells
// whether the data ended on a record boundary; `error` names the first
// malformed part (empty when none).
struct ParsedRecords {
    uint64_t sessionHandle = 0;
    std::vector<Record> records;
    std::string error;
};

inline ParsedRecords parseRecords(std::string_view data) {
    ParsedRecords parsed;
    if (data.size() < kRecordsHeaderBytes || std::memcmp(data.data(), kRecordsMagic, 8) != 0) {
        parsed.error = "not a trace records file";
        return parsed;
    }
    const auto* base = reinterpret_cast<const unsigned char*>(data.data());
    parsed.sessionHandle = getU64(base + 8);
    size_t at = kRecordsHeaderBytes;
    while (at < data.size()) {
        const size_t left = data.size() - at;
        const unsigned char* p = base + at;
        if (left < kRecordHeaderBytes) {
            parsed.error = "cut record at offset " + std::to_string(at);
            return parsed;
        }
        const uint32_t size = getU32(p + kOffSize);
        if (size < kRecordHeaderBytes || size > kMaxRecordBytes || size > left) {
            parsed.error = "bad record size at offset " + std::to_string(at);
            return parsed;
        }
        Record r;
        r.kind = getU16(p + kOffKind);
        const uint16_t count = getU16(p + kOffFieldCount);
        r.timeStamp = getU64(p + kOffTimeStamp);
        r.processId = getU32(p + kOffProcessId);
        r.threadId = getU32(p + kOffThreadId);
        r.provider = getGuid(p + kOffProvider);
        std::memcpy(r.event, p + kOffEvent, 16);
        r.activity = getGuid(p + kOffActivity);
        r.related = getGuid(p + kOffRelated);
        size_t f = kRecordHeaderBytes;
        for (uint16_t i = 0; i < count; ++i) {
            if (size - f < kFieldHeaderBytes) {
                parsed.error = "bad field at offset " + std::to_string(at + f);
                return parsed;
            }
            const uint32_t length = getU32(p + f);
            const uint8_t type = p[f + 4];
            f += kFieldHeaderBytes;
            if (length > size - f) {
                parsed.error = "bad field length at offset " + std::to_string(at + f);
                return parsed;
            }
            r.fields.push_back({type, std::string(reinterpret_cast<const char*>(p + f), length)});
            f += length;
        }
        if (f != size) {
            parsed.error = "record size and fields disagree at offset " + std::to_string(at);
            return parsed;
        }
        parsed.records.push_back(std::move(r));
        at += size;
    }
    return parsed;
}

} // namespace Platform::Trace
