// Prints the message hash of a fixed trigger message set, with the key
// source text given as its argument, in a process of its own: the salt is
// read once per process, so each salt setting needs a fresh one.
#include <cstdio>
#include <string>

#include "uwpshim/ValueSetHasher.h"
#include "win32/Strings.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tessaril-message-hash-helper KEY_SOURCE_TEXT\n");
        return 2;
    }
    const std::string keySource = argv[1];
    Brevant::ValueSet set = Brevant::ValueSet::create();
    set.insertString(L"name", L"A");
    set.insertString(L"publisher", L"P");
    set.insertString(L"userData", L"{}");
    set.insertString(L"seq_id", L"0a1b");
    const Brevant::internal::ValueSetHasher hasher(nullptr, [&] { return keySource; });
    std::printf("%s\n", Platform::toUtf8(hasher.hash(set)).c_str());
    return 0;
}
