/*
 * Loads a separately built probe module library by path and drives its exported table the way a
 * host does. The probe reports each table call by calling the host's unload callback with a text
 * that describes the call. recordCall appends these texts to a Recorder passed as the host
 * context, and the test compares them with the arguments it sent. SetUp resolves the four exports
 * and creates the table, and TearDown closes the library.
 */
#include "abi/ModuleFunctions.h"

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"

namespace {

// What the host's unload callback received; the probe module reports every
// table call through it.
struct Recorder {
    // Texts in call order, with synchronous holding the matching flag for each.
    std::vector<std::wstring> calls;
    std::vector<uint8_t> synchronous;
};

// Has the C signature of the host's unload callback; the host context is cast back to the Recorder
// that the test passed in.
extern "C" MODULE_STATUS recordCall(PellrowHandle* hostContext, const wchar_t* moduleName,
                                    uint8_t synchronous) {
    auto* recorder = reinterpret_cast<Recorder*>(hostContext);
    recorder->calls.emplace_back(moduleName);
    recorder->synchronous.push_back(synchronous);
    return MODULE_STATUS_SUCCESS;
}

// A build-time binary folder takes precedence over the runtime one.
std::string probePath() {
#ifdef TESSARIL_BIN_DIR
    return TESSARIL_BIN_DIR "/AbiProbeModule.dll";
#else
    return Testing::binFolder() + "/AbiProbeModule.dll";
#endif
}

// Decimal form of a pointer, matching how the probe reports the addresses it received.
std::wstring address(const void* p) {
    return std::to_wstring(reinterpret_cast<uintptr_t>(p));
}

class ModuleFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        library = dlopen(probePath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        createObject = reinterpret_cast<ModuleCreateObjectFunction>(dlsym(library, "CreateObject"));
        releaseObject = reinterpret_cast<ModuleReleaseObjectFunction>(dlsym(library, "ReleaseObject"));
        getVersionNum = reinterpret_cast<ModuleGetVersionNumFunction>(dlsym(library, "GetVersionNum"));
        getVersionStr = reinterpret_cast<ModuleGetVersionStrFunction>(dlsym(library, "GetVersionStr"));
        ASSERT_TRUE(createObject && releaseObject && getVersionNum && getVersionStr);
        table = createObject(getVersionNum());
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override {
        if (library != nullptr) {
            dlclose(library);
        }
    }

    void* library = nullptr;
    ModuleCreateObjectFunction createObject = nullptr;
    ModuleReleaseObjectFunction releaseObject = nullptr;
    ModuleGetVersionNumFunction getVersionNum = nullptr;
    ModuleGetVersionStrFunction getVersionStr = nullptr;
    const ModuleFunctions* table = nullptr;
};

TEST_F(ModuleFunctionsTest, ExportsAnswerThroughTheirBoundShapes) {
    // Every version value, including 0 and the largest, yields the table created in SetUp.
    for (uint32_t version : {0u, 2001000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(createObject(version), table);
    }
    EXPECT_EQ(getVersionNum(), 2001000u);
    EXPECT_STREQ(getVersionStr(), "2.1.0");
    // Called last, since the table is not used after it.
    releaseObject();
}

TEST_F(ModuleFunctionsTest, LifecycleReachesEachEntryWithItsArguments) {
    Recorder recorder;
    auto* context = reinterpret_cast<PellrowHandle*>(&recorder);
    const wchar_t* keys[] = {L"alpha", L"beta"};
    const wchar_t* values[] = {L"1", L"2"};
    // Only the header's address travels through DirectMessage and is compared; its contents are
    // never read.
    const unsigned char headerBytes[108] = {};
    const auto* header = reinterpret_cast<const Brevant::MessageHeader*>(headerBytes);
    // Only their addresses travel; the probe never dereferences them.
    int busHandle = 0;
    int busTableStandIn = 0;
    const auto* busTable = reinterpret_cast<const StanlowFunctions*>(&busTableStandIn);

    ModuleHandle* handle = nullptr;
    ASSERT_EQ(table->NewModule(&handle, L"ProbeGroup"), MODULE_STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(table->InitializeModule(handle, L"Probe", L"probe.json", 2, keys, values, context, recordCall),
              0u);
    EXPECT_EQ(table->InitializeModuleV2(handle, L"Probe", L"probe.json", 1, keys, values, context, recordCall,
                                        &busHandle, busTable),
              0u);
    EXPECT_EQ(table->StartModule(handle), 0u);
    EXPECT_EQ(table->DirectMessage(handle, header, L"Message.Name", L"", L"{\"a\":1}"), 0u);
    EXPECT_EQ(table->StopModule(handle), 0u);
    EXPECT_EQ(table->UninitializeModule(handle), 0u);
    EXPECT_EQ(table->DestroyModule(handle), 0u);

    // V2 passes a count of 1, so only alpha=1 appears, which shows the probe reads exactly count
    // entries. Later calls report the group given to NewModule, "ProbeGroup", not the name
    // "Probe". No call asks for a synchronous unload.
    const std::vector<std::wstring> expected = {
        L"InitializeModule|Probe|probe.json|alpha=1;beta=2;",
        L"InitializeModuleV2|Probe|probe.json|alpha=1;|" + address(&busHandle) + L"|" + address(busTable),
        L"StartModule|ProbeGroup",
        L"DirectMessage|" + address(headerBytes) + L"|Message.Name||{\"a\":1}",
        L"StopModule|ProbeGroup",
        L"UninitializeModule|ProbeGroup",
        L"DestroyModule|ProbeGroup",
    };
    EXPECT_EQ(recorder.calls, expected);
    EXPECT_EQ(recorder.synchronous, std::vector<uint8_t>(expected.size(), 0));
}

} // namespace
