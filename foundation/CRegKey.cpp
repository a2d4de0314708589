#include "foundation/CRegKey.h"

#include <cstring>
#include <cwchar>
#include <limits>
#include <new>
#include <string_view>

#include "foundation/CLogger.h"
#include "win32/Com.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

// String values cross the raw QueryValue/SetValue pair as UTF-16LE bytes, the
// registry's own form, while callers hold wchar_t text (4 bytes here). The
// typed string operations therefore convert through a scratch buffer, and the
// counts they report are UTF-16 units, which equal characters except for
// characters outside the Basic Multilingual Plane (two units, one wchar_t).
namespace Halvard {
namespace internal {

namespace {

// Source name for every CLogger entry from this file.
constexpr const wchar_t* kLogSource = L"Registry\\CRegKey";
// Halvard level 3 reaches the process log as a warning.
constexpr DWORD kWarningLevel = 3;
constexpr DWORD kErrorLevel = 2;
// Only these flags of an access mask are kept, so deletes and child opens act in the same 32- or
// 64-bit view the key was opened in.
constexpr DWORD kViewBits = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
// A string of n units takes 2n bytes; every size conversion here divides or multiplies by this.
constexpr size_t kUnit = 2; // bytes of one UTF-16 unit

using DeleteKeyExFunction = LSTATUS (*)(HKEY, LPCWSTR, REGSAM, DWORD) noexcept;

// Looked up once per process; every thread that gets here first computes the
// same answer, and the static's guard makes that a single store.
DeleteKeyExFunction deleteKeyEx() {
    // GetModuleHandleW finds Advapi32 only if it is already loaded. When it is absent, or lacks
    // the export, the result is null and DeleteSubKey falls back to RegDeleteKeyW, which takes no
    // view bits.
    static const DeleteKeyExFunction function = []() -> DeleteKeyExFunction {
        const HMODULE module = GetModuleHandleW(L"Advapi32.dll");
        return module == nullptr ? nullptr
                                 : Platform::procAddress<DeleteKeyExFunction>(module, "RegDeleteKeyExW");
    }();
    return function;
}

const wchar_t* printable(LPCWSTR name) {
    // A null name addresses the key's default value, so the logs print a placeholder instead of
    // dereferencing it.
    return name == nullptr ? L"(default)" : name;
}

// Little-endian assembly: bytes 0x41, 0x00 at unit 0 give 0x0041. Each byte is first widened as
// uint8_t so a negative char cannot sign-extend into the high bits.
uint16_t unitAt(const std::string& bytes, size_t index) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[index * kUnit]) |
                                 static_cast<uint8_t>(bytes[index * kUnit + 1]) << 8);
}

// Converts `bytes` UTF-16LE bytes to wchar_t text in `out` (room for `capacity`
// characters); the text needs no more characters than it has units.
void toWide(const std::string& bytes, size_t count, LPWSTR out, size_t capacity) {
    PlatformUtf16LeToWide(reinterpret_cast<const unsigned char*>(bytes.data()), count, out, capacity);
}

// A caller-side character count in bytes of UTF-16, clamped so it fits a ULONG.
ULONG bufferBytes(ULONG chars) {
    constexpr ULONG kLimit = std::numeric_limits<ULONG>::max() / kUnit;
    // Keeps the byte count within a ULONG: 10 chars give 20 bytes, while any count above
    // 2147483647 is clamped and gives 4294967294.
    return (chars > kLimit ? kLimit : chars) * static_cast<ULONG>(kUnit);
}

} // namespace

CRegKeyImpl::CRegKeyImpl() noexcept = default;

CRegKeyImpl::~CRegKeyImpl() {
    // Releasing here frees the handle and applies delete-on-close for owners that never called
    // Close.
    CRegKeyImpl::Close();
}

DWORD CRegKeyImpl::QueryValue(LPCWSTR name, DWORD* type, void* data, ULONG* size) {
    // Pointers are passed on untouched. Null data with a size pointer asks only for the size, and
    // a size smaller than the value makes the registry return ERROR_MORE_DATA with the needed
    // size.
    return static_cast<DWORD>(RegQueryValueExW(m_key, name, nullptr, type, static_cast<LPBYTE>(data), size));
}

