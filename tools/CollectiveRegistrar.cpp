/*
 * Registers and unregisters application codes as dependents of a shared component in a JSON list
 * file, and calls an uninstall callback once the last code is gone. execute parses one
 * command-line switch, locks the list's folder, has the provider set up and the manager load the
 * codes, changes the set, and saves it before the lock is released. JSONReferenceProvider reads
 * and writes the list through JSONParser, which holds a RapidJSON document of wide strings, and
 * through FileIO, whose replace writes a temporary file and moves it over the list.
 */
#include "tools/CollectiveRegistrar.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "diagnostics/Logging.h"
#include "foundation/CommandLineParser.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/LogFiles.h"
#include "win32/Paths.h"
#include "win32/Security.h"
#include "win32/Strings.h"

namespace Brevant {
namespace {

constexpr const wchar_t* kLogSource = L"CollectiveRegistrar";
constexpr const wchar_t* kExecute = L"Brevant::CollectiveRegistrar::execute";
constexpr const wchar_t* kRegistryKey = L"registry";
constexpr const wchar_t* kCodeMember = L"appcode";

const std::vector<CommandLineOption> kOptions = {
    {L"?", L"Displays help."},
    {L"register", L"Registers the provided app code as a dependency on this collective component."},
    {L"unregister", L"Unregisters provided app code as a dependency on this collective component."},
};

// Every message goes out under the CollectiveRegistrar source, attributed to execute, whichever
// method logs it.
template <typename... Args> void log(DWORD level, Halvard::LogFormat format, const Args&... args) {
    ETWLogging::LogHere(level, kLogSource, Halvard::LoggedAs(kExecute), format, args...);
}

// The UTF-16 code units of one character.
int units(wchar_t c, char16_t out[2]) {
    // A character above 0xFFFF becomes a surrogate pair. For 0x1F600, subtracting 0x10000 gives
    // 0xF600; its high ten bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00. Values
    // past 0x10FFFF become U+FFFD, and anything else, a lone surrogate included, is its own unit.
    // Returns how many units were written.
    const auto value = static_cast<uint32_t>(c);
    if (value > 0xFFFF && value <= 0x10FFFF) {
        out[0] = static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
        out[1] = static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
        return 2;
    }
    out[0] = static_cast<char16_t>(value > 0x10FFFF ? 0xFFFD : value);
    return 1;
}

// An open handle closed on every path out of its scope.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle) : m_handle(handle) {}
    ~OwnedHandle() {
        if (valid()) {
            CloseHandle(m_handle);
        }
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    // Both null and INVALID_HANDLE_VALUE count as no handle, since Windows calls report failure
    // either way; CreateFileW uses the latter.
    bool valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

// Hands the reader's events on to the document and ends the parse at the
// first value nested deeper than JSONParser::kDeepestNesting or a number
// past the largest double.
class DepthBound {
public:
    using Ch = wchar_t;
    // Each handler passes the document's result back, and any false result makes the reader stop
    // with an error.
    explicit DepthBound(JSONParser::Document& document) : m_document(document) {}

    bool Null() { return m_document.Null(); }
    bool Bool(bool b) { return m_document.Bool(b); }
    bool Int(int i) { return m_document.Int(i); }
    bool Uint(unsigned u) { return m_document.Uint(u); }
    bool Int64(int64_t i) { return m_document.Int64(i); }
    bool Uint64(uint64_t u) { return m_document.Uint64(u); }
    // The reader takes some numbers past the largest double (1.00111e311)
    // as infinite, which JSON cannot hold and the writer would stop at: they
    // are refused as it refuses the others.
    bool Double(double d) { return std::isfinite(d) && m_document.Double(d); }
    bool RawNumber(const Ch* text, rapidjson::SizeType length, bool copy) {
        return m_document.RawNumber(text, length, copy);
    }
    bool String(const Ch* text, rapidjson::SizeType length, bool copy) {
        return m_document.String(text, length, copy);
    }
    bool Key(const Ch* text, rapidjson::SizeType length, bool copy) {
        return m_document.Key(text, length, copy);
    }
    bool StartObject() { return enter() && m_document.StartObject(); }
    bool EndObject(rapidjson::SizeType count) {
        // Depth drops at each close, so siblings do not add up and only nesting counts.
        --m_depth;
        return m_document.EndObject(count);
    }
    bool StartArray() { return enter() && m_document.StartArray(); }
    bool EndArray(rapidjson::SizeType count) {
        --m_depth;
        return m_document.EndArray(count);
    }

    bool tooDeep() const { return m_tooDeep; }

private:
    bool enter() {
        // The depth is raised before the check, so with a limit of N the N-th level is accepted
        // and the level inside it refused. The flag is rewritten at every opening and the parse
        // stops at the first refusal, so afterwards it tells whether that refusal ended the parse.
        m_tooDeep = ++m_depth > JSONParser::kDeepestNesting;
        return !m_tooDeep;
    }

    JSONParser::Document& m_document;
    unsigned m_depth = 0;
    bool m_tooDeep = false;
};

// The key as a value that refers to the caller's text (no copy, any length).
JSONParser::Value keyRef(const std::wstring& key) {
    // StringRef takes the given length instead of searching for a terminator, and the value refers
    // to `key` without copying, so it is only good while `key` lives, as in a lookup.
    return JSONParser::Value(rapidjson::StringRef(key.data(), static_cast<rapidjson::SizeType>(key.size())));
}

} // namespace

// Compares the strings as sequences of UTF-16 code units rather than wchar_t values, which differs
// above 0xFFFF. U+10000 becomes 0xD800 0xDC00 and so sorts before U+FF61, although its code point
// is larger.
bool Utf16Less::operator()(const std::wstring& left, const std::wstring& right) const {
    std::u16string a;
    std::u16string b;
    char16_t pair[2];
    for (const wchar_t c : left) {
        a.append(pair, static_cast<size_t>(units(c, pair)));
    }
    for (const wchar_t c : right) {
        b.append(pair, static_cast<size_t>(units(c, pair)));
    }
    return a < b;
}

// ---------------------------------------------------------------------------
// FileIO

FileIO::~FileIO() = default;

SharedFile FileIO::open(const std::string& path, const std::string& mode) {
    // The UTF-8 path is converted back to a platform path before fopen. A failed open gives an
    // empty SharedFile, and the deleter closes the stream when its last owner lets it go.
    std::FILE* file = std::fopen(Platform::nativePath(Platform::fromUtf8(path)).c_str(), mode.c_str());
    return file == nullptr ? SharedFile() : SharedFile(file, [](std::FILE* f) { std::fclose(f); });
}

SharedFile FileIO::open(const std::wstring& path, const std::wstring& mode) {
    return open(Platform::toUtf8(path), Platform::toUtf8(mode));
}

bool FileIO::exists(const std::wstring& path) {
    // Opening for reading is the test, so a file that exists but cannot be read counts as absent.
    return open(path, L"rb") != nullptr;
}

bool FileIO::replace(const std::wstring& path, const std::string& bytes) {
    const std::wstring temporary = path + L".tmp";
    // A temporary left by an earlier failed run is removed first, since CREATE_NEW below refuses
    // an existing file.
    DeleteFileW(temporary.c_str());
    bool written = false;
    {
        // No DACL: the owner's access alone, whatever the umask.
        SECURITY_DESCRIPTOR descriptor{};
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
        // With share mode 0 no other opener gets in while the bytes are written. The enclosing
        // block closes the handle before the move.
        const OwnedHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            return false;
        }
        DWORD done = 0;
        // Counts as written only when every byte went out and was flushed, so a short or unflushed
        // file never takes the list's place.
        written = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
                  done == bytes.size() && FlushFileBuffers(file.get());
    }
    // MOVEFILE_REPLACE_EXISTING swaps the finished file in for the list in one step, and
    // write-through makes the move reach the disk before the call returns. On any failure the list
    // keeps its old content and the temporary is deleted.
    if (!written ||
        !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// JSONParser

JSONParser::~JSONParser() = default;

bool JSONParser::parse(const std::wstring& text) {
    rapidjson::GenericStringStream<Encoding> stream(text.c_str());
    rapidjson::GenericReader<Encoding, Encoding> reader;
    bool tooDeep = false;
    // Populate calls this with the document as the handler, and the document takes the parsed
    // value only when it returns true, so a refused text leaves the previous content in place.
    auto build = [&](Document& document) {
        DepthBound bounded(document);
        // The iterative parse keeps nesting off the call stack, and DepthBound still caps how deep
        // the document may go.
        const bool built = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, bounded).IsError();
        tooDeep = bounded.tooDeep();
        return built;
    };
    m_document.Populate(build);
    if (tooDeep) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"JSON text refused: nested deeper than %lu levels.",
                            static_cast<DWORD>(kDeepestNesting));
    }
    // The reader is shared with the lambda, so its error state covers a refusal for depth as well
    // as bad syntax.
    return !reader.HasParseError();
}

