/*
 * Each question enters a multithreaded COM apartment that lasts for the call, asks the wrapper or
 * a manager made just for that call, and turns every failure into Unknown.
 */
#include "modules/system/NetworkAPI.h"

#include <utility>

#include "diagnostics/Logging.h"

namespace Vek {

namespace {
constexpr const wchar_t* kLogSource = L"NetworkAPI";
using Brevant::Analytics::internal::CComInitializer;
} // namespace

NetworkAPI::NetworkAPI(std::shared_ptr<NLMWrapper> nlmWrapper, std::shared_ptr<ComAPI> com)
    : m_nlmWrapper(std::move(nlmWrapper)), m_com(com ? std::move(com) : std::make_shared<ComAPI>()) {}

NetworkAPI::~NetworkAPI() {
    // The apartment is declared before the reset, so it is still entered while the wrapper may
    // drop the manager and is left only after that.
    CComInitializer apartment;
    m_com->initialize(apartment, COINIT_MULTITHREADED);
    m_nlmWrapper.reset();
}

Brevant::NetworkStatus NetworkAPI::isConnected() {
    CComInitializer apartment;
    if (FAILED(m_com->initialize(apartment, COINIT_MULTITHREADED))) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Network API - could not initialize COM");
        return Brevant::NetworkStatus::Unknown;
    }
    VARIANT_BOOL connected = VARIANT_FALSE;
    HRESULT result = S_OK;
    // With a wrapper, a released manager answers E_POINTER, which the FAILED check below turns
    // into Unknown.
    if (m_nlmWrapper != nullptr) {
        result = m_nlmWrapper->isConnectedToInternet(&connected);
    } else {
        INetworkListManager* manager = nullptr;
        result = m_com->createInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                       reinterpret_cast<void**>(&manager));
        if (FAILED(result) || manager == nullptr) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Network API - COM instance not created");
            return Brevant::NetworkStatus::Unknown;
        }
        result = manager->get_IsConnectedToInternet(&connected);
        // The per-call manager is released at once; only `connected` is kept.
        manager->Release();
    }
    if (FAILED(result)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Network API failed to get network status");
        return Brevant::NetworkStatus::Unknown;
    }
    // Only VARIANT_TRUE counts as connected; any other value, including VARIANT_FALSE, gives
    // Disconnected.
    return connected == VARIANT_TRUE ? Brevant::NetworkStatus::Connected
                                     : Brevant::NetworkStatus::Disconnected;
}

} // namespace Vek
