/*
 * Completes and sends a tracker's record. Send fills the version, the tracker type, the wall-clock
 * creation time and a monotonic seconds count, then uses a fresh connector to connect, send and
 * close, dropping the result. These fields overwrite any values a caller set with SetDimension
 * under the same names. The type and record live in an _Impl that copying and assignment
 * duplicate, so copies never share a record.
 */
#include "diagnostics/CTracker.h"

#include <string>

#include "diagnostics/CSDKConnector.h"
#include "foundation/FormatString.h"
#include "win32/Clock.h"

namespace Brevant::Analytics::internal {

namespace {

// FILETIME of 1970-01-01 UTC.
constexpr ULONGLONG kUnixEpochFileTime = 116444736000000000ull;
constexpr ULONGLONG kFileTimeUnitsPerSecond = 10000000ull;

// The day is checked only against 31, not against the month's length; a second of 60 passes.
bool inRange(const SYSTEMTIME& t) {
    return t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 && t.wDay <= 31 && t.wHour <= 23 &&
           t.wMinute <= 59 && t.wSecond <= 60 && t.wYear <= 9999;
}

// Sets "__record.created" to the UTC time, or "__record.created.raw" to the
// seconds since 1970 when they cannot be shown as a date.
void stampCreated(CTracker& tracker) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG units = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // Before 1970 the count rounds away from zero: 1.5 seconds before the epoch is units = epoch −
    // 15000000, and (15000000 + 9999999) / 10000000 = 2 gives −2. After the epoch it truncates.
    const long long seconds =
        units >= kUnixEpochFileTime
            ? static_cast<long long>((units - kUnixEpochFileTime) / kFileTimeUnitsPerSecond)
            : -static_cast<long long>((kUnixEpochFileTime - units + kFileTimeUnitsPerSecond - 1) /
                                      kFileTimeUnitsPerSecond);
    if (seconds >= 0) {
        // Rebuilds the time from whole seconds so the shown date drops the fraction and matches
        // the raw count.
        const ULONGLONG whole =
            kUnixEpochFileTime + static_cast<ULONGLONG>(seconds) * kFileTimeUnitsPerSecond;
        const FILETIME truncated{static_cast<DWORD>(whole), static_cast<DWORD>(whole >> 32)};
        SYSTEMTIME utc{};
        if (FileTimeToSystemTime(&truncated, &utc) && inRange(utc)) {
            tracker.SetDimension(L"__record.created",
                                 Halvard::FormatString(L"%04u-%02u-%02u %02u:%02u:%02uZ", utc.wYear,
                                                       utc.wMonth, utc.wDay, utc.wHour, utc.wMinute,
                                                       utc.wSecond));
            return;
        }
    }
    // Reached before 1970, when the conversion fails or when the date lies outside inRange.
    tracker.SetDimension(L"__record.created.raw", std::to_wstring(seconds));
}

unsigned long long monotonicSeconds() {
    LARGE_INTEGER count{};
    LARGE_INTEGER frequency{};
    if (!QueryPerformanceCounter(&count) || !QueryPerformanceFrequency(&frequency) ||
        frequency.QuadPart <= 0 || count.QuadPart < 0) {
        return 0;
    }
    // Whole seconds of the performance counter by integer division: a count of 25000000 at
    // 10000000 per second gives 2. Any failed query yields 0.
    return static_cast<unsigned long long>(count.QuadPart / frequency.QuadPart);
}

} // namespace

CTracker::CTracker(const std::wstring& trackerType) : m_impl(std::make_unique<_Impl>()) {
    m_impl->trackerType = trackerType;
}

CTracker::CTracker(const CTracker& other) : m_impl(std::make_unique<_Impl>(*other.m_impl)) {}

CTracker& CTracker::operator=(const CTracker& other) {
    if (this != &other) {
        *m_impl = *other.m_impl;
    }
    return *this;
}

CTracker::~CTracker() = default;

void CTracker::Send() {
    SetDimension(L"__track.api.version", L"1.2.0");
    SetDimension(L"Tracker.Type", m_impl->trackerType);
    stampCreated(*this);
    SetDimension(L"__record.created.seconds", std::to_wstring(monotonicSeconds()));
    // The transport is chosen again for each send.
    CSDKConnector connector;
    connector.Connect();
    static_cast<void>(connector.Send(m_impl->record));
    connector.Close();
}

void CTracker::SetDimension(const std::wstring& name, const std::wstring& value) {
    if (name.empty()) {
        return;
    }
    m_impl->record[name] = value;
}

} // namespace Brevant::Analytics::internal
