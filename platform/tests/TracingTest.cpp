// The tracing layer while no trace session exists: providers register,
// nothing is enabled, and writes are accepted and dropped.
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "win32/Kernel.h"
#include "win32/Tracing.h"

namespace {

constexpr GUID kProvider = {0x6f1c2b7a, 0x41d2, 0x4e0b, {0x9a, 0x11, 0x3c, 0x5e, 0x77, 0x20, 0x8d, 0x01}};
constexpr EVENT_DESCRIPTOR kClientList = {2, 0, 9, 4, 0, 3, 0x8000000000000000ull};

int g_enableCalls = 0;
void CALLBACK countEnable(LPCGUID, ULONG, UCHAR, ULONGLONG, ULONGLONG, PEVENT_FILTER_DESCRIPTOR, PVOID) {
    ++g_enableCalls;
}
ULONG WINAPI control(WMIDPREQUESTCODE, PVOID, ULONG*, PVOID) { return ERROR_SUCCESS; }

TEST(TracingTest, ManifestProviderRegistersButIsNeverEnabled) {
    g_enableCalls = 0;
    REGHANDLE handle = 0;
    ASSERT_EQ(EventRegister(&kProvider, countEnable, nullptr, &handle), ERROR_SUCCESS);
    EXPECT_NE(handle, 0u);
    EXPECT_FALSE(EventEnabled(handle, &kClientList));
    EXPECT_FALSE(EventProviderEnabled(handle, 0, 0));

    const wchar_t count[] = L"2";
    EVENT_DATA_DESCRIPTOR data[2];
    EventDataDescCreate(&data[0], count, sizeof count);
    EventDataDescCreate(&data[1], L"NULL", 5 * sizeof(wchar_t));
    EXPECT_EQ(EventWrite(handle, &kClientList, 2, data), ERROR_SUCCESS);
    EXPECT_EQ(EventWriteTransfer(handle, &kClientList, &kProvider, nullptr, 2, data), ERROR_SUCCESS);
    EXPECT_EQ(EventWriteString(handle, 4, 0, L"text"), ERROR_SUCCESS);
    EXPECT_EQ(g_enableCalls, 0);

    EXPECT_EQ(EventUnregister(handle), ERROR_SUCCESS);
    EXPECT_EQ(EventUnregister(handle), ERROR_INVALID_HANDLE);
    EXPECT_EQ(EventWrite(handle, &kClientList, 2, data), ERROR_INVALID_HANDLE);
}

TEST(TracingTest, ClassicProviderRegistersAndFindsNoSession) {
    GUID eventClass = kProvider;
    eventClass.Data1 ^= 1;
    TRACE_GUID_REGISTRATION registration{&eventClass, nullptr};
    TRACEHANDLE handle = 0;
    ASSERT_EQ(RegisterTraceGuidsW(control, nullptr, &kProvider, 1, &registration, nullptr, nullptr, &handle),
              ERROR_SUCCESS);
    EXPECT_NE(handle, 0u);
    EXPECT_NE(registration.RegHandle, nullptr);

    WNODE_HEADER wnode{};
    SetLastError(0);
    EXPECT_EQ(GetTraceLoggerHandle(&wnode), INVALID_TRACE_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetTraceEnableLevel(0), 0);
    EXPECT_EQ(GetTraceEnableFlags(0), 0u);

    struct {
        EVENT_TRACE_HEADER header;
        MOF_FIELD fields[2];
    } event{};
    static_assert(sizeof event == 80, "the logger's event is 80 bytes");
    event.header.Size = sizeof event;
    event.header.u4.s2.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
    EXPECT_EQ(TraceEvent(0, &event.header), ERROR_SUCCESS);

    EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_SUCCESS);
    EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_INVALID_HANDLE);
}

TEST(TracingTest, BadArgumentsAreRefused) {
    REGHANDLE reg = 0;
    TRACEHANDLE trace = 0;
    TRACE_GUID_REGISTRATION noGuid{nullptr, nullptr};
    EVENT_TRACE_HEADER shortHeader{};
    shortHeader.Size = 8;
    struct Case {
        const char* name;
        ULONG status;
        ULONG expected;
    };
    const Case cases[] = {
        {"EventRegister without GUID", EventRegister(nullptr, nullptr, nullptr, &reg), ERROR_INVALID_PARAMETER},
        {"EventRegister without out handle", EventRegister(&kProvider, nullptr, nullptr, nullptr),
         ERROR_INVALID_PARAMETER},
        {"EventUnregister of an unknown handle", EventUnregister(0xDEADBEEF), ERROR_INVALID_HANDLE},
        {"RegisterTraceGuidsW without callback",
         RegisterTraceGuidsW(nullptr, nullptr, &kProvider, 0, nullptr, nullptr, nullptr, &trace),
         ERROR_INVALID_PARAMETER},
        {"RegisterTraceGuidsW with a null class GUID",
         RegisterTraceGuidsW(control, nullptr, &kProvider, 1, &noGuid, nullptr, nullptr, &trace),
         ERROR_INVALID_PARAMETER},
        {"TraceEvent without header", TraceEvent(0, nullptr), ERROR_INVALID_PARAMETER},
        {"TraceEvent with a short header", TraceEvent(0, &shortHeader), ERROR_INVALID_PARAMETER},
        {"UnregisterTraceGuids of an unknown handle", UnregisterTraceGuids(0xDEADBEEF), ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, c.expected);
    }
}

TEST(TracingTest, RecordLayoutsMatchTheirByteFormats) {
    EXPECT_EQ(offsetof(EVENT_DESCRIPTOR, Task), 6u);
    EXPECT_EQ(offsetof(EVENT_DESCRIPTOR, Keyword), 8u);
    EXPECT_EQ(offsetof(EVENT_DATA_DESCRIPTOR, Size), 8u);
    EXPECT_EQ(offsetof(EVENT_TRACE_HEADER, ThreadId), 8u);
    EXPECT_EQ(offsetof(EVENT_TRACE_HEADER, TimeStamp), 16u);
    EXPECT_EQ(offsetof(EVENT_TRACE_HEADER, u3), 24u);
    EXPECT_EQ(offsetof(EVENT_TRACE_HEADER, u4), 40u);
    EXPECT_EQ(offsetof(WNODE_HEADER, u1), 8u);
    EXPECT_EQ(offsetof(WNODE_HEADER, Guid), 24u);
    EXPECT_EQ(offsetof(WNODE_HEADER, Flags), 44u);
    // Flags of the logger's events, as trace readers expect them.
    EXPECT_EQ(WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR, 0x120000u);
}

} // namespace
