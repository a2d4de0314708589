// ITypeInfo::Invoke once the member is found: the DISPPARAMS become the
// member's declared arguments, and the member's vtable slot (after
// IDispatch's seven) is called through libffi with the declared signature
// (the instance, then each parameter, an HRESULT back).
//
// Arguments. rgvarg holds them last first, the named ones first of all; a
// named argument's DISPID is its parameter's position. A property put takes
// its value as the one named argument DISPID_PROPERTYPUT. Every parameter
// but a [retval] must be given (DISP_E_BADPARAMCOUNT otherwise); a named
// argument for no parameter, for one given by position, or twice gives
// DISP_E_PARAMNOTFOUND. Conversions, failing with DISP_E_TYPEMISMATCH (or
// DISP_E_OVERFLOW for a value out of the range) and *argumentError set to
// the argument's index in rgvarg:
//   [in] VARIANT        the VARIANT exactly as given
//   [in] a number type  VT_EMPTY (0), VT_I2, VT_I4, VT_INT, VT_I8, VT_UI4,
//                       VT_UINT, VT_UI8, VT_R8 (rounded half to even),
//                       VT_BOOL, each also by reference
//   [in] VARIANT_BOOL   any of these, non-zero giving VARIANT_TRUE
//   [in] BSTR           VT_BSTR (by reference too), VT_EMPTY as a null BSTR
//   [in] IDispatch*     VT_DISPATCH (by reference too)
//   [in] IUnknown*      VT_UNKNOWN or VT_DISPATCH (by reference too)
//   [out], [in, out]    VT_BYREF of exactly the declared type, not null
// Nothing is allocated for the call: the member borrows what the caller
// owns. The [retval] comes back in *result (VT_ of its type, or the VARIANT
// itself); without a result it is freed. A failing HRESULT of the member
// gives DISP_E_EXCEPTION with the HRESULT in the EXCEPINFO's scode, and any
// retval the member left is freed.
#include <ffi.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "com/TypeLibObjects.h"

