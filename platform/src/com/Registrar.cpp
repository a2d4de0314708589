// The registrar reads the whole script into a tree of keys before it touches
// the registry, so a malformed script writes nothing. Replacements are made
// in each word once it is cut out of the text, never in the text before it
// is cut: a replacement (a module path, say) holding a quote or a blank
// cannot end a quoted text early or add keys. Registering writes the tree
// top down; when a write fails, the same tree is run to unregister, which
// takes back what was written, as ATL's registrar recovers.
#include "win32/Registrar.h"

#include <cstring>
#include <cwctype>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

// Every line this file logs starts with this prefix, so the registrar's messages can be picked out
// of the platform log.
constexpr std::wstring_view kLog = L"Registrar: ";
// The parser, the writer, the remover and the tree's destructor each recurse
// once per level, so a script's depth is the stack they need. The registry
// itself holds keys at most 512 levels below a root, so no script that could
// be carried out goes deeper; a hostile one stops here.
constexpr unsigned kDeepestKey = 512;

// ---- the script's tree ---------------------------------------------------

struct Value {
    // The bytes are exactly what goes to the store. Text is UTF-16LE ending in a NUL unit, a d
    // value is four bytes in host order, and a b value holds the decoded bytes.
    DWORD type = REG_SZ;
    std::vector<BYTE> bytes;
};

// Registering with ForceRemove or Delete first deletes the key's whole tree; Delete then stops
// there. Unregistering skips Delete keys and deletes ForceRemove trees outright. A NoRemove key
// keeps itself, but its named values and its children are still taken back.
enum class Flag { None, ForceRemove, NoRemove, Delete };

// A key named by a "name = type data" line gets defaultValue; values only come from "val" lines
// inside its own braces.
struct ScriptKey {
    Flag flag = Flag::None;
    std::wstring name;
    std::optional<Value> defaultValue;
    std::vector<std::pair<std::wstring, Value>> values;
    std::vector<ScriptKey> children;
};

struct Root {
    HKEY hive = nullptr;
    // For HKCR, hive stays null: openRoot picks the machine's or the user's Software\Classes only
    // when the script runs, from perUser.
    bool classes = false; // HKCR: Software\Classes of the machine or the user
    std::vector<ScriptKey> keys;
};

// ---- words ---------------------------------------------------------------

struct Word {
    std::wstring text;
    // A quoted word is never a symbol or keyword, so '{' or 'NoRemove' can be used as a plain
    // name.
    bool quoted = false;
    // This is the line where the word starts; faults report it.
    size_t line = 0;
};

// Why a script is malformed: the first fault found, with its line.
struct Fault {
    size_t line = 0;
    std::wstring reason;
};

// Always returns false, so a step can note its fault and stop in one statement; callers return at
// once, so the fault kept is the first one found.
bool fail(Fault& fault, size_t line, std::wstring reason) {
    fault.line = line;
    fault.reason = std::move(reason);
    return false;
}

// Words of different lengths are unequal without a look; otherwise each unit is compared after
// towlower.
bool equalsIgnoringCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool isBlank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v';
}

// Returns -1 for anything that is not a hex digit; dword also uses it for decimal and rejects 10
// to 15 itself.
int hexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

// Replaces %NAME% and %% in one word.
bool replace(Word& word, const _ATL_REGMAP_ENTRY* replacements, Fault& fault) {
    // Reads the cut word and builds a separate output, so replaced text is never scanned again: a
    // replacement holding % stays as it is. Example: "%Module%\x" with Module -> C:\a gives
    // C:\a\x, and "100%%" gives 100%. Names match regardless of case. The list ends at an entry
    // with a null szKey, and a null list fails on any %NAME%.
    const std::wstring& text = word.text;
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%') {
            out.push_back(text[i]);
            continue;
        }
        const size_t end = text.find(L'%', i + 1);
        if (end == std::wstring::npos) {
            return fail(fault, word.line, L"a % without its closing %");
        }
        const std::wstring_view name(text.data() + i + 1, end - i - 1);
        if (name.empty()) {
            out.push_back(L'%');
        } else {
            const _ATL_REGMAP_ENTRY* entry = replacements;
            while (entry != nullptr && entry->szKey != nullptr && !equalsIgnoringCase(entry->szKey, name)) {
                ++entry;
            }
            if (entry == nullptr || entry->szKey == nullptr) {
                return fail(fault, word.line, L"no replacement for %" + std::wstring(name) + L"%");
            }
            // A null szData adds nothing, as if the replacement were empty.
            out += entry->szData != nullptr ? entry->szData : L"";
        }
        // Jumps to the closing %, which the loop's ++i then steps past.
        i = end;
    }
    word.text = std::move(out);
    return true;
}

