/*
 * Converts a type-library model to and from a little-endian byte descriptor, checking every field
 * on the way in. serialize fills one Writer with the library record, nested interfaces, members,
 * parameters and coclasses. It then prefixes the format and record length and pads with zeros to
 * four bytes. parse checks that header and padding, then readLibrary walks the record in the same
 * field order through readInterface, readFunction and readCoClass, all sharing one Reader whose
 * first failure reason becomes `why`. Checks that span several records (checkParams,
 * checkFunctions, checkTypes) run after their fields are read, and the caller's Library is
 * replaced only on success.
 */
#include "com/TypeLibFormat.h"

#include <cstring>

namespace Platform::TypeLib {

namespace {

// Limits the reader enforces on unit counts and item counts; the Writer does not check them.
constexpr size_t kMaxNameUnits = 255;
constexpr size_t kMaxHelpUnits = 2047;
constexpr size_t kMaxTypes = 1024;
constexpr size_t kMaxFunctions = 1024;
constexpr size_t kMaxParams = 64;

// Masks of permitted bits: any flag outside the mask for its kind of record fails the parse.
constexpr uint16_t kLibFlags =
    LIBFLAG_FRESTRICTED | LIBFLAG_FCONTROL | LIBFLAG_FHIDDEN | LIBFLAG_FHASDISKIMAGE;
constexpr uint16_t kInterfaceFlags = TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION |
                                     TYPEFLAG_FHIDDEN | TYPEFLAG_FRESTRICTED | TYPEFLAG_FDISPATCHABLE;
constexpr uint16_t kCoClassFlags = TYPEFLAG_FAPPOBJECT | TYPEFLAG_FCANCREATE | TYPEFLAG_FLICENSED |
                                   TYPEFLAG_FPREDECLID | TYPEFLAG_FHIDDEN | TYPEFLAG_FCONTROL |
                                   TYPEFLAG_FRESTRICTED | TYPEFLAG_FAGGREGATABLE;

// ---- writing -------------------------------------------------------------

class Writer {
public:
    // Little-endian, low byte first: 0x1234 is written as 0x34 then 0x12.
    void u16(uint16_t v) {
        m_out.push_back(static_cast<unsigned char>(v));
        m_out.push_back(static_cast<unsigned char>(v >> 8));
    }
    // Written as two 16-bit halves, low half first, so the bytes stay little-endian.
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    // Sixteen bytes: Data1, Data2 and Data3 little-endian, then Data4's eight bytes in their own
    // order.
    void guid(const GUID& g) {
        u32(g.Data1);
        u16(g.Data2);
        u16(g.Data3);
        m_out.insert(m_out.end(), g.Data4, g.Data4 + 8);
    }
    // A count of UTF-16 units, then the units.
    void text(const std::wstring& s) {
        std::vector<uint16_t> units;
        for (wchar_t c : s) {
            const auto v = static_cast<uint32_t>(c);
            // A wchar_t above the BMP becomes a surrogate pair: U+1F600 gives 0xF600 after
            // subtracting 0x10000, so 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
            if (v > 0xFFFFu && v <= 0x10FFFFu) {
                units.push_back(static_cast<uint16_t>(0xD800u + ((v - 0x10000u) >> 10)));
                units.push_back(static_cast<uint16_t>(0xDC00u + ((v - 0x10000u) & 0x3FFu)));
            } else {
                // Values past U+10FFFF become U+FFFD; every other unit is copied as it is.
                units.push_back(static_cast<uint16_t>(v > 0x10FFFFu ? 0xFFFDu : v));
            }
        }
        // The count is of UTF-16 units, so a surrogate pair counts as two.
        u16(static_cast<uint16_t>(units.size()));
        for (uint16_t unit : units) {
            u16(unit);
        }
    }
    std::vector<unsigned char>& bytes() { return m_out; }

private:
    std::vector<unsigned char> m_out;
};

// ---- reading -------------------------------------------------------------

class Reader {
public:
    Reader(const unsigned char* data, size_t size) : m_data(data), m_size(size) {}

