// The bytes of the store's files: a key's record (".key") and its values
// (".values"), as docs/registry-store.md gives them.
#include "registry/RegistryInternal.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/PlatformLog.h"
#include "win32/Strings.h"

namespace Platform::Registry {
namespace {

constexpr uint32_t kKeyRecordMagic = 0x4B475254u; // "TRGK"
constexpr uint32_t kValuesMagic = 0x56475254u;    // "TRGV"
constexpr uint32_t kFormatVersion = 1;

// Appends v as four little-endian bytes, lowest first: 0x01020304 becomes 04 03 02 01.
void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

bool getU32(std::string_view in, size_t& at, uint32_t& v) {
    // The second test catches a position past the end, where the unsigned subtraction wraps to a
    // huge value and the first test alone would pass. On failure neither at nor v changes.
    if (in.size() - at < 4 || at > in.size()) {
        return false;
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    }
    at += 4;
    return true;
}

// The bounds test checks the position before subtracting, so the subtraction cannot wrap. A length
// of zero succeeds and leaves out empty.
bool getBytes(std::string_view in, size_t& at, uint32_t length, std::string& out) {
    if (at > in.size() || in.size() - at < length) {
        return false;
    }
    out.assign(in.substr(at, length));
    at += length;
    return true;
}

} // namespace

// The record is magic, version, flags, the name's UTF-16LE byte count (not its character count:
// "Run" gives 6), then those bytes.
std::string encodeKeyRecord(const std::wstring& name, uint32_t flags) {
    const std::string utf16 = toUtf16Le(name);
    std::string out;
    putU32(out, kKeyRecordMagic);
    putU32(out, kFormatVersion);
    putU32(out, flags);
    putU32(out, static_cast<uint32_t>(utf16.size()));
    out += utf16;
    return out;
}

bool decodeKeyRecord(std::string_view bytes, std::wstring& name, uint32_t& flags) {
    size_t at = 0;
    uint32_t magic = 0, version = 0, length = 0;
    std::string utf16;
    // The record fails on a wrong magic or version, an odd byte count, a short name or bytes left
    // over. Flags can already hold the read value when it fails; name is set only on success.
    if (!getU32(bytes, at, magic) || !getU32(bytes, at, version) || !getU32(bytes, at, flags) ||
        !getU32(bytes, at, length) || magic != kKeyRecordMagic || version != kFormatVersion ||
        length % 2 != 0 || !getBytes(bytes, at, length, utf16) || at != bytes.size()) {
        return false;
    }
    name = fromUtf16Le(utf16);
    return true;
}

// Each entry writes its name byte count, type and data length before both blobs, so the reader
// knows both sizes before taking either.
std::string encodeValues(const std::vector<Value>& values) {
    std::string out;
    putU32(out, kValuesMagic);
    putU32(out, kFormatVersion);
    putU32(out, static_cast<uint32_t>(values.size()));
    for (const Value& v : values) {
        const std::string name = toUtf16Le(v.name);
        putU32(out, static_cast<uint32_t>(name.size()));
        putU32(out, v.type);
        putU32(out, static_cast<uint32_t>(v.data.size()));
        out += name;
        out += v.data;
    }
    return out;
}

DWORD readValues(int keyFd, std::vector<Value>& values) {
    values.clear();
    std::string bytes;
    bool exists = false;
    // A missing values file is not damage: values stay empty and readFile's result is returned.
    if (DWORD err = readFile(keyFd, kValuesFile, bytes, exists); err != ERROR_SUCCESS || !exists) {
        return err;
    }
    std::string_view in(bytes);
    size_t at = 0;
    uint32_t magic = 0, version = 0, count = 0;
    bool ok = getU32(in, at, magic) && getU32(in, at, version) && getU32(in, at, count) &&
              magic == kValuesMagic && version == kFormatVersion;
    // The loop stops at the first entry that does not fit, so a huge count in a short file fails
    // without pushing more entries.
    for (uint32_t i = 0; ok && i < count; ++i) {
        uint32_t nameLength = 0, type = 0, dataLength = 0;
        std::string name;
        Value v;
        ok = getU32(in, at, nameLength) && getU32(in, at, type) && getU32(in, at, dataLength) &&
             nameLength % 2 == 0 && getBytes(in, at, nameLength, name) &&
             getBytes(in, at, dataLength, v.data);
        if (ok) {
            v.name = fromUtf16Le(name);
            v.type = type;
            values.push_back(std::move(v));
        }
    }
    // On any damage, including trailing bytes, the list is cleared, so a caller never gets part of
    // a damaged key.
    if (!ok || at != in.size()) {
        values.clear();
        Platform::logLine(kRegistryLog, L"a values file is damaged; the key reads as corrupt");
        return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

// Names match case-blind through fold. With duplicates the first match wins, and end() means no
// match.
std::vector<Value>::iterator findValue(std::vector<Value>& values, const std::wstring& name) {
    const std::wstring folded = fold(name);
    return std::find_if(values.begin(), values.end(), [&](const Value& v) { return fold(v.name) == folded; });
}

} // namespace Platform::Registry