bool cut(const std::wstring& script, const _ATL_REGMAP_ENTRY* replacements, std::vector<Word>& words,
         Fault& fault) {
    // Lines count from 1. Newlines inside quoted text count too, so later words report their true
    // lines.
    size_t line = 1;
    size_t i = 0;
    while (i < script.size()) {
        const wchar_t c = script[i];
        if (isBlank(c)) {
            line += c == L'\n' ? 1 : 0;
            ++i;
            continue;
        }
        Word word;
        word.line = line;
        // Inside quotes, a doubled quote stands for one: 'it''s' gives it's. '' is an empty word,
        // which name() later rejects.
        if (c == L'\'') {
            word.quoted = true;
            ++i;
            for (;;) {
                if (i >= script.size()) {
                    return fail(fault, word.line, L"a quoted text without its closing quote");
                }
                if (script[i] == L'\'') {
                    if (i + 1 < script.size() && script[i + 1] == L'\'') {
                        word.text.push_back(L'\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                line += script[i] == L'\n' ? 1 : 0;
                word.text.push_back(script[i++]);
            }
        } else {
            // An unquoted word runs to the next blank, so symbols need blanks around them: "key{"
            // is a single word, not a key and a brace.
            while (i < script.size() && !isBlank(script[i])) {
                word.text.push_back(script[i++]);
            }
        }
        if (!replace(word, replacements, fault)) {
            return false;
        }
        words.push_back(std::move(word));
    }
    return true;
}

// ---- the parser ----------------------------------------------------------

// Reads the words into roots; each step returns false with the fault noted.
class Parser {
public:
    Parser(const std::vector<Word>& words, Fault& fault) : m_words(words), m_fault(fault) {}

    // Each root is a hive name, "{", and keys up to the matching "}". A script with no words gives
    // no roots and succeeds, writing nothing.
    bool script(std::vector<Root>& roots) {
        while (m_next < m_words.size()) {
            const Word* name = take(L"a root key");
            Root root;
            if (name == nullptr) {
                return false;
            }
            if (!rootKey(*name, root)) {
                return fail(m_fault, name->line, L"an unknown root key " + name->text);
            }
            if (!expect(L"{") || !keys(root.keys, nullptr, 1)) {
                return false;
            }
            roots.push_back(std::move(root));
        }
        return true;
    }

private:
    static bool isSymbol(const Word& word, std::wstring_view symbol) {
        return !word.quoted && word.text == symbol;
    }
    static bool isKeyword(const Word& word, std::wstring_view keyword) {
        return !word.quoted && equalsIgnoringCase(word.text, keyword);
    }

    // HKCR maps to a null hive with classes set; the other hives are used as they are.
    static bool rootKey(const Word& word, Root& root) {
        if (word.quoted) {
            return false;
        }
        struct Name {
            std::wstring_view shortName;
            std::wstring_view longName;
            HKEY hive;
            bool classes;
        };
        const Name names[] = {
            {L"HKCR", L"HKEY_CLASSES_ROOT", nullptr, true},
            {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER, false},
            {L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE, false},
            {L"HKU", L"HKEY_USERS", HKEY_USERS, false},
        };
        for (const Name& n : names) {
            if (equalsIgnoringCase(word.text, n.shortName) || equalsIgnoringCase(word.text, n.longName)) {
                root.hive = n.hive;
                root.classes = n.classes;
                return true;
            }
        }
        return false;
    }

    // The next word; null (the fault noted) at the script's end.
    const Word* take(std::wstring_view what) {
        if (m_next >= m_words.size()) {
            const size_t line = m_words.empty() ? 1 : m_words.back().line;
            fail(m_fault, line, L"the script ends where " + std::wstring(what) + L" was expected");
            return nullptr;
        }
        return &m_words[m_next++];
    }
    // Looks without taking, so the optional "=" and "{" after a key name can be tested and left
    // for the next key when absent.
    const Word* peek() const { return m_next < m_words.size() ? &m_words[m_next] : nullptr; }
    bool expect(std::wstring_view symbol) {
        const Word* word = take(L"'" + std::wstring(symbol) + L"'");
        if (word == nullptr) {
            return false;
        }
        if (!isSymbol(*word, symbol)) {
            return fail(m_fault, word->line,
                        L"'" + std::wstring(symbol) + L"' expected, found " + word->text);
        }
        return true;
    }

    // A key or value name: not a symbol, not empty, no "\" (one name is one key).
    bool name(const Word* word, std::wstring_view what, std::wstring& out) {
        if (word == nullptr) {
            return false;
        }
        // Only unquoted symbols are refused; a quoted '{' is an ordinary name.
        if (!word->quoted && (word->text == L"{" || word->text == L"}" || word->text == L"=")) {
            return fail(m_fault, word->line, std::wstring(what) + L" expected, found " + word->text);
        }
        // This applies to quoted names too. An empty name can come from '' or from a replacement
        // that yields empty text.
        if (word->text.empty() || word->text.find(L'\\') != std::wstring::npos) {
            return fail(m_fault, word->line,
                        std::wstring(what) + L" empty or with a \\: '" + word->text + L"'");
        }
        out = word->text;
        return true;
    }

    // The keys (and, inside a key, the named values) up to the closing "}";
    // `depth` counts the braces open, the root's included.
    bool keys(std::vector<ScriptKey>& out, std::vector<std::pair<std::wstring, Value>>* values,
              unsigned depth) {
        for (;;) {
            const Word* first = take(L"a key or '}'");
            if (first == nullptr) {
                return false;
            }
            if (isSymbol(*first, L"}")) {
                return true;
            }
            // "val" is only a keyword inside a key's braces. At a root's top level values is null,
            // so "val" there is read as a key name; inside a key, a key called val must be quoted.
            if (values != nullptr && isKeyword(*first, L"val")) {
                std::wstring valueName;
                Value v;
                if (!name(take(L"a value name"), L"a value name", valueName) || !expect(L"=") || !value(v)) {
                    return false;
                }
                values->emplace_back(std::move(valueName), std::move(v));
                continue;
            }
            ScriptKey key;
            const Word* nameWord = first;
            // These keywords ignore case and only apply unquoted, so a key really named Delete
            // must be written 'Delete'.
            if (isKeyword(*first, L"ForceRemove")) {
                key.flag = Flag::ForceRemove;
            } else if (isKeyword(*first, L"NoRemove")) {
                key.flag = Flag::NoRemove;
            } else if (isKeyword(*first, L"Delete")) {
                key.flag = Flag::Delete;
            }
            if (key.flag != Flag::None) {
                nameWord = take(L"a key name");
            }
            if (!name(nameWord, L"a key name", key.name)) {
                return false;
            }
            if (const Word* next = peek(); next != nullptr && isSymbol(*next, L"=")) {
                ++m_next;
                key.defaultValue.emplace();
                if (!value(*key.defaultValue)) {
                    return false;
                }
            }
            if (const Word* next = peek(); next != nullptr && isSymbol(*next, L"{")) {
                // The root's own brace counts as depth 1, so a key read at depth 512 may not open
                // braces; that would put keys 512 levels below the root key.
                if (depth >= kDeepestKey) {
                    return fail(m_fault, next->line,
                                L"keys nested deeper than " + std::to_wstring(kDeepestKey) + L" levels");
                }
                ++m_next;
                if (!keys(key.children, &key.values, depth + 1)) {
                    return false;
                }
            }
            // A key with neither a value nor braces is still kept, and registering creates it
            // empty.
            out.push_back(std::move(key));
        }
    }

    bool value(Value& v) {
        const Word* type = take(L"a value type");
        // The data word is taken before the type is checked. An unknown type still consumes its
        // data, and the fault names the type's line.
        const Word* data = type != nullptr ? take(L"a value") : nullptr;
        if (data == nullptr) {
            return false;
        }
        if (isKeyword(*type, L"s")) {
            if (!data->quoted) {
                return fail(m_fault, data->line, L"a text value must be quoted: " + data->text);
            }
            // The store keeps text as UTF-16LE with its NUL unit.
            v.type = REG_SZ;
            // Example: 'ab' becomes 61 00 62 00 00 00, six bytes with the NUL unit.
            const std::string bytes = Platform::toUtf16Le(data->text) + std::string(2, '\0');
            v.bytes.assign(bytes.begin(), bytes.end());
            return true;
        }
        if (isKeyword(*type, L"d")) {
            v.type = REG_DWORD;
            DWORD number = 0;
            if (!dword(*data, number)) {
                return false;
            }
            v.bytes.resize(sizeof number);
            std::memcpy(v.bytes.data(), &number, sizeof number);
            return true;
        }
        if (isKeyword(*type, L"b")) {
            v.type = REG_BINARY;
            return binary(*data, v.bytes);
        }
        return fail(m_fault, type->line, L"an unknown value type " + type->text + L" (s, d or b)");
    }

    // Decimal, or hex after 0x; 32 bits.
    bool dword(const Word& data, DWORD& out) {
        const std::wstring& t = data.text;
        // The 0x prefix counts only when digits follow. "0x" alone is read as decimal and fails on
        // the x; "0x1F" gives 31.
        const bool hex = t.size() > 2 && t[0] == L'0' && (t[1] == L'x' || t[1] == L'X');
        const size_t start = hex ? 2 : 0;
        uint64_t number = 0;
        bool ok = t.size() > start;
        for (size_t i = start; ok && i < t.size(); ++i) {
            const int digit = hexDigit(t[i]);
            ok = digit >= 0 && (hex || digit < 10);
            number = number * (hex ? 16 : 10) + static_cast<uint64_t>(ok ? digit : 0);
            // Checked after each digit, so the 64-bit sum never wraps: 4294967295 passes and
            // 4294967296 fails.
            ok = ok && number <= 0xFFFFFFFFull;
        }
        if (!ok) {
            return fail(m_fault, data.line, L"not a 32-bit number: '" + t + L"'");
        }
        out = static_cast<DWORD>(number);
        return true;
    }

    bool binary(const Word& data, std::vector<BYTE>& out) {
        const std::wstring& t = data.text;
        // Odd lengths fail before any decoding. An empty word gives an empty binary value. "0A1b"
        // gives 0A 1B.
        bool ok = t.size() % 2 == 0;
        for (size_t i = 0; ok && i < t.size(); i += 2) {
            const int high = hexDigit(t[i]);
            const int low = hexDigit(t[i + 1]);
            ok = high >= 0 && low >= 0;
            out.push_back(static_cast<BYTE>(ok ? high * 16 + low : 0));
        }
        if (!ok) {
            return fail(m_fault, data.line, L"binary data needs pairs of hex digits: '" + t + L"'");
        }
        return true;
    }

    const std::vector<Word>& m_words;
    Fault& m_fault;
    size_t m_next = 0;
};

// ---- running the tree ----------------------------------------------------

// An open key, closed when it goes.
class OpenKey {
public:
    // Registry calls fill the handle through out(). Copies are deleted so that each handle is
    // closed exactly once.
    OpenKey() = default;
    ~OpenKey() {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY* out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// A key or value already missing counts as done, both when deleting and when unregistering.
bool gone(LSTATUS status) {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

LSTATUS setValue(HKEY key, LPCWSTR name, const Value& value) {
    return RegSetValueExW(key, name, 0, value.type, value.bytes.data(),
                          static_cast<DWORD>(value.bytes.size()));
}

// Walks the tree top down, stopping at the first failing status and returning it. Keys before that
// point stay written until the caller unregisters them.
LSTATUS registerKeys(HKEY parent, const std::vector<ScriptKey>& keys) {
    for (const ScriptKey& key : keys) {
        if (key.flag == Flag::Delete || key.flag == Flag::ForceRemove) {
            const LSTATUS status = RegDeleteTreeW(parent, key.name.c_str());
            if (status != ERROR_SUCCESS && !gone(status)) {
                return status;
            }
            if (key.flag == Flag::Delete) {
                continue;
            }
        }
        OpenKey opened;
        // This also opens an existing key. Registering over existing keys keeps any values and
        // subkeys the script does not name.
        LSTATUS status = RegCreateKeyExW(parent, key.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_READ | KEY_WRITE, nullptr, opened.out(), nullptr);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        if (key.defaultValue &&
            (status = setValue(opened.get(), nullptr, *key.defaultValue)) != ERROR_SUCCESS) {
            return status;
        }
        for (const auto& [name, value] : key.values) {
            if ((status = setValue(opened.get(), name.c_str(), value)) != ERROR_SUCCESS) {
                return status;
            }
        }
        if ((status = registerKeys(opened.get(), key.children)) != ERROR_SUCCESS) {
            return status;
        }
    }
    return ERROR_SUCCESS;
}

// Works in order: drop the key's named values, then its children, then the key itself, and only if
// no subkeys are left. A key another script added to stays, and a key already missing is skipped.
LSTATUS unregisterKeys(HKEY parent, const std::vector<ScriptKey>& keys) {
    for (const ScriptKey& key : keys) {
        if (key.flag == Flag::Delete) {
            continue;
        }
        if (key.flag == Flag::ForceRemove) {
            const LSTATUS status = RegDeleteTreeW(parent, key.name.c_str());
            if (status != ERROR_SUCCESS && !gone(status)) {
                return status;
            }
            continue;
        }
        DWORD subKeys = 0;
        {
            OpenKey opened;
            LSTATUS status = RegOpenKeyExW(parent, key.name.c_str(), 0, KEY_READ | KEY_WRITE, opened.out());
            if (gone(status)) {
                continue;
            }
            if (status != ERROR_SUCCESS) {
                return status;
            }
            for (const auto& entry : key.values) {
                status = RegDeleteValueW(opened.get(), entry.first.c_str());
                if (status != ERROR_SUCCESS && !gone(status)) {
                    return status;
                }
            }
            if ((status = unregisterKeys(opened.get(), key.children)) != ERROR_SUCCESS) {
                return status;
            }
            if (key.flag == Flag::NoRemove) {
                continue;
            }
            // Only subkeys are counted; values the script does not name go with the key when it is
            // deleted.
            status = RegQueryInfoKeyW(opened.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
            if (status != ERROR_SUCCESS) {
                return status;
            }
        }
        if (subKeys == 0) {
            const LSTATUS status = RegDeleteKeyW(parent, key.name.c_str());
            if (status != ERROR_SUCCESS && !gone(status)) {
                return status;
            }
        }
    }
    return ERROR_SUCCESS;
}

// Opens (creating when registering) the key a root stands for.
LSTATUS openRoot(const Root& root, bool perUser, bool create, OpenKey& out) {
    HKEY hive = root.hive;
    LPCWSTR path = nullptr;
    if (root.classes) {
        // Example: HKCR with perUser set opens HKEY_CURRENT_USER\Software\Classes.
        hive = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        path = L"Software\\Classes";
    }
    if (path == nullptr) {
        // A null subkey path opens a new handle to the hive itself, which OpenKey can close like
        // any other.
        return RegOpenKeyExW(hive, nullptr, 0, KEY_READ | KEY_WRITE, out.out());
    }
    if (create) {
        return RegCreateKeyExW(hive, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                               out.out(), nullptr);
    }
    // Unregistering only opens Software\Classes; if it is missing, run skips that root instead of
    // creating it.
    return RegOpenKeyExW(hive, path, 0, KEY_READ | KEY_WRITE, out.out());
}

// Runs the roots in script order; the first failure ends the run and its status is returned.
LSTATUS run(const std::vector<Root>& roots, bool doRegister, bool perUser) {
    for (const Root& root : roots) {
        OpenKey base;
        LSTATUS status = openRoot(root, perUser, doRegister, base);
        if (!doRegister && gone(status)) {
            continue;
        }
        if (status == ERROR_SUCCESS) {
            status = doRegister ? registerKeys(base.get(), root.keys) : unregisterKeys(base.get(), root.keys);
        }
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    return ERROR_SUCCESS;
}

} // namespace

HRESULT PlatformRegistrarRun(LPCOLESTR script, const _ATL_REGMAP_ENTRY* replacements, BOOL doRegister,
                             BOOL perUser) noexcept {
    try {
        if (script == nullptr) {
            return E_INVALIDARG;
        }
        std::vector<Word> words;
        std::vector<Root> roots;
        Fault fault;
        // The parser notes its faults in the same Fault the cutter uses. Either stage failing logs
        // the line and reason and returns before the registry is touched.
        if (!cut(script, replacements, words, fault) || !Parser(words, fault).script(roots)) {
            Platform::logLine(kLog, L"the script is malformed at line " + std::to_wstring(fault.line) +
                                        L": " + fault.reason);
            return DISP_E_EXCEPTION;
        }
        const LSTATUS status = run(roots, doRegister != FALSE, perUser != FALSE);
        if (status == ERROR_SUCCESS) {
            return S_OK;
        }
        Platform::logLine(kLog, std::wstring(doRegister ? L"registering" : L"unregistering") +
                                    L" failed with error " + std::to_wstring(status));
        if (doRegister) {
            // The result of taking back is ignored; the status of the failed registration is the
            // one returned.
            run(roots, false, perUser != FALSE); // takes back what was written
        }
        return HRESULT_FROM_WIN32(status);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
