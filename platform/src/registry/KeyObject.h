#pragma once
// The object behind an HKEY handle and the folders it lies in (its layers),
// one per tree that holds the key. Shared by the registry entries and the
// change notifier; KeyObject.cpp has the calls on layers too.
#include <string>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "win32/Registry.h"

namespace Platform::Registry {

enum class Hive { LocalMachine, CurrentUser };

// One folder that holds a key: the key's own folder in the tree it lives in.
// A key opened through HKEY_CLASSES_ROOT may have two (HKCU's over HKLM's).
struct KeyLayer {
    Hive hive = Hive::LocalMachine;
    bool isVolatile = false;
    bool isRoot = false;             // a hive's root key (never deleted)
    std::vector<std::string> path;   // folded, escaped names from the hive root
    std::vector<std::wstring> names; // the same names as the caller spelled them
    Fd fd;                           // the folder, O_RDONLY|O_DIRECTORY
    std::string directory;           // its native path when opened (may have moved since)
};

// The object behind an HKEY handle. Immutable after construction except for
// the layers' descriptors, which it owns; safe to use from several threads.
class KeyObject : public KernelObject {
public:
    KeyObject(std::vector<KeyLayer> layers, REGSAM access, DWORD view) noexcept;
    ~KeyObject() override;
    KeyObject(const KeyObject&) = delete;
    KeyObject& operator=(const KeyObject&) = delete;

    const std::vector<KeyLayer>& layers() const noexcept { return m_layers; }
    // The rights granted to the handle (generic rights already mapped).
    REGSAM access() const noexcept { return m_access; }
    // KEY_WOW64_32KEY / KEY_WOW64_64KEY bits the key was opened with.
    DWORD view() const noexcept { return m_view; }
    // Every folder a watch of this key must cover, as native paths: each
    // layer's folder and, for a non-volatile key, the volatile tree's folder
    // at the same path when it exists (volatile subkeys appear there). A
    // watcher that must survive renames can use "/proc/self/fd/<layer fd>".
    // `missingMirrors` (when given) receives the volatile tree's folders at
    // the paths of non-volatile layers that do not exist and could not be
    // made by this caller (one who may not write the administrator's volatile
    // tree, say): the first volatile subkey makes such a folder, so a watcher
    // that must see that subkey waits for the folder to appear.
    std::vector<std::string> directories(std::vector<std::string>* missingMirrors = nullptr) const;
    // True once the key was deleted, by this process or another (every layer
    // gone). Calls on such a key fail with ERROR_KEY_DELETED (1018).
    bool deleted() const noexcept;

private:
    std::vector<KeyLayer> m_layers;
    REGSAM m_access;
    DWORD m_view;
};

} // namespace Platform::Registry
