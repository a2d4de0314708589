/*
 * Core machinery behind path macros. findMacro locates each "$(...)" token, and expandMacros
 * rebuilds the text around what the lookup returns. findCoreMacro answers from a table, built
 * once, of platform, program-path and known-folder entries. The program path is split once, and
 * programPathParts joins the parts a bit mask selects.
 */
#include "foundation/PathMacros.h"

#include <unordered_map>
#include <utility>

#include "foundation/StringHelpers.h"
#include "win32/Com.h"
#include "win32/Paths.h"

namespace Halvard::internal {
namespace {

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

struct SplitPath {
    std::wstring drive;
    std::wstring folder;
    std::wstring name;
    std::wstring extension;
};

SplitPath splitProgramPath() {
    const std::wstring path = GetModuleFilePath(nullptr);
    SplitPath split;
    size_t rest = 0;
    // Only the drive-letter form yields a drive: "C:\Tools\app.exe" splits into "C:", "\Tools\",
    // "app" and ".exe", while a UNC path keeps its leading separators in the folder.
    if (path.size() >= 2 && path[1] == L':') {
        split.drive = path.substr(0, 2);
        rest = 2;
    }
    size_t lastSeparator = std::wstring::npos;
    for (size_t i = rest; i < path.size(); ++i) {
        if (isSeparator(path[i])) {
            lastSeparator = i;
        }
    }
    const size_t fileStart = lastSeparator == std::wstring::npos ? rest : lastSeparator + 1;
    split.folder = path.substr(rest, fileStart - rest);
    const std::wstring file = path.substr(fileStart);
    // The dot is searched in the file part only, so dots in folder names are ignored; "a.tar.gz"
    // gives name "a.tar" and extension ".gz".
    const size_t dot = file.rfind(L'.');
    split.name = dot == std::wstring::npos ? file : file.substr(0, dot);
    split.extension = dot == std::wstring::npos ? std::wstring() : file.substr(dot);
    return split;
}

std::wstring knownFolder(ShlObjAPI& shell, const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    const HRESULT result = shell.SHGetKnownFolderPath(id, 0, nullptr, &path);
    // A failed lookup gives an empty string, which expandMacros treats as no expansion.
    std::wstring folder = SUCCEEDED(result) && path != nullptr ? std::wstring(path) : std::wstring();
    // Freed on every path; CoTaskMemFree accepts null.
    CoTaskMemFree(path);
    return folder;
}

std::wstring platformName(DWORD platform) {
    switch (platform) {
    case 0:
        return L"win32";
    case 1:
        return L"x64";
    case 2:
        return L"PlatformUnknown";
    default:
        // Other values give an empty string, so "$(OS.Platform)" then stays as written.
        return std::wstring();
    }
}

using CoreTable = std::unordered_map<std::wstring, MacroFunction>;

CoreTable makeCoreTable() {
    CoreTable table;
    table.emplace(L"$(OS.Platform)", [](MacroContext& c) { return platformName(c.osInfo.getPlatform()); });
    // The mask picks parts: 12 is name and extension (8|4), 4 the name alone, 3 drive and folder,
    // 15 the whole path.
    table.emplace(L"$(App.Binary)", [](MacroContext&) { return programPathParts(12); });
    table.emplace(L"$(App.Name)", [](MacroContext&) { return programPathParts(4); });
    table.emplace(L"$(App.Folder)", [](MacroContext&) { return programPathParts(3); });
    table.emplace(L"$(App.Path)", [](MacroContext&) { return programPathParts(15); });
    const std::pair<const wchar_t*, const KNOWNFOLDERID*> folders[] = {
        {L"$(FOLDERID_Profile)", &FOLDERID_Profile},
        {L"$(FOLDERID_Desktop)", &FOLDERID_Desktop},
        {L"$(FOLDERID_Documents)", &FOLDERID_Documents},
        {L"$(FOLDERID_LocalAppDataLow)", &FOLDERID_LocalAppDataLow},
        {L"$(FOLDERID_LocalAppData)", &FOLDERID_LocalAppData},
        {L"$(FOLDERID_RoamingAppData)", &FOLDERID_RoamingAppData},
        {L"$(FOLDERID_ProgramData)", &FOLDERID_ProgramData},
        {L"$(FOLDERID_ProgramFiles)", &FOLDERID_ProgramFiles},
        {L"$(FOLDERID_ProgramFilesX64)", &FOLDERID_ProgramFilesX64},
        {L"$(FOLDERID_ProgramFilesX86)", &FOLDERID_ProgramFilesX86},
        {L"$(FOLDERID_ProgramFilesCommon)", &FOLDERID_ProgramFilesCommon},
        {L"$(FOLDERID_ProgramFilesCommonX64)", &FOLDERID_ProgramFilesCommonX64},
        {L"$(FOLDERID_ProgramFilesCommonX86)", &FOLDERID_ProgramFilesCommonX86},
    };
    for (const auto& [macro, id] : folders) {
        const KNOWNFOLDERID* folderId = id;
        // The lambda keeps a pointer to the library's static folder id, which lives as long as the
        // process.
        table.emplace(macro, [folderId](MacroContext& c) { return knownFolder(c.shell, *folderId); });
    }
    return table;
}

// Built once, on first use (also from another file's static initialiser).
const CoreTable& coreTable() {
    // A function-local static is initialised exactly once, even under concurrent first calls.
    static const CoreTable table = makeCoreTable();
    return table;
}

// The next macro at or after `from`: its start and length; false when none.
bool findMacro(const std::wstring& text, size_t from, size_t& start, size_t& length) {
    for (size_t i = text.find(L"$(", from); i != std::wstring::npos; i = text.find(L"$(", i + 1)) {
        size_t j = i + 2;
        // The name stops at the first "$", "(" or ")": in "$(A$(B)" the first candidate stops at
        // "$", and the scan moves on to find "$(B)".
        while (j < text.size() && text[j] != L'$' && text[j] != L'(' && text[j] != L')') {
            ++j;
        }
        // An empty name such as "$()" is rejected, as is a "$(" with no closing ")".
        if (j > i + 2 && j < text.size() && text[j] == L')') {
            start = i;
            length = j + 1 - i;
            return true;
        }
    }
    return false;
}

} // namespace

const MacroFunction* findCoreMacro(const std::wstring& macro) {
    const CoreTable& table = coreTable();
    auto it = table.find(macro);
    return it == table.end() ? nullptr : &it->second;
}

std::wstring programPathParts(unsigned parts) {
    static const SplitPath split = splitProgramPath();
    std::wstring out;
    if ((parts & 1u) != 0) {
        out += split.drive;
    }
    if ((parts & 2u) != 0) {
        out += split.folder;
    }
    if ((parts & 4u) != 0) {
        out += split.name;
    }
    if ((parts & 8u) != 0) {
        out += split.extension;
    }
    return out;
}

void expandMacros(std::wstring& text,
                  const std::function<bool(const std::wstring& macro, std::wstring& expansion)>& lookup,
                  MacroCounts* counts) {
    std::wstring output;
    size_t position = 0;
    size_t start = 0;
    size_t length = 0;
    while (findMacro(text, position, start, length)) {
        // Copies the text between the previous macro and this one unchanged.
        output.append(text, position, start - position);
        const std::wstring macro = text.substr(start, length);
        std::wstring expansion;
        const bool known = lookup(macro, expansion);
        const std::wstring& appended = known && !expansion.empty() ? expansion : macro;
        output += appended;
        if (counts != nullptr) {
            ++counts->found;
            // An expansion equal to the macro text counts as found but not replaced.
            if (appended != macro) {
                ++counts->replaced;
            }
        }
        // Scanning resumes in the source text after the macro, not in output, so no expansion is
        // scanned again.
        position = start + length;
    }
    output.append(text, position, std::wstring::npos);
    // text stays unchanged until the whole pass is done; the swap then avoids a copy.
    text.swap(output);
}

} // namespace Halvard::internal
