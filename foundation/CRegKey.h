#pragma once
// The registry key wrapper every component reads and writes its settings
// through. CRegKey is the interface callers hold; it forwards each operation
// to a shared internal::CRegKeyImpl, which owns the key handle and calls the
// registry. A key object has no lock: one thread uses it at a time.
//
// Every typed operation reaches the registry only through the implementation's
// virtual QueryValue and SetValue, so an implementation that overrides those
// two replaces the storage of every typed value (CObfuscatedRegKeyImpl).
// String data travels through them as UTF-16LE bytes, and string sizes and
// counts are in UTF-16 units, as they are in the registry itself.
//
// Results are Win32 codes: 0, a registry call's own code, or 87 (no key open,
// a required pointer is null), 13 (stored type differs from the typed query,
// malformed string data, GUID text not parseable, null text to a string
// setter), 122 (multi-string buffer under 2 characters), 14 (a conversion
// buffer cannot be allocated). Nothing throws, except a constructor that
// cannot allocate.
#include <memory>
#include <string>

#include "win32/Registry.h"
#include "win32/WinTypes.h"

namespace Halvard {

namespace internal {

class CRegKeyImpl {
public:
    CRegKeyImpl() noexcept;
    // Closes the key (deleting it first when delete-on-close is set).
    virtual ~CRegKeyImpl();
    CRegKeyImpl(const CRegKeyImpl&) = delete;
    CRegKeyImpl& operator=(const CRegKeyImpl&) = delete;

    // The raw value operations: the only way typed operations reach storage.
    // A null name is the key's default value.
    virtual DWORD QueryValue(LPCWSTR name, DWORD* type, void* data, ULONG* size);
    // 87 for null data or a size of 0.
    virtual DWORD SetValue(LPCWSTR name, DWORD type, const void* data, ULONG size);

    virtual DWORD SetGUIDValue(LPCWSTR name, REFGUID guid);
    virtual DWORD SetBinaryValue(LPCWSTR name, const void* data, ULONG size);
    virtual DWORD SetDWORDValue(LPCWSTR name, DWORD value);
    virtual DWORD SetQWORDValue(LPCWSTR name, ULONGLONG value);
    // Stores the text with its NUL; 13 for a null text.
    virtual DWORD SetStringValue(LPCWSTR name, LPCWSTR value, DWORD type = REG_SZ);
    // `value` is a list of NUL-terminated strings ended by an empty one.
    virtual DWORD SetMultiStringValue(LPCWSTR name, LPCWSTR value);
    // The GUID is zeroed first and written on success only.
    virtual DWORD QueryGUIDValue(LPCWSTR name, GUID& guid);
    // The typed queries read first and check the type afterwards: a value of
    // another type that fits has been copied when 13 comes back.
    virtual DWORD QueryBinaryValue(LPCWSTR name, void* data, ULONG* size);
    virtual DWORD QueryDWORDValue(LPCWSTR name, DWORD& value);
    virtual DWORD QueryQWORDValue(LPCWSTR name, ULONGLONG& value);
    // The text up to its first NUL; `value` is changed on success only.
    virtual DWORD QueryStringValue(LPCWSTR name, std::wstring& value);
    // `chars` is the buffer's capacity on entry; it is 0 after any failure,
    // else the UTF-16 units of the value including its NUL. A null buffer
    // asks for that count only. 234 when the buffer is too small.
    virtual DWORD QueryStringValue(LPCWSTR name, LPWSTR value, ULONG* chars);
    // As above for a list of strings ended by an empty one; 122 for a buffer
    // of fewer than 2 characters.
    virtual DWORD QueryMultiStringValue(LPCWSTR name, LPWSTR value, ULONG* chars);
    virtual DWORD GetKeySecurity(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                                 LPDWORD size);
    virtual DWORD SetKeySecurity(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor);
    // Create and Open close the key held before only once the new one is
    // open, so a failure leaves the old key open and usable. `disposition` is
    // written when given, also on failure (0 then).
    virtual DWORD Create(HKEY parent, LPCWSTR subKey, LPWSTR keyClass, DWORD options, REGSAM access,
                         LPSECURITY_ATTRIBUTES securityAttributes, LPDWORD disposition);
    virtual DWORD Open(HKEY parent, LPCWSTR subKey, REGSAM access);
    // 0 when no key is open.
    virtual DWORD Close();
    virtual DWORD Flush();
    // Hands the open handle to the caller, who closes it; the object is closed.
    virtual HKEY Detach();
    // Takes over an open handle. Does not close a key held before: close first.
    virtual void Attach(HKEY key);
    // `lastWriteTime` may be null.
    virtual DWORD EnumKey(DWORD index, LPWSTR name, LPDWORD chars, FILETIME* lastWriteTime);
    virtual DWORD NotifyChangeKeyValue(BOOL watchSubtree, DWORD notifyFilter, HANDLE event,
                                       BOOL asynchronous);
    // Deletes a subkey without subkeys, in the view the key was opened in.
    virtual DWORD DeleteSubKey(LPCWSTR subKey);
    // Deletes a subkey and its whole subtree, depth first.
    virtual DWORD RecurseDeleteKey(LPCWSTR subKey);
    virtual DWORD DeleteValue(LPCWSTR name);
    // The registry store keeps no per-key access lists: 87 with no key open,
    // else 5 and a warning.
    virtual DWORD GrantEveryoneFullAccess(bool recurse);
    // When set, Close deletes the key and its subtree before closing it.
    virtual void SetDeleteOnClose(BOOL deleteOnClose);
    virtual BOOL GetDeleteOnClose() const;

