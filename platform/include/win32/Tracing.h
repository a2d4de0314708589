#pragma once
// The tracing layer: providers identified by GUID, in the manifest style
// (EventRegister, level and keyword masks, an enable callback) and the classic
// style (RegisterTraceGuidsW with a control callback, TraceEvent). Records go
// to the trace sessions that listen to a provider and are dropped when none
// does. Sessions are started and stopped from outside the process by the tool
// tessaril-trace and live as files under <runtime>/trace (docs/trace-format.md).
// Enable and disable callbacks run on the tracing layer's own thread, started
// at the first registration; a provider that registers while a session already
// listens learns of it inside the registering call, on the caller's thread.
// Payload bytes are written as given: wide text travels as UTF-16LE.
#include "win32/WinTypes.h"

typedef const GUID* LPCGUID;
typedef REGHANDLE* PREGHANDLE;
typedef TRACEHANDLE* PTRACEHANDLE;

// ---- Manifest providers ----

typedef struct _EVENT_DESCRIPTOR {
    USHORT Id;
    UCHAR Version;
    UCHAR Channel;
    UCHAR Level;
    UCHAR Opcode;
    USHORT Task;
    ULONGLONG Keyword;
} EVENT_DESCRIPTOR, *PEVENT_DESCRIPTOR;
typedef const EVENT_DESCRIPTOR* PCEVENT_DESCRIPTOR;
static_assert(sizeof(EVENT_DESCRIPTOR) == 16, "EVENT_DESCRIPTOR is 16 bytes");

// One field of an event's payload: the caller's bytes, copied at write time.
typedef struct _EVENT_DATA_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    union {
        ULONG Reserved;
        struct {
            UCHAR Type;
            UCHAR Reserved1;
            USHORT Reserved2;
        } s;
    } u;
} EVENT_DATA_DESCRIPTOR, *PEVENT_DATA_DESCRIPTOR;
static_assert(sizeof(EVENT_DATA_DESCRIPTOR) == 16, "EVENT_DATA_DESCRIPTOR is 16 bytes");

typedef struct _EVENT_FILTER_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    ULONG Type;
} EVENT_FILTER_DESCRIPTOR, *PEVENT_FILTER_DESCRIPTOR;

#define EVENT_CONTROL_CODE_DISABLE_PROVIDER 0u
#define EVENT_CONTROL_CODE_ENABLE_PROVIDER 1u
#define EVENT_CONTROL_CODE_CAPTURE_STATE 2u

// Called when a session enables (isEnabled 1) or disables (0) the provider,
// on a thread of the tracing layer.
typedef void(CALLBACK* PENABLECALLBACK)(LPCGUID sourceId, ULONG isEnabled, UCHAR level,
                                        ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword,
                                        PEVENT_FILTER_DESCRIPTOR filterData, PVOID callbackContext);

// A field type of this system's own: the field's bytes are UTF-16LE text, so
// tools that print records show it as text (EventWriteString marks its text
// so). Set in u.s.Type of a data descriptor, or DataType of a MOF field.
#define EVENT_DATA_DESCRIPTOR_TYPE_UTF16LE_TEXT 0x80u

inline void EventDataDescCreate(PEVENT_DATA_DESCRIPTOR descriptor, const void* data, ULONG size) {
    descriptor->Ptr = reinterpret_cast<ULONGLONG>(data);
    descriptor->Size = size;
    descriptor->u.Reserved = 0;
}

// Statuses are Win32 codes: 87 for a null GUID or out pointer, 6 for an
// unknown registration handle, 8 when out of memory (or every registration
// slot of the process taken), 534 for an event larger than a record may be.
// EventEnabled and EventProviderEnabled answer whether a session takes an
// event of that level and keyword: level 0 or not below the event's, keyword 0
// or one that has a bit of the session's any-mask (0: every keyword) and all
// bits of its all-mask. Once EventUnregister returns, no callback of that
// registration runs or will run; a callback may itself register or unregister.
TESSARIL_PLATFORM_API ULONG EventRegister(LPCGUID providerId, PENABLECALLBACK enableCallback,
                                          PVOID callbackContext, PREGHANDLE regHandle) noexcept;
TESSARIL_PLATFORM_API ULONG EventUnregister(REGHANDLE regHandle) noexcept;
TESSARIL_PLATFORM_API BOOLEAN EventEnabled(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor) noexcept;
TESSARIL_PLATFORM_API BOOLEAN EventProviderEnabled(REGHANDLE regHandle, UCHAR level,
                                                   ULONGLONG keyword) noexcept;
TESSARIL_PLATFORM_API ULONG EventWrite(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor,
                                       ULONG userDataCount, PEVENT_DATA_DESCRIPTOR userData) noexcept;
TESSARIL_PLATFORM_API ULONG EventWriteTransfer(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor,
                                               LPCGUID activityId, LPCGUID relatedActivityId,
                                               ULONG userDataCount, PEVENT_DATA_DESCRIPTOR userData) noexcept;
