#pragma once
// The trusted signer list "trusted.js": a signed text file from the maker
// that replaces the built-in signer set once it is newer, and the
// trusted-signer check that chooses between the two. One process-wide
// instance stands for the installed list; candidates are temporary
// instances. Every member is thread-safe: checks share the list's lock,
// loading, reloading, clearing and installing hold it alone.
//
// File format: lines trimmed of spaces and tabs; empty lines and lines that
// begin with "/*", "//" or "*/" are skipped; "[NAME]" starts a section (an
// empty name makes the file invalid; a repeated section accumulates); other
// lines are values of the current section (none before the first section).
// VER holds exactly one decimal value (the version), ORG the allowed signer
// names, SER refused serial numbers (an even number of hex digits and nothing
// else: a list with any other SER value is invalid, so a refusal is never
// lost to a typo), SHA allowed root thumbprints (40 hex digits). Only the
// signed content part of the file is read, and only once its signature has
// exactly one signer, the list-signing certificate.
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/SignerCheck.h"
#include "win32/WinTypes.h"

namespace Halvard {

// A list replaces the installed one only from this version on.
inline constexpr int kMinimumInstalledListVersion = 6;
// The global atom added whenever a new list is installed: it tells every
// process that its loaded list may be stale.
inline constexpr const wchar_t* kTrustedListAtom = L"6F3C2A91-84D7-4E0B-B5A2-1D9E7C40F8B3";
// Names beside the list file.
inline constexpr const wchar_t* kTrustedListTempName = L"trusted.tmp";
inline constexpr const wchar_t* kTrustedListLockName = L"trusted.lock";

class TrustedSignerList {
public:
    // The installed list of this process (not loaded until first used).
    static TrustedSignerList& installed();
    // "<drive of the Windows folder>\Program Files\Common Files\Ostrel\Platform\Core\trusted.js".
    static std::wstring installedPath();

    explicit TrustedSignerList(std::wstring path);
    TrustedSignerList(const TrustedSignerList&) = delete;
    TrustedSignerList& operator=(const TrustedSignerList&) = delete;

    const std::wstring& path() const { return m_path; }

    // Loads the file unless loaded already; true when loaded. A missing,
    // unsigned, wrongly signed or invalid file, or one older than a list this
    // instance has held, leaves the list as it was.
    bool load();
    // Reads the file again; true when it was read. A file that cannot be
    // read, or is older than the highest version this instance has held,
    // keeps the last good list (its refused serials go on counting).
    bool reload();
    // Forgets the list (the highest version held still counts).
    void clear();
    bool isLoaded() const;
    // 0 while not loaded.
    int version() const;
    SignerSet signerSet() const;
    // The signer check with this list's set; false while not loaded.
    bool check(HANDLE trustFile) const;

    // Copies the already verified list open as `verifiedCandidate` (a trust
    // file handle, so the bytes checked are the bytes copied) of version
    // `candidateVersion` over this list's file: under the exclusive file lock
    // the file on disk is read again and the candidate must still be newer,
    // then it goes through "trusted.tmp" and a rename. Adds the global atom,
    // then reloads. True when the new file loaded.
    bool install(HANDLE verifiedCandidate, int candidateVersion);

private:
    bool loadLocked();
    void clearLocked();
    // Reads the file and takes it when valid and not older than m_highest.
    bool readLocked();

    const std::wstring m_path;
    mutable std::shared_mutex m_lock;
    bool m_loaded = false;
    int m_version = 0;
    int m_highest = 0; // the highest version this instance has held
    SignerSet m_set;
    std::map<std::wstring, std::vector<std::wstring>> m_sections;
};

// Loads `candidatePath` as a list and installs it over `installed` when it
// is valid, of version 6 or more, and newer than the installed list (which is
// loaded first, so an older candidate never replaces a newer file that this
// process had not read yet). True when a list was installed.
bool updateInstalledList(const std::wstring& candidatePath, TrustedSignerList& installed);

// The trusted-signer check of the open file `trustFile` (its path given for
// the cabinet rule). The installed list decides when it is loaded and newer
// than the built-in set (it is loaded at the first check, so its refused
// serials count from then on); otherwise the built-in set decides. A refusal
// reloads the list when the global atom says a list was installed, or when
// no list was loaded yet, and asks the reloaded list when it is newer.
// Cabinets cannot carry a new list here (no cabinet reader): a refused ".cab"
// stays refused, with a log line.
bool checkTrustedSigner(HANDLE trustFile, const std::wstring& path, int builtinVersion,
                        const SignerSet& builtinSet,
                        TrustedSignerList& installed = TrustedSignerList::installed());
bool checkTrustedSigner(const std::wstring& path, int builtinVersion, const SignerSet& builtinSet,
                        TrustedSignerList& installed = TrustedSignerList::installed());

} // namespace Halvard
