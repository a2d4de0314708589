#pragma once
// The registrar of in-process COM servers: it runs a registry script in the
// ATL registrar's language over the registry store, registering (writing
// the keys and values) or unregistering (removing them). A server's module
// runs its "REGISTRY" resource through it (ATL::CAtlDllModule in win32/Atl.h).
//
// The language, as servers write it:
//   HKCR                                  a root: HKCR, HKCU, HKLM, HKU or
//   {                                     their HKEY_... names
//       NoRemove CLSID                    a key; a flag before the name:
//       {                                 ForceRemove, NoRemove or Delete
//           ForceRemove {GUID} = s 'Text' a default value: s 'text',
//           {                             d '123' (or d 0x7B), b '0A1B'
//               val Name = s '%MODULE%'   a named value
//           }
//       }
//   }
// Words are separated by blanks and line ends; a name with blanks is
// quoted ('...'), '' inside quotes is one quote. %NAME% is replaced by the
// replacement of that name (names compare without regard to case), %% is a
// lone %; replacements are made inside each word or quoted text, so a value
// holding quotes or blanks cannot change the script's structure.
//
// Register: a ForceRemove key is deleted with all its contents first; a
// Delete key is deleted with its contents and nothing under it is written.
// Unregister: ForceRemove keys go with all their contents; NoRemove keys
// stay (what is listed under them is removed); other keys lose the named
// values listed and are deleted once no subkey is left; keys already gone
// are skipped; Delete keys are left alone.
#include "win32/Com.h"

// One replacement: %szKey% in the script becomes szData.
struct _ATL_REGMAP_ENTRY {
    LPCOLESTR szKey;
    LPCOLESTR szData;
};

// Runs `script`. `replacements` ends with an entry whose szKey is null (null:
// none). With `perUser`, HKCR stands for HKEY_CURRENT_USER\Software\Classes,
// otherwise for HKEY_LOCAL_MACHINE\Software\Classes.
// The whole script is read before anything is written: a malformed script
// (a syntax error, an unknown replacement, a bad number, keys nested more
// than 512 levels below the root, as the registry allows) gives
// DISP_E_EXCEPTION, logs the line and the reason, and writes nothing. A
// registry failure gives HRESULT_FROM_WIN32 of its code; when registering,
// what was written is taken back first by running the script to unregister.
// E_INVALIDARG for a null script.
TESSARIL_PLATFORM_API HRESULT PlatformRegistrarRun(LPCOLESTR script, const _ATL_REGMAP_ENTRY* replacements,
                                                   BOOL doRegister, BOOL perUser) noexcept;