DWORD CRegKeyImpl::SetValue(LPCWSTR name, DWORD type, const void* data, ULONG size) {
    // Zero-length values cannot be written this way. SetStringValue always includes its NUL, so
    // even an empty string arrives with 2 bytes.
    if (data == nullptr || size == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<DWORD>(RegSetValueExW(m_key, name, 0, type, static_cast<const BYTE*>(data), size));
}

DWORD CRegKeyImpl::SetGUIDValue(LPCWSTR name, REFGUID guid) {
    wchar_t text[64] = {};
    // The braced text form of a GUID is 38 characters plus a NUL, well within 64; StringFromGUID2
    // returns 0 only when the text does not fit.
    if (StringFromGUID2(guid, text, 64) == 0) {
        return ERROR_INVALID_DATA;
    }
    return SetStringValue(name, text, REG_SZ);
}

DWORD CRegKeyImpl::SetBinaryValue(LPCWSTR name, const void* data, ULONG size) {
    // These typed setters go through the virtual SetValue, so an overriding impl stores them its
    // own way too.
    return SetValue(name, REG_BINARY, data, size);
}

DWORD CRegKeyImpl::SetDWORDValue(LPCWSTR name, DWORD value) {
    return SetValue(name, REG_DWORD, &value, sizeof(value));
}

DWORD CRegKeyImpl::SetQWORDValue(LPCWSTR name, ULONGLONG value) {
    return SetValue(name, REG_QWORD, &value, sizeof(value));
}

DWORD CRegKeyImpl::SetStringValue(LPCWSTR name, LPCWSTR value, DWORD type) {
    // A null text is refused and logged rather than stored as an empty value.
    if (value == nullptr) {
        CLogger::LogHere(kErrorLevel, kLogSource, L"Null text for value \"%ls\".", printable(name));
        return ERROR_INVALID_DATA;
    }
    try {
        // The view includes the terminating NUL, which is stored with the text.
        const std::string bytes = Platform::toUtf16Le(std::wstring_view(value, std::wcslen(value) + 1));
        // A wchar_t text of more than about 2^31 units would convert to more bytes than the ULONG
        // size can carry.
        if (bytes.size() > std::numeric_limits<ULONG>::max()) {
            return ERROR_INVALID_PARAMETER;
        }
        return SetValue(name, type, bytes.data(), static_cast<ULONG>(bytes.size()));
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

DWORD CRegKeyImpl::SetMultiStringValue(LPCWSTR name, LPCWSTR value) {
    if (value == nullptr) {
        CLogger::LogHere(kErrorLevel, kLogSource, L"Null string list for value \"%ls\".", printable(name));
        return ERROR_INVALID_DATA;
    }
    // Every string with its NUL, then the empty string that ends the list.
    size_t units = 0;
    // Walks the list to its empty string: "a\0bc\0\0" gives lengths 1, 2 and 0, so units becomes
    // 2, 5 and then 6. An empty list "\0" gives 1 unit, which is 2 bytes.
    for (;;) {
        const size_t length = std::wcslen(value + units);
        units += length + 1;
        if (length == 0) {
            break;
        }
    }
    try {
        const std::string bytes = Platform::toUtf16Le(std::wstring_view(value, units));
        if (bytes.size() > std::numeric_limits<ULONG>::max()) {
            return ERROR_INVALID_PARAMETER;
        }
        return SetValue(name, REG_MULTI_SZ, bytes.data(), static_cast<ULONG>(bytes.size()));
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

DWORD CRegKeyImpl::QueryGUIDValue(LPCWSTR name, GUID& guid) {
    // Reset first, so every failure leaves the caller with an all-zero GUID.
    guid = GUID{};
    wchar_t text[64] = {};
    // A stored text longer than 63 characters does not fit, and the registry's ERROR_MORE_DATA is
    // returned unchanged.
    ULONG chars = 64;
    const DWORD result = QueryStringValue(name, text, &chars);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // CLSIDFromString also accepts names that are not braced GUID text, so the leading brace is
    // required; its failures are negative HRESULTs.
    if (text[0] != L'{' || CLSIDFromString(text, &guid) < 0) {
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

DWORD CRegKeyImpl::QueryBinaryValue(LPCWSTR name, void* data, ULONG* size) {
    if (m_key == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = REG_NONE;
    const DWORD result = QueryValue(name, &type, data, size);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // The bytes are already in the caller's buffer when the type check fails with
    // ERROR_INVALID_DATA.
    return type == REG_BINARY ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD CRegKeyImpl::QueryDWORDValue(LPCWSTR name, DWORD& value) {
    if (m_key == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = REG_NONE;
    // Offering only 4 bytes makes a larger stored value fail with ERROR_MORE_DATA instead of
    // overrunning the variable.
    ULONG size = sizeof(value);
    const DWORD result = QueryValue(name, &type, &value, &size);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // A shorter value would leave part of the caller's variable stale.
    return type == REG_DWORD && size == sizeof(value) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD CRegKeyImpl::QueryQWORDValue(LPCWSTR name, ULONGLONG& value) {
    if (m_key == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = REG_NONE;
    ULONG size = sizeof(value);
    const DWORD result = QueryValue(name, &type, &value, &size);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // Same rule as for DWORD: the value must be REG_QWORD and exactly 8 bytes.
    return type == REG_QWORD && size == sizeof(value) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD CRegKeyImpl::QueryStringValue(LPCWSTR name, std::wstring& value) {
    ULONG chars = 0;
    // The size-only call returns units including the NUL, so "hi" yields 3.
    DWORD result = QueryStringValue(name, nullptr, &chars);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    try {
        // Room for at least the NUL, so an empty value can be answered.
        std::wstring buffer(chars == 0 ? 1 : chars, L'\0');
        // The buffer's length is passed as its capacity; if the value grew between the two
        // queries, the second one's error is returned.
        chars = static_cast<ULONG>(buffer.size());
        result = QueryStringValue(name, buffer.data(), &chars);
        if (result != ERROR_SUCCESS) {
            return result;
        }
        // Copying through c_str drops the terminator and anything after an embedded NUL.
        value.assign(buffer.c_str());
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    return ERROR_SUCCESS;
}

// Two modes. With a null value it only measures, setting *chars to the units the value needs. With
// a buffer it reads at most *chars characters and converts them from UTF-16LE.
DWORD CRegKeyImpl::QueryStringValue(LPCWSTR name, LPWSTR value, ULONG* chars) {
    if (m_key == nullptr || chars == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const ULONG capacity = *chars;
    *chars = 0;
    try {
        // The measuring mode allocates nothing and passes null data, so the registry reports only
        // the size.
        std::string bytes(value == nullptr ? 0 : bufferBytes(capacity), '\0');
        DWORD type = REG_NONE;
        ULONG size = static_cast<ULONG>(bytes.size());
        const DWORD result = QueryValue(name, &type, value == nullptr ? nullptr : bytes.data(), &size);
        if (result != ERROR_SUCCESS) {
            return result;
        }
        // REG_EXPAND_SZ text is returned as stored, with its variables left unexpanded.
        if (type != REG_SZ && type != REG_EXPAND_SZ) {
            return ERROR_INVALID_DATA;
        }
        if (value != nullptr) {
            // An empty stored value reads as the empty string, provided the caller gave room for
            // at least one character.
            if (size == 0) {
                if (capacity > 0) {
                    value[0] = L'\0';
                }
                return ERROR_SUCCESS;
            }
            const size_t units = size / kUnit;
            // Rejects an odd byte count, a size beyond the scratch buffer, or a last unit that is
            // not NUL. For example, 6 bytes hold 3 units, and unit 2 must be 0.
            if (size % kUnit != 0 || size > bytes.size() || unitAt(bytes, units - 1) != 0) {
                CLogger::LogHere(kErrorLevel, kLogSource,
                                 L"Value \"%ls\" is not a terminated string (%lu bytes).", printable(name),
                                 size);
                return ERROR_INVALID_DATA;
            }
            toWide(bytes, size, value, capacity);
        }
        *chars = size / static_cast<ULONG>(kUnit);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

DWORD CRegKeyImpl::QueryMultiStringValue(LPCWSTR name, LPWSTR value, ULONG* chars) {
    if (m_key == nullptr || chars == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // Even an empty list needs 2 characters for its two NULs.
    if (value != nullptr && *chars < 2) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    const ULONG capacity = *chars;
    *chars = 0;
    try {
        std::string bytes(value == nullptr ? 0 : bufferBytes(capacity), '\0');
        DWORD type = REG_NONE;
        ULONG size = static_cast<ULONG>(bytes.size());
        const DWORD result = QueryValue(name, &type, value == nullptr ? nullptr : bytes.data(), &size);
        if (result != ERROR_SUCCESS) {
            return result;
        }
        if (type != REG_MULTI_SZ) {
            return ERROR_INVALID_DATA;
        }
        if (value != nullptr) {
            const size_t units = size / kUnit;
            // The last two units must both be NUL; a value of exactly 2 bytes, a single NUL, is
            // accepted as an empty list. For "a\0\0", 6 bytes give units 1 and 2, and both must be
            // 0.
            if (size % kUnit != 0 || size < kUnit || size > bytes.size() || unitAt(bytes, units - 1) != 0 ||
                (size >= 2 * kUnit && unitAt(bytes, units - 2) != 0)) {
                CLogger::LogHere(kErrorLevel, kLogSource,
                                 L"Value \"%ls\" is not a terminated string list (%lu bytes).",
                                 printable(name), size);
                return ERROR_INVALID_DATA;
            }
            toWide(bytes, size, value, capacity);
        }
        *chars = size / static_cast<ULONG>(kUnit);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

DWORD CRegKeyImpl::GetKeySecurity(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                                  LPDWORD size) {
    // Only the size pointer is required; a null descriptor is passed on, so the registry can
    // report the size it needs.
    if (m_key == nullptr || size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<DWORD>(RegGetKeySecurity(m_key, information, descriptor, size));
}

DWORD CRegKeyImpl::SetKeySecurity(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor) {
    if (m_key == nullptr || descriptor == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<DWORD>(RegSetKeySecurity(m_key, information, descriptor));
}

// Closes any earlier handle first and returns that close's result, so a successful open can still
// report a failing close. The old key's delete-on-close flag is cleared and never carries over.
DWORD CRegKeyImpl::adopt(HKEY key, REGSAM access) {
    const DWORD result = Close();
    m_key = key;
    m_viewBits = access & kViewBits;
    m_deleteOnClose = FALSE;
    return result;
}

DWORD CRegKeyImpl::Create(HKEY parent, LPCWSTR subKey, LPWSTR keyClass, DWORD options, REGSAM access,
                          LPSECURITY_ATTRIBUTES securityAttributes, LPDWORD disposition) {
    DWORD created = 0;
    HKEY key = nullptr;
    const LSTATUS result =
        RegCreateKeyExW(parent, subKey, 0, keyClass, options, access, securityAttributes, &key, &created);
    // Written even when creation fails, in which case it reports the 0 set above.
    if (disposition != nullptr) {
        *disposition = created;
    }
    if (result != ERROR_SUCCESS) {
        return static_cast<DWORD>(result);
    }
    return adopt(key, access);
}

DWORD CRegKeyImpl::Open(HKEY parent, LPCWSTR subKey, REGSAM access) {
    HKEY key = nullptr;
    const LSTATUS result = RegOpenKeyExW(parent, subKey, 0, access, &key);
    if (result != ERROR_SUCCESS) {
        return static_cast<DWORD>(result);
    }
    return adopt(key, access);
}

// Closing a key that holds no handle succeeds and does nothing.
DWORD CRegKeyImpl::Close() {
    if (m_key == nullptr) {
        return ERROR_SUCCESS;
    }
    if (m_deleteOnClose) {
        // Removes the key's values and whole subtree through the open handle before releasing it;
        // the result is not checked.
        SHDeleteKeyW(m_key, L"");
        m_deleteOnClose = FALSE;
    }
    const LSTATUS result = RegCloseKey(m_key);
    m_key = nullptr;
    m_viewBits = 0;
    return static_cast<DWORD>(result);
}

DWORD CRegKeyImpl::Flush() {
    if (m_key == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<DWORD>(RegFlushKey(m_key));
}

// Hands the handle to the caller and drops delete-on-close, so neither Close nor the destructor
// will touch that key later.
HKEY CRegKeyImpl::Detach() {
    const HKEY key = m_key;
    m_key = nullptr;
    m_viewBits = 0;
    m_deleteOnClose = FALSE;
    return key;
}

// The handle arrives with no view bits, so later deletes and child opens use the default view.
void CRegKeyImpl::Attach(HKEY key) {
    m_key = key;
    m_viewBits = 0;
    m_deleteOnClose = FALSE;
}

DWORD CRegKeyImpl::EnumKey(DWORD index, LPWSTR name, LPDWORD chars, FILETIME* lastWriteTime) {
    if (m_key == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // A local FILETIME is supplied when the caller passes null, so callers may skip the time.
    FILETIME local{};
    return static_cast<DWORD>(RegEnumKeyExW(m_key, index, name, chars, nullptr, nullptr, nullptr,
                                            lastWriteTime == nullptr ? &local : lastWriteTime));
}

DWORD CRegKeyImpl::NotifyChangeKeyValue(BOOL watchSubtree, DWORD notifyFilter, HANDLE event,
                                        BOOL asynchronous) {
    if (m_key == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<DWORD>(
        ::RegNotifyChangeKeyValue(m_key, watchSubtree, notifyFilter, event, asynchronous));
}

DWORD CRegKeyImpl::DeleteSubKey(LPCWSTR subKey) {
    if (m_key == nullptr || subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // RegDeleteKeyExW is used when available, so the delete applies to the view the key was opened
    // in.
    const DeleteKeyExFunction function = deleteKeyEx();
    if (function != nullptr) {
        return static_cast<DWORD>(function(m_key, subKey, m_viewBits, 0));
    }
    return static_cast<DWORD>(RegDeleteKeyW(m_key, subKey));
}

DWORD CRegKeyImpl::RecurseDeleteKey(LPCWSTR subKey) {
    // A null subkey would open this key itself and empty it before the final
    // delete refused the null name.
    if (m_key == nullptr || subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    CRegKeyImpl child;
    // Read access lets the child's subkeys be enumerated and write access lets them be deleted, in
    // this key's view.
    DWORD result = child.Open(m_key, subKey, m_viewBits | KEY_READ | KEY_WRITE);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // Each pass deletes the child it found, so index 0 is always the next.
    for (;;) {
        // 256 characters hold any registry key name, which is at most 255 characters plus the NUL.
        wchar_t name[256];
        DWORD chars = 256;
        // Any enumeration error ends the loop, including running out of subkeys; the final
        // DeleteSubKey then reports whatever is left.
        if (child.EnumKey(0, name, &chars, nullptr) != ERROR_SUCCESS) {
            break;
        }
        // On this early return the child's destructor closes its handle.
        result = child.RecurseDeleteKey(name);
        if (result != ERROR_SUCCESS) {
            return result;
        }
    }
    // The child's handle is released before its own key is deleted.
    child.Close();
    return DeleteSubKey(subKey);
}

DWORD CRegKeyImpl::DeleteValue(LPCWSTR name) {
    if (m_key == nullptr || name == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<DWORD>(RegDeleteValueW(m_key, name));
}

// Always refuses with ERROR_ACCESS_DENIED after logging a warning, whatever the value of recurse.
DWORD CRegKeyImpl::GrantEveryoneFullAccess(bool recurse) {
    if (m_key == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    CLogger::LogHere(
        kWarningLevel, kLogSource,
        L"Granting full access to everyone%ls is not supported: the registry store keeps no per-key "
        L"access lists.",
        recurse ? L" (with subkeys)" : L"");
    return ERROR_ACCESS_DENIED;
}

void CRegKeyImpl::SetDeleteOnClose(BOOL deleteOnClose) {
    // The deletion happens in Close or the destructor; Detach, or replacing the handle through
    // Open or Create, cancels it.
    m_deleteOnClose = deleteOnClose;
}

BOOL CRegKeyImpl::GetDeleteOnClose() const {
    return m_deleteOnClose;
}

} // namespace internal

// By default each CRegKey gets its own plain impl.
CRegKey::CRegKey() : m_impl(std::make_shared<internal::CRegKeyImpl>()) {}

CRegKey::CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl)
    : m_impl(impl != nullptr ? std::move(impl) : std::make_shared<internal::CRegKeyImpl>()) {}

CRegKey::~CRegKey() {
    // Closes the impl's handle even while other holders of the same shared impl remain.
    Close();
}

// Each method here forwards to the impl unchanged; behaviour, including any overridden
// QueryValue/SetValue, lives in the impl.
DWORD CRegKey::QueryValue(LPCWSTR name, DWORD* type, void* data, ULONG* size) {
    return m_impl->QueryValue(name, type, data, size);
}
DWORD CRegKey::SetValue(LPCWSTR name, DWORD type, const void* data, ULONG size) {
    return m_impl->SetValue(name, type, data, size);
}
DWORD CRegKey::SetGUIDValue(LPCWSTR name, REFGUID guid) {
    return m_impl->SetGUIDValue(name, guid);
}
DWORD CRegKey::SetBinaryValue(LPCWSTR name, const void* data, ULONG size) {
    return m_impl->SetBinaryValue(name, data, size);
}
DWORD CRegKey::SetDWORDValue(LPCWSTR name, DWORD value) {
    return m_impl->SetDWORDValue(name, value);
}
DWORD CRegKey::SetQWORDValue(LPCWSTR name, ULONGLONG value) {
    return m_impl->SetQWORDValue(name, value);
}
DWORD CRegKey::SetStringValue(LPCWSTR name, LPCWSTR value, DWORD type) {
    return m_impl->SetStringValue(name, value, type);
}
DWORD CRegKey::SetMultiStringValue(LPCWSTR name, LPCWSTR value) {
    return m_impl->SetMultiStringValue(name, value);
}
DWORD CRegKey::QueryGUIDValue(LPCWSTR name, GUID& guid) {
    return m_impl->QueryGUIDValue(name, guid);
}
DWORD CRegKey::QueryBinaryValue(LPCWSTR name, void* data, ULONG* size) {
    return m_impl->QueryBinaryValue(name, data, size);
}
DWORD CRegKey::QueryDWORDValue(LPCWSTR name, DWORD& value) {
    return m_impl->QueryDWORDValue(name, value);
}
DWORD CRegKey::QueryQWORDValue(LPCWSTR name, ULONGLONG& value) {
    return m_impl->QueryQWORDValue(name, value);
}
DWORD CRegKey::QueryStringValue(LPCWSTR name, std::wstring& value) {
    return m_impl->QueryStringValue(name, value);
}
DWORD CRegKey::QueryStringValue(LPCWSTR name, LPWSTR value, ULONG* chars) {
    return m_impl->QueryStringValue(name, value, chars);
}
DWORD CRegKey::QueryMultiStringValue(LPCWSTR name, LPWSTR value, ULONG* chars) {
    return m_impl->QueryMultiStringValue(name, value, chars);
}
DWORD CRegKey::GetKeySecurity(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                              LPDWORD size) {
    return m_impl->GetKeySecurity(information, descriptor, size);
}
DWORD CRegKey::SetKeySecurity(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor) {
    return m_impl->SetKeySecurity(information, descriptor);
}
DWORD CRegKey::Create(HKEY parent, LPCWSTR subKey, LPWSTR keyClass, DWORD options, REGSAM access,
                      LPSECURITY_ATTRIBUTES securityAttributes, LPDWORD disposition) {
    return m_impl->Create(parent, subKey, keyClass, options, access, securityAttributes, disposition);
}
DWORD CRegKey::Open(HKEY parent, LPCWSTR subKey, REGSAM access) {
    return m_impl->Open(parent, subKey, access);
}
DWORD CRegKey::Flush() {
    return m_impl->Flush();
}
DWORD CRegKey::EnumKey(DWORD index, LPWSTR name, LPDWORD chars, FILETIME* lastWriteTime) {
    return m_impl->EnumKey(index, name, chars, lastWriteTime);
}
DWORD CRegKey::NotifyChangeKeyValue(BOOL watchSubtree, DWORD notifyFilter, HANDLE event, BOOL asynchronous) {
    return m_impl->NotifyChangeKeyValue(watchSubtree, notifyFilter, event, asynchronous);
}
DWORD CRegKey::DeleteSubKey(LPCWSTR subKey) {
    return m_impl->DeleteSubKey(subKey);
}
DWORD CRegKey::RecurseDeleteKey(LPCWSTR subKey) {
    return m_impl->RecurseDeleteKey(subKey);
}
DWORD CRegKey::DeleteValue(LPCWSTR name) {
    return m_impl->DeleteValue(name);
}
DWORD CRegKey::GrantEveryoneFullAccess(bool recurse) {
    return m_impl->GrantEveryoneFullAccess(recurse);
}

DWORD CRegKey::Close() {
    return m_impl->Close();
}
void CRegKey::Attach(HKEY key) {
    m_impl->Attach(key);
}
HKEY CRegKey::Detach() {
    return m_impl->Detach();
}
HKEY CRegKey::GetHandle() const {
    return m_impl->GetHandle();
}

} // namespace Halvard
