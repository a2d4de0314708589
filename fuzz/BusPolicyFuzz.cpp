// The bus policy's reader on any text (the file is the administrator's, but
// the router reads it at every start and must refuse, not fall over, what a
// slip of the editor leaves). A policy it takes never binds the
// administrator, and decides every message it is asked about for the others.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "ipc/BusPolicy.h"
#include "win32/Paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The administrator is the owner of the root.
    ::setenv("TESSARIL_ROOT", Fuzz::scratchFolder().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Brevant::BusPeer;
    using Brevant::BusPolicy;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::shared_ptr<const BusPolicy> policy = BusPolicy::parse(text, L"fuzz");
    if (!policy) {
        return 0;
    }
    BusPeer administrator;
    administrator.userId = PlatformRootOwner();
    FUZZ_CHECK(policy->isAdministrator(administrator));
    BusPeer stranger; // an unknown user in no group
    BusPeer member;
    member.userId = 1000;
    member.groupIds = {0, 1000, 65534};
    for (const Brevant::BusPolicyRule& rule : policy->rules()) {
        for (const std::wstring& name : {rule.name, rule.name + L"x", L"x" + rule.name}) {
            FUZZ_CHECK(policy->maySend(administrator, name));
            FUZZ_CHECK(policy->mayReceive(administrator, name));
            (void)policy->maySend(stranger, name);
            (void)policy->mayReceive(member, name);
        }
    }
    return 0;
}
