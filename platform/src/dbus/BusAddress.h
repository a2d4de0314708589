#pragma once
// The D-Bus address of a bus socket, as the platform hands it to sd-bus and
// to the programs it starts. A value in an address carries the bytes
// [-0-9A-Za-z_/.\*] as they are and every other byte as %XX, so a socket in a
// folder whose name holds a space, a comma, a semicolon, a per cent sign or a
// character outside ASCII is still reached; a path of those bytes alone is
// carried as it is.
#include <string>
#include <string_view>

namespace Platform::BusAddress {

// `value` as an address carries it.
std::string escaped(std::string_view value);

// The address of the bus that listens on the socket file `path`:
// "unix:path=" and the path, escaped.
std::string ofSocket(std::string_view path);

} // namespace Platform::BusAddress
