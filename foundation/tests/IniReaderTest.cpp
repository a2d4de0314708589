/*
 * These tests cover an ini reader that stores each value scrambled as two lines: a "_Key=" header
 * and a "Key=" payload, both in upper-case hex and each ending in a checksum byte. A writer calls
 * Load first, even on a missing file, to set the target path; every Set call then writes the file
 * at once. A new reader calls Load and decodes the values. The fixture gives each test its own
 * folder named after the test, emptied at setup and removed at teardown, with helpers to read,
 * rewrite and split the raw file. Some tests edit that raw text to find which changes make a value
 * unreadable.
 */
#include "foundation/IniReader.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/MD5.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;

class IniReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name keeps the folders of different tests apart.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_folder = fs::path(Testing::rootFolder()) / "ini" / info->name();
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        m_file = m_folder / "log.ini";
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::wstring path() const { return Platform::fromUtf8(m_file.string()); }
    // The file is read in binary mode so line ends reach the checks unchanged.
    std::string read() const {
        std::ifstream in(m_file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& text) const { std::ofstream(m_file, std::ios::binary) << text; }
    // Splits at '\n' only, so a '\r' would stay at the end of its line.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(read());
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    fs::path m_folder;
    fs::path m_file;
};

// Two hex digits make one byte, and an odd last digit is dropped. For example, "0A1" gives {0x0A}.
std::vector<uint8_t> hexBytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Text after the first '='. For a line without '=', npos + 1 wraps to 0 and the whole line comes
// back.
std::string valueOf(const std::string& line) {
    return line.substr(line.find('=') + 1);
}

// Load fails on a missing file but keeps the path, so SetInt still creates the file. The file
// holds three lines: the section, the header line and the payload line. GetString on a stored
// integer gives its decimal text.
TEST_F(IniReaderTest, ScrambledIntegerRoundTripsThroughTheFile) {
    {
        Halvard::CObfuscatedIniReader writer;
        EXPECT_FALSE(writer.Load(path())) << "the file does not exist yet";
        ASSERT_TRUE(writer.SetInt(L"Log", L"Severity", -1234));
        int32_t value = 0;
        ASSERT_TRUE(writer.GetInt(L"Log", L"Severity", value));
        EXPECT_EQ(value, -1234);
    }
    const std::vector<std::string> text = lines();
    ASSERT_EQ(text.size(), 3u);
    EXPECT_EQ(text[0], "[Log]");
    EXPECT_EQ(text[1].rfind("_Severity=", 0), 0u);
    EXPECT_EQ(text[2].rfind("Severity=", 0), 0u);

    Halvard::CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path()));
    int32_t value = 0;
    ASSERT_TRUE(reader.GetInt(L"Log", L"Severity", value));
    EXPECT_EQ(value, -1234);
    std::wstring textValue;
    ASSERT_TRUE(reader.GetString(L"Log", L"Severity", textValue));
    EXPECT_EQ(textValue, L"-1234");
}

// The stored form is what outside tools check without the key: the header
// layout, the digest over the scrambled payload and the checksum byte.
TEST_F(IniReaderTest, ScrambledEntryHasTheDocumentedLayout) {
    Halvard::CObfuscatedIniReader writer;
    writer.Load(path());
    ASSERT_TRUE(writer.SetString(L"Log", L"Folder", L"C:\\ProgramData\\Ostrel\\QVLOGS"));

    const std::vector<std::string> text = lines();
    ASSERT_EQ(text.size(), 3u);
    const std::string header = valueOf(text[1]);
    const std::string payload = valueOf(text[2]);
    // 74 hex digits make 37 header bytes: fields at bytes 8, 12 and 16, the digest at bytes 20 to
    // 35, and the checksum at byte 36.
    ASSERT_EQ(header.size(), 74u);
    EXPECT_EQ(header.find_first_not_of("0123456789ABCDEF"), std::string::npos) << "upper-case hex only";
    // The first eight header bytes are fixed.
    EXPECT_EQ(header.substr(0, 16), "5156524701000000");
    const std::vector<uint8_t> headerBytes = hexBytes(header);
    // The payload's last two digits are its checksum byte, which the digest does not cover.
    const std::vector<uint8_t> payloadBytes = hexBytes(payload.substr(0, payload.size() - 2));
    const size_t length = std::string("C:\\ProgramData\\Ostrel\\QVLOGS").size();
    // The payload holds one byte per character of this ASCII text plus the checksum. For this
    // 28-character folder that is 58 hex digits.
    ASSERT_EQ(payload.size(), 2 * length + 2);
    EXPECT_EQ(headerBytes[8], length);
    EXPECT_EQ(headerBytes[12], 1u) << "text";
    EXPECT_EQ(headerBytes[16], 1u) << "flag";
    uint8_t digest[16] = {};
    ASSERT_EQ(Halvard::CalculateMD5(payloadBytes.data(), payloadBytes.size(), digest, 16), 0);
    EXPECT_TRUE(std::equal(digest, digest + 16, headerBytes.begin() + 20));
    // For both the header and the whole payload, the last byte must equal the sum of all the bytes
    // before it, modulo 256.
    for (const std::vector<uint8_t>& bytes : {headerBytes, hexBytes(payload)}) {
        unsigned sum = 0;
        for (size_t i = 0; i + 1 < bytes.size(); ++i) {
            sum += bytes[i];
        }
        EXPECT_EQ(bytes.back(), sum & 0xFFu) << "checksum byte";
    }
}

