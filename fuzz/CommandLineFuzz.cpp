// Command lines both ways: a service's or a caller's command line as the
// runtime splits it to start a process (the words, then the options a
// program's option table takes from them), and a process's arguments as the
// runtime writes its own command line (the input, cut at NULs, is
// /proc/self/cmdline). A written command line must split back into exactly
// the arguments it was written from (the program's word without its quotes
// where it must be quoted), and a split line, written again, must split the
// same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CommandLineParser.h"
#include "fuzz/FuzzSupport.h"
#include "kernel/CommandLineWords.h"
#include "win32/Strings.h"

namespace {

// The arguments the kernel's list holds, as the writer reads them.
std::vector<std::wstring> argumentsOf(std::string_view list) {
    std::vector<std::wstring> arguments;
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find('\0', start);
        end = end == std::string_view::npos ? list.size() : end;
        arguments.push_back(Platform::fromUtf8(list.substr(start, end - start)));
        start = end + 1;
    }
    return arguments;
}

std::string listOf(const std::vector<std::wstring>& words) {
    std::string list;
    for (const std::wstring& word : words) {
        list += Platform::toUtf8(word);
        list += '\0';
    }
    return list;
}

void parseOptions(const std::vector<std::wstring>& words) {
    std::vector<const wchar_t*> argv;
    for (const std::wstring& word : words) {
        argv.push_back(word.c_str());
    }
    Brevant::CommandLineParser parser({{L"install", L"i"}, {L"start", L"s"}, {L"name", L"n"}});
    (void)parser.parse(static_cast<int>(argv.size()), argv.data());
    (void)parser.getOptionValue(L"name");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::wstring line = Platform::fromUtf8(bytes);
    const std::vector<std::wstring> words = Platform::splitCommandLine(line);
    parseOptions(words);
    if (line.find(L'\0') == std::wstring::npos) {
        // Compared as the kernel holds arguments, in bytes: two stray bytes
        // that stand apart in a word may make one character once together.
        const std::string list = listOf(words);
        FUZZ_CHECK(listOf(Platform::splitCommandLine(Platform::commandLineOf(list))) == list);
    }

    std::vector<std::wstring> arguments = argumentsOf(bytes);
    if (!arguments.empty() && (arguments[0].empty() || arguments[0].front() == L'"' ||
                               arguments[0].find_first_of(L" \t") != std::wstring::npos)) {
        std::erase(arguments[0], L'"'); // a quoted program word holds none
    }
    FUZZ_CHECK(Platform::splitCommandLine(Platform::commandLineOf(bytes)) == arguments);
    return 0;
}
