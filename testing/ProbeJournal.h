#pragma once
// The test side of the probe module (ProbeModule.dll and its Old/New
// variants, built in modulehost/tests), for the tests of the supervisor and of
// its client: each instance, known by the log group it was created with,
// appends one line per call to <root>/probe/<logGroup>.journal and reads
// <root>/probe/<logGroup>.control ("key=value" lines) before every call.
//
// Journal lines: "NewModule|<logGroup>",
// "InitializeModule|<moduleName>|<configFile>|<k=v;k=v>" (V1; parameters
// sorted by key, joined by ';'), "InitializeModuleV2|..." (V2, same fields),
// "StartModule", "StopModule", "UninitializeModule", "DestroyModule",
// "DirectMessage|<messageName>|<userData>", "Message|<messageName>|<userData>"
// (a subscription's callback), "Reply|<status in decimal>|<messageName or
// empty>" (a request's reply callback). Control keys: see ProbeModule.cpp.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"

namespace ProbeJournal {

// The probe's file names in the tree's bin/ folder.
inline constexpr const char* kProbe = "ProbeModule.dll";       // GetVersionNum 2001000
inline constexpr const char* kProbeOld = "ProbeModuleOld.dll"; // 2000999
inline constexpr const char* kProbeNew = "ProbeModuleNew.dll"; // 2001001

inline std::string folder() {
    return Testing::rootFolder() + "/probe";
}
inline std::string journalPath(const std::string& logGroup) {
    return folder() + "/" + logGroup + ".journal";
}
inline std::string controlPath(const std::string& logGroup) {
    return folder() + "/" + logGroup + ".control";
}

// A log group no other test of this run uses, which passes the module-name
// rule (1 to 32 letters, digits and underscores) as every log group must: the
// start of the running test's name, a hash of its suite, name and the tag,
// and a number.
inline std::string uniqueLogGroup(const std::string& tag = "") {
    static std::atomic<unsigned> counter{0};
    std::string full = "probe";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        full = std::string(info->test_suite_name()) + "." + info->name();
    }
    full += "." + tag;
    uint32_t hash = 2166136261u; // FNV-1a
    for (const char c : full) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    std::string start = full.substr(0, 12);
    for (char& c : start) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        c = kept ? c : '_';
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", hash);
    return start + "_" + hex + "_" + std::to_string(++counter);
}

// The journal's lines, in order; none when it does not exist.
inline std::vector<std::string> readJournal(const std::string& logGroup) {
    std::ifstream in(journalPath(logGroup), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

inline size_t countLines(const std::string& logGroup, const std::string& line) {
    const std::vector<std::string> lines = readJournal(logGroup);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Replaces the control file with `lines` (each "key=value"); written to a
// temporary file and renamed, so the module never reads half of it.
inline bool writeControl(const std::string& logGroup, const std::vector<std::string>& lines) {
    std::filesystem::create_directories(folder());
    const std::string target = controlPath(logGroup);
    const std::string temporary = target + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (const std::string& line : lines) {
            out << line << '\n';
        }
        if (!out) {
            return false;
        }
    }
    return std::rename(temporary.c_str(), target.c_str()) == 0;
}

// Removes the journal and the control file of a log group.
inline void clear(const std::string& logGroup) {
    std::remove(journalPath(logGroup).c_str());
    std::remove(controlPath(logGroup).c_str());
}

// Waits until the journal holds `line` at least `times` times, or `timeout`
// of real time passes. The journal may be written by another process, so the
// wait watches the probe folder through inotify between checks.
inline bool waitForLine(const std::string& logGroup, const std::string& line, size_t times = 1,
                        std::chrono::milliseconds timeout = Testing::kDefaultTimeout) {
    std::filesystem::create_directories(folder());
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0) {
        ::inotify_add_watch(watch, folder().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
    }
    const bool found =
        Testing::pollUntil([&] { return countLines(logGroup, line) >= times; }, timeout, watch);
    if (watch >= 0) {
        ::close(watch);
    }
    return found;
}

} // namespace ProbeJournal
