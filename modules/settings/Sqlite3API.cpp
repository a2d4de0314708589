/*
 * Implements the Sqlite3API seam by making each virtual operation one call to the global function
 * of the same name. The call is qualified with :: so it reaches the SQLCipher or Windows function
 * and not the member itself, which would recurse. Results, out-parameters and error codes come
 * back untouched, so callers check them exactly as they would the library's own.
 * libraryMatchesHeader alone adds logic: it compares the loaded library's source id with the one
 * in the header this file was compiled against.
 */
#include "modules/settings/Sqlite3API.h"

#include <cstring>

namespace Brevant {

// On failure the library may still store a connection in *db; Sqlite3DB::openFile takes that
// handle either way so it gets closed.
int Sqlite3API::sqlite3_open_v2(const char* fileName, sqlite3** db, int flags, const char* vfs) {
    return ::sqlite3_open_v2(fileName, db, flags, vfs);
}

int Sqlite3API::sqlite3_key_v2(sqlite3* db, const char* dbName, const void* key, int keyLength) {
    return ::sqlite3_key_v2(db, dbName, key, keyLength);
}

int Sqlite3API::sqlite3_key(sqlite3* db, const void* key, int keyLength) {
    return ::sqlite3_key(db, key, keyLength);
}

int Sqlite3API::sqlite3_rekey_v2(sqlite3* db, const char* dbName, const void* key, int keyLength) {
    return ::sqlite3_rekey_v2(db, dbName, key, keyLength);
}

int Sqlite3API::sqlite3_rekey(sqlite3* db, const void* key, int keyLength) {
    return ::sqlite3_rekey(db, key, keyLength);
}

int Sqlite3API::sqlite3_close(sqlite3* db) {
    return ::sqlite3_close(db);
}

int Sqlite3API::sqlite3_prepare_v2(sqlite3* db, const char* sql, int sqlLength, sqlite3_stmt** statement,
                                   const char** tail) {
    return ::sqlite3_prepare_v2(db, sql, sqlLength, statement, tail);
}

int Sqlite3API::sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* text, int length,
                                  void (*destructor)(void*)) {
    return ::sqlite3_bind_text(statement, index, text, length, destructor);
}

int Sqlite3API::sqlite3_step(sqlite3_stmt* statement) {
    return ::sqlite3_step(statement);
}

int Sqlite3API::sqlite3_finalize(sqlite3_stmt* statement) {
    return ::sqlite3_finalize(statement);
}

int Sqlite3API::sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                             void* argument, char** errorMessage) {
    return ::sqlite3_exec(db, sql, callback, argument, errorMessage);
}

void Sqlite3API::sqlite3_free(void* memory) {
    ::sqlite3_free(memory);
}

// The returned bytes belong to the statement and stay valid only until its next step or finalize,
// so columnText copies them before either happens.
const unsigned char* Sqlite3API::sqlite3_column_text(sqlite3_stmt* statement, int column) {
    return ::sqlite3_column_text(statement, column);
}

// Called after sqlite3_column_text for the same column, as columnText does, so the count matches
// the text form that call produced.
int Sqlite3API::sqlite3_column_bytes(sqlite3_stmt* statement, int column) {
    return ::sqlite3_column_bytes(statement, column);
}

int Sqlite3API::sqlite3_busy_timeout(sqlite3* db, int milliseconds) {
    return ::sqlite3_busy_timeout(db, milliseconds);
}

const char* Sqlite3API::sqlite3_errmsg(sqlite3* db) {
    return ::sqlite3_errmsg(db);
}

const char* Sqlite3API::sqlite3_sourceid() {
    return ::sqlite3_sourceid();
}

BOOL Sqlite3API::InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    return ::InitializeSecurityDescriptor(descriptor, revision);
}

BOOL Sqlite3API::SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                                           BOOL daclDefaulted) {
    return ::SetSecurityDescriptorDacl(descriptor, daclPresent, dacl, daclDefaulted);
}

BOOL Sqlite3API::SetFileSecurityW(LPCWSTR fileName, SECURITY_INFORMATION information,
                                  PSECURITY_DESCRIPTOR descriptor) {
    return ::SetFileSecurityW(fileName, information, descriptor);
}

DWORD Sqlite3API::SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) {
    return ::SetEntriesInAclW(count, entries, oldAcl, newAcl);
}

BOOL Sqlite3API::CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* sidSize) {
    return ::CreateWellKnownSid(type, domainSid, sid, sidSize);
}

HLOCAL Sqlite3API::LocalAlloc(UINT flags, SIZE_T bytes) {
    return ::LocalAlloc(flags, bytes);
}

HLOCAL Sqlite3API::LocalFree(HLOCAL memory) {
    return ::LocalFree(memory);
}

// Read right after the failing call, since any later Windows call may overwrite the thread's last
// error.
DWORD Sqlite3API::GetLastError() {
    return ::GetLastError();
}

bool Sqlite3API::libraryMatchesHeader() {
    // Unqualified, this calls the virtual member, so a test subclass can supply the id; a null id
    // or any difference from SQLITE_SOURCE_ID counts as a mismatch.
    const char* linked = sqlite3_sourceid();
    return linked != nullptr && std::strcmp(linked, SQLITE_SOURCE_ID) == 0;
}

} // namespace Brevant
