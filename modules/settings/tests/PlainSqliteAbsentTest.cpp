// SQLCipher and plain libsqlite3 export the same names: whichever the process
// loads first serves both, and the settings store crashes on the wrong one.
// So nothing the build makes may ask the dynamic linker for libsqlite3, in
// the program folder (where module libraries land too) or the library folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/ElfSymbols.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(PlainSqliteAbsentTest, NoObjectInTheBuildNeedsPlainSqlite) {
    const fs::path bin = Testing::binFolder();
    std::vector<std::string> offenders;
    int objects = 0;
    for (const fs::path& folder : {bin, bin.parent_path() / "lib"}) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (!it->is_regular_file(error)) {
                continue;
            }
            const auto needed = Testing::neededLibraries(it->path().string());
            if (!needed) {
                continue;
            }
            ++objects;
            if (std::find(needed->begin(), needed->end(), "libsqlite3.so.0") != needed->end()) {
                offenders.push_back(it->path().string());
            }
        }
    }
    EXPECT_GT(objects, 0);
    EXPECT_EQ(offenders, std::vector<std::string>{});
    // The reader does see the store's own library.
    const auto korvane = Testing::neededLibraries((bin / "Korvane.dll").string());
    ASSERT_TRUE(korvane.has_value());
    EXPECT_NE(std::find(korvane->begin(), korvane->end(), "libsqlcipher.so.0"), korvane->end());
}

} // namespace
