#pragma once
// The reading of /proc/PID/maps for the trust check of the files a process
// maps executable (internal). The check may only pass over what it knows the
// meaning of, so a line that does not have the kernel's shape fails the whole
// reading: a mapping skipped there would never be checked. Header-only, so
// the platform's tests read lines through it.
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/Numbers.h"

namespace Platform {

// One line: "start-end perms offset major:minor inode [path]", the numbers
// in hex but the inode, which is decimal; the path (which may hold blanks)
// runs to the end of the line, after the blanks that align it.
struct MapsLine {
    std::string_view range; // "start-end", the name under /proc/PID/map_files
    std::string_view perms;
    unsigned int major = 0;
    unsigned int minor = 0;
    uint64_t inode = 0;
    std::string_view path;
};

// `line` as the kernel writes it (without its newline); nullopt for anything
// else.
inline std::optional<MapsLine> parseMapsLine(std::string_view line) {
    MapsLine out;
    std::string_view rest = line;
    const auto field = [&rest]() {
        const size_t blank = rest.find(' ');
        const std::string_view value = rest.substr(0, blank);
        rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
        return value;
    };
    out.range = field();
    std::string_view range = out.range;
    if (!takeNumber<uint64_t>(range, 16) || !range.starts_with('-') ||
        !parseNumber<uint64_t>(range.substr(1), 16)) {
        return std::nullopt;
    }
    out.perms = field();
    if (out.perms.size() != 4) {
        return std::nullopt;
    }
    if (!parseNumber<uint64_t>(field(), 16)) {
        return std::nullopt;
    }
    std::string_view device = field();
    const std::optional<unsigned int> major = takeNumber<unsigned int>(device, 16);
    if (!major || !device.starts_with(':')) {
        return std::nullopt;
    }
    const std::optional<unsigned int> minor = parseNumber<unsigned int>(device.substr(1), 16);
    std::string_view inodeText = rest.substr(0, rest.find(' '));
    const std::optional<uint64_t> inode = parseNumber<uint64_t>(inodeText);
    if (!minor || !inode) {
        return std::nullopt;
    }
    rest.remove_prefix(inodeText.size());
    const size_t path = rest.find_first_not_of(' ');
    out.major = *major;
    out.minor = *minor;
    out.inode = *inode;
    out.path = path == std::string_view::npos ? std::string_view() : rest.substr(path);
    return out;
}

struct MappedFile {
    std::string range; // "start-end", the name under /proc/PID/map_files
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
};

// The distinct files mapped executable, in the order first mapped, from the
// text of /proc/PID/maps; anonymous and special mappings ("[vdso]") are no
// files. nullopt when a line is not the kernel's, with `badLine` set to it.
inline std::optional<std::vector<MappedFile>> executableMappings(std::string_view maps,
                                                                 std::string& badLine) {
    std::vector<MappedFile> files;
    std::set<std::pair<dev_t, ino_t>> seen;
    while (!maps.empty()) {
        const size_t newline = maps.find('\n');
        const std::string_view text = maps.substr(0, newline);
        maps.remove_prefix(newline == std::string_view::npos ? maps.size() : newline + 1);
        const std::optional<MapsLine> line = parseMapsLine(text);
        if (!line) {
            badLine = std::string(text);
            return std::nullopt;
        }
        if (line->perms[2] != 'x' || line->inode == 0 || !line->path.starts_with('/')) {
            continue;
        }
        MappedFile file;
        file.range = std::string(line->range);
        file.device = ::makedev(line->major, line->minor);
        file.inode = static_cast<ino_t>(line->inode);
        file.path = std::string(line->path);
        if (seen.insert({file.device, file.inode}).second) {
            files.push_back(std::move(file));
        }
    }
    return files;
}

} // namespace Platform
