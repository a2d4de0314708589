#pragma once
// The text of a trusted signer list (TrustedSignerList.h gives its format),
// read once the list's signature has been checked. No state: any thread.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SignerCheck.h"

namespace Halvard {

// One list as its text gives it.
struct SignerListContent {
    int version = 0;
    SignerSet set;
    std::map<std::wstring, std::vector<std::wstring>> sections;
};

// Reads the signed content `bytes` (UTF-8) into `list`; false for a text
// that is no valid list (one log line for a refused serial that is not
// hexadecimal), `list` then in any state.
bool parseSignerList(std::string_view bytes, SignerListContent& list);

// Whether `text` is a serial number as refusedSerials holds it: an even,
// non-zero number of hexadecimal digits and nothing else (no colons, spaces
// or sign), so it can match what serialToHex gives.
bool isSerialText(const std::wstring& text);

} // namespace Halvard
