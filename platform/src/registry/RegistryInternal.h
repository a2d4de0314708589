#pragma once
// What the registry store's files share (internal): the values and subkey
// listings they pass around and the calls each file offers the others,
// grouped by the file that defines them. Registry.cpp has the store's design.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Fd.h"
#include "registry/KeyObject.h"
#include "registry/RegistryStore.h"
#include "win32/Registry.h"

namespace Platform::Registry {

// The prefix of the store's log lines.
inline constexpr std::wstring_view kRegistryLog = L"Tessaril platform: registry: ";

inline constexpr size_t kMaxKeyNameChars = 255;
// A key record's flag of a volatile key.
inline constexpr uint32_t kKeyFlagVolatile = 1;

// One value of a key, as its values file holds it.
struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::string data;
};

// A subkey as a listing finds it.
struct SubkeyEntry {
    std::wstring name;
    std::string folder;
    struct timespec modified {};
};

// ---- the store's files (StoreFiles.cpp, StaleTemporaries.cpp) -------------

// The folder `name` in `dirFd`, opened without following a link.
Fd openDirAt(int dirFd, const char* name);
Fd dupFd(int fd);

// Win32 code for a failed file system call on the store, logged once here
// for everything but "not found".
DWORD osError(const char* what, int err);

// A fresh name for a temporary entry of this process (".tmp.<pid>.<n>").
std::string tempName();

// A process running as root makes files that belong to whoever owns the
// folder they are made in (the administrator for HKLM).
void inheritOwner(int fd, int dirFd);

// The mode of the folder `fd` (0755 when it cannot be read).
mode_t folderMode(int fd);

// Writes `name` in `dirFd` whole: a temporary file, fsync, rename.
DWORD writeFileAtomic(int dirFd, const char* name, const std::string& bytes);

// Opens the store file `name` in `dirFd` for reading: 2 when it is absent,
// 1009 (logged) when it is anything but a regular file. The open never
// blocks: a FIFO planted where a store file belongs would hold an ordinary
// open until a writer came. `info` (when given) receives the file's status.
DWORD openStoreFile(int dirFd, const char* name, Fd& out, struct stat* info = nullptr);

// The whole regular file `name` in `dirFd`; `exists` false when absent.
DWORD readFile(int dirFd, const char* name, std::string& bytes, bool& exists);

// Removes the temporaries of writers that no longer run from the folder
// `dirFd` (a left-over key folder with the store files in it).
void removeStaleTemps(int dirFd);

// ---- names and records (KeyNames.cpp, StoreFormat.cpp) ---------------------

// `text` case-folded, as the store compares names.
std::wstring fold(std::wstring_view text);

// A key record naming the key as the caller spelled it, with its flags.
std::string encodeKeyRecord(const std::wstring& name, uint32_t flags);
// False for a damaged record.
bool decodeKeyRecord(std::string_view bytes, std::wstring& name, uint32_t& flags);

std::string encodeValues(const std::vector<Value>& values);
// The values of the key folder `keyFd` (none without a values file); 1009,
// logged, when the file is damaged.
DWORD readValues(int keyFd, std::vector<Value>& values);
// The value named `name` (case-blind), or the end.
std::vector<Value>::iterator findValue(std::vector<Value>& values, const std::wstring& name);

// ---- hives (Hives.cpp) -----------------------------------------------------

// True for root and for the owner of the root folder.
bool isAdministrator();

// The hive folder, opened; created on the way when `create` is set (HKLM
// only by the administrator). Checks its owner, so a folder planted by
// another user is never taken for the store.
DWORD openHive(Hive hive, bool isVolatile, bool create, Fd& out);

// ---- layers (KeyObject.cpp) ------------------------------------------------

// `to` becomes a copy of `from` with a descriptor of its own.
DWORD copyLayer(const KeyLayer& from, KeyLayer& to);
// The root key of `hive`; its folder made on the way as openHive says.
DWORD openRoot(Hive hive, bool create, KeyLayer& out);
// True once `layer`'s key was deleted (a hive's root never is).
bool layerDeleted(const KeyLayer& layer);
// The folder names `path` as "/a/b".
std::string joinPath(const std::vector<std::string>& path);
// The volatile tree's folder at `layer`'s path: the layer itself for a
// volatile key; for a non-volatile one the mirror folder, made when `create`.
DWORD volatileFolder(const KeyLayer& layer, bool create, Fd& out);

// ---- subkeys (Subkeys.cpp) -------------------------------------------------

// The existing subkey `name` of `parent`, in whichever tree holds it.
DWORD findChild(const KeyLayer& parent, const std::wstring& name, KeyLayer& out);
// The subkey `name` of `parent`, made under the parent's lock unless it
// exists (`created` says which); a volatile one in the volatile tree.
DWORD createChild(const KeyLayer& parent, const std::wstring& name, bool isVolatile, KeyLayer& out,
                  bool& created);
// Adds the subkeys of `layer` in both trees to `out` by folded name (the
// first one found wins).
void listSubkeys(const KeyLayer& layer, std::map<std::wstring, SubkeyEntry>& out);
// Deletes `child` (a subkey of `parent` without subkeys of its own).
DWORD deleteKey(const KeyLayer& parent, const KeyLayer& child);
// Deletes every subkey of `layer` with its subtree; the key itself stays.
DWORD deleteTree(const KeyLayer& layer);

// ---- keys behind handles (KeyHandles.cpp) ----------------------------------

// True for the values of the predefined keys (HKEY_CLASSES_ROOT and its kin).
bool isPredefinedKey(HKEY key);
// The subkey path `subKey` of `parent` opened, or made when `create` (then
// `disposition`, when given, says which), with the rights `desired` maps to.
DWORD openOrCreate(const KeyObject& parent, LPCWSTR subKey, DWORD options, REGSAM desired, bool create,
                   std::shared_ptr<KeyObject>& out, DWORD* disposition);
// Looks the key up and checks the handle's rights and that it still exists.
DWORD useKey(HKEY hkey, REGSAM needed, std::shared_ptr<KeyObject>& key);
// Deletes the subkey `subKey` of `hkey` (the key itself when empty), with
// its subtree when `recursive`.
DWORD deleteSubkey(HKEY hkey, LPCWSTR subKey, DWORD view, bool recursive);

// ---- values (KeyValues.cpp) ------------------------------------------------

// The key's values, merged over its layers (the first layer's win).
DWORD mergedValues(const KeyObject& key, std::vector<Value>& out);
// Changes `layer`'s values under its lock: `change` edits them (nothing is
// written when it fails), then the values file is replaced whole.
DWORD updateValues(const KeyLayer& layer, const std::function<DWORD(std::vector<Value>&)>& change);
// The value `name` of `hkey` as RegQueryValueExW answers it.
DWORD queryValue(HKEY hkey, const std::wstring& name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                 LPDWORD dataSize);
// Sets the value `name` of `hkey` as RegSetValueExW does.
DWORD setValue(HKEY hkey, const std::wstring& name, DWORD type, const BYTE* data, DWORD dataSize);

} // namespace Platform::Registry
