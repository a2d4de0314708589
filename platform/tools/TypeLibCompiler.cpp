// tessaril-typelib DESCRIPTION.json NOTE.c HEADER.h
//
// The build's type-library compiler: reads the JSON description of one type
// library, checks it by reading back the bytes it makes (the runtime's own
// reader), and writes
//   NOTE.c    the note that carries the library in the module
//             (docs/type-library.md), compiled into the module;
//   HEADER.h  the library's GUIDs as constants (LIBID_<library>,
//             IID_<interface>, CLSID_<coclass>), for the module's code.
// The description is documented in docs/type-library.md. Exit code 0 on
// success, 1 with a message on stderr otherwise.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "com/TypeLibFormat.h"
#include "win32/Com.h"
#include "win32/Strings.h"

namespace {

using Platform::TypeLib::CoClass;
using Platform::TypeLib::Function;
using Platform::TypeLib::Interface;
using Platform::TypeLib::Library;
using Platform::TypeLib::Param;
using Value = rapidjson::Value;

// Every error in this tool goes through here. The exception reaches the catch in main, which
// prefixes the tool name and the description path, prints the message and exits with 1.
[[noreturn]] void fail(const std::string& why) {
    throw std::runtime_error(why);
}

// Rejects any key not in the list, so a misspelled optional key fails instead of being ignored. It
// does not check that required keys are present; the readers below do that.
void onlyKeys(const Value& object, std::initializer_list<const char*> keys, const std::string& where) {
    if (!object.IsObject()) {
        fail(where + ": not an object");
    }
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        bool known = false;
        for (const char* key : keys) {
            known = known || std::string(key) == it->name.GetString();
        }
        if (!known) {
            fail(where + ": unknown key \"" + it->name.GetString() + "\"");
        }
    }
}

// A missing optional key gives an empty string. A key that is present but not a string fails even
// when optional. The string is built with its JSON length, so embedded NULs are kept.
std::string text(const Value& object, const char* key, const std::string& where, bool required = true) {
    if (!object.HasMember(key)) {
        if (required) {
            fail(where + ": \"" + key + "\" is missing");
        }
        return {};
    }
    if (!object[key].IsString()) {
        fail(where + ": \"" + key + "\" is not a string");
    }
    return {object[key].GetString(), object[key].GetStringLength()};
}

std::wstring wide(const std::string& utf8) {
    return Platform::fromUtf8(utf8);
}

// The text must be accepted by CLSIDFromString, for example
// "{00020400-0000-0000-C000-000000000046}". Any result other than S_OK counts as failure.
GUID guid(const Value& object, const char* key, const std::string& where) {
    const std::wstring braced = wide(text(object, key, where));
    GUID out{};
    if (CLSIDFromString(braced.c_str(), &out) != S_OK) {
        fail(where + ": \"" + key + "\" is not a GUID in braces");
    }
    return out;
}

// A missing "flags" key gives 0. Each entry must be a string matching one of the known names,
// otherwise the whole object fails. The bits are ORed, so ["in", "out"] gives PARAMFLAG_FIN |
// PARAMFLAG_FOUT, and a repeated name changes nothing.
uint16_t flags(const Value& object, const std::string& where,
               std::initializer_list<std::pair<const char*, uint16_t>> known) {
    if (!object.HasMember("flags")) {
        return 0;
    }
    const Value& list = object["flags"];
    if (!list.IsArray()) {
        fail(where + ": \"flags\" is not a list");
    }
    uint16_t out = 0;
    for (const Value& flag : list.GetArray()) {
        bool found = false;
        for (const auto& [name, bit] : known) {
            if (flag.IsString() && std::string(name) == flag.GetString()) {
                out = static_cast<uint16_t>(out | bit);
                found = true;
            }
        }
        if (!found) {
            fail(where + ": unknown flag");
        }
    }
    return out;
}

// Accepts a JSON integer or a string. A negative JSON integer wraps, so -1 becomes 0xFFFFFFFF.
uint32_t number(const Value& object, const char* key, const std::string& where) {
    if (!object.HasMember(key)) {
        fail(where + ": \"" + key + "\" is missing");
    }
    const Value& v = object[key];
    if (v.IsUint()) {
        return v.GetUint();
    }
    if (v.IsInt()) {
        return static_cast<uint32_t>(v.GetInt());
    }
    // Base 0 lets the prefix choose the base: "0x409" parses as hex to 1033 and "010" as octal to
    // 8. The whole string must be used and fit in 32 bits. "-1" passes through stoull as a huge
    // value and fails the range check. Parse exceptions fall through to the failure below.
    if (v.IsString()) {
        const std::string s = v.GetString();
        size_t used = 0;
        try {
            const unsigned long long parsed = std::stoull(s, &used, 0);
            if (used == s.size() && parsed <= 0xFFFFFFFFull) {
                return static_cast<uint32_t>(parsed);
            }
        } catch (const std::exception&) {
        }
    }
    fail(where + ": \"" + key + "\" is not a number");
}