bool JSONParser::parseFile(std::FILE* file) {
    // Decoded by the platform's rule, which keeps a lone surrogate as its
    // unit (a code from a command line with bytes that are not UTF-8 holds
    // some), where RapidJSON's decoder would refuse the file the tool wrote.
    std::string bytes;
    char buffer[4096];
    // The whole stream is read in 4096-byte blocks, and a read error after some blocks still fails
    // the call.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        bytes.append(buffer, n);
    }
    if (std::ferror(file)) {
        return false;
    }
    std::string_view units(bytes);
    // A leading FF FE byte-order mark, as toUtf16Le writes, is dropped before decoding; text
    // without one is decoded as it is. An empty file gives empty text, which the reader refuses as
    // an empty document.
    if (units.starts_with("\xFF\xFE")) {
        units.remove_prefix(2);
    }
    return parse(Platform::fromUtf16Le(units));
}

std::wstring JSONParser::toString() {
    // The writer takes and produces wchar_t text, so no transcoding happens here.
    rapidjson::GenericStringBuffer<rapidjson::UTF32<wchar_t>> buffer;
    rapidjson::Writer<decltype(buffer), rapidjson::UTF32<wchar_t>, rapidjson::UTF32<wchar_t>> writer(buffer);
    m_document.Accept(writer);
    // The buffer's size is in bytes.
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

std::string JSONParser::toUtf16Le() {
    // The platform's encoder writes a lone surrogate as its unit, which
    // parseFile reads back; RapidJSON's would stop at it.
    return "\xFF\xFE" + Platform::toUtf16Le(toString());
}

void JSONParser::writeFile(std::FILE* file) {
    const std::string bytes = toUtf16Le();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
}

const JSONParser::Value* JSONParser::findMember(const std::wstring& key) const {
    // No member can be found in a document that is not an object, as before anything is parsed or
    // set, or after a text whose root is an array.
    if (!m_document.IsObject()) {
        return nullptr;
    }
    const auto found = m_document.FindMember(keyRef(key));
    return found == m_document.MemberEnd() ? nullptr : &found->value;
}

bool JSONParser::getBool(const std::wstring& key, bool& value) {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsBool()) {
        return false;
    }
    value = member->GetBool();
    return true;
}

