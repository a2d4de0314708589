#pragma once
// INI files read into memory and written back one entry at a time through the
// profile entries of the platform (win32/Profile.h). CObfuscatedIniReader
// keeps every value scrambled on disk: a scrambled entry K of section S is
// two lines, "_K=" and the hex text of a 36-byte header, then "K=" and the
// hex text of the scrambled payload, each followed by a checksum byte:
//
//   header (little-endian): "QVRG" | version 1 | payload length | type (1
//   text, 4 signed 32-bit integer) | flag 1 | MD5 of the scrambled payload
//
// After Load only the entries whose header and digest check out are found by
// the lookups. Text payloads are UTF-8. One reader belongs to one owner.
//
// Files are read only when they are regular single-link files of a trusted
// owner, opened without following a link or blocking on a FIFO; anything
// else standing at the name counts as a missing file.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "win32/WinTypes.h"

namespace Halvard {

class CBaseIniReader {
public:
    CBaseIniReader() = default;
    virtual ~CBaseIniReader() = default;
    CBaseIniReader(const CBaseIniReader&) = delete;
    CBaseIniReader& operator=(const CBaseIniReader&) = delete;

    // Reads the file and parses it line by line (lines of any length). False
    // for an empty path and when the file cannot be read; the path is kept
    // when the file is only missing, so the setters can create it, and
    // forgotten otherwise.
    virtual bool Load(const std::wstring& path);
    // Where Load reads and the setters write. By default the path given to
    // Load is a full path, and the file may be owned by the caller, by the
    // owner of its folder or by root. With a `folder` (an opened log folder,
    // win32/LogFiles.h, which must stay open while the reader is used) the
    // path is a plain name in that folder. `trust` holds PLATFORM_TRUST_*
    // bits. Takes effect at the next Load.
    void SetSource(HANDLE folder, DWORD trust);
    virtual bool GetInt(const std::wstring& section, const std::wstring& key, int32_t& value);
    virtual bool GetString(const std::wstring& section, const std::wstring& key, std::wstring& value);
    // `name` is section + "." + key.
    virtual bool LookupInt(const std::wstring& name, int32_t& value) = 0;
    virtual bool LookupString(const std::wstring& name, std::wstring& value) = 0;
    // Every key and text of a section, whether it decoded or not.
    virtual bool GetSection(const std::wstring& section, std::map<std::wstring, std::wstring>& values) = 0;
    virtual bool SetInt(const std::wstring& section, const std::wstring& key, int32_t value);
    // Writes the entry to the file (false without a path or when the write
    // fails), then stores it in memory.
    virtual bool SetString(const std::wstring& section, const std::wstring& key, const std::wstring& value);
    virtual bool StoreValue(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                            bool overwrite) = 0;
    // One line as read from the file (UTF-8, line end included or not).
    virtual void ParseLine(const std::string& line);

protected:
    HANDLE m_folder = nullptr;
    DWORD m_trust = 0x7; // caller, folder owner, root
    std::wstring m_filePath;
    std::wstring m_currentSection;
};

class CObfuscatedIniReader : public CBaseIniReader {
public:
    enum ValueType : int32_t { kText = 1, kInteger = 4 };

    struct Entry {
        std::wstring text;
        BYTE decoded = 0;
        int32_t type = kText;
    };

    CObfuscatedIniReader() = default;
    ~CObfuscatedIniReader() override;

    bool Load(const std::wstring& path) override;
    // False when there is no entry or it did not decode.
    bool LookupInt(const std::wstring& name, int32_t& value) override;
    bool LookupString(const std::wstring& name, std::wstring& value) override;
    bool GetSection(const std::wstring& section, std::map<std::wstring, std::wstring>& values) override;
    // Write a scrambled entry (header line, then payload line). False without
    // a path, for an empty text (nothing to scramble), or when a write fails;
    // a header written before a failing payload write stays in the file.
    bool SetInt(const std::wstring& section, const std::wstring& key, int32_t value) override;
    bool SetString(const std::wstring& section, const std::wstring& key, const std::wstring& value) override;
    // True when a value entry was stored: the first occurrence of a key wins
    // unless `overwrite`; header lines go to the header map (the first header
    // of a key wins too) and give false.
    bool StoreValue(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                    bool overwrite) override;

private:
    using HeaderKey = std::pair<std::wstring, std::wstring>; // section, key
    const Entry* findEntry(const std::wstring& name) const;
    bool writeScrambled(const std::wstring& section, const std::wstring& key, const std::string& payload,
                        int32_t type);
    void decodeEntries();

    std::map<HeaderKey, std::wstring> m_headers;
    std::map<std::wstring, std::map<std::wstring, Entry>> m_sections;
    BYTE m_requireDecoded = 1;
};

} // namespace Halvard
