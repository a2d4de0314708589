// The trusted signer list. Loading reads the list through one open file:
// its signature is checked (one signer, the pinned list-signing certificate,
// the content verifies) and then the signed content part of that same file
// is parsed, so a file replaced in between is never half-trusted. Installing
// writes "trusted.tmp" beside the list and renames it over the list file: a
// reader sees the old file or the new one, never a mix. The lock file
// "trusted.lock" beside the list serialises installers (exclusive) against
// readers (shared); a reader that finds no lock file reads without it, since
// the rename alone keeps it from a torn file. An installer copies the bytes
// of the candidate it verified, read through that same open file, and decides
// "newer" against the file on disk while it holds the exclusive lock, so
// neither a candidate swapped after its check nor a list another installer
// wrote in between is overwritten. A list once read is only ever replaced by
// a valid one of at least its version: a broken or rolled-back file on disk
// must not make refused serials count again.
#include "foundation/TrustedSignerList.h"

#include <algorithm>
#include <cwctype>
#include <mutex>

#include "foundation/CLogger.h"
#include "foundation/PathAPI.h"
#include "foundation/SignerListText.h"
#include "signing/BuiltinSignerSet.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Signatures.h"
#include "win32/Strings.h"
#include "win32/Trust.h"

namespace Halvard {
namespace {

constexpr const wchar_t* kLogSource = L"CodeTrust\\TrustedSignerList";
constexpr ULONGLONG kMaxListBytes = 1u << 20;

// Closes a platform handle when it goes.
class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle) : m_handle(handle) {}
    ~ScopedHandle() {
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE) {
            CloseHandle(m_handle);
        }
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_handle;
};

std::wstring folderOf(const std::wstring& path) {
    const size_t split = path.find_last_of(L"\\/");
    return split == std::wstring::npos ? std::wstring() : path.substr(0, split);
}

std::wstring besideList(const std::wstring& listPath, const wchar_t* name) {
    const std::wstring folder = folderOf(listPath);
    return folder.empty() ? std::wstring(name) : folder + L"\\" + name;
}

// The list signature: exactly one signer, whose certificate is the pinned
// list-signing certificate, whose chain holds and whose content verifies.
// Returns the size of the signed content, or 0 when the file does not pass.
ULONGLONG checkListSignature(HANDLE file) {
    const PLATFORM_TRUST_ANCHORS anchors = BuiltinSignerSet::trustAnchors();
    ScopedHandle signature(PlatformOpenSignatureFromHandle(file, &anchors));
    if (!signature) {
        return 0;
    }
    PLATFORM_SIGNATURE_INFO info{};
    PLATFORM_SIGNER_INFO signer{};
    if (!PlatformGetSignatureInfo(signature.get(), &info) || info.SignerCount != 1 ||
        !PlatformGetSignatureSigner(signature.get(), 0, &signer) || !signer.HasCertificate ||
        !std::equal(std::begin(signer.Thumbprint), std::end(signer.Thumbprint),
                    std::begin(BuiltinSignerSet::kListSignerThumbprint)) ||
        signer.ChainStatus != S_OK || signer.ContentStatus != S_OK) {
        return 0;
    }
    return info.ContentSize;
}

bool readContent(HANDLE file, ULONGLONG size, std::string& content) {
    if (size > kMaxListBytes) {
        return false;
    }
    content.assign(static_cast<size_t>(size), '\0');
    ULONGLONG done = 0;
    while (done < size) {
        DWORD got = 0;
        if (!PlatformReadTrustFile(file, done, content.data() + done, static_cast<DWORD>(size - done),
                                   &got) ||
            got == 0) {
            return false;
        }
        done += got;
    }
    return true;
}

bool isCabinet(const std::wstring& path) {
    if (path.size() < 4) {
        return false;
    }
    std::wstring extension = path.substr(path.size() - 4);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](wchar_t c) { return std::towlower(c); });
    return extension == L".cab";
}

// Checks the signature of the open list `file`, then parses the signed part
// of that same file. `lockPath` is taken shared around the read when not
// empty (an installer that already holds it exclusively passes none).
bool readList(HANDLE file, const std::wstring& lockPath, SignerListContent& list) {
    const ULONGLONG contentSize = checkListSignature(file);
    if (contentSize == 0) {
        return false;
    }
    std::string bytes;
    {
        ScopedHandle shared(lockPath.empty() ? nullptr : PlatformLockFile(lockPath.c_str(), FALSE));
        if (!readContent(file, contentSize, bytes)) {
            return false;
        }
    }
    return parseSignerList(bytes, list);
}

bool readListAt(const std::wstring& path, const std::wstring& lockPath, SignerListContent& list) {
    ScopedHandle file(PlatformOpenFileForTrust(path.c_str()));
    return file && readList(file.get(), lockPath, list);
}

// Copies the whole open file (content and signature) into `tempPath`.
bool copyToTemp(HANDLE source, const std::wstring& tempPath) {
    ScopedHandle target(CreateFileW(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target) {
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    ULONGLONG offset = 0;
    for (;;) {
        DWORD got = 0;
        if (!PlatformReadTrustFile(source, offset, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        DWORD written = 0;
        if (!WriteFile(target.get(), buffer.data(), got, &written, nullptr) || written != got) {
            return false;
        }
        offset += got;
    }
}

} // namespace

TrustedSignerList& TrustedSignerList::installed() {
    static TrustedSignerList* list = new TrustedSignerList(installedPath()); // never destroyed
    return *list;
}

std::wstring TrustedSignerList::installedPath() {
    wchar_t windows[MAX_PATH] = {};
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    std::wstring drive = L"C:\\";
    if (length >= 3 && length < MAX_PATH && windows[1] == L':') {
        drive = std::wstring(windows, 3);
    }
    return drive + L"Program Files\\Common Files\\Ostrel\\Platform\\Core\\trusted.js";
}

TrustedSignerList::TrustedSignerList(std::wstring path) : m_path(std::move(path)) {}

bool TrustedSignerList::load() {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    return loadLocked();
}

bool TrustedSignerList::reload() {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    return readLocked();
}

void TrustedSignerList::clear() {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    clearLocked();
}

bool TrustedSignerList::isLoaded() const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_loaded;
}

int TrustedSignerList::version() const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_loaded ? m_version : 0;
}

SignerSet TrustedSignerList::signerSet() const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_set;
}