bool JSONParser::getString(const std::wstring& key, std::wstring& value) {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsString()) {
        return false;
    }
    value.assign(member->GetString(), member->GetStringLength());
    return true;
}

bool JSONParser::getInt(const std::wstring& key, int32_t& value) {
    const Value* member = findMember(key);
    // IsInt holds only for numbers that fit int32: 3000000000 fails here but passes getInt64 and
    // getUInt.
    if (member == nullptr || !member->IsInt()) {
        return false;
    }
    value = member->GetInt();
    return true;
}

bool JSONParser::getInt64(const std::wstring& key, int64_t& value) {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsInt64()) {
        return false;
    }
    value = member->GetInt64();
    return true;
}

bool JSONParser::getUInt(const std::wstring& key, uint32_t& value) {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsUint()) {
        return false;
    }
    value = member->GetUint();
    return true;
}

bool JSONParser::getUInt64(const std::wstring& key, uint64_t& value) {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsUint64()) {
        return false;
    }
    value = member->GetUint64();
    return true;
}

bool JSONParser::getDouble(const std::wstring& key, double& value) {
    const Value* member = findMember(key);
    // IsDouble: held as floating point; GetDouble would also convert an integer.
    if (member == nullptr || !member->IsDouble()) {
        return false;
    }
    value = member->GetDouble();
    return true;
}

bool JSONParser::getArray(const std::wstring& key, std::vector<std::wstring>& list,
                          const std::wstring& member) {
    // Appends to `list` without clearing it and stops at the first element of the wrong shape, so
    // a false result may leave some elements already appended. With `member` empty each element
    // must be a string; otherwise each must be an object whose `member` is a string, as in
    // [{"appcode": "X"}].
    if (!m_document.IsObject()) {
        return false;
    }
    const auto found = m_document.FindMember(key.c_str());
    if (found == m_document.MemberEnd() || !found->value.IsArray()) {
        return false;
    }
    for (const auto& element : found->value.GetArray()) {
        if (member.empty()) {
            if (!element.IsString()) {
                return false;
            }
            list.emplace_back(element.GetString(), element.GetStringLength());
            continue;
        }
        if (!element.IsObject()) {
            return false;
        }
        const auto value = element.FindMember(member.c_str());
        if (value == element.MemberEnd() || !value->value.IsString()) {
            return false;
        }
        list.emplace_back(value->value.GetString(), value->value.GetStringLength());
    }
    return true;
}

