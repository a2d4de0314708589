// A process of its own for the desktop tests: "maps" makes one call of the
// runtime that is not a desktop call and tells whether X11 or GLib is mapped;
// "defaults" asks every desktop entry and prints the answers, then the same;
// "locales" prints the user's default locale and UI language, which its
// environment sets, and the UI language's name.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <string>

#include "win32/Desktop.h"
#include "win32/Kernel.h"

namespace {

void printMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    bool x11 = false;
    bool glib = false;
    while (std::getline(maps, line)) {
        x11 = x11 || line.find("libX11") != std::string::npos;
        glib = glib || line.find("libglib") != std::string::npos;
    }
    std::printf("x11=%d glib=%d\n", x11 ? 1 : 0, glib ? 1 : 0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    if (std::strcmp(argv[1], "maps") == 0) {
        std::printf("pid=%u\n", GetCurrentProcessId());
        printMapped();
        return 0;
    }
    if (std::strcmp(argv[1], "locales") == 0) {
        wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
        const LANGID language = GetUserDefaultUILanguage();
        if (LCIDToLocaleName(language, name, LOCALE_NAME_MAX_LENGTH, 0) == 0) {
            std::swprintf(name, LOCALE_NAME_MAX_LENGTH, L"<error %lu>", GetLastError());
        }
        std::printf("lcid=%04X language=%04X name=%ls\n", GetUserDefaultLCID(), language, name);
        return 0;
    }
    if (std::strcmp(argv[1], "defaults") != 0) {
        return 2;
    }
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    HIGHCONTRASTW contrast{};
    contrast.cbSize = sizeof contrast;
    const BOOL asked = SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof contrast, &contrast, 0);
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    const LANGID language = GetUserDefaultUILanguage();
    const int named = LCIDToLocaleName(language, name, LOCALE_NAME_MAX_LENGTH, 0);
    QUERY_USER_NOTIFICATION_STATE state{};
    const HRESULT queried = SHQueryUserNotificationState(&state);
    APPBARDATA bar{};
    bar.cbSize = sizeof bar;
    bar.hWnd = reinterpret_cast<HWND>(&bar);
    bar.uCallbackMessage = WM_USER + 1;
    const UINT_PTR registered = SHAppBarMessage(ABM_NEW, &bar);
    std::printf("dpi=%d contrast=%d/%u window=%06X language=%04X name=%ls/%d state=%d/%d appbar=%d\n", dpi,
                asked, contrast.dwFlags & HCF_HIGHCONTRASTON, GetSysColor(COLOR_WINDOW), language, name,
                named, static_cast<int>(queried), static_cast<int>(state), static_cast<int>(registered));
    printMapped();
    return 0;
}
