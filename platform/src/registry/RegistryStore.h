#pragma once
// The registry store (internal): the on-disk layout of docs/registry-store.md
// and the key objects behind HKEY values (KeyObject.h), shared by the registry
// entries and the change notifier.
//
// Layout. A hive is a folder tree; each key is a folder whose name is the
// key's name, case-folded and escaped (so lookups are case-blind), holding:
//   ".key"     the key's record: original-case name and flags (volatile);
//              written once, before the folder gets its final name, and
//              removed first when the key is deleted: a folder without it is
//              not (or no longer) a key;
//   ".values"  every value of the key, replaced whole by rename;
//   ".lock"    the writers' lock, open only to those who may write the folder;
//   ".tmp.*"   temporary files and folders on their way in by rename;
//   subkey folders, whose names never start with ".".
// Changes as the file system shows them in a key folder (what a watcher sees):
//   a value set or deleted   ".values" renamed in (IN_MOVED_TO);
//   a subkey created          a folder renamed in (IN_MOVED_TO, IN_ISDIR);
//   a subkey deleted          its ".key" unlinked, then the folder removed
//                             (IN_DELETE, IN_ISDIR in the parent);
//   this key deleted          ".key" unlinked (IN_DELETE), then IN_DELETE_SELF;
//   security changed          IN_ATTRIB on the folder.
// Hives: HKLM <root>/var/lib/tessaril/registry/HKLM, HKCU <user data
// folder>/tessaril/registry/HKCU; volatile keys live in a second tree per hive
// under <runtime>/registry/ (HKLM, HKCU-<uid>), whose folders for non-volatile
// parents carry no ".key". A non-volatile key's subkeys are the key folders of
// both trees at its path; a volatile key's lie in the volatile tree only.
//
// Locking: a writer holds flock(LOCK_EX) on the key's ".lock" (never on the
// folder, which every reader can open) around read-modify-write of
// ".values", subkey creation (on the parent) and deletion. Readers take no
// lock: ".values" is always whole.
#include <memory>
#include <string>

#include "registry/KeyObject.h"
#include "win32/Registry.h"

namespace Platform::Registry {

inline constexpr const char* kKeyRecordFile = ".key";
inline constexpr const char* kValuesFile = ".values";
inline constexpr const char* kTempPrefix = ".tmp.";
inline constexpr const char* kLockFile = ".lock";

// The key behind `key`: a handle from RegOpenKeyExW/RegCreateKeyExW, or a
// predefined root (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT),
// which opens with full access. Null with the last error set: 6 for a bad or
// closed handle, 120 for HKEY_USERS, 5 when a hive folder is not owned as it
// must be, other codes for file system failures.
std::shared_ptr<KeyObject> lookupKey(HKEY key) noexcept;

// Tells the change notifier that a key object ended, so that waits on its
// closed handle end without waiting for an unrelated change. Takes no lock.
void wakeNotifier() noexcept;

// True for a key folder's entry name that is a subkey (not a store file).
bool isSubkeyEntry(const char* name) noexcept;

// The escaped, case-folded folder name of a key name; empty for a name the
// store refuses (empty, or too long for a folder name).
std::string folderName(const std::wstring& name);

// Native folders of a hive: the tree of non-volatile keys and the volatile
// tree. Not created.
std::string hiveFolder(Hive hive, bool isVolatile);

} // namespace Platform::Registry
