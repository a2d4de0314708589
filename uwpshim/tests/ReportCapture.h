#pragma once
// Collects the crypto library's reports while it lives (the process-wide
// sink that no program installs), for tests that check their texts.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/CQvCryptoRandomWin.h"

namespace Testing {

class ReportCapture : public QvCryptoLib::IReportSink {
public:
    ReportCapture() { QvCryptoLib::SetReportSink(this); }
    ~ReportCapture() { QvCryptoLib::SetReportSink(nullptr); }
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;

    void Report(DWORD level, const wchar_t* text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.emplace_back(level, text);
    }
    std::vector<std::pair<DWORD, std::wstring>> reports() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

    // The report text a library function gives: "[<file>:(<line>)][<function>] <text>",
    // with the line left out of the comparison.
    static bool matches(const std::wstring& report, const std::wstring& file, const std::wstring& function,
                        const std::wstring& text) {
        const std::wstring head = L"[" + file + L":(";
        const std::wstring tail = L")][" + function + L"] " + text;
        if (report.size() < head.size() + tail.size() || report.compare(0, head.size(), head) != 0 ||
            report.compare(report.size() - tail.size(), tail.size(), tail) != 0) {
            return false;
        }
        const std::wstring line = report.substr(head.size(), report.size() - head.size() - tail.size());
        return !line.empty() && line.find_first_not_of(L"0123456789") == std::wstring::npos;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<DWORD, std::wstring>> m_reports;
};

} // namespace Testing
