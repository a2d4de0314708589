#pragma once
// What the shim stand-in (ShimStandIn.cpp) keeps behind its table: a test
// that holds the library reaches it through CreateObject, whose table is the
// first member, and scripts the answers of the entries or reads what they
// were given.
#include <cstdint>

#include "modules/uwpapps/FaskettShim.h"

namespace ShimStandIn {

inline constexpr uint32_t kMaxResults = 8;
inline constexpr uint32_t kTextSize = 128;

struct State {
    FaskettShimFunctions table;
    uint32_t creates;
    uint32_t destroys;
    uint32_t sends;
    // The destroy entry's answer.
    uint32_t destroyResult;
    // The send entry's answers in call order; 0 past the last.
    uint32_t sendResults[kMaxResults];
    // The five texts of the last send.
    wchar_t lastSend[5][kTextSize];
};

} // namespace ShimStandIn
