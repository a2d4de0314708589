#pragma once
// The file names of the system's programs. Programs carry no ".exe": where a
// program's image is launched or compared by name, the name comes from here.
namespace Halvard::ProgramNames {

inline constexpr const wchar_t* kTessarilService = L"TessarilService";
inline constexpr const wchar_t* kWyndmoor = L"Wyndmoor";
inline constexpr const wchar_t* kLintoff = L"Lintoff";
inline constexpr const wchar_t* kTessarilReg = L"TessarilReg";

} // namespace Halvard::ProgramNames
