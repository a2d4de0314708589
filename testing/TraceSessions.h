#pragma once
// Trace sessions for tests: started and stopped with the tessaril-trace tool,
// as an operator would, and their records files read back in the tracing
// layer's documented layout (docs/trace-format.md).
#include <cstdint>
#include <string>
#include <vector>

#include "win32/Tracing.h"
#include "win32/WinTypes.h"

namespace Testing {

struct TraceRecord {
    uint16_t kind = 0; // 1 manifest event, 2 classic event, 3 string event
    uint32_t processId = 0;
    uint32_t threadId = 0;
    GUID provider{};
    // Manifest events: the descriptor's parts.
    uint16_t id = 0;
    uint8_t version = 0;
    uint8_t channel = 0;
    uint8_t level = 0;
    uint8_t opcode = 0;
    uint16_t task = 0;
    uint64_t keyword = 0;
    std::vector<std::vector<unsigned char>> fields;
};

// Starts session `name` for `providers` ("GUID[,LEVEL[,ANY[,ALL]]]" each)
// through the tool; the tool's output on failure.
bool startTraceSession(const std::string& name, const std::vector<std::string>& providers,
                       std::string* output = nullptr);
bool stopTraceSession(const std::string& name);
// The records the session's file holds now; a record running past the end
// fails the current test.
std::vector<TraceRecord> readTraceRecords(const std::string& name);
// The records of one provider.
std::vector<TraceRecord> readTraceRecords(const std::string& name, const GUID& provider);
// A UTF-16LE field as text, without its terminating zero.
std::wstring utf16Field(const std::vector<unsigned char>& bytes);
// A GUID as the tool takes it.
std::string guidText(const GUID& guid);
// The descriptor a manifest event's record carries.
EVENT_DESCRIPTOR descriptorOf(const TraceRecord& record);
// Checks each part of `actual` against `expected`, naming the part that
// differs.
void expectDescriptor(const EVENT_DESCRIPTOR& actual, const EVENT_DESCRIPTOR& expected);

} // namespace Testing
