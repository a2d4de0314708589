// The script host as the bridge's tests use it: a JavaScript file run by
// tessaril-scripthost in a process of its own, calling a late-bound COM server
// (ScriptRelay.dll) registered in the test root's registry.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Com.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

constexpr const char* kRelayClass = "{6F1C2A90-3B7E-4D15-9A0C-2E8B5D4F7A13}";

class ScriptHostProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_classKey = L"Software\\Classes\\CLSID\\" + Platform::fromUtf8(kRelayClass);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (m_classKey + L"\\InprocServer32").c_str(), 0, nullptr,
                                  0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::string path =
            Platform::toUtf16Le(Platform::fromUtf8(Testing::binFolder() + "/ScriptRelay.dll") + L'\0');
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.data()),
                                 static_cast<DWORD>(path.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, m_classKey.c_str()); }

    // Runs `script` (with RELAY naming the relay's class) in the host.
    Testing::ProgramRun runScript(const std::string& script) {
        const std::string file = Testing::rootFolder() + "/" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".js";
        std::ofstream(file) << "var RELAY = '" << kRelayClass << "';\n" << script;
        return Testing::runProgramCapturing(Testing::binFolder() + "/tessaril-scripthost", {file});
    }

    std::wstring m_classKey;
};

// Script values reach COM as a classic engine passes them, and come back.
TEST_F(ScriptHostProcessTest, ValuesCrossAsTheClassicEnginesPassThem) {
    const Testing::ProgramRun run = runScript(R"(
var relay = host.createObject(RELAY);
[['text', 8], ['', 8], [7, 3], [-2147483648, 3], [2147483648, 5], [1.5, 5], [true, 11], [false, 11],
 [null, 1], [undefined, 0], [function () {}, 9], [relay, 9]].forEach(function (row) {
    var back = relay.Echo(row[0]);
    print(relay.TypeOf(row[0]) === row[1], typeof back, typeof back === 'object' ? back === null : back);
});
print(typeof relay.Echo(relay).Echo);
)");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "true string text\n"
                       "true string \n"
                       "true number 7\n"
                       "true number -2147483648\n"
                       "true number 2147483648\n"
                       "true number 1.5\n"
                       "true boolean true\n"
                       "true boolean false\n"
                       "true object true\n"
                       "true undefined undefined\n"
                       "true object false\n"
                       "true object false\n"
                       "function\n");
}

// Calls from threads of another apartment reach the script's functions on
// the script's thread, and only while it pumps; every reference the server
// took goes home, so no function is touched from another thread.
TEST_F(ScriptHostProcessTest, CallbacksComeOnTheScriptThreadWhileItPumps) {
    const Testing::ProgramRun run = runScript(R"(
var relay = host.createObject(RELAY);
var heard = [];
function hear(text) {
    heard.push(text);
    if (heard.length === 3) { host.quit(5); }
}
relay.CallLater(hear, 'one');
relay.CallLater(hear, 'two');
relay.CallLater(function (text) { hear(text); }, 'three');
host.block(200);
print('not pumping: ' + heard.length);
print('quit: ' + host.run(60000));
print(heard.sort().join(','));
host.release(relay);
)");
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_EQ(run.out, "not pumping: 0\nquit: true\none,three,two\n");
}

// What fails is the script's error, with the HRESULT; an error the script
// does not catch ends the host with 70.
TEST_F(ScriptHostProcessTest, FailuresAreScriptErrors) {
    const Testing::ProgramRun caught = runScript(R"(
function attempt(f) { try { f(); print('no error'); } catch (e) { print(e.message); } }
var relay = host.createObject(RELAY);
attempt(function () { host.createObject('{00000000-0000-0000-0000-00000000ABCD}'); });
attempt(function () { host.createObject('not a class'); });
attempt(function () { relay.Nothing(); });
attempt(function () { relay.Echo(1, 2); });
attempt(function () { relay.CallLater('x', 'y'); });
host.release(relay);
attempt(function () { relay.Echo(1); });
)");
    EXPECT_EQ(caught.exitCode, 0) << caught.err;
    EXPECT_EQ(caught.out, "creation failed with 0x80040154\n"
                          "not a class id: not a class\n"
                          "Nothing: no such method (0x80020006)\n"
                          "Echo failed with 0x8002000E\n"
                          "CallLater failed with 0x80020005\n"
                          "Echo called on a released object\n");

    const Testing::ProgramRun thrown = runScript("throw new Error('stopped here');\n");
    EXPECT_EQ(thrown.exitCode, 70);
    EXPECT_NE(thrown.err.find("stopped here"), std::string::npos) << thrown.err;
}

} // namespace
