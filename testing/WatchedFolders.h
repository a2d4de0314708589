#pragma once
// A fixture for tests of folder watching: a fresh folder under the test root
// holding "watched" and "elsewhere" (a place to move files from and to),
// removed with everything in it after the test.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace Testing {

class WatchedFolders : public ::testing::Test {
protected:
    explicit WatchedFolders(std::string prefix) : m_prefix(std::move(prefix)) {}

    void SetUp() override {
        std::string templ = Testing::rootFolder() + "/" + m_prefix + "-XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = templ;
        ASSERT_EQ(::mkdir(native("watched").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(native("elsewhere").c_str(), 0755), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string native(const std::string& name) const { return m_dir + "/" + name; }
    std::wstring watched() const { return Platform::fromUtf8(native("watched")); }
    std::string inWatched(const std::string& name) const { return native("watched/" + name); }

    std::string m_dir;

private:
    std::string m_prefix;
};

} // namespace Testing