// Maps the description's type names to VARTYPEs. The table covers only the names listed, so
// anything else fails.
VARTYPE type(const std::string& name, const std::string& where) {
    static const std::pair<const char*, VARTYPE> kTypes[] = {
        {"VARIANT", VT_VARIANT},   {"BSTR", VT_BSTR},
        {"LONG", VT_I4},           {"ULONG", VT_UI4},
        {"SHORT", VT_I2},          {"double", VT_R8},
        {"VARIANT_BOOL", VT_BOOL}, {"IDispatch*", VT_DISPATCH},
        {"IUnknown*", VT_UNKNOWN}, {"LONGLONG", VT_I8},
        {"ULONGLONG", VT_UI8},     {"INT", VT_INT},
        {"UINT", VT_UINT},
    };
    std::string base = name;
    VARTYPE byRef = 0;
    // A trailing '*' marks a by-reference parameter. "IDispatch*" and "IUnknown*" are excluded
    // because the star belongs to their own name. "BSTR*" gives VT_BSTR | VT_BYREF and
    // "IDispatch**" gives VT_DISPATCH | VT_BYREF. Only one star is stripped, so "LONG**" fails.
    if (!base.empty() && base.back() == '*' && base != "IDispatch*" && base != "IUnknown*") {
        base.pop_back();
        byRef = VT_BYREF;
    }
    for (const auto& [known, vt] : kTypes) {
        if (base == known) {
            return static_cast<VARTYPE>(vt | byRef);
        }
    }
    fail(where + ": unknown type \"" + name + "\"");
}

Param param(const Value& json, const std::string& where) {
    onlyKeys(json, {"name", "type", "flags"}, where);
    Param p;
    p.name = wide(text(json, "name", where));
    p.type = type(text(json, "type", where), where);
    p.flags =
        flags(json, where, {{"in", PARAMFLAG_FIN}, {"out", PARAMFLAG_FOUT}, {"retval", PARAMFLAG_FRETVAL}});
    return p;
}

// Messages for parameters carry their 1-based position, for example "interface 2 member 3
// parameter 1".
Function function(const Value& json, const std::string& where) {
    onlyKeys(json, {"name", "dispid", "kind", "help", "params"}, where);
    Function f;
    f.name = wide(text(json, "name", where));
    // The unsigned number is reinterpreted as a signed MEMBERID, so large values such as
    // 0xFFFFFFFF become negative dispids.
    f.dispid = static_cast<MEMBERID>(number(json, "dispid", where));
    f.help = wide(text(json, "help", where, false));
    // A missing "kind" defaults to "method", but a present one must name one of the four kinds.
    const std::string kind = json.HasMember("kind") ? text(json, "kind", where) : "method";
    if (kind == "method") {
        f.invokeKind = INVOKE_FUNC;
    } else if (kind == "propget") {
        f.invokeKind = INVOKE_PROPERTYGET;
    } else if (kind == "propput") {
        f.invokeKind = INVOKE_PROPERTYPUT;
    } else if (kind == "propputref") {
        f.invokeKind = INVOKE_PROPERTYPUTREF;
    } else {
        fail(where + ": unknown kind \"" + kind + "\"");
    }
    if (json.HasMember("params")) {
        if (!json["params"].IsArray()) {
            fail(where + ": \"params\" is not a list");
        }
        for (const Value& p : json["params"].GetArray()) {
            f.params.push_back(param(p, where + " parameter " + std::to_string(f.params.size() + 1)));
        }
    }
    return f;
}

