#pragma once
// What the telemetry stand-in server and its tests share: each call of its
// Track operation is appended to the file named by kRecordFileVariable as
// the UTF-8 of (context, record, options) separated by kFieldSeparator and
// ended by kCallSeparator (JSON text never holds those raw control
// characters). It answers the HRESULT given in hexadecimal by
// kAnswerVariable, S_OK when that is unset.
constexpr const char* kRecordFileVariable = "TESSARIL_TEST_TELEMETRY_FILE";
constexpr const char* kAnswerVariable = "TESSARIL_TEST_TELEMETRY_ANSWER";
constexpr char kFieldSeparator = '\x1f';
constexpr char kCallSeparator = '\x1e';