namespace Platform::TypeLib {

namespace {

constexpr size_t kDispatchSlots = 7;

// One argument's value as the callee receives it.
struct Slot {
    union {
        int16_t i2;
        int32_t i4;
        uint32_t ui4;
        int64_t i8;
        uint64_t ui8;
        double r8;
        void* pointer;
    } value{};
    VARIANT variant{}; // a VARIANT by value, or a [retval] VARIANT
    union {
        int16_t i2;
        int32_t i4;
        uint32_t ui4;
        int64_t i8;
        uint64_t ui8;
        double r8;
        void* pointer;
    } retval{}; // a [retval] scalar
};

// A number read from a VARIANT: exact integers stay integers.
struct Number {
    enum { Signed, Unsigned, Real } kind = Signed;
    int64_t s = 0;
    uint64_t u = 0;
    double r = 0;
};

// The VARIANT a by-reference VARIANT points at, or the value itself.
// Null for a null reference.
const VARIANT* dereferenced(const VARIANT& v) {
    if (v.vt == (VT_BYREF | VT_VARIANT)) {
        const VARIANT* inner = v.pvarVal;
        if (inner == nullptr || (inner->vt & VT_BYREF) != 0) {
            return nullptr;
        }
        return inner;
    }
    return &v;
}

HRESULT numberOf(const VARIANT& source, Number& n) {
    const VARIANT* v = dereferenced(source);
    if (v == nullptr) {
        return DISP_E_TYPEMISMATCH;
    }
    const bool byRef = (v->vt & VT_BYREF) != 0;
    if (byRef && v->byref == nullptr) {
        return DISP_E_TYPEMISMATCH;
    }
    const void* p = byRef ? v->byref : static_cast<const void*>(&v->llVal);
    // Reads the value as a `T` into the member of its kind.
    const auto take = [p, &n](auto value) {
        std::memcpy(&value, p, sizeof value);
        using T = decltype(value);
        if constexpr (std::is_floating_point_v<T>) {
            n.kind = Number::Real;
            n.r = value;
        } else if constexpr (std::is_signed_v<T>) {
            n.kind = Number::Signed;
            n.s = value;
        } else {
            n.kind = Number::Unsigned;
            n.u = value;
        }
        return S_OK;
    };
    switch (v->vt & ~VT_BYREF) {
    case VT_EMPTY:
        if (byRef) {
            return DISP_E_TYPEMISMATCH;
        }
        n = Number{};
        return S_OK;
    case VT_I2:
    case VT_BOOL:
        return take(int16_t{});
    case VT_I4:
    case VT_INT:
        return take(int32_t{});
    case VT_I8:
        return take(int64_t{});
    case VT_UI4:
    case VT_UINT:
        return take(uint32_t{});
    case VT_UI8:
        return take(uint64_t{});
    case VT_R8:
        return take(double{});
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// `n` as a signed integer within [low, high].
HRESULT signedIn(const Number& n, int64_t low, int64_t high, int64_t& out) {
    switch (n.kind) {
    case Number::Signed:
        out = n.s;
        break;
    case Number::Unsigned:
        if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return DISP_E_OVERFLOW;
        }
        out = static_cast<int64_t>(n.u);
        break;
    case Number::Real: {
        const double rounded = std::nearbyint(n.r); // the default mode: half to even
        if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) {
            return DISP_E_OVERFLOW;
        }
        out = static_cast<int64_t>(rounded);
        break;
    }
    }
    return out < low || out > high ? DISP_E_OVERFLOW : S_OK;
}

HRESULT unsignedIn(const Number& n, uint64_t high, uint64_t& out) {
    switch (n.kind) {
    case Number::Signed:
        if (n.s < 0) {
            return DISP_E_OVERFLOW;
        }
        out = static_cast<uint64_t>(n.s);
        break;
    case Number::Unsigned:
        out = n.u;
        break;
    case Number::Real: {
        const double rounded = std::nearbyint(n.r);
        if (!(rounded >= 0.0 && rounded < 18446744073709551616.0)) {
            return DISP_E_OVERFLOW;
        }
        out = static_cast<uint64_t>(rounded);
        break;
    }
    }
    return out > high ? DISP_E_OVERFLOW : S_OK;
}

// An interface pointer or BSTR of type `vt` from `source` (by reference too).
HRESULT pointerOf(const VARIANT& source, VARTYPE vt, void*& out) {
    const VARIANT* v = dereferenced(source);
    if (v == nullptr) {
        return DISP_E_TYPEMISMATCH;
    }
    const auto base = static_cast<VARTYPE>(v->vt & ~VT_BYREF);
    const bool accepted =
        base == vt || (vt == VT_UNKNOWN && base == VT_DISPATCH) || (vt == VT_BSTR && v->vt == VT_EMPTY);
    if (!accepted) {
        return DISP_E_TYPEMISMATCH;
    }
    if (v->vt == VT_EMPTY) {
        out = nullptr;
    } else if ((v->vt & VT_BYREF) != 0) {
        if (v->byref == nullptr) {
            return DISP_E_TYPEMISMATCH;
        }
        std::memcpy(&out, v->byref, sizeof out);
    } else {
        out = v->byref;
    }
    return S_OK;
}

// Converts an [in] argument to the declared type.
HRESULT convertIn(const VARIANT& source, VARTYPE type, Slot& slot, ffi_type*& ffiType,
                  ffi_type* variantType) {
    if (type == VT_VARIANT) {
        slot.variant = source;
        ffiType = variantType;
        return S_OK;
    }
    if (type == VT_BSTR || type == VT_DISPATCH || type == VT_UNKNOWN) {
        ffiType = &ffi_type_pointer;
        return pointerOf(source, type, slot.value.pointer);
    }
    Number n;
    if (const HRESULT hr = numberOf(source, n); FAILED(hr)) {
        return hr;
    }
    int64_t s = 0;
    uint64_t u = 0;
    HRESULT hr = S_OK;
    switch (type) {
    case VT_I2:
        hr = signedIn(n, INT16_MIN, INT16_MAX, s);
        slot.value.i2 = static_cast<int16_t>(s);
        ffiType = &ffi_type_sint16;
        break;
    case VT_I4:
    case VT_INT:
        hr = signedIn(n, INT32_MIN, INT32_MAX, s);
        slot.value.i4 = static_cast<int32_t>(s);
        ffiType = &ffi_type_sint32;
        break;
    case VT_I8:
        hr = signedIn(n, INT64_MIN, INT64_MAX, s);
        slot.value.i8 = s;
        ffiType = &ffi_type_sint64;
        break;
    case VT_UI4:
    case VT_UINT:
        hr = unsignedIn(n, UINT32_MAX, u);
        slot.value.ui4 = static_cast<uint32_t>(u);
        ffiType = &ffi_type_uint32;
        break;
    case VT_UI8:
        hr = unsignedIn(n, UINT64_MAX, u);
        slot.value.ui8 = u;
        ffiType = &ffi_type_uint64;
        break;
    case VT_R8:
        slot.value.r8 = n.kind == Number::Real       ? n.r
                        : n.kind == Number::Unsigned ? static_cast<double>(n.u)
                                                     : static_cast<double>(n.s);
        ffiType = &ffi_type_double;
        break;
    case VT_BOOL: {
        const bool set = n.kind == Number::Real ? n.r != 0 : n.kind == Number::Unsigned ? n.u != 0 : n.s != 0;
        slot.value.i2 = set ? VARIANT_TRUE : VARIANT_FALSE;
        ffiType = &ffi_type_sint16;
        break;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
    return hr;
}

// Frees what a [retval] of type `base` holds.
void freeRetval(VARTYPE base, Slot& slot) {
    if (base == VT_VARIANT) {
        VariantClear(&slot.variant);
    } else if (base == VT_BSTR) {
        SysFreeString(static_cast<BSTR>(slot.retval.pointer));
    } else if ((base == VT_DISPATCH || base == VT_UNKNOWN) && slot.retval.pointer != nullptr) {
        static_cast<IUnknown*>(slot.retval.pointer)->Release();
    }
    slot.retval.pointer = nullptr;
}

void storeRetval(VARTYPE base, Slot& slot, VARIANT* result) {
    if (base == VT_VARIANT) {
        *result = slot.variant;
        return;
    }
    VariantInit(result);
    result->vt = base;
    switch (base) {
    case VT_I2:
    case VT_BOOL:
        result->iVal = slot.retval.i2;
        break;
    case VT_I4:
    case VT_INT:
    case VT_UI4:
    case VT_UINT:
        result->lVal = slot.retval.i4;
        break;
    case VT_I8:
    case VT_UI8:
        result->llVal = slot.retval.i8;
        break;
    case VT_R8:
        result->dblVal = slot.retval.r8;
        break;
    default:
        result->byref = slot.retval.pointer;
        break;
    }
}

} // namespace

HRESULT invokeFunction(const Interface& iface, size_t function, void* instance, WORD flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                       UINT* argumentError) noexcept {
    try {
        const Function& f = iface.functions[function];
        const bool hasRetval = !f.params.empty() && (f.params.back().flags & PARAMFLAG_FRETVAL) != 0;
        const size_t given = f.params.size() - (hasRetval ? 1 : 0);
        const UINT cArgs = params->cArgs;
        const UINT cNamed = params->cNamedArgs;
        if (cNamed > cArgs || (cArgs > 0 && params->rgvarg == nullptr) ||
            (cNamed > 0 && params->rgdispidNamedArgs == nullptr)) {
            return E_INVALIDARG;
        }
        const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
        if (put && (cNamed != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)) {
            return DISP_E_PARAMNOTFOUND;
        }
        if (cArgs != given) {
            return DISP_E_BADPARAMCOUNT;
        }
        // Which rgvarg entry gives each parameter.
        const size_t positional = cArgs - cNamed;
        std::vector<size_t> source(given, SIZE_MAX);
        for (size_t p = 0; p < positional; ++p) {
            source[p] = cArgs - 1 - p;
        }
        for (size_t j = 0; j < cNamed; ++j) {
            const DISPID id = params->rgdispidNamedArgs[j];
            const size_t p = id == DISPID_PROPERTYPUT && put ? given - 1 : static_cast<size_t>(id);
            if ((id < 0 && !(id == DISPID_PROPERTYPUT && put)) || p >= given || source[p] != SIZE_MAX) {
                return DISP_E_PARAMNOTFOUND;
            }
            source[p] = j;
        }

        // VARIANT by value: 24 bytes, eight-byte aligned, in memory.
        ffi_type* variantElements[] = {&ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16,
                                       &ffi_type_uint64, &ffi_type_uint64, nullptr};
        ffi_type variantType{};
        variantType.type = FFI_TYPE_STRUCT;
        variantType.elements = variantElements;

        std::vector<Slot> slots(f.params.size());
        std::vector<ffi_type*> types(f.params.size() + 1, &ffi_type_pointer);
        std::vector<void*> values(f.params.size() + 1, nullptr);
        values[0] = &instance;
        for (size_t p = 0; p < f.params.size(); ++p) {
            const Param& param = f.params[p];
            Slot& slot = slots[p];
            const auto base = static_cast<VARTYPE>(param.type & ~VT_BYREF);
            if ((param.flags & PARAMFLAG_FRETVAL) != 0) {
                // The callee writes it: a pointer to storage of ours.
                slot.value.pointer =
                    base == VT_VARIANT ? static_cast<void*>(&slot.variant) : static_cast<void*>(&slot.retval);
                values[p + 1] = &slot.value;
                continue;
            }
            const VARIANT& arg = params->rgvarg[source[p]];
            HRESULT hr = S_OK;
            if ((param.flags & PARAMFLAG_FOUT) != 0) {
                if (arg.vt != param.type || arg.byref == nullptr) {
                    hr = DISP_E_TYPEMISMATCH;
                }
                slot.value.pointer = arg.byref;
            } else {
                hr = convertIn(arg, param.type, slot, types[p + 1], &variantType);
            }
            if (FAILED(hr)) {
                if (argumentError != nullptr) {
                    *argumentError = static_cast<UINT>(source[p]);
                }
                return hr;
            }
            values[p + 1] = types[p + 1] == &variantType ? static_cast<void*>(&slot.variant)
                                                         : static_cast<void*>(&slot.value);
        }

        ffi_cif cif;
        if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(types.size()), &ffi_type_sint32,
                         types.data()) != FFI_OK) {
            return E_UNEXPECTED;
        }
        void* const* vtable = *static_cast<void* const* const*>(instance);
        void* const slotAddress = vtable[kDispatchSlots + function];
        ffi_arg returned = 0;
        ffi_call(&cif, reinterpret_cast<void (*)()>(slotAddress), &returned, values.data());
        const auto hr = static_cast<HRESULT>(static_cast<int32_t>(returned));

        const VARTYPE retvalBase = hasRetval ? static_cast<VARTYPE>(f.params.back().type & ~VT_BYREF)
                                             : static_cast<VARTYPE>(VT_EMPTY);
        if (FAILED(hr)) {
            if (hasRetval) {
                freeRetval(retvalBase, slots.back());
            }
            if (exception != nullptr) {
                std::memset(exception, 0, sizeof *exception);
                exception->scode = hr;
            }
            return DISP_E_EXCEPTION;
        }
        if (result != nullptr) {
            if (hasRetval) {
                storeRetval(retvalBase, slots.back(), result);
            } else {
                VariantInit(result);
            }
        } else if (hasRetval) {
            freeRetval(retvalBase, slots.back());
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

} // namespace Platform::TypeLib
