// The apartment holder on fresh threads, each case starting from the
// apartment state it names.
#include "diagnostics/CComInitializer.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace {

using Brevant::Analytics::internal::CComInitializer;

// The calling thread's apartment, or nullopt when it is in none.
std::optional<APTTYPE> apartment() {
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    if (FAILED(CoGetApartmentType(&type, &qualifier))) {
        return std::nullopt;
    }
    return type;
}

TEST(CComInitializerTest, StartsUnenteredWithUnexpected) {
    const CComInitializer holder;
    EXPECT_EQ(holder.result(), E_UNEXPECTED);
    EXPECT_FALSE(holder.initialized());
}

TEST(CComInitializerTest, EntersAndLeavesOnlyWhatItEntered) {
    struct Case {
        const char* name;
        std::optional<DWORD> before; // the thread's own entry first, if any
        HRESULT result;
        bool initialized;
        std::optional<APTTYPE> afterUninitialize;
    };
    const Case cases[] = {
        {"fresh thread", std::nullopt, S_OK, true, std::nullopt},
        {"already multithreaded: a counted repeat", COINIT_MULTITHREADED, S_FALSE, true, APTTYPE_MTA},
        {"single-threaded: entry refused, apartment kept", COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE,
         false, APTTYPE_STA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread([&c] {
            if (c.before) {
                ASSERT_EQ(CoInitializeEx(nullptr, *c.before), S_OK);
            }
            CComInitializer holder;
            EXPECT_EQ(holder.Initialize(COINIT_MULTITHREADED), c.result);
            EXPECT_EQ(holder.initialized(), c.initialized);
            // Once entered, a second Initialize does not enter again (a repeat
            // would answer S_FALSE); once refused, it tries again.
            EXPECT_EQ(holder.Initialize(COINIT_MULTITHREADED), c.result);
            holder.Uninitialize();
            EXPECT_FALSE(holder.initialized());
            EXPECT_EQ(holder.result(), c.initialized ? E_UNEXPECTED : c.result);
            EXPECT_EQ(apartment(), c.afterUninitialize);
            holder.Uninitialize();
            EXPECT_EQ(apartment(), c.afterUninitialize);
            if (c.before) {
                CoUninitialize();
            }
        }).join();
    }
}

TEST(CComInitializerTest, DestructionLeavesTheApartment) {
    std::thread([] {
        {
            CComInitializer holder;
            ASSERT_EQ(holder.Initialize(COINIT_APARTMENTTHREADED), S_OK);
            EXPECT_EQ(apartment(), APTTYPE_STA);
        }
        EXPECT_EQ(apartment(), std::nullopt);
    }).join();
}

} // namespace
