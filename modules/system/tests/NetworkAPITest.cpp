/*
 * Tests that the network API's connectivity question turns each outcome of entering the COM
 * apartment, creating the manager and asking it about the internet into a status and at most one
 * error line. Each case runs over a fake COM and a fake manager and checks that no manager
 * reference is left once the API is gone. A second test gives the API a held wrapper, so it
 * creates nothing, and checks that the question fails once that wrapper is released.
 */
#include "modules/system/NetworkAPI.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "modules/system/tests/FakeNetworkList.h"
#include "diagnostics/Logging.h"
#include "testing/LogCapture.h"

namespace {

using Brevant::NetworkStatus;
using NetworkFakes::FakeCom;
using NetworkFakes::FakeNetworkList;

// Joins only Error-level lines, each ending in a newline, so an empty result means no error line
// was logged at all.
std::wstring errorLines(const Testing::LogCapture& log) {
    std::wstring text;
    for (const auto& line : log.lines()) {
        if (line.level == ETWLogging::Error) {
            text += line.text + L"\n";
        }
    }
    return text;
}

// The question on a manager made for it (see FakeNetworkList.h for why a
// fake): every way it can fail answers Unknown with its own line.
TEST(NetworkAPITest, AnswersEachOutcome) {
    struct Case {
        const char* name;
        HRESULT initialize;
        HRESULT create;
        HRESULT question;
        bool internet;
        NetworkStatus expected;
        const wchar_t* errors;
    };
    // S_FALSE from initialize still answers Connected here: for the API a repeated apartment entry
    // is no failure.
    const Case cases[] = {
        {"apartment refused", RPC_E_CHANGED_MODE, S_OK, S_OK, true, NetworkStatus::Unknown,
         L"Network API - could not initialize COM\n"},
        {"creation fails", S_OK, REGDB_E_CLASSNOTREG, S_OK, true, NetworkStatus::Unknown,
         L"Network API - COM instance not created\n"},
        {"question fails", S_OK, S_OK, E_FAIL, true, NetworkStatus::Unknown,
         L"Network API failed to get network status\n"},
        {"connected", S_OK, S_OK, S_OK, true, NetworkStatus::Connected, L""},
        {"not connected", S_OK, S_OK, S_OK, false, NetworkStatus::Disconnected, L""},
        {"repeat apartment entry", S_FALSE, S_OK, S_OK, true, NetworkStatus::Connected, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture log;
        FakeNetworkList list;
        list.internet = c.internet;
        list.internetResult = c.question;
        auto com = std::make_shared<FakeCom>(list);
        com->initializeResult = c.initialize;
        com->createResult = c.create;
        {
            // The inner scope destroys the API before the log and reference checks, so whatever it
            // releases on destruction is counted too.
            Vek::NetworkAPI api(nullptr, com);
            EXPECT_EQ(api.isConnected(), c.expected);
        }
        EXPECT_EQ(errorLines(log), c.errors);
        EXPECT_EQ(list.outstanding(), 0);
    }
}

TEST(NetworkAPITest, HeldWrapperIsAskedUntilReleased) {
    Testing::LogCapture log;
    FakeNetworkList list;
    list.internet = true;
    auto com = std::make_shared<FakeCom>(list);
    // Stands for the reference the wrapper holds; wrapper->release() later brings outstanding()
    // back to zero.
    list.AddRef();
    auto wrapper = std::make_shared<Vek::NLMWrapper>(&list);
    Vek::NetworkAPI api(wrapper, com);

    EXPECT_EQ(api.isConnected(), NetworkStatus::Connected);
    // Zero creations shows the answer came from the wrapper's manager.
    EXPECT_EQ(com->creations.load(), 0);

    // The monitor thread releases a shared wrapper when it ends; questions
    // that follow fail instead of reaching a released manager.
    wrapper->release();
    EXPECT_EQ(list.outstanding(), 0);
    EXPECT_EQ(api.isConnected(), NetworkStatus::Unknown);
    EXPECT_EQ(errorLines(log), L"Network API failed to get network status\n");
}

} // namespace