// Values far beyond the old 1023-byte line limit stay readable.
TEST_F(IniReaderTest, LongScrambledValueRoundTrips) {
    // 2000 letters cycling from a to z make one payload line of more than 4000 hex digits.
    std::wstring longValue;
    for (int i = 0; i < 2000; ++i) {
        longValue += static_cast<wchar_t>(L'a' + i % 26);
    }
    {
        Halvard::CObfuscatedIniReader writer;
        writer.Load(path());
        ASSERT_TRUE(writer.SetString(L"Log", L"Long", longValue));
    }
    Halvard::CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path()));
    std::wstring value;
    ASSERT_TRUE(reader.GetString(L"Log", L"Long", value));
    EXPECT_EQ(value, longValue);
}

// Both the section name and the value hold characters beyond ASCII, so the round trip covers
// conversion both ways.
TEST_F(IniReaderTest, NonAsciiTextRoundTrips) {
    {
        Halvard::CObfuscatedIniReader writer;
        writer.Load(path());
        ASSERT_TRUE(writer.SetString(L"Sécurité", L"Name", L"Grüße \u4e16\u754c"));
    }
    Halvard::CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path()));
    std::wstring value;
    ASSERT_TRUE(reader.GetString(L"Sécurité", L"Name", value));
    EXPECT_EQ(value, L"Grüße \u4e16\u754c");
}

// A plain "Enable=1" line appended to [Log] shows up in GetSection's map, but GetString refuses it
// because it is not a scrambled pair. GetSection lists the scrambled entry decoded as "3", and
// fails for a section that does not exist.
TEST_F(IniReaderTest, PlainEntryIsInTheSectionButNotFound) {
    {
        Halvard::CObfuscatedIniReader writer;
        writer.Load(path());
        ASSERT_TRUE(writer.SetInt(L"Log", L"Severity", 3));
    }
    std::ofstream(m_file, std::ios::app) << "Enable=1\n";
    Halvard::CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path()));
    std::wstring value;
    EXPECT_FALSE(reader.GetString(L"Log", L"Enable", value));
    std::map<std::wstring, std::wstring> section;
    ASSERT_TRUE(reader.GetSection(L"Log", section));
    EXPECT_EQ(section[L"Enable"], L"1");
    EXPECT_EQ(section[L"Severity"], L"3");
    EXPECT_FALSE(reader.GetSection(L"Missing", section));
}

TEST_F(IniReaderTest, FirstOfTwoEqualKeysCounts) {
    {
        Halvard::CObfuscatedIniReader writer;
        writer.Load(path());
        ASSERT_TRUE(writer.SetInt(L"Log", L"Severity", 7));
        ASSERT_TRUE(writer.SetInt(L"Other", L"Severity", 9));
    }
    // Repeat the [Other] entry's two lines inside [Log], after the first ones.
    const std::vector<std::string> text = lines();
    ASSERT_EQ(text.size(), 6u);
    write(text[0] + "\n" + text[1] + "\n" + text[2] + "\n" + text[4] + "\n" + text[5] + "\n");
    Halvard::CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path()));
    int32_t value = 0;
    ASSERT_TRUE(reader.GetInt(L"Log", L"Severity", value));
    EXPECT_EQ(value, 7);
}

