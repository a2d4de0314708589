#include "foundation/IniReader.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "foundation/CLogger.h"
#include "foundation/FormatString.h"
#include "foundation/MD5.h"
#include "foundation/Scrambler.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Numbers.h"
#include "win32/LogFiles.h"
#include "win32/Paths.h"
#include "win32/Profile.h"
#include "win32/Strings.h"

namespace Halvard {
namespace {

// 36 bytes: magic 4, version 4, length 4, type 4, flag 4 at offsets 0 to 16, then the 16-byte MD5
// digest at offset 20.
constexpr size_t kHeaderSize = 36;
// 74 characters: two hex digits per header byte (72), plus 2 more digits for the trailing checksum
// byte.
constexpr size_t kHeaderTextLength = 2 * kHeaderSize + 2;
// StoreValue only treats a value as a header when its first 8 characters are these.
constexpr wchar_t kHeaderMagicText[] = L"51565247";
constexpr uint8_t kMagic[4] = {'Q', 'V', 'R', 'G'};

// Strips blanks at both ends, including the '\r' of CRLF lines; an all-blank string gives an empty
// one.
std::wstring trim(const std::wstring& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::iswspace(static_cast<wint_t>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::iswspace(static_cast<wint_t>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// _wtol: leading blanks, a sign, digits; 0 without digits; clamped to 32 bits.
int32_t toInteger(const std::wstring& text) {
    return Platform::leadingInt32(text);
}

// Returns -1 for a non-hex character, which fromHex turns into a zero byte.
int hexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    return -1;
}

// `count` bytes from pairs of hex digits; a pair that is not hex gives 0.
std::vector<uint8_t> fromHex(const std::wstring& text, size_t count) {
    // Zero-filled first, so short text leaves trailing zeros: "4A" with count 2 gives {0x4A,
    // 0x00}. The loop also stops before a half pair.
    std::vector<uint8_t> bytes(count, 0);
    for (size_t i = 0; i < count && 2 * i + 1 < text.size(); ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        bytes[i] = high < 0 || low < 0 ? 0 : static_cast<uint8_t>(high * 16 + low);
    }
    return bytes;
}

// Reads a 4-byte little-endian value: bytes 01 00 00 00 give 1. The caller must supply 4 readable
// bytes.
uint32_t readLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void writeLe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

} // namespace

// ---- CBaseIniReader ----

void CBaseIniReader::SetSource(HANDLE folder, DWORD trust) {
    m_folder = folder;
    m_trust = trust;
}

bool CBaseIniReader::Load(const std::wstring& path) {
    if (path.empty()) {
        return false;
    }
    m_filePath = path;
    m_currentSection.clear();
    // The whole file at once, through an entry that refuses links, FIFOs and
    // files of untrusted owners (another user may plant any name in a shared
    // folder); the buffer grows while the file does.
    std::string content;
    DWORD read = 0;
    BOOL loaded = PlatformReadTrustedFile(m_folder, path.c_str(), m_trust, nullptr, 0, &read);
    // The first call passes no buffer just to learn the size through ERROR_MORE_DATA. Each retry
    // resizes to the reported size, so a growing file is followed for up to 8 rounds before giving
    // up.
    for (int attempt = 0; !loaded && GetLastError() == ERROR_MORE_DATA && attempt < 8; ++attempt) {
        content.resize(read);
        loaded = PlatformReadTrustedFile(m_folder, path.c_str(), m_trust, content.data(),
                                         static_cast<DWORD>(content.size()), &read);
    }
    if (!loaded) {
        const DWORD error = GetLastError();
        // Missing and untrusted files keep m_filePath so the setters still have a target. Any
        // other read error clears it, so later setters return false.
        if (error == ERROR_ACCESS_DENIED) {
            // Not a file we may trust: as good as missing. The path stays so
            // that a setter can replace it with a file of our own.
            CLogger::LogHere(2, L"IniReader.cpp", L"Ignoring %s: not a regular file of a trusted owner.",
                             path);
        } else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            m_filePath.clear();
        }
        return false;
    }
    // Trims to the bytes actually read, which can be fewer than the buffer when the file shrank.
    content.resize(read);
    // Whole lines, however long: a long scrambled value is one line.
    for (size_t start = 0; start < content.size();) {
        const size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            ParseLine(content.substr(start));
            break;
        }
        ParseLine(content.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

bool CBaseIniReader::GetInt(const std::wstring& section, const std::wstring& key, int32_t& value) {
    // findEntry splits the joined name at a dot again.
    return LookupInt(section + L"." + key, value);
}

bool CBaseIniReader::GetString(const std::wstring& section, const std::wstring& key, std::wstring& value) {
    return LookupString(section + L"." + key, value);
}

bool CBaseIniReader::SetInt(const std::wstring& section, const std::wstring& key, int32_t value) {
    return SetString(section, key, FormatString(L"%d", value));
}

bool CBaseIniReader::SetString(const std::wstring& section, const std::wstring& key,
                               const std::wstring& value) {
    // The file is written before memory, so a failed write leaves the in-memory value unchanged.
    // StoreValue gets overwrite true so the new value replaces a loaded one.
    if (m_filePath.empty() || !PlatformWriteProfileStringAt(m_folder, section.c_str(), key.c_str(),
                                                            value.c_str(), m_filePath.c_str())) {
        return false;
    }
    return StoreValue(section, key, value, true);
}

void CBaseIniReader::ParseLine(const std::string& line) {
    const std::wstring text = trim(Platform::fromUtf8(line));
    // Lines starting with ';' are comments.
    if (text.empty() || text[0] == L';') {
        return;
    }
    if (text.front() == L'[' && text.back() == L']') {
        const std::wstring name = trim(text.substr(1, text.size() - 2));
        // "[ ]" names nothing and keeps the previous section; keys before any section go to the
        // empty section, since Load cleared it.
        if (!name.empty()) {
            m_currentSection = name;
        }
        return;
    }
    // Splits at the first '=', so a value may contain '=' itself; lines without one are dropped.
    const size_t equals = text.find(L'=');
    if (equals == std::wstring::npos) {
        return;
    }
    StoreValue(m_currentSection, trim(text.substr(0, equals)), trim(text.substr(equals + 1)), false);
}

// ---- CObfuscatedIniReader ----

CObfuscatedIniReader::~CObfuscatedIniReader() {
    m_headers.clear();
    m_sections.clear();
}

bool CObfuscatedIniReader::Load(const std::wstring& path) {
    // Cleared before parsing so entries from an earlier Load cannot mix with the new file;
    // decodeEntries still runs after a failed load, with nothing to decode.
    m_headers.clear();
    m_sections.clear();
    const bool loaded = CBaseIniReader::Load(path);
    decodeEntries();
    return loaded;
}

const CObfuscatedIniReader::Entry* CObfuscatedIniReader::findEntry(const std::wstring& name) const {
    const size_t firstDot = name.find(L'.');
    if (firstDot == std::wstring::npos) {
        // No "." stands for the empty section and the empty key.
        auto section = m_sections.find(std::wstring());
        if (section == m_sections.end()) {
            return nullptr;
        }
        auto entry = section->second.find(std::wstring());
        return entry == section->second.end() ? nullptr : &entry->second;
    }
    // The first "." separates section and key; a section whose name has dots
    // of its own is found at a later one when the first split names nothing.
    for (size_t dot = firstDot; dot != std::wstring::npos; dot = name.find(L'.', dot + 1)) {
        // For "a.b.c" this tries section "a" with key "b.c", then section "a.b" with key "c".
        auto section = m_sections.find(name.substr(0, dot));
        if (section == m_sections.end()) {
            continue;
        }
        auto entry = section->second.find(name.substr(dot + 1));
        if (entry != section->second.end()) {
            return &entry->second;
        }
    }
    return nullptr;
}

bool CObfuscatedIniReader::LookupString(const std::wstring& name, std::wstring& value) {
    const Entry* entry = findEntry(name);
    // m_requireDecoded is 1 by default, so plain unscrambled entries stay hidden from lookups.
    if (entry == nullptr || (m_requireDecoded != 0 && entry->decoded == 0)) {
        return false;
    }
    value = entry->text;
    return true;
}

bool CObfuscatedIniReader::LookupInt(const std::wstring& name, int32_t& value) {
    std::wstring text;
    if (!LookupString(name, text)) {
        return false;
    }
    // Follows the leading-number rule of toInteger, so "12abc" gives 12 and "abc" gives 0.
    value = toInteger(text);
    return true;
}

bool CObfuscatedIniReader::GetSection(const std::wstring& section,
                                      std::map<std::wstring, std::wstring>& values) {
    auto found = m_sections.find(section);
    if (found == m_sections.end()) {
        return false;
    }
    // Adds to `values` without clearing it, overwriting equal keys, and includes the raw text of
    // entries that did not decode.
    for (const auto& [key, entry] : found->second) {
        values[key] = entry.text;
    }
    return true;
}

bool CObfuscatedIniReader::StoreValue(const std::wstring& section, const std::wstring& key,
                                      const std::wstring& value, bool overwrite) {
    auto found = m_sections.find(section);
    // Without overwrite the first occurrence of a key in a section wins.
    if (found != m_sections.end() && !overwrite && found->second.count(key) != 0) {
        return false;
    }
    // A header is keyed by the key without its '_', so it pairs with the value line of the same
    // section and key; emplace never replaces, so the first header stays.
    if (!key.empty() && key[0] == L'_' && value.size() == kHeaderTextLength &&
        value.compare(0, 8, kHeaderMagicText) == 0) {
        // The first header of a key counts, as its first value does: a
        // repeated header/value pair must not pair one's header with the
        // other's value and so lose both.
        m_headers.emplace(HeaderKey(section, key.substr(1)), value);
        return false;
    }
    Entry& entry = m_sections[section][key];
    entry.text = value;
    // A new or replaced value starts undecoded, so only decodeEntries or a setter can mark it
    // readable.
    entry.decoded = 0;
    entry.type = kText;
    return true;
}

void CObfuscatedIniReader::decodeEntries() {
    for (const auto& [where, headerText] : m_headers) {
        auto section = m_sections.find(where.first);
        if (section == m_sections.end()) {
            continue;
        }
        auto found = section->second.find(where.second);
        if (found == section->second.end()) {
            continue;
        }
        Entry& entry = found->second;
        const std::vector<uint8_t> header = fromHex(headerText, kHeaderSize);
        // Requires the magic, version 1 and a nonzero flag; anything else leaves the entry
        // undecoded and so hidden.
        if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0 || readLe32(&header[4]) != 1 ||
            readLe32(&header[16]) == 0) {
            continue;
        }
        const uint32_t type = readLe32(&header[12]);
        size_t length = 0;
        if (type == kText) {
            // The text holds two hex digits per byte plus two for the checksum: a 5-byte payload
            // is 12 characters, and (12 - 1) / 2 gives 5.
            length = entry.text.empty() ? 0 : (entry.text.size() - 1) / 2;
        } else if (type == kInteger) {
            length = 4;
        } else {
            continue;
        }
        // The derived length must equal the header's length field, and the text must hold enough
        // hex digits for it.
        if (length != readLe32(&header[8]) || 2 * length > entry.text.size()) {
            continue;
        }
        std::vector<uint8_t> payload = fromHex(entry.text, length);
        // The digest covers the scrambled bytes, as writeScrambled computes it, so it is checked
        // before unscrambling.
        if (VerifyMD5(payload.data(), payload.size(), &header[20], kMD5DigestSize) != 0) {
            continue;
        }
        // Same key and arguments as writeScrambled, so unscrambling in place reverses the write.
        Scrambler scrambler(kIniScramblerKey, static_cast<int>(kScramblerKeyLength), 1);
        if (!scrambler.Unscramble(payload.data(), payload.data(), payload.size())) {
            continue;
        }
        if (type == kText) {
            entry.text = Platform::fromUtf8(std::string(payload.begin(), payload.end()));
        } else {
            // Integers are kept as decimal text, so LookupInt parses them like any other value.
            entry.text = FormatString(L"%d", static_cast<int32_t>(readLe32(payload.data())));
        }
        entry.decoded = 1;
        entry.type = static_cast<int32_t>(type);
    }
    // Headers with no matching value line are simply dropped.
    m_headers.clear();
}

bool CObfuscatedIniReader::writeScrambled(const std::wstring& section, const std::wstring& key,
                                          const std::string& payload, int32_t type) {
    if (m_filePath.empty() || payload.empty()) {
        return false;
    }
    std::vector<uint8_t> scrambled(payload.size());
    Scrambler scrambler(kIniScramblerKey, static_cast<int>(kScramblerKeyLength), 1);
    if (!scrambler.Scramble(reinterpret_cast<const uint8_t*>(payload.data()), scrambled.data(),
                            payload.size())) {
        return false;
    }
    uint8_t header[kHeaderSize] = {};
    std::memcpy(header, kMagic, sizeof kMagic);
    writeLe32(&header[4], 1);
    writeLe32(&header[8], static_cast<uint32_t>(scrambled.size()));
    writeLe32(&header[12], static_cast<uint32_t>(type));
    // decodeEntries rejects a zero flag, so the writer always sets it.
    writeLe32(&header[16], 1);
    if (CalculateMD5(scrambled.data(), scrambled.size(), &header[20], kMD5DigestSize) != 0) {
        return false;
    }
    const std::wstring headerKey = L"_" + key;
    // The && stops after a failed header write, so the payload line is written only when the
    // header line was.
    return PlatformWriteProfileStructAt(m_folder, section.c_str(), headerKey.c_str(), header, sizeof header,
                                        m_filePath.c_str()) &&
           PlatformWriteProfileStructAt(m_folder, section.c_str(), key.c_str(), scrambled.data(),
                                        static_cast<UINT>(scrambled.size()), m_filePath.c_str());
}

bool CObfuscatedIniReader::SetString(const std::wstring& section, const std::wstring& key,
                                     const std::wstring& value) {
    const std::string payload = Platform::toUtf8(value);
    // The cap keeps 2 * size + 2 within 32 bits: 2147483646 bytes give 4294967294.
    if (payload.size() > UINT32_MAX / 2 - 1 || !writeScrambled(section, key, payload, kText)) {
        return false;
    }
    // Memory is updated directly with the plain text and marked decoded, without reading the file
    // again.
    Entry& entry = m_sections[section][key];
    entry.text = value;
    entry.decoded = 1;
    entry.type = kText;
    return true;
}

bool CObfuscatedIniReader::SetInt(const std::wstring& section, const std::wstring& key, int32_t value) {
    std::string payload(4, '\0');
    // Stored little-endian, so -1 becomes FF FF FF FF.
    writeLe32(reinterpret_cast<uint8_t*>(payload.data()), static_cast<uint32_t>(value));
    if (!writeScrambled(section, key, payload, kInteger)) {
        return false;
    }
    Entry& entry = m_sections[section][key];
    // The same decimal text that decodeEntries would produce after a reload.
    entry.text = FormatString(L"%d", value);
    entry.decoded = 1;
    entry.type = kInteger;
    return true;
}

} // namespace Halvard
