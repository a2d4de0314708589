#pragma once
// The result codes of every operation that crosses a component or library
// boundary. They travel through the C function tables of separately built
// libraries, so the numbers are a binary contract: never renumber them. Only 0
// is success; callers never test the top bit alone. Plain C can include this
// header too (the C programs that drive the function tables use the codes).
#include <stdint.h>

typedef uint32_t MODULE_STATUS;

#define MODULE_STATUS_SUCCESS 0x00000000u
#define MODULE_STATUS_NOT_SUPPORTED 0x80000001u
#define MODULE_STATUS_UNSUCCESSFUL 0x80000002u
#define MODULE_STATUS_BUFFER_TOO_SMALL 0x80000003u
#define MODULE_STATUS_NOT_IMPLEMENTED 0x80000004u
#define MODULE_STATUS_INVALID_BUFFER_SIZE 0x80000005u
#define MODULE_STATUS_DATA_ERROR 0x80000006u
#define MODULE_STATUS_INVALID_HANDLE 0x80000007u
#define MODULE_STATUS_INVALID_PARAMETER 0x80000008u
#define MODULE_STATUS_NO_MEMORY 0x80000009u
#define MODULE_STATUS_NOT_FOUND 0x8000000Au
#define MODULE_STATUS_ON_DEMAND_ENABLED 0x8000000Bu
#define MODULE_STATUS_PROPERTY_NOT_FOUND 0x8000000Cu
#define MODULE_STATUS_TIMEOUT 0x8000000Du
#define MODULE_STATUS_NO_SUBSCRIBERS 0x8000000Eu
#define MODULE_STATUS_UNKNOWN_EXCEPTION 0x8000000Fu
#define MODULE_STATUS_DUPLICATE_MODULE 0x80000010u
#define MODULE_STATUS_PARTIAL_SUCCESS 0x80000011u
#define MODULE_STATUS_UWP_APP_NOT_INSTALLED 0x80000012u
#define MODULE_STATUS_APP_SERVICE_UNAVAILABLE 0x80000013u
#define MODULE_STATUS_APP_SERVICE_UNAUTHORIZED 0x80000014u
#define MODULE_STATUS_SESSION_INVALID 0x80000015u
// The last code; nothing lies between MODULE_STATUS_SESSION_INVALID and it.
#define MODULE_STATUS_INVALID_STATE 0x800000FFu

#ifdef __cplusplus
namespace Brevant {

// The code's name as written above, for log texts ("Error code: %ls(%lu).");
// "MODULE_STATUS_UNKNOWN" for any other value. The text is static and never
// freed; no state, no lock, never fails.
const wchar_t* moduleStatusToString(MODULE_STATUS status) noexcept;

} // namespace Brevant
#endif
