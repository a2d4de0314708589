#pragma once
// Answers whether the machine is connected to the Internet, on the calling
// thread (bus threads, the network monitor's event thread). Without a
// wrapper it makes a network list manager for each question.
#include <memory>

#include "modules/system/ComAPI.h"
#include "modules/system/NLMWrapper.h"
#include "modules/system/NetworkStatus.h"

namespace Vek {

class NetworkAPI {
public:
    // A null `com` is replaced by the default one.
    explicit NetworkAPI(std::shared_ptr<NLMWrapper> nlmWrapper = nullptr,
                        std::shared_ptr<ComAPI> com = nullptr);
    // Lets go of the wrapper inside an apartment of the calling thread, since
    // the wrapper may release the last reference on the manager.
    virtual ~NetworkAPI();
    NetworkAPI(const NetworkAPI&) = delete;
    NetworkAPI& operator=(const NetworkAPI&) = delete;

    // Connected or Disconnected; Unknown, after an Error line, when the
    // apartment, the manager or the question fails.
    virtual Brevant::NetworkStatus isConnected();

private:
    std::shared_ptr<NLMWrapper> m_nlmWrapper;
    std::shared_ptr<ComAPI> m_com;
};

} // namespace Vek
