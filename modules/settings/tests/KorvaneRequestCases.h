/*
 * Each RequestCase pairs a raw request name and body with the Published messages it should
 * produce, and requestCases() returns them in the order they must be run. Published matches on
 * name and body alone, and its ordering and printing let a mismatch be sorted and shown as
 * readable UTF-8 text.
 */
#pragma once
// The settings module's requests in one table: what each publishes, in the
// order the module publishes it, from an empty store and one after another.
#include <ostream>
#include <string>
#include <vector>

#include "win32/Strings.h"

namespace SettingsTesting {

// One published message; every expected entry in the table leaves publisher empty.
struct Published {
    std::wstring name;
    std::wstring publisher;
    std::wstring body;
    // Publisher is ignored, so a case matches whatever publisher the module reports.
    bool operator==(const Published& other) const { return name == other.name && body == other.body; }
    // Orders by name, then body, consistent with operator==, so lists of results can be sorted
    // before comparing.
    bool operator<(const Published& other) const {
        return name != other.name ? name < other.name : body < other.body;
    }
};
// Writes name and body converted with Platform::toUtf8 and leaves out publisher, like the
// comparisons.
inline std::ostream& operator<<(std::ostream& out, const Published& published) {
    return out << Platform::toUtf8(published.name) << " " << Platform::toUtf8(published.body);
}

struct RequestCase {
    // Request name as sent to the module.
    const wchar_t* request;
    // Raw request text, which need not be valid JSON, as the "not json" case shows.
    const wchar_t* body;
    // Messages in publish order; a single entry with {"status":false} means the request was
    // rejected.
    std::vector<Published> expected;
};

// Cases build on each other: the volatile "2" for a fails, so the later get of prefix "a" still
// expects "1"; a string "true" for volatile is read as false; a prefix get on UWP first expects
// "{}" with nothing stored, then both UWP1 and uwp2 once set, matching case-insensitively; entries
// without a string name are dropped from responses; a prefix remove expects one Delete notice per
// key before a single response naming the prefix.
inline std::vector<RequestCase> requestCases() {
    return {
        {L"KORVANE_SET_PROPERTY",
         LR"({"name":"a","value":"1"})",
         {{L"KORVANE_PROPERTY_SET", L"", LR"({"name":"a","value":"1","volatile":false,"status":true})"},
          {L"Korvane.Notify.Set.a", L"", LR"({"name":"a","value":"1","volatile":false,"status":true})"}}},
        {L"KORVANE_SET_PROPERTY",
         LR"({"name":"a","value":"2","volatile":true})",
         {{L"KORVANE_PROPERTY_SET", L"", LR"({"name":"a","value":"2","volatile":true,"status":false})"}}},
        {L"KORVANE_SET_PROPERTY",
         LR"({"name":"b","value":"x","volatile":"true"})",
         {{L"KORVANE_PROPERTY_SET", L"", LR"({"name":"b","value":"x","volatile":false,"status":true})"},
          {L"Korvane.Notify.Set.b", L"", LR"({"name":"b","value":"x","volatile":false,"status":true})"}}},
        {L"KORVANE_SET_PROPERTY",
         LR"({"name":"a","value":5})",
         {{L"KORVANE_PROPERTY_SET", L"", LR"({"status":false})"}}},
        {L"KORVANE_SET_PROPERTY",
         LR"({"name":"\ud800","value":"5"})",
         {{L"KORVANE_PROPERTY_SET", L"", LR"({"status":false})"}}},
        {L"KORVANE_GET_PROPERTY",
         LR"({"name":"a","isPrefix":true})",
         {{L"KORVANE_GET_PROPERTY_RESPONSE", L"", LR"({"name":"a","value":"1","status":true})"}}},
        {L"KORVANE_GET_PROPERTY",
         LR"({"name":"x"})",
         {{L"KORVANE_GET_PROPERTY_RESPONSE", L"", LR"({"name":"x","status":false})"}}},
        {L"KORVANE_GET_PROPERTY",
         L"not json",
         {{L"KORVANE_GET_PROPERTY_RESPONSE", L"", LR"({"status":false})"}}},
        {L"KORVANE_REMOVE_PROPERTY",
         LR"({"name":"x"})",
         {{L"Korvane.Notify.Delete.x", L"", LR"({"name":"x","status":true})"},
          {L"KORVANE_PROPERTY_REMOVED", L"", LR"({"name":"x","status":true})"}}},
        {L"Korvane.GetProperties.Request",
         LR"({"properties":[{"name":"UWP","isPrefix":true}]})",
         {{L"Korvane.GetProperties.Result", L"", L"{}"}}},
        {L"Korvane.SetProperties.Request",
         LR"({"properties":[{"name":"UWP1","value":"1"},{"name":5},{"name":"uwp2","value":"2","volatile":true}]})",
         {{L"Korvane.Notify.Set.UWP1", L"", LR"({"name":"UWP1","value":"1","volatile":false,"status":true})"},
          {L"Korvane.Notify.Set.uwp2", L"", LR"({"name":"uwp2","value":"2","volatile":true,"status":true})"},
          {L"Korvane.SetProperties.Result", L"",
           LR"({"responses":[{"name":"UWP1","value":"1","volatile":false,"status":true},)"
           LR"({"name":"uwp2","value":"2","volatile":true,"status":true}]})"}}},
        {L"Korvane.GetProperties.Request",
         LR"({"properties":[{"name":"UWP","isPrefix":true},{"name":"b"},{"value":"no name"}]})",
         {{L"Korvane.GetProperties.Result", L"",
           LR"({"responses":[{"name":"UWP1","value":"1","status":true},{"name":"uwp2","value":"2","status":true},)"
           LR"({"name":"b","value":"x","status":true}]})"}}},
        {L"Korvane.RemoveProperties.Request",
         LR"({"properties":[{"name":"UWP","isPrefix":true}]})",
         {{L"Korvane.Notify.Delete.UWP1", L"", LR"({"name":"UWP1","status":true})"},
          {L"Korvane.Notify.Delete.uwp2", L"", LR"({"name":"uwp2","status":true})"},
          {L"Korvane.RemoveProperties.Result", L"", LR"({"responses":[{"name":"UWP","status":true}]})"}}},
        {L"Korvane.RemoveProperties.Request",
         LR"({"properties":["UWP"]})",
         {{L"Korvane.RemoveProperties.Result", L"", LR"({"status":false})"}}},
        {L"KORVANE_SET_PROPERTY",
         LR"({"name":"","value":"e"})",
         {{L"KORVANE_PROPERTY_SET", L"", LR"({"name":"","value":"e","volatile":false,"status":true})"},
          {L"Korvane.Notify.Set.", L"", LR"({"name":"","value":"e","volatile":false,"status":true})"}}},
    };
}

} // namespace SettingsTesting