    // m_pos never passes m_size because every read checks left() before advancing.
    size_t left() const { return m_size - m_pos; }
    bool u16(uint16_t& v) {
        if (left() < 2) {
            return fail("the record ends early");
        }
        v = static_cast<uint16_t>(m_data[m_pos] | (m_data[m_pos + 1] << 8));
        m_pos += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        uint16_t low = 0;
        uint16_t high = 0;
        if (!u16(low) || !u16(high)) {
            return false;
        }
        v = static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16);
        return true;
    }
    bool guid(GUID& g) {
        if (!u32(g.Data1) || !u16(g.Data2) || !u16(g.Data3)) {
            return false;
        }
        // Data4 is copied in one block, so its length is checked here rather than by u16.
        if (left() < 8) {
            return fail("the record ends early");
        }
        std::memcpy(g.Data4, m_data + m_pos, 8);
        m_pos += 8;
        return true;
    }
    // Well-formed UTF-16 without NUL, at most `maxUnits` units.
    bool text(std::wstring& s, size_t maxUnits, const char* what) {
        uint16_t count = 0;
        if (!u16(count)) {
            return false;
        }
        if (count > maxUnits) {
            return fail(std::string(what) + " is too long");
        }
        // All units are checked to be present before the loop, so the u16 calls inside it cannot
        // fail and their results are not tested.
        if (left() / 2 < count) {
            return fail("the record ends early");
        }
        s.clear();
        for (size_t i = 0; i < count; ++i) {
            uint16_t unit = 0;
            u16(unit);
            if (unit == 0) {
                return fail(std::string(what) + " holds a NUL");
            }
            // A low surrogate with no high surrogate before it.
            if (unit >= 0xDC00u && unit <= 0xDFFFu) {
                return fail(std::string(what) + " is not well-formed UTF-16");
            }
            if (unit >= 0xD800u && unit <= 0xDBFFu) {
                uint16_t low = 0;
                // A high surrogate needs a following low surrogate that is still within `count`;
                // the i + 1 test stops the pair from reading past this string.
                if (i + 1 >= count || !u16(low) || low < 0xDC00u || low > 0xDFFFu) {
                    return fail(std::string(what) + " is not well-formed UTF-16");
                }
                ++i;
                // Decodes the pair: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                s.push_back(static_cast<wchar_t>(0x10000u + ((unit - 0xD800u) << 10) + (low - 0xDC00u)));
            } else {
                s.push_back(static_cast<wchar_t>(unit));
            }
        }
        return true;
    }
    // Keeps only the first reason, so the earliest problem is reported; it always returns false so
    // callers can write `return in.fail(...)`.
    bool fail(std::string why) {
        if (m_why.empty()) {
            m_why = std::move(why);
        }
        return false;
    }
    const std::string& why() const { return m_why; }

private:
    const unsigned char* m_data;
    size_t m_size;
    size_t m_pos = 0;
    std::string m_why;
};

// ASCII letters, underscore and digits, with no leading digit: "_1" passes, "1a" and the empty
// string fail.
bool isIdentifier(const std::wstring& name) {
    if (name.empty()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const wchar_t c = name[i];
        const bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_';
        const bool digit = c >= L'0' && c <= L'9';
        if (!letter && !(digit && i > 0)) {
            return false;
        }
    }
    return true;
}

// A name is bounded text that must also be an identifier.
bool name(Reader& in, std::wstring& out, const char* what) {
    if (!in.text(out, kMaxNameUnits, what)) {
        return false;
    }
    if (!isIdentifier(out)) {
        return in.fail(std::string(what) + " is not an identifier");
    }
    return true;
}

// The base types a parameter may have, before VT_BYREF is added.
bool knownBase(VARTYPE base) {
    switch (base) {
    case VT_I2:
    case VT_I4:
    case VT_R8:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        return true;
    default:
        return false;
    }
}

// Each parameter's flags must be exactly one of four combinations, and its type must be by
// reference exactly when it is [out].
bool checkParams(Reader& in, const Function& function) {
    for (size_t i = 0; i < function.params.size(); ++i) {
        const Param& p = function.params[i];
        const bool byRef = (p.type & VT_BYREF) != 0;
        if (!knownBase(static_cast<VARTYPE>(p.type & ~VT_BYREF))) {
            return in.fail("a parameter's type is not supported");
        }
        switch (p.flags) {
        case PARAMFLAG_FIN:
            if (byRef) {
                return in.fail("an [in] parameter is passed by reference");
            }
            break;
        case PARAMFLAG_FOUT:
        case PARAMFLAG_FIN | PARAMFLAG_FOUT:
        case PARAMFLAG_FOUT | PARAMFLAG_FRETVAL:
            if (!byRef) {
                return in.fail("an [out] parameter is not a pointer");
            }
            // Only the last parameter may be [retval], so a member has at most one.
            if ((p.flags & PARAMFLAG_FRETVAL) != 0 && i + 1 != function.params.size()) {
                return in.fail("a [retval] parameter is not the last");
            }
            break;
        default:
            return in.fail("a parameter's flags are not in, out, in-out or out-retval");
        }
        // Pairwise and case-insensitive through sameName; at most kMaxParams squared comparisons.
        for (size_t j = 0; j < i; ++j) {
            if (sameName(function.params[j].name, p.name)) {
                return in.fail("two parameters of a member share a name");
            }
        }
    }
    // Whether the member has a [retval] is decided only by its last parameter.
    const bool retval = !function.params.empty() && (function.params.back().flags & PARAMFLAG_FRETVAL) != 0;
    switch (function.invokeKind) {
    case INVOKE_FUNC:
        break;
    case INVOKE_PROPERTYGET:
        if (!retval) {
            return in.fail("a property get has no [retval] parameter");
        }
        break;
    case INVOKE_PROPERTYPUT:
    case INVOKE_PROPERTYPUTREF:
        // A property put must end with a plain [in] parameter, the value being put.
        if (function.params.empty() || function.params.back().flags != PARAMFLAG_FIN) {
            return in.fail("a property put does not end with an [in] parameter");
        }
        break;
    default:
        return in.fail("a member's kind is not one INVOKEKIND");
    }
    return true;
}

bool readFunction(Reader& in, Function& f) {
    uint32_t dispid = 0;
    uint16_t count = 0;
    // Fields are read in the order serialize writes them.
    if (!in.u32(dispid) || !in.u16(f.invokeKind) || !in.u16(f.result) ||
        !name(in, f.name, "a member's name") || !in.text(f.help, kMaxHelpUnits, "a member's help string") ||
        !in.u16(count)) {
        return false;
    }
    f.dispid = static_cast<MEMBERID>(dispid);
    // MEMBERID_NIL and DISPID_PROPERTYPUT are refused as member DISPIDs.
    if (f.dispid == MEMBERID_NIL || f.dispid == DISPID_PROPERTYPUT) {
        return in.fail("a member's DISPID is reserved");
    }
    if (f.result != VT_HRESULT) {
        return in.fail("a member does not return HRESULT");
    }
    // Each parameter takes at least 6 bytes (type, flags, name count), so a count that cannot fit
    // in the bytes left is refused before resize allocates.
    if (count > kMaxParams || count > in.left() / 6) {
        return in.fail("too many parameters");
    }
    f.params.resize(count);
    for (Param& p : f.params) {
        if (!in.u16(p.type) || !in.u16(p.flags) || !name(in, p.name, "a parameter's name")) {
            return false;
        }
    }
    return checkParams(in, f);
}

bool checkFunctions(Reader& in, const Interface& i) {
    for (size_t a = 0; a < i.functions.size(); ++a) {
        const Function& fa = i.functions[a];
        for (size_t b = 0; b < a; ++b) {
            const Function& fb = i.functions[b];
            const bool sameId = fa.dispid == fb.dispid;
            const bool sameNamed = sameName(fa.name, fb.name);
            // Two members with the same DISPID and the same kind are always refused.
            if (sameId && fa.invokeKind == fb.invokeKind) {
                return in.fail("two members of an interface share a DISPID and kind");
            }
            // Only the get and put of one property share a DISPID and name.
            const bool property = fa.invokeKind != INVOKE_FUNC && fb.invokeKind != INVOKE_FUNC;
            // Otherwise sharing a DISPID or a name is allowed only for two property members with
            // both the same DISPID and exactly the same name: get Value and put Value with DISPID
            // 5 pass, but get Value and put value fail.
            if ((sameId || sameNamed) && !(sameId && sameNamed && property && fa.name == fb.name)) {
                return in.fail("two members of an interface share a DISPID or a name");
            }
        }
    }
    return true;
}

bool readInterface(Reader& in, Interface& i) {
    uint16_t count = 0;
    if (!in.guid(i.iid) || !in.guid(i.parent) || !in.u16(i.typeFlags) || !in.u16(count) ||
        !name(in, i.name, "an interface's name") ||
        !in.text(i.help, kMaxHelpUnits, "an interface's help string")) {
        return false;
    }
    // Every interface must derive directly from IDispatch.
    if (i.parent != IID_IDispatch) {
        return in.fail("an interface does not derive from IDispatch");
    }
    // The flags must stay within kInterfaceFlags and must include TYPEFLAG_FDUAL.
    if ((i.typeFlags & ~kInterfaceFlags) != 0 || (i.typeFlags & TYPEFLAG_FDUAL) == 0) {
        return in.fail("an interface's flags are not those of a dual interface");
    }
    // A member needs at least 14 bytes (DISPID 4, kind 2, result 2, name and help counts 2 each,
    // parameter count 2).
    if (count > kMaxFunctions || count > in.left() / 14) {
        return in.fail("too many members");
    }
    i.functions.resize(count);
    for (Function& f : i.functions) {
        if (!readFunction(in, f)) {
            return false;
        }
    }
    return checkFunctions(in, i);
}

bool readCoClass(Reader& in, CoClass& c, size_t interfaces) {
    if (!in.guid(c.clsid) || !in.u16(c.typeFlags) || !in.u16(c.defaultInterface) ||
        !name(in, c.name, "a coclass's name") || !in.text(c.help, kMaxHelpUnits, "a coclass's help string")) {
        return false;
    }
    if ((c.typeFlags & ~kCoClassFlags) != 0) {
        return in.fail("a coclass's flags are not those of a coclass");
    }
    // Interfaces are read before coclasses, so the interface count is final here and the index
    // must be below it.
    if (c.defaultInterface >= interfaces) {
        return in.fail("a coclass's default interface is not in the library");
    }
    return true;
}

bool checkTypes(Reader& in, const Library& library) {
    std::vector<const std::wstring*> names;
    // The libid goes into the same list, so no interface or coclass GUID may equal it.
    std::vector<const GUID*> guids{&library.libid};
    for (const Interface& i : library.interfaces) {
        names.push_back(&i.name);
        guids.push_back(&i.iid);
    }
    for (const CoClass& c : library.coclasses) {
        names.push_back(&c.name);
        guids.push_back(&c.clsid);
    }
    // Interfaces and coclasses share one namespace, compared without regard to ASCII case.
    for (size_t a = 0; a < names.size(); ++a) {
        for (size_t b = 0; b < a; ++b) {
            if (sameName(*names[a], *names[b])) {
                return in.fail("two types share a name");
            }
        }
    }
    for (size_t a = 0; a < guids.size(); ++a) {
        // Each GUID, the libid included, must differ from IID_NULL.
        if (*guids[a] == IID_NULL) {
            return in.fail("a GUID is null");
        }
        for (size_t b = 0; b < a; ++b) {
            if (*guids[a] == *guids[b]) {
                return in.fail("two GUIDs of the library are equal");
            }
        }
    }
    return true;
}

bool readLibrary(Reader& in, Library& library) {
    uint16_t reserved = 0;
    uint16_t interfaces = 0;
    uint16_t coclasses = 0;
    if (!in.guid(library.libid) || !in.u16(library.major) || !in.u16(library.minor) ||
        !in.u32(library.lcid) || !in.u16(library.flags) || !in.u16(reserved) ||
        !name(in, library.name, "the library's name") ||
        !in.text(library.help, kMaxHelpUnits, "the library's help string") || !in.u16(interfaces) ||
        !in.u16(coclasses)) {
        return false;
    }
    // The reserved field must be zero because serialize always writes zero there.
    if ((library.flags & ~kLibFlags) != 0 || reserved != 0) {
        return in.fail("the library's flags are not library flags");
    }
    // An interface needs at least 40 bytes (two GUIDs 32, flags 2, member count 2, name and help
    // counts 2 each); the sum of type counts is taken in size_t.
    if (size_t{interfaces} + coclasses > kMaxTypes || interfaces > in.left() / 40) {
        return in.fail("too many types");
    }
    library.interfaces.resize(interfaces);
    for (Interface& i : library.interfaces) {
        if (!readInterface(in, i)) {
            return false;
        }
    }
    // A coclass needs at least 24 bytes (GUID 16, flags 2, default index 2, name and help counts 2
    // each); checked against what the interfaces left.
    if (coclasses > in.left() / 24) {
        return in.fail("too many coclasses");
    }
    library.coclasses.resize(coclasses);
    for (CoClass& c : library.coclasses) {
        if (!readCoClass(in, c, library.interfaces.size())) {
            return false;
        }
    }
    // Trailing bytes are refused, so a record that parses has no bytes the writer would not
    // produce.
    if (in.left() != 0) {
        return in.fail("bytes follow the library record");
    }
    return checkTypes(in, library);
}

} // namespace