    HKEY GetHandle() const { return m_key; }
    // The KEY_WOW64_32KEY and KEY_WOW64_64KEY bits the key was opened with.
    DWORD GetViewBits() const { return m_viewBits; }

private:
    DWORD adopt(HKEY key, REGSAM access);

    HKEY m_key = nullptr;
    DWORD m_viewBits = 0;
    BOOL m_deleteOnClose = FALSE;
};

} // namespace internal

class CRegKey {
public:
    // Own implementation with no key open.
    CRegKey();
    // Adopts `impl`; a null pointer makes an own implementation instead.
    explicit CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl);
    // Closes the key, then drops this share of the implementation.
    virtual ~CRegKey();
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    virtual DWORD QueryValue(LPCWSTR name, DWORD* type, void* data, ULONG* size);
    virtual DWORD SetValue(LPCWSTR name, DWORD type, const void* data, ULONG size);
    virtual DWORD SetGUIDValue(LPCWSTR name, REFGUID guid);
    virtual DWORD SetBinaryValue(LPCWSTR name, const void* data, ULONG size);
    virtual DWORD SetDWORDValue(LPCWSTR name, DWORD value);
    virtual DWORD SetQWORDValue(LPCWSTR name, ULONGLONG value);
    virtual DWORD SetStringValue(LPCWSTR name, LPCWSTR value, DWORD type = REG_SZ);
    virtual DWORD SetMultiStringValue(LPCWSTR name, LPCWSTR value);
    virtual DWORD QueryGUIDValue(LPCWSTR name, GUID& guid);
    virtual DWORD QueryBinaryValue(LPCWSTR name, void* data, ULONG* size);
    virtual DWORD QueryDWORDValue(LPCWSTR name, DWORD& value);
    virtual DWORD QueryQWORDValue(LPCWSTR name, ULONGLONG& value);
    virtual DWORD QueryStringValue(LPCWSTR name, std::wstring& value);
    virtual DWORD QueryStringValue(LPCWSTR name, LPWSTR value, ULONG* chars);
    virtual DWORD QueryMultiStringValue(LPCWSTR name, LPWSTR value, ULONG* chars);
    virtual DWORD GetKeySecurity(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                                 LPDWORD size);
    virtual DWORD SetKeySecurity(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor);
    virtual DWORD Create(HKEY parent, LPCWSTR subKey, LPWSTR keyClass = nullptr,
                         DWORD options = REG_OPTION_NON_VOLATILE, REGSAM access = KEY_READ | KEY_WRITE,
                         LPSECURITY_ATTRIBUTES securityAttributes = nullptr, LPDWORD disposition = nullptr);
    virtual DWORD Open(HKEY parent, LPCWSTR subKey, REGSAM access = KEY_READ | KEY_WRITE);
    virtual DWORD Flush();
    virtual DWORD EnumKey(DWORD index, LPWSTR name, LPDWORD chars, FILETIME* lastWriteTime = nullptr);
    virtual DWORD NotifyChangeKeyValue(BOOL watchSubtree, DWORD notifyFilter, HANDLE event,
                                       BOOL asynchronous = TRUE);
    virtual DWORD DeleteSubKey(LPCWSTR subKey);
    virtual DWORD RecurseDeleteKey(LPCWSTR subKey);
    virtual DWORD DeleteValue(LPCWSTR name);
    virtual DWORD GrantEveryoneFullAccess(bool recurse);

    DWORD Close();
    void Attach(HKEY key);
    HKEY Detach();
    HKEY GetHandle() const;

protected:
    internal::CRegKeyImpl& impl() const { return *m_impl; }

private:
    std::shared_ptr<internal::CRegKeyImpl> m_impl;
};

} // namespace Halvard
