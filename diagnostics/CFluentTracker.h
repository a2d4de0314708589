#pragma once
// The chaining Add operations of a tracker: checks the names senders pass
// (no null name, no private "__" name, each refusal logged) and forwards the
// rest to the tracker's SetDimension. `Derived` is the event type returned
// for chaining, `Tracker` the tracker base it derives from as well.
#include <concepts>
#include <string>

#include "diagnostics/Logging.h"
#include "win32/Strings.h"

namespace Brevant::Analytics::internal {

// The function name the refusals are logged under.
inline constexpr const wchar_t* kFluentTrackerAddFunction =
    L"Brevant::Analytics::internal::CFluentTracker<class Brevant::Analytics::v2::CEvent,class "
    L"Brevant::Analytics::internal::CTracker>::Add";
inline constexpr const wchar_t* kFluentTrackerLogSource = L"CFluentTracker";
inline constexpr int kNullNameLogLine = 131;
inline constexpr int kPrivateNameLogLine = 224;

template <typename Derived, typename Tracker> class CFluentTracker {
public:
    // A null name is refused; a null value counts as "".
    Derived& Add(const char* name, const char* value) {
        if (name == nullptr) {
            logNullName();
            return self();
        }
        return Add(Platform::fromUtf8(name), value != nullptr ? Platform::fromUtf8(value) : std::wstring());
    }
    // The same for wide texts: a null name would otherwise be dereferenced.
    Derived& Add(const wchar_t* name, const wchar_t* value) {
        if (name == nullptr) {
            logNullName();
            return self();
        }
        return Add(std::wstring(name), value != nullptr ? std::wstring(value) : std::wstring());
    }
    Derived& Add(const std::wstring& name, const std::wstring& value) {
        if (name.size() >= 2 && name.compare(0, 2, L"__") == 0) {
            if (ETWLogging::IsLogLevelEnabled(ETWLogging::Warning)) {
                ETWLogging::Log(ETWLogging::Warning, kFluentTrackerLogSource, kFluentTrackerAddFunction,
                                kPrivateNameLogLine,
                                L"Illegal request to add private dimension ('%s ='%s') - Ignored", name,
                                value);
            }
            return self();
        }
        tracker().SetDimension(name, value);
        return self();
    }

    // The decimal text of the number.
    template <std::integral Number> Derived& AddNumber(const char* name, Number number) {
        return Add(name, std::to_string(number).c_str());
    }
    template <std::integral Number> Derived& AddNumber(const wchar_t* name, Number number) {
        return Add(name, std::to_wstring(number).c_str());
    }

    Derived& AddHitLabel1(const wchar_t* text) { return Add(L"Hit.Label.1", text); }
    Derived& AddHitLabel1(const char* text) { return Add("Hit.Label.1", text); }

protected:
    CFluentTracker() = default;
    ~CFluentTracker() = default;

private:
    Derived& self() { return static_cast<Derived&>(*this); }
    Tracker& tracker() { return static_cast<Tracker&>(self()); }

    static void logNullName() {
        if (ETWLogging::IsLogLevelEnabled(ETWLogging::Warning)) {
            ETWLogging::Log(ETWLogging::Warning, kFluentTrackerLogSource, kFluentTrackerAddFunction,
                            kNullNameLogLine, L"Adding dimension with a [null] name - ignored.");
        }
    }
};

} // namespace Brevant::Analytics::internal
