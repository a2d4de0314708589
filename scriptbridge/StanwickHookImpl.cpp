/*
 * Checks each request from script before handing it to the helper: a null record or an empty name
 * is logged and gets MODULE_STATUS_DATA_ERROR. Any other record goes to the helper, whose status
 * is returned unchanged. The destructor and ShutDown both stop the helper with the same argument,
 * true.
 */
#include "scriptbridge/StanwickHookImpl.h"

#include <utility>

#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"

namespace QvStanwickHookImpl {
namespace {
constexpr const wchar_t* kLogSource = L"Orrimel";
} // namespace

CQvStanwickHookImpl::CQvStanwickHookImpl(BusClientFactory busFactory)
    : m_helper(nullptr, std::move(busFactory)) {}

// The worker calls the helper's virtual members: it has ended before the
// helper's destruction begins.
CQvStanwickHookImpl::~CQvStanwickHookImpl() {
    m_helper.ShutDown(true);
}

uint32_t CQvStanwickHookImpl::ProcessRequestFromJS(const std::shared_ptr<Msg_Arguments>& arguments) {
    if (arguments == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"CQvStanwickHookImpl::ProcessRequestFromJS. Invalid input.");
        return MODULE_STATUS_DATA_ERROR;
    }
    // A name is the only field checked here; the helper receives every other field as given.
    if (arguments->name.empty()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"CQvStanwickHookImpl::ProcessRequestFromJS. No message name to process.");
        return MODULE_STATUS_DATA_ERROR;
    }
    return m_helper.ProcessStanwickRequest(arguments);
}

void CQvStanwickHookImpl::ShutDown() {
    // The destructor makes this same call again, so the helper still stops if script never calls
    // ShutDown.
    m_helper.ShutDown(true);
}

} // namespace QvStanwickHookImpl
