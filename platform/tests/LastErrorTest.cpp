// The thread's last error, the errno table and the system message texts.
#include <cerrno>
#include <cwchar>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "win32/Kernel.h"

namespace {

// The last error is per thread: a new thread starts at ERROR_SUCCESS, and its SetLastError leaves
// the main thread's value in place.
TEST(LastErrorTest, EachThreadKeepsItsOwnLastError) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seenByOther = 1;
    DWORD setByOther = 0;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_INVALID_HANDLE);
        setByOther = GetLastError();
    });
    other.join();
    EXPECT_EQ(seenByOther, ERROR_SUCCESS);
    EXPECT_EQ(setByOther, ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LastErrorTest, ErrnoValuesMapToWin32Codes) {
    struct Case {
        const char* name;
        int err;
        DWORD expected;
    };
    // Several errno values share one code: EACCES and EPERM, EAGAIN and ETIMEDOUT, EINVAL and
    // ESRCH. 0 maps to 0, and an errno outside the table (4095 here) falls back to 31.
    const Case cases[] = {
        {"none", 0, 0},
        {"ENOENT", ENOENT, 2},
        {"ENOTDIR", ENOTDIR, 3},
        {"EACCES", EACCES, 5},
        {"EPERM", EPERM, 5},
        {"EBADF", EBADF, 6},
        {"ENOMEM", ENOMEM, 8},
        {"EEXIST", EEXIST, 183},
        {"EINVAL", EINVAL, 87},
        {"ENAMETOOLONG", ENAMETOOLONG, 206},
        {"ENOSPC", ENOSPC, 112},
        {"EAGAIN", EAGAIN, 1460},
        {"ETIMEDOUT", ETIMEDOUT, 1460},
        {"EPIPE", EPIPE, 109},
        {"ENOTEMPTY", ENOTEMPTY, 145},
        {"ENOSYS", ENOSYS, 120},
        {"EBUSY", EBUSY, 170},
        {"EISDIR", EISDIR, 267},
        {"ELOOP", ELOOP, 1921},
        {"EMFILE", EMFILE, 4},
        {"ESRCH", ESRCH, 87},
        {"unknown", 4095, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlatformErrnoToWin32(c.err), c.expected);
    }
}

// Asks for the system text of code into a 512-character buffer. The returned length excludes the
// terminator, and a failed call returns 0, which gives an empty string.
std::wstring systemText(DWORD code) {
    wchar_t buffer[512] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        code, 0, buffer, 512, nullptr);
    return std::wstring(buffer, length);
}

TEST(LastErrorTest, SystemTextsAreTheEnglishTextsWithTheirLineEnd) {
    struct Case {
        DWORD code;
        const wchar_t* text;
    };
    // Each text carries its trailing "\r\n", so the comparison checks the line end as well as the
    // words.
    const Case cases[] = {
        {0, L"The operation completed successfully.\r\n"},
        {2, L"The system cannot find the file specified.\r\n"},
        {3, L"The system cannot find the path specified.\r\n"},
        {5, L"Access is denied.\r\n"},
        {6, L"The handle is invalid.\r\n"},
        {8, L"Not enough memory resources are available to process this command.\r\n"},
        {13, L"The data is invalid.\r\n"},
        {87, L"The parameter is incorrect.\r\n"},
        {120, L"This function is not supported on this system.\r\n"},
        {122, L"The data area passed to a system call is too small.\r\n"},
        {126, L"The specified module could not be found.\r\n"},
        {127, L"The specified procedure could not be found.\r\n"},
        {183, L"Cannot create a file when that file already exists.\r\n"},
        {234, L"More data is available.\r\n"},
        {259, L"No more data is available.\r\n"},
        {1018, L"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
        {1627, L"Function failed during execution.\r\n"},
        {5023, L"The group or resource is not in the correct state to perform the requested operation.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(systemText(c.code), c.text);
    }
}

TEST(LastErrorTest, AllocatedTextIsFreedWithLocalFree) {
    LPWSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, the buffer argument is the address of a pointer that
    // receives a new buffer, which is why &text is cast. The size 0 is then a minimum, not a
    // limit.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, 87, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text, length), L"The parameter is incorrect.\r\n");
    // The allocated text is NUL-terminated just past the counted characters.
    EXPECT_EQ(text[length], L'\0');
    // LocalFree returns null when it frees the block.
    EXPECT_EQ(LocalFree(text), nullptr);
}

TEST(LastErrorTest, FormatFailuresSetTheirCodes) {
    struct Case {
        const char* name;
        DWORD flags;
        DWORD code;
        DWORD size;
        DWORD expectedError;
    };
    // "The parameter is incorrect.\r\n" is 29 characters, so a size of 29 holds the text but not
    // its terminator and fails like the size of 5. FORMAT_MESSAGE_FROM_STRING with a null source
    // is refused, and an unknown code gives ERROR_MR_MID_NOT_FOUND.
    const Case cases[] = {
        {"unknown code", FORMAT_MESSAGE_FROM_SYSTEM, 0x1234567, 512, ERROR_MR_MID_NOT_FOUND},
        {"buffer too small", FORMAT_MESSAGE_FROM_SYSTEM, 87, 5, ERROR_INSUFFICIENT_BUFFER},
        {"room for all but the terminator", FORMAT_MESSAGE_FROM_SYSTEM, 87, 29, ERROR_INSUFFICIENT_BUFFER},
        {"not from the system", FORMAT_MESSAGE_FROM_STRING, 87, 512, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t buffer[512] = {};
        // Cleared so each error read comes from this call.
        SetLastError(0);
        // Every failure returns 0 characters.
        EXPECT_EQ(FormatMessageW(c.flags, nullptr, c.code, 0, buffer, c.size, nullptr), 0u);
        EXPECT_EQ(GetLastError(), c.expectedError);
    }
}

} // namespace