bool TrustedSignerList::check(HANDLE trustFile) const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_loaded && checkSignerOfFile(trustFile, m_set);
}

bool TrustedSignerList::loadLocked() {
    return m_loaded || readLocked();
}

bool TrustedSignerList::readLocked() {
    SignerListContent list;
    if (m_path.empty() || !readListAt(m_path, besideList(m_path, kTrustedListLockName), list)) {
        return false;
    }
    if (list.version < m_highest) {
        CLogger::LogHere(
            2, kLogSource,
            L"The trusted signer list %ls has version %d, older than version %d read before; kept the "
            L"list read before.",
            m_path.c_str(), list.version, m_highest);
        return false;
    }
    m_sections = std::move(list.sections);
    m_set = std::move(list.set);
    m_version = list.version;
    m_highest = list.version;
    m_loaded = true;
    return true;
}

void TrustedSignerList::clearLocked() {
    m_loaded = false;
    m_version = 0;
    m_set = SignerSet{};
    m_sections.clear();
}

bool TrustedSignerList::install(HANDLE verifiedCandidate, int candidateVersion) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    const std::wstring folder = folderOf(m_path);
    if (folder.empty() || !Brevant::PathAPI().createDirectories(folder)) {
        CLogger::LogHere(2, kLogSource, L"Cannot create the folder of the trusted signer list: %ls.",
                         folder.c_str());
        return false;
    }
    {
        ScopedHandle exclusive(PlatformLockFile(besideList(m_path, kTrustedListLockName).c_str(), TRUE));
        if (!exclusive) {
            return false;
        }
        // Another installer may have got here first: only what is on disk
        // now, under the lock, says whether the candidate is still newer.
        SignerListContent current;
        const int installedVersion =
            std::max(m_highest, readListAt(m_path, std::wstring(), current) ? current.version : 0);
        if (candidateVersion <= installedVersion) {
            CLogger::LogHere(3, kLogSource,
                             L"Trusted signer list version %d not installed: version %d is installed.",
                             candidateVersion, installedVersion);
            return false;
        }
        const std::wstring temp = besideList(m_path, kTrustedListTempName);
        if (!copyToTemp(verifiedCandidate, temp)) {
            DeleteFileW(temp.c_str());
            return false;
        }
        if (!MoveFileExW(temp.c_str(), m_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            const DWORD error = GetLastError();
            DeleteFileW(temp.c_str());
            CLogger::LogHere(2, kLogSource, L"Cannot replace the trusted signer list %ls: %lu.",
                             m_path.c_str(), error);
            return false;
        }
    }
    GlobalAddAtomW(kTrustedListAtom);
    return readLocked();
}

bool updateInstalledList(const std::wstring& candidatePath, TrustedSignerList& installed) {
    if (candidatePath.empty()) {
        return false;
    }
    // One open: the list that is checked is the list that is copied.
    ScopedHandle candidate(PlatformOpenFileForTrust(candidatePath.c_str()));
    SignerListContent list;
    if (!candidate || !readList(candidate.get(), std::wstring(), list)) {
        return false;
    }
    if (list.version < kMinimumInstalledListVersion) {
        return false;
    }
    installed.load();
    if (installed.isLoaded() && installed.version() >= list.version) {
        return false;
    }
    return installed.install(candidate.get(), list.version);
}

bool checkTrustedSigner(HANDLE trustFile, const std::wstring& path, int builtinVersion,
                        const SignerSet& builtinSet, TrustedSignerList& installed) {
    static std::once_flag s_firstLoad; // per process: the installed list is read at the first check
    if (&installed == &TrustedSignerList::installed()) {
        std::call_once(s_firstLoad, [&] { installed.load(); });
    } else {
        installed.load();
    }
    const auto listDecides = [&] { return installed.isLoaded() && installed.version() > builtinVersion; };
    bool trusted = listDecides() ? installed.check(trustFile) : checkSignerOfFile(trustFile, builtinSet);
    if (!trusted) {
        const bool mayHaveChanged = !installed.isLoaded() || GlobalFindAtomW(kTrustedListAtom) != 0;
        if (mayHaveChanged && installed.reload() && listDecides()) {
            trusted = installed.check(trustFile);
        }
    }
    if (!trusted && isCabinet(path)) {
        CLogger::LogHere(2, kLogSource,
                         L"Cabinet %ls refused; a trusted signer list inside a cabinet is not supported.",
                         path.c_str());
    }
    return trusted;
}

bool checkTrustedSigner(const std::wstring& path, int builtinVersion, const SignerSet& builtinSet,
                        TrustedSignerList& installed) {
    if (path.empty()) {
        return false;
    }
    ScopedHandle file(PlatformOpenFileForTrust(path.c_str()));
    if (!file) {
        return false;
    }
    return checkTrustedSigner(file.get(), path, builtinVersion, builtinSet, installed);
}

} // namespace Halvard
