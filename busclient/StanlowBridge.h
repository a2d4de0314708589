#pragma once
// A bus that forwards every operation to another bus it holds, and registers that bus in an IOC
// container so that code resolving the bus by type finds it. Adds only the check that it holds a bus.
// Threads as the wrapped bus allows.
#include <memory>
#include <string>

#include "busclient/Stanlow.h"
#include "foundation/IOCContainer.h"

namespace Brevant {

// The name under which the bus is registered in the container.
inline constexpr const wchar_t* kStanlowRegistrationName = L"Unnamed registration";

class StanlowBridge : public Stanlow {
public:
    // A null container is replaced by a new one. Registers `bus` (also when null) as the Stanlow
    // under kStanlowRegistrationName, replacing an earlier registration. The destructor leaves it.
    StanlowBridge(std::wstring name, std::shared_ptr<Stanlow> bus,
                  std::shared_ptr<Halvard::IOCContainer> container);
    ~StanlowBridge() override;

    // Without a bus each answers MODULE_STATUS_INVALID_STATE after an Error line.
    STANLOW_OPERATIONS_OVERRIDE

    const std::shared_ptr<Halvard::IOCContainer>& container() const { return m_container; }

private:
    // True when a bus is held; else logs for `function`.
    bool hasBus(const wchar_t* function) const;

    std::wstring m_name;
    std::shared_ptr<Stanlow> m_bus;
    std::shared_ptr<Halvard::IOCContainer> m_container;
};

} // namespace Brevant
