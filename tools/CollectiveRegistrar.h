#pragma once
// The core registration tool's parts: the list of application codes that
// depend on the platform, kept as UTF-16LE JSON in "appregistry.dat", and
// the command that adds or removes one code. One run, one thread.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>

namespace Brevant {

// Orders codes by their UTF-16 code units, as the file's order is defined:
// a character above U+FFFF sorts by its surrogates, below U+E000.
struct Utf16Less {
    bool operator()(const std::wstring& left, const std::wstring& right) const;
};
using CodeSet = std::set<std::wstring, Utf16Less>;

using SharedFile = std::shared_ptr<std::FILE>;

class FileIO {
public:
    virtual ~FileIO();
    // Empty when the file cannot be opened; closed when the last holder
    // lets go. Paths may use "\" or "/".
    virtual SharedFile open(const std::string& path, const std::string& mode);
    virtual SharedFile open(const std::wstring& path, const std::wstring& mode);
    // Whether the file can be opened for reading.
    virtual bool exists(const std::wstring& path);
    // Replaces the file's content whole: `bytes` go to a temporary file
    // beside it (0600), which is synced and renamed over it, so a reader or
    // a crash never meets a part of it.
    virtual bool replace(const std::wstring& path, const std::string& bytes);
};

// A JSON document of wide text, null until something is parsed or set. The
// getters and setters reach the root object's top-level members by key.
// The list file is anyone's text until read: parsing is iterative and stops
// past kDeepestNesting levels, so the writer's recursion stays bounded too.
class JSONParser {
public:
    using Encoding = rapidjson::UTF32<wchar_t>;
    using Document = rapidjson::GenericDocument<Encoding>;
    using Value = Document::ValueType;

    // Far above the list's three levels; the bus's JSON bodies have the same bound.
    static constexpr unsigned kDeepestNesting = 256;

    virtual ~JSONParser();
    // False for text that is not JSON, holds a number past the largest
    // double, or nests deeper than kDeepestNesting (logged); the document is
    // then left as it was.
    virtual bool parse(const std::wstring& text);
    // Reads an open file as UTF-16LE, skipping a leading FF FE; fails as
    // parse does, or when the file cannot be read. A lone surrogate is read
    // as its unit, as toUtf16Le writes it.
    virtual bool parseFile(std::FILE* file);
    // Compact text.
    virtual std::wstring toString();
    virtual void writeFile(std::FILE* file);

    // Each getter is true only when the root is an object whose first member
    // with the key holds a value of exactly its kind; otherwise it leaves
    // `value` unchanged. An integer counts for each integer getter whose type
    // holds its value (7 for all four, -1 for getInt and getInt64 only);
    // getDouble takes only a number held as floating point (1.5, 2.0, 1e3),
    // never an integer such as 2.
    virtual bool getBool(const std::wstring& key, bool& value);
    virtual bool getString(const std::wstring& key, std::wstring& value);
    virtual bool getInt(const std::wstring& key, int32_t& value);
    virtual bool getInt64(const std::wstring& key, int64_t& value);
    virtual bool getUInt(const std::wstring& key, uint32_t& value);
    virtual bool getUInt64(const std::wstring& key, uint64_t& value);
    virtual bool getDouble(const std::wstring& key, double& value);
    // The key's array of strings (member empty) or of objects holding the
    // member as a string, appended to `list` in order; false at the first
    // element that does not fit (those before it stay appended).
    virtual bool getArray(const std::wstring& key, std::vector<std::wstring>& list,
                          const std::wstring& member);

    // Each setter stores a copy of the value through setMember.
    virtual void setBool(const std::wstring& key, bool value);
    virtual void setString(const std::wstring& key, const std::wstring& value);
    virtual void setInt(const std::wstring& key, int32_t value);
    virtual void setInt64(const std::wstring& key, int64_t value);
    virtual void setUInt(const std::wstring& key, uint32_t value);
    virtual void setUInt64(const std::wstring& key, uint64_t value);
    // Held as floating point. JSON has no NaN or infinity: such a value is
    // stored as null (and logged), so the document can still be written.
    virtual void setDouble(const std::wstring& key, double value);