// Only A to Z are folded to lower case; every other unit must match exactly, and strings of
// different lengths never match.
bool sameName(const std::wstring& a, const std::wstring& b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i];
        wchar_t y = b[i];
        if (x >= L'A' && x <= L'Z') {
            x = static_cast<wchar_t>(x - L'A' + L'a');
        }
        if (y >= L'A' && y <= L'Z') {
            y = static_cast<wchar_t>(y - L'A' + L'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Writes the model without checking it, in the order readLibrary expects; parse the result to
// validate it.
std::vector<unsigned char> serialize(const Library& library) {
    Writer record;
    record.guid(library.libid);
    record.u16(library.major);
    record.u16(library.minor);
    record.u32(library.lcid);
    record.u16(library.flags);
    // The reserved field that readLibrary requires to be zero.
    record.u16(0);
    record.text(library.name);
    record.text(library.help);
    record.u16(static_cast<uint16_t>(library.interfaces.size()));
    record.u16(static_cast<uint16_t>(library.coclasses.size()));
    for (const Interface& i : library.interfaces) {
        record.guid(i.iid);
        record.guid(i.parent);
        record.u16(i.typeFlags);
        record.u16(static_cast<uint16_t>(i.functions.size()));
        record.text(i.name);
        record.text(i.help);
        for (const Function& f : i.functions) {
            record.u32(static_cast<uint32_t>(f.dispid));
            record.u16(f.invokeKind);
            record.u16(f.result);
            record.text(f.name);
            record.text(f.help);
            record.u16(static_cast<uint16_t>(f.params.size()));
            for (const Param& p : f.params) {
                record.u16(p.type);
                record.u16(p.flags);
                record.text(p.name);
            }
        }
    }
    for (const CoClass& c : library.coclasses) {
        record.guid(c.clsid);
        record.u16(c.typeFlags);
        record.u16(c.defaultInterface);
        record.text(c.name);
        record.text(c.help);
    }
    // The record is built first so its length is known before the header is written.
    Writer descriptor;
    descriptor.u32(kFormat);
    descriptor.u32(static_cast<uint32_t>(record.bytes().size()));
    std::vector<unsigned char>& out = descriptor.bytes();
    out.insert(out.end(), record.bytes().begin(), record.bytes().end());
    // Pads with zeros to a multiple of four: a 37-byte record gives 8 + 37 = 45 bytes, padded to
    // 48.
    out.resize((out.size() + 3) / 4 * 4, 0);
    return out;
}

Status parse(const unsigned char* data, size_t size, Library& library, std::string& why) {
    Reader head(data, size);
    uint32_t format = 0;
    uint32_t length = 0;
    if (!head.u32(format)) {
        why = "the descriptor is too short";
        return Status::Malformed;
    }
    if (format != kFormat) {
        why = "the descriptor's format is " + std::to_string(format);
        return Status::UnsupportedFormat;
    }
    // Reading `length` succeeds only with at least 8 bytes, and the || stops the test if it fails,
    // so size - 8 cannot wrap.
    if (!head.u32(length) || length > size - 8) {
        why = "the record's length exceeds the descriptor";
        return Status::Malformed;
    }
    const size_t end = 8 + size_t{length};
    // The size must be exactly the record's end rounded up to four: with length 37, end is 45 and
    // size must be 48.
    if (size != (end + 3) / 4 * 4) {
        why = "the descriptor's padding is wrong";
        return Status::Malformed;
    }
    for (size_t i = end; i < size; ++i) {
        if (data[i] != 0) {
            why = "the descriptor's padding is not zero";
            return Status::Malformed;
        }
    }
    // The Reader sees only the record, so padding is never read as data and left() reaching 0
    // means the record's end.
    Reader in(data + 8, length);
    // Parsed into a local so the caller's library is left as it was on any failure.
    Library parsed;
    if (!readLibrary(in, parsed)) {
        why = in.why();
        return Status::Malformed;
    }
    library = std::move(parsed);
    return Status::Ok;
}

} // namespace Platform::TypeLib
