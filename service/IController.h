#pragma once
// What the service object sees of the service's assembly: it creates one,
// calls start on a thread of its own and stop from the control handler.
#include <cstdint>

namespace Brevant {

class IController {
public:
    virtual ~IController() = default;
    // Both return a MODULE_STATUS.
    virtual uint32_t start() = 0;
    virtual uint32_t stop() = 0;
};

} // namespace Brevant
