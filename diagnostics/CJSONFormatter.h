#pragma once
// Formats a record as one flat JSON object whose values are all strings.
#include <string>

#include "diagnostics/AnalyticsRecord.h"

namespace Brevant::Analytics {

class IFormatter {
public:
    virtual ~IFormatter() = default;
    // Clears `text` first; false (and "") for an empty record.
    virtual bool Format(const Record& record, std::wstring& text) = 0;
};

class CJSONFormatter : public IFormatter {
public:
    bool Format(const Record& record, std::wstring& text) override;

    // Appends `value` with JSON escapes per UTF-16 unit: the short escapes,
    // "\/" for the solidus, \uXXXX (upper-case hex) for the other controls
    // below 0x20 and for 0x7F to 0x9F.
    static void appendEscaped(std::wstring& out, const std::wstring& value);
};

} // namespace Brevant::Analytics
