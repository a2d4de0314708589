// The trace files as tessaril-trace reads them: session descriptors and
// records files, both written by other processes. A descriptor that parses
// must write out as one that parses to the same session.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "win32/Strings.h"
#include "win32/TraceFiles.h"

namespace {

bool sameSession(const Platform::Trace::SessionDescriptor& a, const Platform::Trace::SessionDescriptor& b) {
    if (a.handle != b.handle || a.providers.size() != b.providers.size()) {
        return false;
    }
    for (size_t i = 0; i < a.providers.size(); ++i) {
        const auto& p = a.providers[i];
        const auto& q = b.providers[i];
        if (std::memcmp(&p.provider, &q.provider, sizeof p.provider) != 0 || p.level != q.level ||
            p.anyKeyword != q.anyKeyword || p.allKeyword != q.allKeyword) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Platform::Trace;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (const auto session = parseDescriptor(bytes)) {
        const auto again = parseDescriptor(formatDescriptor(*session));
        FUZZ_CHECK(again && sameSession(*session, *again));
    }

    const ParsedRecords parsed = parseRecords(bytes);
    size_t fieldBytes = 0;
    for (const Record& record : parsed.records) {
        for (const Field& field : record.fields) {
            fieldBytes += kFieldHeaderBytes + field.bytes.size();
            // The printer shows text fields as UTF-8.
            if (field.type == kFieldUtf16Le) {
                Platform::toUtf8(Platform::fromUtf16Le(field.bytes));
            }
        }
    }
    FUZZ_CHECK(parsed.records.size() * kRecordHeaderBytes + fieldBytes <= size);
    return 0;
}