Interface interface(const Value& json, const std::string& where) {
    onlyKeys(json, {"name", "iid", "help", "flags", "methods"}, where);
    Interface i;
    i.name = wide(text(json, "name", where));
    i.iid = guid(json, "iid", where);
    // Every interface is a dual interface derived from IDispatch. The description can add flags to
    // these but cannot remove them.
    i.parent = IID_IDispatch;
    i.help = wide(text(json, "help", where, false));
    i.typeFlags = static_cast<uint16_t>(TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE |
                                        flags(json, where,
                                              {{"oleautomation", TYPEFLAG_FOLEAUTOMATION},
                                               {"nonextensible", TYPEFLAG_FNONEXTENSIBLE},
                                               {"hidden", TYPEFLAG_FHIDDEN},
                                               {"restricted", TYPEFLAG_FRESTRICTED}}));
    if (json.HasMember("methods")) {
        if (!json["methods"].IsArray()) {
            fail(where + ": \"methods\" is not a list");
        }
        for (const Value& f : json["methods"].GetArray()) {
            i.functions.push_back(function(f, where + " member " + std::to_string(i.functions.size() + 1)));
        }
    }
    return i;
}

// The library is passed in so the "default" name can be resolved to the index of an interface.
// This only works because library() fills the interfaces before any coclass is read.
CoClass coclass(const Value& json, const Library& library, const std::string& where) {
    onlyKeys(json, {"name", "clsid", "help", "flags", "default"}, where);
    CoClass c;
    c.name = wide(text(json, "name", where));
    c.clsid = guid(json, "clsid", where);
    c.help = wide(text(json, "help", where, false));
    c.typeFlags = flags(json, where,
                        {{"cancreate", TYPEFLAG_FCANCREATE},
                         {"hidden", TYPEFLAG_FHIDDEN},
                         {"control", TYPEFLAG_FCONTROL},
                         {"appobject", TYPEFLAG_FAPPOBJECT},
                         {"licensed", TYPEFLAG_FLICENSED},
                         {"predeclid", TYPEFLAG_FPREDECLID},
                         {"restricted", TYPEFLAG_FRESTRICTED},
                         {"aggregatable", TYPEFLAG_FAGGREGATABLE}});
    // "default" is required. If two interfaces share the name, the first one wins.
    const std::wstring defaultName = wide(text(json, "default", where));
    for (size_t i = 0; i < library.interfaces.size(); ++i) {
        if (library.interfaces[i].name == defaultName) {
            c.defaultInterface = static_cast<uint16_t>(i);
            return c;
        }
    }
    fail(where + ": the default interface is not in the library");
}

Library library(const Value& json) {
    onlyKeys(json, {"name", "libid", "version", "lcid", "help", "flags", "interfaces", "coclasses"},
             "library");
    Library l;
    l.name = wide(text(json, "name", "library"));
    l.libid = guid(json, "libid", "library");
    const std::string version = text(json, "version", "library");
    unsigned major = 0;
    unsigned minor = 0;
    char extra = 0;
    // Exactly two conversions must succeed. "1.0" passes, while "1" returns 1 and "1.0b" returns 3
    // because %c takes the extra character. Each part must fit in 16 bits.
    if (std::sscanf(version.c_str(), "%u.%u%c", &major, &minor, &extra) != 2 || major > 0xFFFF ||
        minor > 0xFFFF) {
        fail("library: \"version\" is not major.minor");
    }
    l.major = static_cast<uint16_t>(major);
    l.minor = static_cast<uint16_t>(minor);
    l.lcid = number(json, "lcid", "library");
    l.help = wide(text(json, "help", "library", false));
    l.flags = flags(json, "library",
                    {{"restricted", LIBFLAG_FRESTRICTED},
                     {"control", LIBFLAG_FCONTROL},
                     {"hidden", LIBFLAG_FHIDDEN},
                     {"hasdiskimage", LIBFLAG_FHASDISKIMAGE}});
    // Both lists are checked as arrays before either is read. A wrong shape is therefore reported
    // before any error inside the interfaces.
    for (const char* list : {"interfaces", "coclasses"}) {
        if (json.HasMember(list) && !json[list].IsArray()) {
            fail(std::string("library: \"") + list + "\" is not a list");
        }
    }
    if (json.HasMember("interfaces")) {
        for (const Value& i : json["interfaces"].GetArray()) {
            l.interfaces.push_back(interface(i, "interface " + std::to_string(l.interfaces.size() + 1)));
        }
    }
    if (json.HasMember("coclasses")) {
        for (const Value& c : json["coclasses"].GetArray()) {
            l.coclasses.push_back(coclass(c, l, "coclass " + std::to_string(l.coclasses.size() + 1)));
        }
    }
    return l;
}

// Produces a C aggregate initializer such as {0x00020400u, 0x0000u, 0x0000u, {0xC0, ...}} for the
// header. 128 bytes covers the longest possible output.
std::string guidInitializer(const GUID& g) {
    char out[128];
    std::snprintf(
        out, sizeof out,
        "{0x%08Xu, 0x%04Xu, 0x%04Xu, {0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X}}",
        static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3),
        g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return out;
}

