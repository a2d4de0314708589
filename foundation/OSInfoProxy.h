#pragma once
// Which Windows the system runs on. Here that is an emulated identity, a
// 64-bit Windows 10 (NT platform, version 10.0, no service pack), never the
// Linux kernel's numbers: a Linux 6.1 read as a Windows version would be
// "Windows 7". The kernel version numbers come from the "ProductVersion" of
// the System folder's kernel32.dll, which the platform answers for the
// emulated system.
//
// OSInfoProxy detects once, on the first question, and again on the next
// question after a failed detection. Copies share the detection state. Any
// thread may ask.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/WinError.h"
#include "win32/WinTypes.h"

#ifndef ERROR_OLD_WIN_VERSION
#define ERROR_OLD_WIN_VERSION 1150u
#endif

// Type-mask bits and conditions of the version check.
#ifndef VER_MINORVERSION
#define VER_MINORVERSION 0x0000001u
#define VER_MAJORVERSION 0x0000002u
#define VER_BUILDNUMBER 0x0000004u
#define VER_PLATFORMID 0x0000008u
#define VER_SERVICEPACKMINOR 0x0000010u
#define VER_SERVICEPACKMAJOR 0x0000020u
#define VER_SUITENAME 0x0000040u
#define VER_PRODUCT_TYPE 0x0000080u
#define VER_EQUAL 1u
#define VER_GREATER 2u
#define VER_GREATER_EQUAL 3u
#define VER_LESS 4u
#define VER_LESS_EQUAL 5u
#define VER_AND 6u
#define VER_OR 7u
#define VER_PLATFORM_WIN32s 0u
#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u
#endif

namespace Halvard {

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    DWORD dwMajorVersion = 0;
    DWORD dwMinorVersion = 0;
    DWORD dwBuildNumber = 0;
    DWORD dwPlatformId = 0;
    WCHAR szCSDVersion[128] = {};
    WORD wServicePackMajor = 0;
    WORD wServicePackMinor = 0;
    WORD wSuiteMask = 0;
    BYTE wProductType = 0;
    BYTE wReserved = 0;
};

// The version check of the system: TRUE when every field the type mask names
// meets its condition against the running system; FALSE with 1150 when one
// does not, with 87 for a null record or an empty mask.
class WinOSVersionAPI {
public:
    virtual BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* versionInfo, DWORD typeMask, DWORDLONG conditionMask);
    virtual ~WinOSVersionAPI() = default;
};