    // Makes the root an object, adds an empty array under the key when
    // absent and appends the value, or {member: value} for a member.
    virtual void appendToArray(const std::wstring& key, const std::wstring& value,
                               const std::wstring& member);
    // Removes every member when the root is an object.
    virtual void clear();
    // True when the root is not an object or has no members.
    virtual bool isEmpty();
    // FF FE and the compact text in UTF-16LE, as writeFile writes it; a lone
    // surrogate is written as its unit.
    virtual std::string toUtf16Le();

protected:
    // The setters' common step: makes the root an object (dropping any other
    // root value), removes the member with the key if there is one (the last
    // member moves into its place) and adds the key with `value` at the end:
    // with members a, b, c, setting a gives c, b, a. `value` must come from
    // this parser's allocator (or own no memory); it is moved from.
    virtual void setMember(const std::wstring& key, Value& value);

private:
    // The first member with the key; null also when the root is no object.
    const Value* findMember(const std::wstring& key) const;

    Document m_document;
};

class ReferenceProvider {
public:
    virtual bool setup();
    virtual bool teardown();
    virtual bool isInitialized();
    virtual bool readReferences(CodeSet& codes) = 0;
    virtual bool writeReferences(const CodeSet& codes) = 0;
    virtual bool load() = 0;
    virtual bool unload() = 0;

protected:
    ~ReferenceProvider() = default;

private:
    bool m_initialized = false;
};

class JSONReferenceProvider : public ReferenceProvider {
public:
    JSONReferenceProvider(std::shared_ptr<JSONParser> parser, std::shared_ptr<FileIO> files,
                          std::wstring path);
    virtual ~JSONReferenceProvider();

    bool readReferences(CodeSet& codes) override;
    bool writeReferences(const CodeSet& codes) override;
    bool load() override;
    bool unload() override;

private:
    std::shared_ptr<JSONParser> m_parser;
    std::shared_ptr<FileIO> m_files;
    std::wstring m_path;
};

class ReferenceManager {
public:
    explicit ReferenceManager(std::shared_ptr<ReferenceProvider> provider);
    virtual ~ReferenceManager();
    virtual bool addReference(const std::wstring& code);
    virtual bool removeReference(const std::wstring& code);
    virtual bool hasReference(const std::wstring& code);
    virtual bool loadReferences();
    virtual bool saveReferences();
    virtual unsigned long long count();

private:
    CodeSet m_codes;
    std::shared_ptr<ReferenceProvider> m_provider;
    unsigned long long m_count = 0;
};

class CollectiveRegistrar {
public:
    using Uninstall = std::function<bool(const std::wstring& path)>;

    // Empty parts are replaced by default ones, made in the order FileIO,
    // JSONParser, JSONReferenceProvider, ReferenceManager.
    CollectiveRegistrar(std::wstring path, Uninstall uninstall, std::shared_ptr<FileIO> files = nullptr,
                        std::shared_ptr<JSONParser> parser = nullptr,
                        std::shared_ptr<ReferenceProvider> provider = nullptr,
                        std::shared_ptr<ReferenceManager> manager = nullptr);

    // Runs the command of argv[1]; true on success. Holds an exclusive lock
    // on the list's folder from reading the list to saving it, so runs of
    // several installers at once each see the others' codes.
    bool execute(int argc, const wchar_t* const* argv);

private:
    std::wstring m_path;
    Uninstall m_uninstall;
    std::shared_ptr<FileIO> m_files;
    std::shared_ptr<JSONParser> m_parser;
    std::shared_ptr<ReferenceProvider> m_provider;
    std::shared_ptr<ReferenceManager> m_manager;
};

} // namespace Brevant
