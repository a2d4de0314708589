#pragma once
// The supervisor library's own table, defined beside its entries. The
// supervisor hands entry 8 to its modules as their unload callback.
#include "abi/PellrowFunctions.h"

namespace Brevant {

extern const PellrowFunctions kPellrowFunctions;

} // namespace Brevant
