#pragma once
// The start-type proof value of a module: 32 upper-case hexadecimal digits of
// the MD5 digest of the UTF-16LE code units of a fixed text followed by the
// module's binary file name as the definition writes it. A definition whose
// start type is this value loads without waiting for the delayed start.
//
// The value proves nothing about who wrote a definition: the fixed text is in
// every copy of this header and anyone can compute the value. It is a marker
// for definitions shipped with the product, never a security control. Every
// part of the system that computes or stores a proof value uses this header.
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/MD5.h"
#include "win32/Strings.h"

namespace Brevant {

inline constexpr std::wstring_view kStartTypeProofText = L"Ostrel.Tessaril.ModuleStartTypeProof.v01";
static_assert(kStartTypeProofText.size() == 40);

inline std::wstring startTypeProofValue(std::wstring_view binaryFile) {
    std::wstring text(kStartTypeProofText);
    text += binaryFile;
    // Code units as the 16-bit form counts them: a character beyond the BMP
    // gives its surrogate pair, never the four bytes of a wchar_t.
    const std::string units = Platform::toUtf16Le(text);
    uint8_t digest[Halvard::kMD5DigestSize] = {};
    Halvard::CalculateMD5(units.data(), units.size(), digest, sizeof digest);
    constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring value;
    value.reserve(2 * sizeof digest);
    for (const uint8_t byte : digest) {
        value += kHex[byte >> 4];
        value += kHex[byte & 0x0F];
    }
    return value;
}

} // namespace Brevant
