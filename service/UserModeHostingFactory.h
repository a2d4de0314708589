#pragma once
// Makes the controller's host objects; a test gives the controller one that
// makes hosts over its own seams. Stateless; any thread.
#include <memory>

#include "service/UserModeHosting.h"

namespace Vek {

class UserModeHostingFactory {
public:
    UserModeHostingFactory() = default;
    virtual ~UserModeHostingFactory() = default;

    // A new host with the default seams.
    virtual std::shared_ptr<Brevant::UserModeHosting> create();
};

} // namespace Vek
