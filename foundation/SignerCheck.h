#pragma once
// The signer check: whether some signer of a file's appended signature
// carries an allowed display name, chains at its signing time to an allowed
// root for code signing, carries no refused serial number, and signed exactly
// this content. Stateless; callable from any thread.
#include <optional>
#include <string>
#include <vector>

#include "win32/WinTypes.h"

namespace Halvard {

// Which signers a check accepts.
struct SignerSet {
    // Display names (subject common name, else organisation), compared
    // without case; an empty name never matches. No list: any name.
    std::optional<std::vector<std::wstring>> allowedNames;
    // SHA-1 thumbprints of the roots a chain may end at. An entry that is not
    // exactly 20 bytes matches nothing. Empty: any root among the trust
    // anchors (chains are only ever built to the built-in anchors).
    std::vector<std::vector<BYTE>> rootThumbprints;
    // Serial numbers as hexadecimal text, most significant byte first,
    // compared without case and without leading zero bytes.
    std::vector<std::wstring> refusedSerials;
};

// The version of the built-in signer set (a list replaces it only when newer).
int builtinSignerSetVersion();
// The built-in signer set of this build (signing/BuiltinSignerSet.h).
SignerSet builtinSignerSet();

// The signer check over a path; false for an empty path, a file that cannot
// be opened, has no signature, or whose signers all fail.
bool checkSigner(const std::wstring& path, const SignerSet& set);
// The same over a file opened with PlatformOpenFileForTrust, so the caller
// can go on to use exactly the file it checked.
bool checkSignerOfFile(HANDLE trustFile, const SignerSet& set);

// Serial number bytes as upper-case hexadecimal text, most significant first.
std::wstring serialToHex(const BYTE* serial, DWORD size);

} // namespace Halvard
