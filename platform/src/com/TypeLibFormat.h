#pragma once
// The type library's bytes (docs/type-library.md): the model of one library,
// its writer and its reader. The reader accepts exactly what the writer
// makes from a valid model (every field checked, nothing left over), so a
// note that parses writes back to the same bytes. Used by the runtime
// (LoadTypeLib), by the build's type-library compiler and by the fuzz
// target; it needs nothing of the runtime.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "win32/OleAuto.h"

namespace Platform::TypeLib {

// The note that carries a library: name "Tessaril", this type.
constexpr uint32_t kNoteType = 2;
constexpr uint32_t kFormat = 1;

struct Param {
    std::wstring name;
    VARTYPE type = VT_EMPTY; // VT_BYREF | base for an [out] parameter
    uint16_t flags = 0;      // PARAMFLAG_FIN, _FOUT, _FRETVAL
};

struct Function {
    MEMBERID dispid = 0;
    uint16_t invokeKind = INVOKE_FUNC; // one INVOKEKIND
    VARTYPE result = VT_HRESULT;
    std::wstring name;
    std::wstring help;
    std::vector<Param> params;
};

struct Interface {
    GUID iid{};
    GUID parent{}; // IID_IDispatch
    uint16_t typeFlags = 0;
    std::wstring name;
    std::wstring help;
    std::vector<Function> functions; // vtable order after IDispatch's slots
};

struct CoClass {
    GUID clsid{};
    uint16_t typeFlags = 0;
    uint16_t defaultInterface = 0; // index into Library::interfaces
    std::wstring name;
    std::wstring help;
};

struct Library {
    GUID libid{};
    uint16_t major = 0;
    uint16_t minor = 0;
    LCID lcid = 0;
    uint16_t flags = 0; // LIBFLAGS
    std::wstring name;
    std::wstring help;
    std::vector<Interface> interfaces;
    std::vector<CoClass> coclasses;
};

enum class Status {
    Ok,
    UnsupportedFormat, // a descriptor of another format
    Malformed,
};

// The note's descriptor for `library` (format, length, record, padding).
// The model is written as it is: parse the result to check it.
std::vector<unsigned char> serialize(const Library& library);

// Reads a note's descriptor. On failure `why` says what is wrong.
Status parse(const unsigned char* data, size_t size, Library& library, std::string& why);

// Names compare without regard to case (ASCII letters: names are
// identifiers).
bool sameName(const std::wstring& a, const std::wstring& b) noexcept;

} // namespace Platform::TypeLib