// Emits a C file with a single static object laid out as a note record: name size, descriptor
// size, type, name and then the descriptor bytes. The section and aligned(4) attributes place it
// in its own 4-aligned section, and used keeps it from being discarded as unreferenced.
std::string noteSource(const std::vector<unsigned char>& descriptor, const std::string& from) {
    std::ostringstream out;
    // namesz 9 counts "Tessaril" and its NUL. The name field is 12 bytes so the descriptor starts
    // on a 4-byte boundary.
    out << "/* Generated by tessaril-typelib from " << from
        << ": the type library note (docs/type-library.md). */\n"
           "#include <stdint.h>\n\n"
           "struct tessaril_typelib_note {\n"
           "    uint32_t namesz;\n"
           "    uint32_t descsz;\n"
           "    uint32_t type;\n"
           "    char name[12];\n"
           "    unsigned char desc["
        << descriptor.size()
        << "];\n"
           "};\n\n"
           "__attribute__((section(\".note.tessaril.typelib\"), aligned(4), used))\n"
           "static const struct tessaril_typelib_note tessaril_typelib_note = {\n"
           "    9u,\n    "
        << descriptor.size() << "u,\n    " << Platform::TypeLib::kNoteType
        << "u,\n"
           "    \"Tessaril\",\n"
           "    {";
    // Writes twelve bytes per line. The trailing comma after the last byte is legal in a C
    // initializer.
    for (size_t i = 0; i < descriptor.size(); ++i) {
        out << (i % 12 == 0 ? "\n        " : " ");
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X,", descriptor[i]);
        out << byte;
    }
    out << "\n    },\n};\n";
    return out.str();
}

// Each name is pasted straight after the LIBID_, IID_ or CLSID_ prefix, so it must already be a
// valid C++ identifier. main passes the library read back from the descriptor, so the header
// matches what the runtime reader sees.
std::string headerSource(const Library& l, const std::string& from) {
    std::ostringstream out;
    out << "#pragma once\n// Generated by tessaril-typelib from " << from
        << ": the GUIDs of the type library " << Platform::toUtf8(l.name)
        << ".\n#include \"win32/WinTypes.h\"\n\n";
    out << "inline constexpr GUID LIBID_" << Platform::toUtf8(l.name) << " = " << guidInitializer(l.libid)
        << ";\n";
    for (const Interface& i : l.interfaces) {
        out << "inline constexpr IID IID_" << Platform::toUtf8(i.name) << " = " << guidInitializer(i.iid)
            << ";\n";
    }
    for (const CoClass& c : l.coclasses) {
        out << "inline constexpr CLSID CLSID_" << Platform::toUtf8(c.name) << " = "
            << guidInitializer(c.clsid) << ";\n";
    }
    return out.str();
}

// The stream is closed before its state is checked, so a failure while flushing also reports
// "cannot write".
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) {
        fail("cannot write " + path);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tessaril-typelib DESCRIPTION.json NOTE.c HEADER.h\n";
        return 1;
    }
    try {
        // The whole file is read into memory and parsed with its explicit length, so the JSON
        // parse does not depend on a terminating NUL.
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            fail(std::string("cannot read ") + argv[1]);
        }
        std::stringstream content;
        content << in.rdbuf();
        const std::string json = content.str();
        rapidjson::Document document;
        document.Parse(json.c_str(), json.size());
        if (document.HasParseError()) {
            fail("not JSON at offset " + std::to_string(document.GetErrorOffset()) + ": " +
                 rapidjson::GetParseError_En(document.GetParseError()));
        }
        // The description is serialized and then parsed back with the runtime's reader. Nothing is
        // written unless that reader accepts the bytes, and "why" carries its reason into the
        // message.
        const Library described = library(document);
        const std::vector<unsigned char> descriptor = Platform::TypeLib::serialize(described);
        Library checked;
        std::string why;
        if (Platform::TypeLib::parse(descriptor.data(), descriptor.size(), checked, why) !=
            Platform::TypeLib::Status::Ok) {
            fail("the library is not valid: " + why);
        }
        // Only the file name goes into the generated comments, so they do not depend on the
        // directory the build runs in.
        const std::string from = std::filesystem::path(argv[1]).filename().string();
        // The note is written before the header. If the header write fails, the note file has
        // already been replaced.
        writeFile(argv[2], noteSource(descriptor, from));
        writeFile(argv[3], headerSource(checked, from));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tessaril-typelib: " << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
}