namespace internal {

// A system to check versions against.
struct VersionIdentity {
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    DWORD major = 10;
    DWORD minor = 0;
    DWORD build = 19045;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    WORD suiteMask = 0x0100; // VER_SUITE_SINGLEUSERTS: a workstation
    BYTE productType = 1;    // VER_NT_WORKSTATION
};

// The check of WinOSVersionAPI against a given system. Each named field is
// compared on its own with its condition.
BOOL verifyVersionAgainst(const VersionIdentity& system, const OSVERSIONINFOEXW* versionInfo, DWORD typeMask,
                          DWORDLONG conditionMask) noexcept;
// Adds `condition` for the fields of `typeMask` (3 bits per field).
DWORDLONG VerSetConditionMask(DWORDLONG conditionMask, DWORD typeMask, BYTE condition) noexcept;

// Runs `initializer` once across threads: state 0 idle, 1 running, 2 done.
// A failed (false or throwing) run leaves the state 0, so the next caller
// runs it again; callers that find it running wait for its end. True when the
// state is 2 on return.
template <class Initializer> bool callOnceWithRetry(std::atomic<int32_t>& state, Initializer&& initializer) {
    for (;;) {
        int32_t expected = 0;
        if (state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            bool ok = false;
            try {
                ok = initializer();
            } catch (...) {
                ok = false;
            }
            state.store(ok ? 2 : 0, std::memory_order_release);
            return ok;
        }
        if (expected == 2) {
            return true;
        }
        // Another thread runs it; detection is short, so spin politely.
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        std::this_thread::yield();
        while (state.load(std::memory_order_acquire) == 1) {
            std::this_thread::yield();
        }
        if (state.load(std::memory_order_acquire) == 2) {
            return true;
        }
    }
}

// Reads "a.b.c.d": the first four parts as unsigned decimal numbers, missing
// ones 0. False for an empty text or a part that does not begin with a digit.
bool parseKernelVersion(const std::wstring& text, DWORD (&numbers)[4]);
// The "ProductVersion" numbers of the System folder's kernel32.dll.
bool readSystemKernelVersion(DWORD (&numbers)[4]);

template <class API> class OSInfoProxy {
public:
    struct VersionRecord {
        DWORD major = 0;
        DWORD minor = 0;
        WORD servicePackMajor = 0;
    };

    // Detection state shared by the copies of a proxy. It owns the version
    // check it asks, so a copy outliving the proxy it came from stays sound.
    class _Impl {
    public:
        explicit _Impl(API api = API()) : m_api(std::move(api)) {}
        // The kernel version numbers; false when they cannot be read.
        virtual bool readKernelVersion(DWORD (&numbers)[4]) { return readSystemKernelVersion(numbers); }
        virtual ~_Impl() = default;

        std::atomic<int32_t> m_once{0};
        // Written once, by the detection that succeeds, before m_once turns 2.
        DWORD m_detected = 0;
        VersionRecord m_version;
        DWORD m_kernel[4] = {0, 0, 0, 0};
        DWORD m_product = 0;
        DWORD m_platform = 2;
        API m_api;
    };

    OSInfoProxy() : m_impl(std::make_shared<_Impl>()) {}
    explicit OSInfoProxy(API api) : m_impl(std::make_shared<_Impl>(std::move(api))) {}
    // A proxy over given detection state (a test's kernel-version source).
    explicit OSInfoProxy(std::shared_ptr<_Impl> impl)
        : m_impl(impl ? std::move(impl) : std::make_shared<_Impl>()) {}
    virtual ~OSInfoProxy() = default;

    // Product code (0 when not detected).
    virtual DWORD getProduct() { return detect() ? m_impl->m_product : 0; }
    // 0 win32, 1 x64 and later, 2 when not detected.
    virtual DWORD getPlatform() { return detect() ? m_impl->m_platform : 2; }
    // Zeros when not detected; true when detected and the product is known.
    virtual bool getVersion(VersionRecord& record) {
        if (!detect()) {
            record = VersionRecord();
            return false;
        }
        record = m_impl->m_version;
        return m_impl->m_product != 12;
    }
    virtual bool getProductAndPlatform(DWORD& product, DWORD& platform) {
        if (!detect()) {
            product = 0;
            platform = 2;
            return false;
        }
        product = m_impl->m_product;
        platform = m_impl->m_platform;
        return true;
    }
    // Asked at every call: IsWow64Process of the loaded kernel32, when it has one.
    virtual bool isWow64Process() {
        using IsWow64ProcessFn = BOOL (*)(HANDLE, PBOOL);
        HMODULE kernel = GetModuleHandleW(L"kernel32");
        if (kernel == nullptr) {
            return false;
        }
        auto isWow64 = Platform::procAddress<IsWow64ProcessFn>(kernel, "IsWow64Process");
        BOOL wow64 = FALSE;
        return isWow64 != nullptr && isWow64(GetCurrentProcess(), &wow64) != FALSE && wow64 != FALSE;
    }
    // Asked at every call.
    virtual bool isNTPlatform() {
        OSVERSIONINFOEXW info;
        info.dwPlatformId = VER_PLATFORM_WIN32_NT;
        return m_impl->m_api.VerifyVersionInfoW(&info, VER_PLATFORMID,
                                                VerSetConditionMask(0, VER_PLATFORMID, VER_EQUAL)) == 1;
    }
    // Zeros when not detected.
    virtual bool getKernelVersion(DWORD (&numbers)[4]) {
        const bool detected = detect();
        for (int i = 0; i < 4; ++i) {
            numbers[i] = detected ? m_impl->m_kernel[i] : 0;
        }
        return detected;
    }
    // Whether Windows is 64-bit: the x64-and-later platform; a platform that
    // cannot be determined counts as not 64-bit.
    virtual bool is64BitSystem() { return getPlatform() == 1; }

private:
    bool detect() {
        _Impl& impl = *m_impl;
        return callOnceWithRetry(impl.m_once, [&impl] { return runDetection(impl); });
    }

    static bool check(_Impl& impl, OSVERSIONINFOEXW& info, DWORD typeMask, BYTE condition) {
        return impl.m_api.VerifyVersionInfoW(&info, typeMask, VerSetConditionMask(0, typeMask, condition)) ==
               1;
    }
    static bool isPlatform(_Impl& impl, DWORD platformId) {
        OSVERSIONINFOEXW info;
        info.dwPlatformId = platformId;
        return check(impl, info, VER_PLATFORMID, VER_EQUAL);
    }
    static bool minorBelow(_Impl& impl, DWORD minor) {
        OSVERSIONINFOEXW info;
        info.dwMinorVersion = minor;
        return check(impl, info, VER_MINORVERSION, VER_LESS);
    }
    // The 9x minor version by less-than probes: the first multiple of 8 it is
    // below, then halving steps back to the exact value.
    static bool find9xMinor(_Impl& impl, DWORD& minor) {
        DWORD upper = 8;
        while (!minorBelow(impl, upper)) {
            upper += 8;
            if (upper > 104) {
                return false;
            }
        }
        DWORD candidate = upper - 4;
        candidate = minorBelow(impl, candidate) ? candidate - 2 : candidate + 2;
        candidate = minorBelow(impl, candidate) ? candidate - 1 : candidate + 1;
        OSVERSIONINFOEXW info;
        info.dwMinorVersion = candidate;
        minor = check(impl, info, VER_MINORVERSION, VER_EQUAL) ? candidate : candidate - 1;
        return true;
    }
    static WORD probeServicePack(_Impl& impl, WORD highest) {
        for (WORD sp = highest; sp >= 1; --sp) {
            OSVERSIONINFOEXW info;
            info.wServicePackMajor = sp;
            if (check(impl, info, VER_SERVICEPACKMAJOR, VER_EQUAL)) {
                return sp;
            }
        }
        return 0;
    }

    static bool runDetection(_Impl& impl) {
        DWORD kernel[4] = {0, 0, 0, 0};
        if (!impl.readKernelVersion(kernel)) {
            return false;
        }
        VersionRecord version;
        DWORD product = 0;
        DWORD platform = 2;
        if (isPlatform(impl, VER_PLATFORM_WIN32_WINDOWS)) {
            DWORD minor = 0;
            if (!find9xMinor(impl, minor)) {
                return false;
            }
            version.major = 4;
            version.minor = minor;
            product = minor == 0 ? 1 : (minor < 90 ? 2 : 5);
            platform = 0;
        } else if (isPlatform(impl, VER_PLATFORM_WIN32_NT)) {
            version.major = kernel[0];
            version.minor = kernel[1];
            WORD servicePackFrom = 0;
            if (kernel[0] <= 4) {
                product = 3;
                platform = 0;
            } else if (kernel[0] == 5) {
                product = kernel[1] == 0 ? 4 : 6;
                platform = kernel[1] == 0 ? 0 : 1;
                servicePackFrom = kernel[1] == 0 ? 4 : 3;
            } else if (kernel[0] == 6) {
                platform = 1;
                switch (kernel[1]) {
                case 0:
                    product = 7;
                    servicePackFrom = 2;
                    break;
                case 1:
                    product = 8;
                    servicePackFrom = 1;
                    break;
                case 2:
                    product = 9;
                    break;
                default:
                    product = 10;
                    break;
                }
            } else {
                product = kernel[0] == 10 ? 11 : 12;
                platform = 1;
            }
            version.servicePackMajor = probeServicePack(impl, servicePackFrom);
        } else {
            return false;
        }
        impl.m_version = version;
        impl.m_product = product;
        impl.m_platform = platform;
        for (int i = 0; i < 4; ++i) {
            impl.m_kernel[i] = kernel[i];
        }
        impl.m_detected = 1;
        return true;
    }

    std::shared_ptr<_Impl> m_impl;
};

extern template class OSInfoProxy<WinOSVersionAPI>;

} // namespace internal
} // namespace Halvard