void JSONParser::setBool(const std::wstring& key, bool value) {
    Value member(value);
    setMember(key, member);
}

void JSONParser::setString(const std::wstring& key, const std::wstring& value) {
    // The text is copied into the document's allocator, so `value` may go afterwards.
    Value member(value.data(), static_cast<rapidjson::SizeType>(value.size()), m_document.GetAllocator());
    setMember(key, member);
}

void JSONParser::setInt(const std::wstring& key, int32_t value) {
    Value member(value);
    setMember(key, member);
}

void JSONParser::setInt64(const std::wstring& key, int64_t value) {
    Value member(value);
    setMember(key, member);
}

void JSONParser::setUInt(const std::wstring& key, uint32_t value) {
    Value member(value);
    setMember(key, member);
}

void JSONParser::setUInt64(const std::wstring& key, uint64_t value) {
    Value member(value);
    setMember(key, member);
}

void JSONParser::setDouble(const std::wstring& key, double value) {
    // A default Value is null, and that is what stays in place for a value that is not finite.
    Value member;
    if (std::isfinite(value)) {
        member.SetDouble(value);
    } else {
        // The writer would stop in the middle of the text.
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            Halvard::LoggedAs(L"Brevant::JSONParser::setDouble"),
                            L"JSON member \"%ls\" set to null: %f is not a JSON number.", key, value);
    }
    setMember(key, member);
}

void JSONParser::setMember(const std::wstring& key, Value& value) {
    // A document without an object root gets one, which discards whatever value it held. The key
    // is copied, and AddMember moves `value` out, leaving the caller's Value null.
    auto& allocator = m_document.GetAllocator();
    if (!m_document.IsObject()) {
        m_document.SetObject();
    }
    const auto existing = m_document.FindMember(keyRef(key));
    if (existing != m_document.MemberEnd()) {
        // Moves the last member into its place.
        m_document.RemoveMember(existing);
    }
    Value name(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator);
    m_document.AddMember(name, value, allocator);
}

