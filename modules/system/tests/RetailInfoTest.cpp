// Retail demo mode from the registry store; only the product number is chosen.
#include "modules/system/RetailInfo.h"

#include <gtest/gtest.h>

#include <memory>

#include "modules/system/tests/GorseyTestSupport.h"

namespace {

constexpr const wchar_t* kKey = L"Software\\Ostrel\\Tessaril";
constexpr const wchar_t* kValue = L"RetailDemoMode";

// Products 11 and 12 read the value: any nonzero DWORD counts as on (7 gives true), and a string
// raises. Products 10 and 0 answer false without reading it.
TEST(RetailInfoTest, TheRegistryValueGivesTheMode) {
    struct Case {
        const char* name;
        DWORD product;
        enum { Absent, Dword, Text } kind;
        DWORD value;
        bool enabled;
        bool raises;
    };
    const Case cases[] = {
        {"Windows 10, absent", 11, Case::Absent, 0, false, false},
        {"Windows 10, on", 11, Case::Dword, 1, true, false},
        {"Windows 10, off", 11, Case::Dword, 0, false, false},
        {"Windows 10, a string", 11, Case::Text, 0, false, true},
        {"later Windows, on", 12, Case::Dword, 7, true, false},
        // Nothing is read: a string would raise if it were.
        {"Windows 8.1", 10, Case::Text, 0, false, false},
        {"unknown system", 0, Case::Dword, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the value, so the absent case sees none and no case inherits
        // the previous case's value.
        GorseyTesting::deleteValue(kKey, kValue);
        if (c.kind == Case::Dword) {
            ASSERT_EQ(GorseyTesting::setDword(kKey, kValue, c.value), 0u);
        } else if (c.kind == Case::Text) {
            ASSERT_EQ(GorseyTesting::setString(kKey, kValue, L"1"), 0u);
        }
        // The fake OS info reports the case's product number, which decides whether the value is
        // read at all.
        Vek::RetailInfo retail(std::make_shared<GorseyTesting::ProductOSInfo>(c.product));
        if (c.raises) {
            EXPECT_THROW(retail.isDemoModeEnabled(), Vek::RetailInfoError);
        } else {
            EXPECT_EQ(retail.isDemoModeEnabled(), c.enabled);
        }
    }
    // The loop leaves the last case's value behind; removing it keeps it from reaching later
    // tests.
    GorseyTesting::deleteValue(kKey, kValue);
}

} // namespace
