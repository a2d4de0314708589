#pragma once
// The seam of every SQLCipher call of the settings database: a class without
// state whose operations pass their arguments unchanged to the library
// function of the same name. Tests subclass it to fail one chosen call.
//
// The library is SQLCipher (libsqlcipher.so.0, SQLite 3.15 with the 3.4
// codec, default cipher settings: a later major version would need
// "PRAGMA cipher_compatibility = 3" to read the files). It must never share a
// process with plain libsqlite3: the two export the same symbols, and a
// module bound to the wrong one crashes. libraryMatchesHeader tells the
// loader of the settings module whether the library it got is the one it was
// built against.
#ifndef SQLITE_HAS_CODEC
#error "SQLITE_HAS_CODEC must be defined: sqlite3_key is declared only then"
#endif
#include <sqlcipher/sqlite3.h>

#include "win32/Kernel.h"
#include "win32/Security.h"
#include "win32/WinTypes.h"

namespace Brevant {

class Sqlite3API {
public:
    Sqlite3API() = default;
    virtual ~Sqlite3API() = default;

    virtual int sqlite3_open_v2(const char* fileName, sqlite3** db, int flags, const char* vfs);
    virtual int sqlite3_key_v2(sqlite3* db, const char* dbName, const void* key, int keyLength);
    virtual int sqlite3_key(sqlite3* db, const void* key, int keyLength);
    virtual int sqlite3_rekey_v2(sqlite3* db, const char* dbName, const void* key, int keyLength);
    virtual int sqlite3_rekey(sqlite3* db, const void* key, int keyLength);
    virtual int sqlite3_close(sqlite3* db);
    virtual int sqlite3_prepare_v2(sqlite3* db, const char* sql, int sqlLength, sqlite3_stmt** statement,
                                   const char** tail);
    virtual int sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* text, int length,
                                  void (*destructor)(void*));
    virtual int sqlite3_step(sqlite3_stmt* statement);
    virtual int sqlite3_finalize(sqlite3_stmt* statement);
    virtual int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                             void* argument, char** errorMessage);
    virtual void sqlite3_free(void* memory);
    virtual const unsigned char* sqlite3_column_text(sqlite3_stmt* statement, int column);
    // The byte length of a column's text: names and values may hold NUL.
    virtual int sqlite3_column_bytes(sqlite3_stmt* statement, int column);
    virtual int sqlite3_busy_timeout(sqlite3* db, int milliseconds);
    // The message of the connection's last failure (for a prepared statement,
    // where no error-message out-parameter exists).
    virtual const char* sqlite3_errmsg(sqlite3* db);
    virtual const char* sqlite3_sourceid();
    // The security calls that build and apply the file's access list.
    virtual BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
    virtual BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                                           BOOL daclDefaulted);
    virtual BOOL SetFileSecurityW(LPCWSTR fileName, SECURITY_INFORMATION information,
                                  PSECURITY_DESCRIPTOR descriptor);
    virtual DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl);
    virtual BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* sidSize);
    virtual HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
    virtual HLOCAL LocalFree(HLOCAL memory);
    virtual DWORD GetLastError();

    // Whether the library in the process is the SQLCipher build this code was
    // compiled against (its source id equals the header's).
    bool libraryMatchesHeader();
};

} // namespace Brevant
