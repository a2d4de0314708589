// INI files as the scrambled INI reader loads them: the input becomes the
// file. Scrambled entries carry an MD5 of their payload, which random bytes
// never match, so before the file is written each header line ("_K=" and
// the magic's hex) gets the length and digest of the payload line that
// follows it in its section: mutations then reach the unscrambling and what
// reads the decoded text. Every key of every section is then looked up.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/IniReader.h"
#include "foundation/MD5.h"
#include "fuzz/FuzzSupport.h"
#include "win32/Strings.h"

namespace {

std::filesystem::path g_file;
std::wstring g_wideFile;

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\v\f");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\v\f") - first + 1);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// `count` bytes from pairs of hex digits, as the reader takes them.
std::vector<uint8_t> fromHex(const std::string& text, size_t count) {
    std::vector<uint8_t> bytes(count, 0);
    for (size_t i = 0; i < count && 2 * i + 1 < text.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        bytes[i] = high < 0 || low < 0 ? 0 : static_cast<uint8_t>(high * 16 + low);
    }
    return bytes;
}

void putHex(std::string& text, size_t at, const uint8_t* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        text[at + 2 * i] = kDigits[bytes[i] >> 4];
        text[at + 2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
}

// Where a line's value starts within the line (after "=" and blanks).
struct Line {
    std::string text;
    std::string section;
    std::string key;
    size_t valueAt = std::string::npos;
};

std::vector<Line> linesOf(const std::string& content) {
    std::vector<Line> lines;
    std::string section;
    for (size_t start = 0; start <= content.size();) {
        size_t end = content.find('\n', start);
        end = end == std::string::npos ? content.size() : end;
        Line line{content.substr(start, end - start)};
        start = end + 1;
        const std::string text = trimmed(line.text);
        if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
            if (const std::string name = trimmed(text.substr(1, text.size() - 2)); !name.empty()) {
                section = name;
            }
        } else if (const size_t equals = line.text.find('=');
                   equals != std::string::npos && !text.empty() && text[0] != ';') {
            line.key = trimmed(line.text.substr(0, equals));
            line.valueAt = line.text.find_first_not_of(" \t\r\v\f", equals + 1);
        }
        line.section = section;
        lines.push_back(std::move(line));
    }
    return lines;
}

// Gives each header line the length and digest of its entry's payload.
void sealHeaders(std::vector<Line>& lines) {
    constexpr size_t kHeaderTextLength = 74;
    for (Line& header : lines) {
        if (header.key.size() < 2 || header.key[0] != '_' || header.valueAt == std::string::npos ||
            header.text.size() - header.valueAt < kHeaderTextLength ||
            header.text.compare(header.valueAt, 8, "51565247") != 0) {
            continue;
        }
        for (const Line& entry : lines) {
            if (entry.section != header.section || entry.key != header.key.substr(1) ||
                entry.valueAt == std::string::npos) {
                continue;
            }
            const std::string value = trimmed(entry.text.substr(entry.valueAt));
            const std::vector<uint8_t> fields = fromHex(header.text.substr(header.valueAt, 32), 16);
            const size_t length = fields[12] == 4 ? 4 : (value.empty() ? 0 : (value.size() - 1) / 2);
            const std::vector<uint8_t> payload = fromHex(value, length);
            const uint8_t lengthBytes[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                            static_cast<uint8_t>(length >> 16),
                                            static_cast<uint8_t>(length >> 24)};
            putHex(header.text, header.valueAt + 16, lengthBytes, 4);
            uint8_t digest[Halvard::kMD5DigestSize] = {};
            if (!payload.empty() &&
                Halvard::CalculateMD5(payload.data(), payload.size(), digest, sizeof digest) == 0) {
                putHex(header.text, header.valueAt + 40, digest, sizeof digest);
            }
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = Fuzz::scratchFolder() / "fuzz.ini";
    g_wideFile = Platform::fromUtf8(g_file.string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Line> lines = linesOf(std::string(reinterpret_cast<const char*>(data), size));
    sealHeaders(lines);
    std::string content;
    for (size_t i = 0; i < lines.size(); ++i) {
        content += lines[i].text;
        if (i + 1 < lines.size()) {
            content += '\n';
        }
    }
    Fuzz::rewrite(g_file, reinterpret_cast<const uint8_t*>(content.data()), content.size());

    Halvard::CObfuscatedIniReader reader;
    FUZZ_CHECK(reader.Load(g_wideFile));
    for (const Line& line : lines) {
        const std::wstring section = Platform::fromUtf8(line.section);
        std::map<std::wstring, std::wstring> values;
        if (!reader.GetSection(section, values)) {
            continue;
        }
        for (const auto& [key, text] : values) {
            std::wstring value;
            int32_t number = 0;
            if (reader.GetString(section, key, value)) {
                FUZZ_CHECK(reader.GetInt(section, key, number));
            }
        }
    }
    return 0;
}