TEST_F(IniReaderTest, ChangedPayloadDigitFailsButChangedChecksumDoesNot) {
    {
        Halvard::CObfuscatedIniReader writer;
        writer.Load(path());
        ASSERT_TRUE(writer.SetString(L"Log", L"Name", L"value"));
    }
    const std::vector<std::string> original = lines();
    // Turns any character into a different one: '0' becomes '1' and everything else becomes '0'.
    auto flip = [](char c) { return c == '0' ? '1' : '0'; };
    struct Case {
        const char* name;
        size_t line;
        bool fromEnd; // position counted from the end of the line
        size_t offset;
        bool found;
    };
    // Offsets from the end count back from one past the last digit. Offset 1 is the last checksum
    // digit, and offset 3 is the last payload digit before the checksum. On the 74-digit header,
    // offset 5 is digit 69, inside digest byte 34. The flag case hits digit 33, the low digit of
    // flag byte 16. Changing only a checksum still yields the value, so the reader does not reject
    // a checksum mismatch.
    const Case cases[] = {
        {"first payload digit", 2, false, std::string("Name=").size(), false},
        {"last payload digit", 2, true, 3, false},
        {"payload checksum", 2, true, 1, true},
        {"header checksum", 1, true, 2, true},
        {"header digest digit", 1, true, 5, false},
        {"header flag", 1, false, std::string("_Name=").size() + 33, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> edited = original;
        std::string& line = edited[c.line];
        const size_t position = c.fromEnd ? line.size() - c.offset : c.offset;
        line[position] = flip(line[position]);
        write(edited[0] + "\n" + edited[1] + "\n" + edited[2] + "\n");
        Halvard::CObfuscatedIniReader reader;
        ASSERT_TRUE(reader.Load(path()));
        std::wstring value;
        EXPECT_EQ(reader.GetString(L"Log", L"Name", value), c.found);
        if (c.found) {
            EXPECT_EQ(value, L"value");
        }
    }
}

// Key and value are trimmed, ';' lines are skipped, CRLF ends are accepted and lines without '='
// are ignored. "[   ]" and "[Next] trailing" leave the current section in place, so B and C both
// land in Main. An empty section lookup fails, so the comment line before any section was not
// stored.
TEST_F(IniReaderTest, ParserSkipsCommentsBlankSectionsAndLinesWithoutEquals) {
    write("; comment=1\r\n"
          "[Main]\r\n"
          "  A = one  \r\n"
          "[   ]\r\n"
          "B=two\r\n"
          "no equals sign\r\n"
          "[Next] trailing\r\n"
          "C=three\r\n");
    Halvard::CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path()));
    std::map<std::wstring, std::wstring> main;
    ASSERT_TRUE(reader.GetSection(L"Main", main));
    EXPECT_EQ(main, (std::map<std::wstring, std::wstring>{{L"A", L"one"}, {L"B", L"two"}, {L"C", L"three"}}))
        << "a blank section name and a section line with more text do not change the section";
    std::map<std::wstring, std::wstring> root;
    EXPECT_FALSE(reader.GetSection(L"", root)) << "the comment is no entry";
}

// Until a Load names a path, every setter fails. Load("") fails too and still sets no path.
TEST_F(IniReaderTest, SettersWithoutPathWriteNothing) {
    Halvard::CObfuscatedIniReader reader;
    EXPECT_FALSE(reader.SetString(L"Log", L"Name", L"value"));
    EXPECT_FALSE(reader.SetInt(L"Log", L"Severity", 1));
    EXPECT_FALSE(reader.Load(L""));
    EXPECT_FALSE(reader.SetString(L"Log", L"Name", L"value"));
    std::wstring value;
    EXPECT_FALSE(reader.GetString(L"Log", L"Name", value));
}

// Empty text is refused before anything is written, so the file is never created.
TEST_F(IniReaderTest, EmptyTextCannotBeScrambled) {
    Halvard::CObfuscatedIniReader reader;
    reader.Load(path());
    EXPECT_FALSE(reader.SetString(L"Log", L"Empty", L""));
    EXPECT_FALSE(fs::exists(m_file));
}

// Loading a folder fails and forgets the path. The following SetInt then writes nothing, and the
// folder stays empty.
TEST_F(IniReaderTest, UnreadablePathIsForgotten) {
    Halvard::CObfuscatedIniReader reader;
    EXPECT_FALSE(reader.Load(Platform::fromUtf8(m_folder.string()))) << "a folder";
    EXPECT_FALSE(reader.SetInt(L"Log", L"Severity", 1));
    EXPECT_TRUE(fs::is_empty(m_folder));
}

// The new pair goes at the end of [Log], before the blank line that precedes [Other]. The second
// SetInt replaces that pair in place, leaving seven lines, and the reader returns the later value.
TEST_F(IniReaderTest, SecondWriteReplacesTheEntryInPlace) {
    write("[Log]\nKeep=1\n\n[Other]\nX=2\n");
    {
        Halvard::CObfuscatedIniReader writer;
        ASSERT_TRUE(writer.Load(path()));
        ASSERT_TRUE(writer.SetInt(L"Log", L"Severity", 1));
        ASSERT_TRUE(writer.SetInt(L"Log", L"Severity", 2));
    }
    const std::vector<std::string> text = lines();
    ASSERT_EQ(text.size(), 7u);
    EXPECT_EQ(text[1], "Keep=1");
    EXPECT_EQ(text[2].rfind("_Severity=", 0), 0u);
    EXPECT_EQ(text[3].rfind("Severity=", 0), 0u);
    EXPECT_EQ(text[4], "");
    EXPECT_EQ(text[5], "[Other]");
    Halvard::CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path()));
    int32_t value = 0;
    ASSERT_TRUE(reader.GetInt(L"Log", L"Severity", value));
    EXPECT_EQ(value, 2);
}

// A dotted section name is stored and looked up whole.
TEST_F(IniReaderTest, SectionNameWithDotsIsFound) {
    {
        Halvard::CObfuscatedIniReader writer;
        writer.Load(path());
        ASSERT_TRUE(writer.SetString(L"Log.Main", L"Name", L"dotted"));
    }
    Halvard::CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path()));
    std::wstring value;
    ASSERT_TRUE(reader.GetString(L"Log.Main", L"Name", value));
    EXPECT_EQ(value, L"dotted");
}

} // namespace
