#pragma once
// Code a program of the platform loads after it started is never named by
// its caller's environment. An admitted client is trusted for the code its
// process maps when it connects; a library it maps later is not checked, so
// nothing the user who runs the program sets may choose one:
// - the variables through which the libraries the runtime uses find modules
//   to load later (GIO's modules, glibc's character set converters,
//   OpenSSL's configuration, providers and engines, Xlib's locale modules)
//   are removed from the environment as the runtime loads, before any code
//   of the program or of those libraries reads them;
// - the dynamic loader keeps LD_LIBRARY_PATH from the start for every later
//   load by name (the name service's modules, for one), and nothing undoes
//   that: a process whose library path names a folder that someone other
//   than root could write connects to no pipe server (win32/Pipes.h).

namespace Platform {

// Whether every folder of the library path the process started with, and
// every folder above each, belongs to root (or the root's owner) and is closed
// to writes by group and others. True without a library path.
bool libraryPathClosed() noexcept;

} // namespace Platform
