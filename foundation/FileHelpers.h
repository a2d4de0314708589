#pragma once
// File-system helpers of the foundation library, over the platform's file
// entries. Paths are Windows-shaped: "\" and "/" both separate. Recursive
// deletion removes a symbolic link itself and never descends through it, so
// it stays inside the tree it was given.
#include <string>

#include "win32/Files.h"
#include "win32/Modules.h"

namespace Halvard {

// True for a non-empty path whose attributes can be read and mark a folder
// (IsDirectory) or do not (IsFile). A link to a folder counts as a folder.
bool IsDirectory(const wchar_t* path);
bool IsFile(const wchar_t* path);
// True when the path, links followed, names a regular file.
bool IsRegularFile(const wchar_t* path);

// Deletes what a search pattern ("folder\*.log") matches: files lose their
// read-only attribute first; sub-folders are deleted with DeleteDirectory
// when `recurse`, left alone otherwise. False for a null or empty pattern,
// "." or "..", a pattern without a folder part, no match, or when any
// deletion failed (every match is still tried).
bool DeleteFiles(const wchar_t* pattern, bool recurse);
// Deletes a folder with its whole content. False for a null or empty path,
// "." or "..", or a path that is not a folder; a link to a folder is removed
// as a link.
bool DeleteDirectory(const wchar_t* path);
// Creates a folder with all missing parents, a relative path under the
// current folder. `errorCode` (may be null) receives 0, 183 with true when
// the folder was there already, 87 for a null or empty path, or the failure.
bool CreateDirectoryPath(const wchar_t* path, DWORD* errorCode);
// Creates the missing folders of a path level by level: 0 on success (an
// existing folder included), else the Win32 code of the failing level (183
// when a file stands where a folder should be).
DWORD CreateDirectoryRecursive(const wchar_t* path);
// The current folder; empty when it cannot be read.
std::wstring GetCurrentFolder();
// Splits the full path of a module (null: the program) at its last
// separator: the folder, with that separator when `keepSeparator`, and the
// file name. False, outputs untouched, when the path is empty or has no
// separator.
bool SplitModulePath(HMODULE module, std::wstring& folder, bool keepSeparator, std::wstring& fileName);
// The program's folder, as SplitModulePath.
bool GetModuleFolder(std::wstring& folder, bool keepSeparator);

} // namespace Halvard