void JSONParser::appendToArray(const std::wstring& key, const std::wstring& value,
                               const std::wstring& member) {
    auto& allocator = m_document.GetAllocator();
    if (!m_document.IsObject()) {
        m_document.SetObject();
    }
    auto found = m_document.FindMember(key.c_str());
    // A missing key gets an empty array, and a key holding anything other than an array has that
    // value replaced by an empty one.
    if (found == m_document.MemberEnd()) {
        m_document.AddMember(Document::ValueType(key.c_str(), allocator),
                             Document::ValueType(rapidjson::kArrayType), allocator);
        // Looked up again, because `found` was the end iterator and adding a member may move the
        // member storage.
        found = m_document.FindMember(key.c_str());
    } else if (!found->value.IsArray()) {
        found->value.SetArray();
    }
    // `value` is copied. When `member` is given, the copy is wrapped as a one-member object
    // {member: value} before it is pushed.
    Document::ValueType item(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    if (member.empty()) {
        found->value.PushBack(item, allocator);
        return;
    }
    Document::ValueType object(rapidjson::kObjectType);
    object.AddMember(Document::ValueType(member.c_str(), allocator), item, allocator);
    found->value.PushBack(object, allocator);
}

void JSONParser::clear() {
    // The document stays an object with no members. A root that is not an object is left as it is,
    // and isEmpty counts that as empty too.
    if (m_document.IsObject()) {
        m_document.RemoveAllMembers();
    }
}

bool JSONParser::isEmpty() {
    return !m_document.IsObject() || m_document.MemberCount() == 0;
}

// ---------------------------------------------------------------------------
// Providers

bool ReferenceProvider::setup() {
    // A second setup while one is active is refused, and the provider is marked set up only when
    // load succeeds. teardown mirrors this with unload.
    if (m_initialized || !load()) {
        return false;
    }
    m_initialized = true;
    return true;
}

bool ReferenceProvider::teardown() {
    if (!m_initialized || !unload()) {
        return false;
    }
    m_initialized = false;
    return true;
}

bool ReferenceProvider::isInitialized() {
    return m_initialized;
}

JSONReferenceProvider::JSONReferenceProvider(std::shared_ptr<JSONParser> parser,
                                             std::shared_ptr<FileIO> files, std::wstring path)
    : m_parser(std::move(parser)), m_files(std::move(files)), m_path(std::move(path)) {}

JSONReferenceProvider::~JSONReferenceProvider() {
    // teardown returns false when setup never succeeded, so destroying a provider that was never
    // set up does nothing more.
    teardown();
}

bool JSONReferenceProvider::load() {
    // An empty path falls back to a name relative to the current folder, and the chosen path is
    // kept for writeReferences as well.
    if (m_path.empty()) {
        m_path = L"appregistry.json";
    }
    // A missing list loads as success with nothing parsed, so a first registration starts from no
    // codes.
    if (!m_files->exists(m_path)) {
        return true; // nothing to load
    }
    const SharedFile file = m_files->open(m_path, L"rb");
    // A list that exists but cannot be opened or parsed fails the load.
    return file && m_parser->parseFile(file.get());
}

bool JSONReferenceProvider::readReferences(CodeSet& codes) {
    // An empty or non-object document, as after a missing list, means no codes.
    if (m_parser->isEmpty()) {
        return true;
    }
    std::vector<std::wstring> list;
    // Every entry must be an object with a string appcode member. A single bad entry fails the
    // read, and then nothing is inserted, because the insertion comes afterwards.
    if (!m_parser->getArray(kRegistryKey, list, kCodeMember)) {
        return false;
    }
    // Adds to the caller's set without clearing it; a code already present stays once.
    codes.insert(list.begin(), list.end());
    return true;
}

bool JSONReferenceProvider::writeReferences(const CodeSet& codes) {
    // The document is rebuilt from the set alone, in the set's order. An empty set leaves an empty
    // object without a registry key, which readReferences later reads as no codes.
    m_parser->clear();
    for (const std::wstring& code : codes) {
        m_parser->appendToArray(kRegistryKey, code, kCodeMember);
    }
    // Replaced whole rather than truncated and rewritten in place: a reader
    // meeting a half-written list would take it as unreadable and drop the
    // other applications' codes.
    return m_files->replace(m_path, m_parser->toUtf16Le());
}

bool JSONReferenceProvider::unload() {
    return true;
}

// ---------------------------------------------------------------------------
// ReferenceManager

ReferenceManager::ReferenceManager(std::shared_ptr<ReferenceProvider> provider)
    : m_provider(std::move(provider)) {}

ReferenceManager::~ReferenceManager() = default;

bool ReferenceManager::addReference(const std::wstring& code) {
    // A code already present is refused and the count is unchanged; through these methods m_count
    // stays equal to the set's size.
    if (!m_codes.insert(code).second) {
        return false;
    }
    ++m_count;
    return true;
}

bool ReferenceManager::removeReference(const std::wstring& code) {
    // An absent code gives false and leaves the count as it is.
    if (m_codes.erase(code) != 1) {
        return false;
    }
    --m_count;
    return true;
}

bool ReferenceManager::hasReference(const std::wstring& code) {
    return m_codes.count(code) != 0;
}

bool ReferenceManager::loadReferences() {
    // The count is taken from the set even when the read fails, so it reflects whatever the set
    // holds.
    const bool read = m_provider->readReferences(m_codes);
    m_count = m_codes.size();
    return read;
}

bool ReferenceManager::saveReferences() {
    return m_provider->writeReferences(m_codes);
}

unsigned long long ReferenceManager::count() {
    return m_count;
}

// ---------------------------------------------------------------------------
// CollectiveRegistrar

CollectiveRegistrar::CollectiveRegistrar(std::wstring path, Uninstall uninstall,
                                         std::shared_ptr<FileIO> files, std::shared_ptr<JSONParser> parser,
                                         std::shared_ptr<ReferenceProvider> provider,
                                         std::shared_ptr<ReferenceManager> manager)
    : m_path(std::move(path)), m_uninstall(std::move(uninstall)), m_files(std::move(files)),
      m_parser(std::move(parser)), m_provider(std::move(provider)), m_manager(std::move(manager)) {
    // Collaborators not given are built here, so the defaults share one FileIO and one parser and
    // the provider uses the registrar's path. A default manager uses whichever provider ends up in
    // m_provider, given or built.
    if (!m_files) {
        m_files = std::make_shared<FileIO>();
    }
    if (!m_parser) {
        m_parser = std::make_shared<JSONParser>();
    }
    if (!m_provider) {
        m_provider = std::make_shared<JSONReferenceProvider>(m_parser, m_files, m_path);
    }
    if (!m_manager) {
        m_manager = std::make_shared<ReferenceManager>(m_provider);
    }
}

bool CollectiveRegistrar::execute(int argc, const wchar_t* const* argv) {
    CommandLineParser options(kOptions);
    // Exactly one argument after the program name is accepted, so register and unregister cannot
    // be combined in one run. This is checked before the switches are parsed.
    if (argc != 2) {
        return false;
    }
    if (!options.parse(argc, argv)) {
        log(ETWLogging::Normal, L"Found an unrecognized command line switch - exiting.");
        return false;
    }
    if (options.hasOption(L"?")) {
        // Asking for help ends the run as a failure without changing anything.
        return false;
    }
    // The list's folder is locked until the list is saved: another
    // installer's run in between would otherwise read the list before this
    // save and write it back without this run's change. The lock is a file of
    // the caller's beside the folder that nobody else can open, so no other
    // user can hold it (anyone may open the folder itself and flock that); a
    // lock file inside would keep the folder from ever being empty, and so
    // from being removed.
    std::wstring folder = m_path.substr(0, m_path.find_last_of(L"\\/"));
    // A folder named with a separator at its end, as installers often write
    // it, would otherwise put the lock inside the folder.
    while (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/')) {
        // The size check keeps a one-character folder such as "/" from being emptied.
        folder.pop_back();
    }
    // For example, m_path "/opt/shared//list.json" cuts to "/opt/shared/", which is trimmed to
    // "/opt/shared" and locked as "/opt/shared.lock". A path without a separator keeps the whole
    // path as the folder, so "list.json" locks "list.json.lock". The wait has no limit, and the
    // handle stays open until execute returns, covering the save and any uninstall.
    const OwnedHandle lock(PlatformLockFolder((folder + L".lock").c_str(), INFINITE));
    if (!lock.valid()) {
        log(ETWLogging::Error, L"Could not lock %ls (error %lu)", folder, GetLastError());
        return false;
    }
    // Setup and load failures are logged and remembered but do not stop the run; only unregister
    // consults `ok`.
    bool ok = true;
    if (!m_provider->setup()) {
        log(ETWLogging::Error, L"Could not setup the referenceProvider.");
        ok = false;
    }
    if (!m_manager->loadReferences()) {
        log(ETWLogging::Error, L"Could not loadReferences in the referenceManager.");
        ok = false;
    }
    if (options.hasOption(L"register")) {
        const std::wstring code = options.getOptionValue(L"register");
        // Registration goes ahead whatever `ok` holds. An empty code, a code already listed or a
        // failed save each fail it, and each is logged as a failure.
        if (!code.empty() && m_manager->addReference(code) && m_manager->saveReferences()) {
            log(ETWLogging::Normal, L"Saved registration of %ls to %ls", code, m_path);
            return true;
        }
        log(ETWLogging::Error, L"Registration of %ls failed (file: %ls)", code, m_path);
        return false;
    }
    if (options.hasOption(L"unregister")) {
        const std::wstring code = options.getOptionValue(L"unregister");
        // A code is removed only from an existing list that was set up and loaded; an empty or
        // unlisted code fails without a log.
        if (m_files->exists(m_path) && ok) {
            if (code.empty() || !m_manager->removeReference(code)) {
                return false;
            }
            if (!m_manager->saveReferences()) {
                log(ETWLogging::Error, L"Could not save unregister of code %ls", code);
                return false;
            }
            // Other codes remain, so the component stays installed.
            if (m_manager->count() != 0) {
                return true;
            }
            // The last code is gone and the emptied list has already been saved; the uninstall
            // callback's result decides the outcome.
            if (m_uninstall(m_path)) {
                return true;
            }
            log(ETWLogging::Error, L"Uninstall of %ls failed after last reference removed", m_path);
            return false;
        }
        log(ETWLogging::Error, L"Could not find %ls or could not initialize referenceManager - uninstalling",
            m_path);
        // When there is no list, or it could not be set up or loaded, the uninstall runs whatever
        // code was given.
        if (m_uninstall(m_path)) {
            return true;
        }
        log(ETWLogging::Error, L"Uninstall of %ls failed", m_path);
        return false;
    }
    // A single argument that names neither switch ends the run without any change.
    return false;
}

} // namespace Brevant
