#pragma once
// The classes and type libraries the runtime answers itself: activation
// finds the classes before it looks for a registration, in any apartment,
// with no server to load; LoadRegTypeLib finds the libraries before it looks
// for a registration, as those Windows registers itself. The facilities that
// implement them (desktop/, network/) lie above com/ and register them here,
// each with a registrar at namespace scope of its own source, so com/ never
// calls up into them.
#include <memory>

#include "com/TypeLibFormat.h"
#include "win32/Atl.h"
#include "win32/Com.h"

namespace Platform::Com {

// The class object of a built-in class, or null. The table keeps one
// reference on it for the life of the process.
IClassFactory* builtInClassFactory(REFCLSID clsid) noexcept;

// The built-in type library `libid` when its version answers a request for
// major.minor (the same major, a minor at least `minor`), else null.
std::shared_ptr<const TypeLib::Library> builtInTypeLibrary(REFGUID libid, WORD major, WORD minor);

// Registers the class of `entry` (OBJECT_ENTRY of a class on
// ATL::CComCoClass) while the runtime loads: define one at namespace scope.
// Its class object is made then and kept for the life of the process.
// Registration ends before the first lookup, so lookups take no lock.
struct BuiltInClass {
    explicit BuiltInClass(const ATL::AtlObjectMapEntry& entry) noexcept;
};

// Registers the type library `libid` of version major.minor, which `make`
// describes (called on each lookup that answers it), as BuiltInClass does.
struct BuiltInTypeLibrary {
    using Make = std::shared_ptr<const TypeLib::Library> (*)();
    BuiltInTypeLibrary(const GUID& libid, WORD major, WORD minor, Make make) noexcept;
};

} // namespace Platform::Com