TESSARIL_PLATFORM_API ULONG EventWriteString(REGHANDLE regHandle, UCHAR level, ULONGLONG keyword,
                                             PCWSTR string) noexcept;

// ---- Classic providers ----

typedef enum {
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9,
    WMI_CAPTURE_STATE = 10
} WMIDPREQUESTCODE;

// The control callback of a classic provider; `buffer` is a WNODE_HEADER that
// names the session (GetTraceLoggerHandle). Returns a Win32 code.
typedef ULONG(WINAPI* WMIDPREQUEST)(WMIDPREQUESTCODE requestCode, PVOID requestContext, ULONG* bufferSize,
                                    PVOID buffer);

typedef struct _TRACE_GUID_REGISTRATION {
    LPCGUID Guid;
    HANDLE RegHandle;
} TRACE_GUID_REGISTRATION, *PTRACE_GUID_REGISTRATION;

typedef struct _WNODE_HEADER {
    ULONG BufferSize;
    ULONG ProviderId;
    union {
        ULONG64 HistoricalContext;
        struct {
            ULONG Version;
            ULONG Linkage;
        } s;
    } u1;
    union {
        ULONG CountLost;
        HANDLE KernelHandle;
        LARGE_INTEGER TimeStamp;
    } u2;
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
} WNODE_HEADER, *PWNODE_HEADER;
static_assert(sizeof(WNODE_HEADER) == 48, "WNODE_HEADER is 48 bytes");

#define WNODE_FLAG_TRACED_GUID 0x00020000u
#define WNODE_FLAG_USE_MOF_PTR 0x00100000u
#define WNODE_FLAG_USE_GUID_PTR 0x00080000u

#define EVENT_TRACE_TYPE_INFO 0x00u

// The fixed header of a classic event; MOF_FIELDs follow it when
// WNODE_FLAG_USE_MOF_PTR is set, and Size counts header and fields.
typedef struct _EVENT_TRACE_HEADER {
    USHORT Size;
    union {
        USHORT FieldTypeFlags;
        struct {
            UCHAR HeaderType;
            UCHAR MarkerFlags;
        } s;
    } u1;
    union {
        ULONG Version;
        struct {
            UCHAR Type;
            UCHAR Level;
            USHORT Version;
        } Class;
    } u2;
    ULONG ThreadId;
    ULONG ProcessId;
    LARGE_INTEGER TimeStamp;
    union {
        GUID Guid;
        ULONGLONG GuidPtr;
    } u3;
    union {
        struct {
            ULONG KernelTime;
            ULONG UserTime;
        } s1;
        ULONG64 ProcessorTime;
        struct {
            ULONG ClientContext;
            ULONG Flags;
        } s2;
    } u4;
} EVENT_TRACE_HEADER, *PEVENT_TRACE_HEADER;
static_assert(sizeof(EVENT_TRACE_HEADER) == 48, "EVENT_TRACE_HEADER is 48 bytes");

typedef struct _MOF_FIELD {
    ULONG64 DataPtr;
    ULONG Length;
    ULONG DataType;
} MOF_FIELD, *PMOF_FIELD;
static_assert(sizeof(MOF_FIELD) == 16, "MOF_FIELD is 16 bytes");

TESSARIL_PLATFORM_API ULONG RegisterTraceGuidsW(WMIDPREQUEST requestAddress, PVOID requestContext,
                                                LPCGUID controlGuid, ULONG guidCount,
                                                PTRACE_GUID_REGISTRATION traceGuidReg, LPCWSTR mofImagePath,
                                                LPCWSTR mofResourceName,
                                                PTRACEHANDLE registrationHandle) noexcept;
TESSARIL_PLATFORM_API ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) noexcept;
// Writes one event to a session; without a session the record is dropped
// and the call succeeds. 87 for a null header or one smaller than itself.
// The payload is the MOF fields (WNODE_FLAG_USE_MOF_PTR) or the bytes after
// the header up to Size; 534 for an event larger than a record may be; 87
// also for MOF fields that do not fill Size or number more than 16, and for
// WNODE_FLAG_USE_GUID_PTR with a null GuidPtr.
TESSARIL_PLATFORM_API ULONG TraceEvent(TRACEHANDLE sessionHandle, PEVENT_TRACE_HEADER eventTrace) noexcept;
// The session named by a control callback's buffer; INVALID_TRACE_HANDLE with
// 6 when it names none (87 for a null buffer).
TESSARIL_PLATFORM_API TRACEHANDLE GetTraceLoggerHandle(PVOID buffer) noexcept;
// The enable flags and level a session asked for; 0 with 6 for an unknown
// session.
TESSARIL_PLATFORM_API ULONG GetTraceEnableFlags(TRACEHANDLE sessionHandle) noexcept;
TESSARIL_PLATFORM_API UCHAR GetTraceEnableLevel(TRACEHANDLE sessionHandle) noexcept;

#define INVALID_TRACE_HANDLE (static_cast<TRACEHANDLE>(~0ull))
