// Test stand-in for the maker's support DLL "Pelgrane.dll": the seven
// exports, of which the image-path query answers through the platform and
// counts its calls so the test sees which path was taken. Built also without
// its initialize export, and with one that throws.
#include <atomic>
#include <stdexcept>

#include "win32/Process.h"

namespace {
std::atomic<DWORD> g_imageQueries{0};
std::atomic<DWORD> g_initialized{0};
} // namespace

#define STAND_IN_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef STAND_IN_WITHOUT_INITIALIZE
STAND_IN_EXPORT DWORD WexMappedFileHelperInitialize() {
#ifdef STAND_IN_INITIALIZE_THROWS
    throw std::runtime_error("initialisation failed");
#endif
    g_initialized = 1;
    return 0;
}
#endif
STAND_IN_EXPORT void WexMappedFileHelperTerminate() {
    g_initialized = 0;
}
STAND_IN_EXPORT DWORD WexGetModuleFileName(HMODULE, LPWSTR, DWORD) {
    return 0;
}
STAND_IN_EXPORT DWORD WexGetModuleFileNameEx(HANDLE, HMODULE, LPWSTR, DWORD) {
    return 0;
}
STAND_IN_EXPORT DWORD WexGetMappedFileName(HANDLE, LPVOID, LPWSTR, DWORD) {
    return 0;
}
STAND_IN_EXPORT DWORD WexGetProcessImageFileName(HANDLE, LPWSTR, DWORD) {
    return 0;
}
STAND_IN_EXPORT BOOL WexQueryFullProcessImageName(HANDLE process, DWORD flags, LPWSTR name, PDWORD size) {
    ++g_imageQueries;
    return QueryFullProcessImageNameW(process, flags, name, size);
}
STAND_IN_EXPORT DWORD PelgraneTestImageQueries() {
    return g_imageQueries;
}
