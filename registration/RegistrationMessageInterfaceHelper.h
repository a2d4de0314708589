#pragma once
// Counts the user sessions whose module hosts confirm a registration in the
// shared user module folder. No state beyond its seam: any thread.
#include <memory>

#include "foundation/WTSAPI.h"

namespace Vek {

class RegistrationMessageInterfaceHelper {
public:
    // Null: the default seam.
    explicit RegistrationMessageInterfaceHelper(std::shared_ptr<Brevant::WTSAPI> wtsApi = nullptr);
    virtual ~RegistrationMessageInterfaceHelper();

    // Sessions other than 0 that are active, connected, disconnected or idle
    // and have a user name. 1, with one Error line, when the sessions cannot
    // be listed.
    virtual unsigned getUserSessionCount();

private:
    std::shared_ptr<Brevant::WTSAPI> m_wtsApi;
};

} // namespace Vek
