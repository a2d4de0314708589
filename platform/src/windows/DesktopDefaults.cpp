// The desktop entries of a process that has no desktop to read: each answers
// what a plain desktop would (win32/Desktop.h lists the answers).
#include <cwchar>
#include <iterator>

#include "win32/Desktop.h"
#include "win32/Kernel.h"

namespace {

// The one context there is: the screen's.
HDC screenContext() noexcept {
    // A fixed non-null handle that GetDC hands out and ReleaseDC and GetDeviceCaps compare
    // against; nothing here dereferences it.
    return reinterpret_cast<HDC>(static_cast<uintptr_t>(0x5C0));
}

constexpr int kDefaultDpi = 96;
constexpr LANGID kDefaultLanguage = 0x0409;
constexpr wchar_t kDefaultLocaleName[] = L"en-US";

struct PaletteEntry {
    int index;
    DWORD colour;
};

// Red goes in the low byte, green next, blue above: rgb(0x00, 0x78, 0xD7) gives 0xD77800.
constexpr DWORD rgb(unsigned red, unsigned green, unsigned blue) noexcept {
    return red | (green << 8) | (blue << 16);
}

// Searched in order by GetSysColor; an index not listed answers 0, the same value as black.
constexpr PaletteEntry kDefaultPalette[] = {
    {COLOR_WINDOW, rgb(0xFF, 0xFF, 0xFF)},    {COLOR_WINDOWTEXT, rgb(0x00, 0x00, 0x00)},
    {COLOR_HIGHLIGHT, rgb(0x00, 0x78, 0xD7)}, {COLOR_HIGHLIGHTTEXT, rgb(0xFF, 0xFF, 0xFF)},
    {COLOR_BTNFACE, rgb(0xF0, 0xF0, 0xF0)},   {COLOR_GRAYTEXT, rgb(0x6D, 0x6D, 0x6D)},
    {COLOR_BTNTEXT, rgb(0x00, 0x00, 0x00)},   {COLOR_HOTLIGHT, rgb(0x00, 0x66, 0xCC)},
};

} // namespace

HDC GetDC(HWND window) noexcept {
    // Only the null window, meaning the screen, gets a context; any other window gets null.
    return window == nullptr ? screenContext() : nullptr;
}

int ReleaseDC(HWND, HDC context) noexcept {
    // Answers 1 only for the context GetDC hands out.
    return context == screenContext() ? 1 : 0;
}

int GetDeviceCaps(HDC context, int index) noexcept {
    // Only the screen's horizontal and vertical DPI are known; any other index or context reads 0.
    if (context != screenContext() || (index != LOGPIXELSX && index != LOGPIXELSY)) {
        return 0;
    }
    return kDefaultDpi;
}

BOOL SystemParametersInfoW(UINT action, UINT, PVOID data, UINT) noexcept {
    if (action != SPI_GETHIGHCONTRAST) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    auto* highContrast = static_cast<HIGHCONTRASTW*>(data);
    // The caller must set cbSize to the structure's exact size.
    if (highContrast == nullptr || highContrast->cbSize != sizeof(HIGHCONTRASTW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // High contrast is reported as available but not switched on, with no scheme name.
    highContrast->dwFlags = HCF_AVAILABLE;
    highContrast->lpszDefaultScheme = nullptr;
    return TRUE;
}

DWORD GetSysColor(int index) noexcept {
    for (const PaletteEntry& entry : kDefaultPalette) {
        if (entry.index == index) {
            return entry.colour;
        }
    }
    return 0;
}

LANGID GetUserDefaultUILanguage(void) noexcept {
    return kDefaultLanguage;
}

int LCIDToLocaleName(LCID locale, LPWSTR name, int nameLength, DWORD) noexcept {
    // A null buffer is accepted only with length 0, which asks for the needed size.
    if (locale != kDefaultLanguage || (name == nullptr && nameLength != 0) || nameLength < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The count includes the terminator: L"en-US" is five characters, so kNeeded is 6 and a buffer
    // of 5 fails.
    constexpr int kNeeded = static_cast<int>(std::size(kDefaultLocaleName));
    if (nameLength == 0) {
        return kNeeded;
    }
    if (nameLength < kNeeded) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(name, kDefaultLocaleName, kNeeded);
    return kNeeded;
}

HRESULT SHQueryUserNotificationState(QUERY_USER_NOTIFICATION_STATE* state) noexcept {
    if (state == nullptr) {
        return E_INVALIDARG;
    }
    *state = QUNS_ACCEPTS_NOTIFICATIONS;
    return S_OK;
}

UINT_PTR SHAppBarMessage(DWORD message, PAPPBARDATA) noexcept {
    // Only ABM_REMOVE succeeds; every other app bar message answers FALSE.
    return message == ABM_REMOVE ? TRUE : FALSE;
}
