/*
 * Escapes a value for a D-Bus address byte by byte: each byte outside the plain set becomes a per
 * cent sign and two lowercase hex digits, and ofSocket prefixes the escaped path with
 * "unix:path=".
 */
#include "dbus/BusAddress.h"

namespace Platform::BusAddress {
namespace {

// The bytes an address may carry without escaping.
bool plain(unsigned char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
}

} // namespace

std::string escaped(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Unsigned, so a byte above 0x7f indexes kHex at 8..15 and not at a negative place; a
        // space, 0x20, gives "%20".
        const auto byte = static_cast<unsigned char>(c);
        if (plain(byte)) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    return out;
}

std::string ofSocket(std::string_view path) {
    return "unix:path=" + escaped(path);
}

} // namespace Platform::BusAddress
